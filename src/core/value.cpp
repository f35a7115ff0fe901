/*
 * Implements a JSON value with copy-on-write sharing. Text up to kInlineText bytes is stored in
 * the value's own bytes. Longer text, arrays and objects live in reference-counted blocks that
 * copies share. A write through mut_array or mut_object first gives the value its own copy of that
 * one level, and every mutable accessor goes through those two. When the last reference is
 * dropped, release_tree frees nested blocks without recursion. Object keeps its members in a
 * vector sorted by key in byte order and finds keys by binary search; normalise and merge restore
 * that order after bulk input.
 */
#include "core/value.hpp"

#include <algorithm>
#include <new>
#include <tuple>

namespace velmora::core {

namespace detail {

// A text longer than the inline room: the count, the length and the bytes in one allocation,
// or, for a large text handed over as a std::string, that string itself (no copy).
struct StrBlock : Block {
  // Set only by adopt. It tells destroy which way the block was built.
  bool adopted = false;
  std::size_t size = 0;
  // For make, this points just past the struct; for adopt, it points into the adopted string. No
  // terminator is written, so str() always pairs it with size.
  const char* bytes = nullptr;

  static StrBlock* make(std::string_view text) {
    // The header and the bytes share one allocation, so destroy must free it with operator delete,
    // not delete.
    void* mem = ::operator new(sizeof(StrBlock) + text.size());
    auto* b = new (mem) StrBlock();
    b->size = text.size();
    // b + 1 is the first byte after the header, where the text is copied.
    char* dest = reinterpret_cast<char*>(b + 1);
    std::memcpy(dest, text.data(), text.size());
    b->bytes = dest;
    return b;
  }
  static StrBlock* adopt(std::string&& text);
  static void destroy(StrBlock* b) noexcept;
};

struct AdoptedStrBlock : StrBlock {
  std::string text;
};

// The string is moved in, and bytes and size are read from the stored string afterwards, so they
// point at its final buffer.
StrBlock* StrBlock::adopt(std::string&& text) {
  auto* b = new AdoptedStrBlock();
  b->adopted = true;
  b->text = std::move(text);
  b->size = b->text.size();
  b->bytes = b->text.data();
  return b;
}

void StrBlock::destroy(StrBlock* b) noexcept {
  // An adopted block is deleted as its derived type, so the string member is destroyed too.
  if (b->adopted) {
    delete static_cast<AdoptedStrBlock*>(b);
    return;
  }
  // make built the block with placement new on raw memory, so the destructor is called by hand and
  // then the memory is freed.
  b->~StrBlock();
  ::operator delete(b);
}

}  // namespace detail

namespace {

using detail::ArrBlock;
using detail::Block;
using detail::ObjBlock;
using detail::StrBlock;

// Returned by reference for missing keys and indices, so const lookups need no storage of their
// own.
const Value kNull;

const char* name_of(ValueType t) noexcept {
  switch (t) {
    case ValueType::null:
      return "null";
    case ValueType::object:
      return "object";
    case ValueType::array:
      return "array";
    case ValueType::string:
      return "string";
    case ValueType::boolean:
      return "boolean";
    case ValueType::binary:
      return "binary";
    case ValueType::discarded:
      return "discarded";
    default:
      // All three number types fall through to here.
      return "number";
  }
}

}  // namespace

const Value& null_value() noexcept {
  return kNull;
}

// Tears down a block whose count reached zero. Children that die with it are taken apart on
// an explicit stack, so a deep tree cannot overflow the call stack.
void release_tree(Block* root, ValueType type) noexcept {
  // A string root has no children, so it is destroyed directly.
  if (type == ValueType::string) {
    StrBlock::destroy(static_cast<StrBlock*>(root));
    return;
  }
  std::vector<std::pair<Block*, ValueType>> pending;  // allocated only when a child dies too
  auto take_child = [&pending](Value& child) {
    // Inline values have nothing to release. String blocks have no children, so they are left to
    // the Value destructor that runs when the parent is deleted.
    if (!child.holds_block() || child.type() == ValueType::string) return;
    // The reference is dropped here. A child whose count has just reached zero is queued, not
    // freed recursively.
    if (child.block()->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) pending.emplace_back(child.block(), child.type());
    // The reference was already dropped above, so forget keeps the parent's delete from dropping
    // it a second time.
    child.forget();
  };
  Block* block = root;
  ValueType t = type;
  for (;;) {
    if (t == ValueType::array) {
      auto* a = static_cast<ArrBlock*>(block);
      for (Value& v : a->items) take_child(v);
      delete a;
    } else if (t == ValueType::object) {
      auto* o = static_cast<ObjBlock*>(block);
      for (auto& entry : o->members.entries()) take_child(entry.second);
      delete o;
    } else {
      StrBlock::destroy(static_cast<StrBlock*>(block));
    }
    if (pending.empty()) break;
    // The next dead child is taken from the back of the stack, so the walk goes depth-first.
    std::tie(block, t) = pending.back();
    pending.pop_back();
  }
}

void Value::release() noexcept {
  Block* b = u_.p;
  // fetch_sub returns the old count, so 1 means this value held the last reference.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) release_tree(b, type());
  clear_raw();
}

Value::Value(std::string_view text) {
  clear_raw();
  set_type(value_t::string);
  if (text.size() <= kInlineText) {
    raw_[1] = static_cast<unsigned char>(text.size());
    // An empty view may carry a null data pointer, which memcpy must not receive.
    if (!text.empty()) std::memcpy(raw_ + 2, text.data(), text.size());
  } else {
    // raw_[1] holds either the inline length or kBlockText, which marks that u_.p holds a
    // StrBlock.
    raw_[1] = kBlockText;
    u_.p = StrBlock::make(text);
  }
}

Value::Value(std::string&& text) : Value(owned_text(std::move(text))) {}

Value Value::owned_text(std::string&& text) {
  // Text shorter than kAdoptText is copied into inline storage or a one-allocation block. Longer
  // text keeps its own buffer, which avoids copying large payloads.
  if (text.size() < kAdoptText) return Value(std::string_view(text));
  Value v;
  v.set_type(value_t::string);
  v.raw_[1] = kBlockText;
  v.u_.p = StrBlock::adopt(std::move(text));
  return v;
}

Value::Value(Array items) {
  clear_raw();
  auto* b = new ArrBlock();
  b->items = std::move(items);
  set_type(value_t::array);
  u_.p = b;
}

Value::Value(Object members) {
  clear_raw();
  auto* b = new ObjBlock();
  b->members = std::move(members);
  set_type(value_t::object);
  u_.p = b;
}

// Builds the zero value of the given type: an empty array or object, an empty string, false, 0 or
// 0.0. Any other type is left as clear_raw made it.
Value::Value(value_t type) {
  clear_raw();
  switch (type) {
    case value_t::array:
      *this = Value(Array());
      break;
    case value_t::object:
      *this = Value(Object());
      break;
    case value_t::string:
      set_type(value_t::string);
      break;
    case value_t::boolean:
      *this = Value(false);
      break;
    case value_t::number_integer:
      *this = Value(std::int64_t{0});
      break;
    case value_t::number_unsigned:
      *this = Value(std::uint64_t{0});
      break;
    case value_t::number_float:
      *this = Value(0.0);
      break;
    default:
      break;
  }
}

Value::Value(std::initializer_list<Value> items) {
  clear_raw();
  // Braces become an object only if every item is a two-element array whose first element is a
  // string. {{"a",1},{"b",2}} becomes an object, while {{"a",1},3} stays an array. An empty list
  // passes all_of and becomes an empty object.
  bool is_object = std::all_of(items.begin(), items.end(), [](const Value& v) {
    return v.is_array() && v.array_items().size() == 2 && v.array_items()[0].is_string();
  });
  if (is_object) {
    Object o;
    o.reserve(items.size());
    for (const Value& pair : items) {
      const Array& kv = pair.array_items();
      // Keys go in through insert_or_assign, so the resulting Object is sorted whatever the order
      // in the braces.
      o.insert_or_assign(std::string(kv[0].str()), kv[1]);
    }
    *this = Value(std::move(o));
  } else {
    *this = Value(Array(items.begin(), items.end()));
  }
}

// Always an array, even when the items look like key/value pairs.
Value Value::array(std::initializer_list<Value> items) {
  return Value(Array(items.begin(), items.end()));
}

const char* Value::type_name() const noexcept {
  return name_of(type());
}

void Value::type_fault(const char* wanted) const {
  // For example, "type must be string, but is number".
  throw ValueError(std::string("type must be ") + wanted + ", but is " + type_name());
}

std::string_view Value::str() const {
  if (!is_string()) type_fault("string");
  // A block string and an inline string are told apart by the marker in raw_[1].
  if (raw_[1] == kBlockText) {
    auto* b = static_cast<StrBlock*>(u_.p);
    return {b->bytes, b->size};
  }
  return {reinterpret_cast<const char*>(raw_ + 2), raw_[1]};
}

bool Value::as_bool() const {
  if (!is_boolean()) type_fault("boolean");
  return u_.b;
}

std::int64_t Value::as_int64() const {
  switch (type()) {
    case value_t::number_integer:
      return u_.i;
    case value_t::number_unsigned:
      // Converting to int64 wraps unsigned values above INT64_MAX, so 2^64-1 reads as -1.
      return static_cast<std::int64_t>(u_.u);
    case value_t::number_float:
      // Floats are truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
      return static_cast<std::int64_t>(u_.d);
    case value_t::boolean:
      return u_.b ? 1 : 0;
    default:
      type_fault("number");
  }
}

std::uint64_t Value::as_uint64() const {
  switch (type()) {
    case value_t::number_integer:
      // Negative integers wrap, so -1 reads as 18446744073709551615.
      return static_cast<std::uint64_t>(u_.i);
    case value_t::number_unsigned:
      return u_.u;
    case value_t::number_float:
      return static_cast<std::uint64_t>(u_.d);
    case value_t::boolean:
      return u_.b ? 1 : 0;
    default:
      type_fault("number");
  }
}

double Value::as_double() const {
  switch (type()) {
    case value_t::number_integer:
      return static_cast<double>(u_.i);
    case value_t::number_unsigned:
      return static_cast<double>(u_.u);
    case value_t::number_float:
      return u_.d;
    case value_t::boolean:
      return u_.b ? 1.0 : 0.0;
    default:
      type_fault("number");
  }
}

Array& Value::mut_array() {
  if (!is_array()) type_fault("array");
  auto* b = static_cast<ArrBlock*>(u_.p);
  // A count of 1 means no other value sees this block, so writing in place is invisible to anyone
  // else.
  if (b->refs.load(std::memory_order_acquire) != 1) {
    // Shared: this value gets its own copy of this one level; the elements stay shared.
    Value copy(Array(b->items));
    // After the swap, copy holds the old shared block and releases this value's reference to it
    // when it goes out of scope.
    swap(copy);
    b = static_cast<ArrBlock*>(u_.p);
  }
  return b->items;
}

Object& Value::mut_object() {
  if (!is_object()) type_fault("object");
  auto* b = static_cast<ObjBlock*>(u_.p);
  // The same copy-on-write step as mut_array, one level deep.
  if (b->refs.load(std::memory_order_acquire) != 1) {
    Value copy(Object(b->members));
    swap(copy);
    b = static_cast<ObjBlock*>(u_.p);
  }
  return b->members;
}

std::size_t Value::size() const noexcept {
  // Matches the nlohmann convention: null has size 0 and any scalar has size 1.
  switch (type()) {
    case value_t::null:
      return 0;
    case value_t::array:
      return static_cast<ArrBlock*>(u_.p)->items.size();
    case value_t::object:
      return static_cast<ObjBlock*>(u_.p)->members.size();
    default:
      return 1;
  }
}

bool Value::empty() const noexcept {
  return size() == 0;
}

Value::const_iterator Value::begin() const {
  const_iterator it;
  switch (type()) {
    case value_t::null:
      // For null, begin and end are both this + 1, so the range is empty.
      it.val_ = this + 1;
      break;
    case value_t::array:
      it.val_ = array_items().data();
      break;
    case value_t::object:
      it.obj_ = object_members().data();
      break;
    default:
      // A scalar iterates as a range of one element: itself.
      it.val_ = this;
  }
  return it;
}

Value::const_iterator Value::end() const {
  const_iterator it;
  switch (type()) {
    case value_t::array:
      it.val_ = array_items().data() + array_items().size();
      break;
    case value_t::object:
      it.obj_ = object_members().data() + object_members().size();
      break;
    default:
      it.val_ = this + 1;
  }
  return it;
}

// Mutable positions: the block is made this value's own first, then the read-only positions
// are the mutable ones.
Value::iterator Value::to_mutable(const_iterator c) noexcept {
  iterator it;
  it.val_ = const_cast<Value*>(c.val_);
  it.obj_ = const_cast<Object::value_type*>(c.obj_);
  return it;
}

void Value::make_own() {
  if (is_array()) (void)mut_array();
  if (is_object()) (void)mut_object();
}

Value::iterator Value::begin() {
  // make_own does nothing once this value owns its block. So begin() and end() called in either
  // order still point into the same block and form one range.
  make_own();
  return to_mutable(std::as_const(*this).begin());
}

Value::iterator Value::end() {
  make_own();
  return to_mutable(std::as_const(*this).end());
}

Value::const_iterator Value::find(std::string_view key) const {
  if (!is_object()) return end();
  const Object& o = object_members();
  auto at = o.find(key);
  const_iterator it;
  // When the key is missing, at equals o.end(), so the result equals end().
  it.obj_ = o.data() + (at - o.begin());
  return it;
}

Value::iterator Value::find(std::string_view key) {
  make_own();
  return to_mutable(std::as_const(*this).find(key));
}

bool Value::contains(std::string_view key) const noexcept {
  return is_object() && object_members().contains(key);
}

const Value& Value::at(std::string_view key) const {
  if (!is_object()) type_fault("object");
  return object_members().at(key);
}

Value& Value::at(std::string_view key) {
  if (!is_object()) type_fault("object");
  // Presence is checked on the possibly shared members first, so a missing key throws without
  // copying the block.
  if (!object_members().contains(key)) throw ValueError("key '" + std::string(key) + "' not found");
  return mut_object().at(key);
}

const Value& Value::at(std::size_t index) const {
  if (!is_array()) type_fault("array");
  if (index >= array_items().size()) throw ValueError("array index " + std::to_string(index) + " is out of range");
  return array_items()[index];
}

Value& Value::at(std::size_t index) {
  if (!is_array()) type_fault("array");
  if (index >= array_items().size()) throw ValueError("array index " + std::to_string(index) + " is out of range");
  return mut_array()[index];
}

const Value& Value::operator[](std::string_view key) const {
  if (!is_object()) type_fault("object");
  const Object& o = object_members();
  auto it = o.find(key);
  // A missing key yields the shared null and never inserts, unlike the non-const overload.
  return it == o.end() ? kNull : it->second;
}

Value& Value::operator[](std::string_view key) {
  // A null value becomes an empty object on first keyed write. A missing key is then inserted as a
  // default value.
  if (is_null()) *this = object();
  if (!is_object()) type_fault("object");
  return mut_object()[key];
}

const Value& Value::operator[](std::size_t index) const {
  if (!is_array()) type_fault("array");
  const Array& a = array_items();
  // An index past the end reads as the shared null.
  return index < a.size() ? a[index] : kNull;
}

Value& Value::operator[](std::size_t index) {
  // Null becomes an array, and the array grows with default values up to the index. For example,
  // index 3 on [] gives size 4.
  if (is_null()) *this = array();
  Array& a = mut_array();
  if (index >= a.size()) {
    detail::relocate_for_check(a);
    a.resize(index + 1);
  }
  return a[index];
}

std::string Value::value(std::string_view key, const char* fallback) const {
  // The fallback is wrapped in a std::string so that the std::string template overload handles it.
  return value<std::string>(key, std::string(fallback));
}

void Value::push_back(Value item) {
  // As with operator[], a null value becomes an array on the first push.
  if (is_null()) *this = array();
  Array& a = mut_array();
  detail::relocate_for_check(a);
  a.push_back(std::move(item));
}

std::size_t Value::erase(std::string_view key) {
  if (!is_object()) type_fault("object");
  // A missing key returns 0 without copying a shared block.
  if (!object_members().contains(key)) return 0;
  return mut_object().erase(key);
}

void Value::erase(std::size_t index) {
  if (!is_array()) type_fault("array");
  if (index >= array_items().size()) throw ValueError("array index " + std::to_string(index) + " is out of range");
  auto& a = mut_array();
  detail::relocate_for_check(a);
  a.erase(a.begin() + static_cast<std::ptrdiff_t>(index));
}

void Value::clear() {
  // Each case assigns a fresh value rather than emptying in place, so other values sharing the old
  // block keep its contents.
  switch (type()) {
    case value_t::array:
      *this = array();
      break;
    case value_t::object:
      *this = object();
      break;
    case value_t::string:
      *this = Value(std::string_view());
      break;
    case value_t::boolean:
      *this = Value(false);
      break;
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
      *this = Value(type());
      break;
    default:
      break;
  }
}

const Value& Value::back() const {
  if (!is_array() || array_items().empty()) throw ValueError("back() of an empty or non-array value");
  return array_items().back();
}

const Value& Value::front() const {
  if (!is_array() || array_items().empty()) throw ValueError("front() of an empty or non-array value");
  return array_items().front();
}

bool Value::shares_with(const Value& other) const noexcept {
  // If either value holds a block, they share only when both point at the same block. Inline
  // values are compared byte for byte, so two equal short strings count as sharing, while 0.0 and
  // -0.0 do not.
  if (holds_block() || other.holds_block()) return holds_block() && other.holds_block() && u_.p == other.u_.p;
  return std::memcmp(raw_, other.raw_, sizeof raw_) == 0;
}

bool operator==(const Value& a, const Value& b) noexcept {
  using T = ValueType;
  T ta = a.type(), tb = b.type();
  if (a.is_number() && b.is_number() && ta != tb) {
    // When a float is involved, both sides are compared as doubles, so 1 equals 1.0.
    if (ta == T::number_float || tb == T::number_float) return a.as_double() == b.as_double();
    // integer against unsigned
    const Value& s = ta == T::number_integer ? a : b;
    const Value& u = ta == T::number_integer ? b : a;
    // A negative integer never equals an unsigned value, so -1 does not equal 2^64-1, even though
    // the cast alone would match.
    return s.u_.i >= 0 && static_cast<std::uint64_t>(s.u_.i) == u.u_.u;
  }
  if (ta != tb) return false;
  switch (ta) {
    case T::null:
      return true;
    case T::boolean:
      return a.u_.b == b.u_.b;
    case T::number_integer:
      return a.u_.i == b.u_.i;
    case T::number_unsigned:
      return a.u_.u == b.u_.u;
    case T::number_float:
      // IEEE comparison: NaN never equals itself, and 0.0 equals -0.0.
      return a.u_.d == b.u_.d;
    case T::string:
      return a.str() == b.str();
    case T::array:
      // The same block means the same contents, so the element-by-element comparison is skipped.
      return a.u_.p == b.u_.p || a.array_items() == b.array_items();
    case T::object:
      return a.u_.p == b.u_.p || a.object_members() == b.object_members();
    default:
      return false;
  }
}

// ---- Object ----

Object::Object(std::initializer_list<value_type> items) {
  items_.reserve(items.size());
  // insert_or_assign places each item by key, so the sorted order holds from the start.
  for (const auto& item : items) insert_or_assign(item.first, item.second);
}

Object::iterator Object::lower_bound(std::string_view key) noexcept {
  // Keys are compared as string_view, which orders them by byte value. The vector must already be
  // sorted this way.
  return std::lower_bound(items_.begin(), items_.end(), key,
                          [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
}

Object::const_iterator Object::lower_bound(std::string_view key) const noexcept {
  return std::lower_bound(items_.begin(), items_.end(), key,
                          [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
}

Object::iterator Object::find(std::string_view key) noexcept {
  // lower_bound gives the first key not less than key, so that position either holds key or key is
  // absent.
  auto it = lower_bound(key);
  return it != end() && it->first == key ? it : end();
}

Object::const_iterator Object::find(std::string_view key) const noexcept {
  auto it = lower_bound(key);
  return it != end() && it->first == key ? it : end();
}

Value& Object::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw ValueError("key '" + std::string(key) + "' not found");
  return it->second;
}

const Value& Object::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw ValueError("key '" + std::string(key) + "' not found");
  return it->second;
}

Value& Object::operator[](std::string_view key) {
  // try_emplace inserts a default value at the sorted position when key is missing.
  return try_emplace(key).first->second;
}

Value& Object::operator[](std::string&& key) {
  return try_emplace(std::move(key)).first->second;
}

std::size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

bool Object::append_sorted(std::string&& key, Value&& value) {
  // A key is appended only when it is strictly greater than the last key. An equal or smaller key
  // returns false and leaves the object unchanged; for example, "b" after "a","b".
  if (!items_.empty() && !(std::string_view(items_.back().first) < std::string_view(key))) return false;
  detail::relocate_for_check(items_);
  items_.emplace_back(std::move(key), std::move(value));
  return true;
}

void Object::merge(Object&& other) {
  if (other.items_.empty()) return;
  detail::relocate_for_check(items_);
  if (items_.empty()) {
    // When this object is empty, the vectors are swapped and no member is moved.
    items_.swap(other.items_);
    return;
  }
  // When every key of other is past the last key here, other's members are appended as a block.
  if (std::string_view(items_.back().first) < std::string_view(other.items_.front().first)) {
    items_.insert(items_.end(), std::make_move_iterator(other.items_.begin()),
                  std::make_move_iterator(other.items_.end()));
    return;
  }
  std::vector<value_type> out;
  out.reserve(items_.size() + other.items_.size());
  auto a = items_.begin(), b = other.items_.begin();
  while (a != items_.end() && b != other.items_.end()) {
    std::string_view ka(a->first), kb(b->first);
    if (ka < kb) {
      out.push_back(std::move(*a++));
    } else {
      // On equal keys, this object's member is skipped and other's is kept, so other wins. For
      // example, {a:1,c:3} merged with {c:9,d:4} gives {a:1,c:9,d:4}.
      if (ka == kb) ++a;
      out.push_back(std::move(*b++));
    }
  }
  out.insert(out.end(), std::make_move_iterator(a), std::make_move_iterator(items_.end()));
  out.insert(out.end(), std::make_move_iterator(b), std::make_move_iterator(other.items_.end()));
  items_.swap(out);
}

void Object::normalise() {
  auto less = [](const value_type& a, const value_type& b) { return std::string_view(a.first) < std::string_view(b.first); };
  const std::size_t n = items_.size();
  if (n <= 16) {
    // Small objects (most): a stable insertion sort, without allocating.
    for (std::size_t i = 1; i < n; ++i) {
      std::size_t j = i;
      while (j > 0 && less(items_[i], items_[j - 1])) --j;
      // The loop finds the first earlier item that is strictly greater, and rotate moves item i
      // there. Equal keys keep their input order, which the duplicate removal below relies on.
      if (j != i) std::rotate(items_.begin() + j, items_.begin() + i, items_.begin() + i + 1);
    }
  } else if (!std::is_sorted(items_.begin(), items_.end(), less)) {
    // Input that is already sorted skips the sort.
    std::stable_sort(items_.begin(), items_.end(), less);
  }
  // Of equal names the last one given wins.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Of a run of equal keys, only the last one is kept. For example, [a:1, b:2, a:3] sorts to
    // [a:1, a:3, b:2] and becomes [a:3, b:2].
    if (i + 1 < n && items_[i + 1].first == items_[i].first) continue;
    if (kept != i) items_[kept] = std::move(items_[i]);
    ++kept;
  }
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(kept), items_.end());
}

}  // namespace velmora::core
