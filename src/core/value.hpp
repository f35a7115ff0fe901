#pragma once
// The engine's JSON value.
//
// A Value is 16 bytes. Null, booleans, numbers and texts of up to 14 bytes live inside it;
// longer texts, arrays and objects live in a shared block with a reference count, so copying a
// Value never copies a tree: it adds one to a count. Blocks are never changed while shared: a
// change through a mutable accessor (operator[], push_back, get_ref<Array&>, ...) first copies
// the one block it touches when somebody else holds it too (copy on write), so a change copies
// only the path it walks down, and the copy holds references to everything below.
//
// A mutable reference into a value (from operator[], get_ref, an iterator) stays valid until the
// value is copied or changed elsewhere; take copies after the change, not before.
//
// Objects are flat: their members sit in one array kept in ascending byte order of the names
// (the order every writer of this engine emits), so lookups are binary searches. Integers are
// told apart from floats: a negative integer is number_integer, a non-negative one read from text
// is number_unsigned, and both compare equal to the same number of the other kind.
//
// The interface follows the subset of the usual C++ JSON value that the engine uses, so code
// reads the same as before; texts are read with str() (a view) instead of a string reference.
#include <atomic>
#include <compare>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::core {

class Value;
class Object;
using Array = std::vector<Value>;

enum class ValueType : std::uint8_t {
  null,
  object,
  array,
  string,
  boolean,
  number_integer,
  number_unsigned,
  number_float,
  binary,     // never produced; kept so exhaustive switches read as before
  discarded,  // never produced
};

// A value used as the wrong type, or a missing member / index through at().
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reference checking, on in sanitizer builds: every change that adds or removes a member or an
// element first moves the container's entries to fresh storage and frees the old. A reference,
// pointer or iterator kept across such a change then points at freed memory and AddressSanitizer
// reports its next use, also where the change would only have shifted entries in place, which no
// tool sees otherwise. Containers past kCheckRefsMax entries are left alone to bound the cost.
#if defined(VELMORA_CHECK_REFS)
inline constexpr bool kCheckRefs = true;
#else
inline constexpr bool kCheckRefs = false;
#endif
inline constexpr std::size_t kCheckRefsMax = 4096;

namespace detail {
template <typename T>
void relocate_for_check(std::vector<T>& items) {
  if constexpr (kCheckRefs) {
    if (items.size() > kCheckRefsMax) return;
    std::vector<T> fresh;
    fresh.reserve(items.size() + 1);
    for (auto& item : items) fresh.push_back(std::move(item));
    items.swap(fresh);
  }
}

struct Block {
  std::atomic<std::uint32_t> refs{1};
};
struct StrBlock;
struct ArrBlock;
struct ObjBlock;
}  // namespace detail

class Value {
 public:
  using value_t = ValueType;
  using object_t = Object;
  using array_t = Array;
  using string_t = std::string;
  using boolean_t = bool;
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;

  static constexpr std::size_t kInlineText = 14;
  static constexpr std::size_t kAdoptText = 4096;  // from this size a moved-in std::string is kept

  Value() noexcept { clear_raw(); }
  Value(std::nullptr_t) noexcept { clear_raw(); }
  Value(bool b) noexcept {
    clear_raw();
    set_type(value_t::boolean);
    u_.b = b;
  }
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v) noexcept {
    clear_raw();
    if constexpr (std::is_signed_v<T>) {
      set_type(value_t::number_integer);
      u_.i = static_cast<std::int64_t>(v);
    } else {
      set_type(value_t::number_unsigned);
      u_.u = static_cast<std::uint64_t>(v);
    }
  }
  template <std::floating_point T>
  Value(T v) noexcept {
    clear_raw();
    set_type(value_t::number_float);
    u_.d = static_cast<double>(v);
  }
  Value(std::string_view text);
  // A text known to be well-formed UTF-8 (the reader's): writers skip checking it again.
  static Value checked_text(std::string_view text) {
    Value v(text);
    if (v.raw_[1] == kBlockText) v.raw_[kCheckedMark] = 1;
    return v;
  }
  Value(const char* text) : Value(std::string_view(text)) {}
  Value(const std::string& text) : Value(std::string_view(text)) {}
  // A large text is taken over as it is, without copying its bytes.
  Value(std::string&& text);
  Value(Array items);
  Value(Object members);
  // {{"a", 1}, {"b", 2}} is an object when every element is a pair whose first item is a text;
  // anything else is an array.
  Value(std::initializer_list<Value> items);
  // An empty value of the given type.
  explicit Value(value_t type);
  template <typename T>
  requires std::is_constructible_v<Value, const T&> Value(const std::vector<T>& items) : Value(Array()) {
    auto& a = mut_array();
    a.reserve(items.size());
    for (const auto& x : items) a.emplace_back(x);
  }
  template <typename T>
  requires std::is_constructible_v<Value, const T&> Value(const std::map<std::string, T, std::less<>>& members);
  template <typename T>
  requires std::is_constructible_v<Value, const T&> Value(const std::map<std::string, T>& members);

  Value(const Value& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    if (holds_block()) block()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Value(Value&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.clear_raw();
  }
  Value& operator=(const Value& other) noexcept {
    if (this != &other) {
      Value copy(other);
      swap(copy);
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Value old(std::move(*this));
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.clear_raw();
    }
    return *this;
  }
  ~Value() {
    if (holds_block()) release();
  }
  void swap(Value& other) noexcept {
    unsigned char tmp[sizeof raw_];
    std::memcpy(tmp, raw_, sizeof raw_);
    std::memcpy(raw_, other.raw_, sizeof raw_);
    std::memcpy(other.raw_, tmp, sizeof raw_);
  }

  static Value array() { return Value(value_t::array); }
  static Value array(std::initializer_list<Value> items);
  static Value object() { return Value(value_t::object); }
  // Reads a whole JSON text; a ValueError names the fault and its position.
  static Value parse(std::string_view text);

  // ---- type ----
  value_t type() const noexcept { return static_cast<value_t>(raw_[0]); }
  bool is_null() const noexcept { return type() == value_t::null; }
  bool is_boolean() const noexcept { return type() == value_t::boolean; }
  bool is_number() const noexcept {
    auto t = type();
    return t == value_t::number_integer || t == value_t::number_unsigned || t == value_t::number_float;
  }
  bool is_number_integer() const noexcept {
    return type() == value_t::number_integer || type() == value_t::number_unsigned;
  }
  bool is_number_unsigned() const noexcept { return type() == value_t::number_unsigned; }
  bool is_number_float() const noexcept { return type() == value_t::number_float; }
  bool is_string() const noexcept { return type() == value_t::string; }
  bool is_array() const noexcept { return type() == value_t::array; }
  bool is_object() const noexcept { return type() == value_t::object; }
  bool is_structured() const noexcept { return is_array() || is_object(); }
  bool is_primitive() const noexcept { return !is_structured(); }
  const char* type_name() const noexcept;

  // ---- reading ----
  // The text of a string value (a fault for any other type).
  std::string_view str() const;
  // Whether this text was made by checked_text (or is short enough to check cheaply anyway).
  bool text_is_checked() const noexcept { return is_string() && raw_[1] == kBlockText && raw_[kCheckedMark]; }
  bool as_bool() const;
  std::int64_t as_int64() const;    // any number or boolean, converted as static_cast does
  std::uint64_t as_uint64() const;
  double as_double() const;

  template <typename T>
  T get() const;

  // References to the storage of an array or object (const: any holder; mutable: the block is
  // made this value's own first).
  template <typename T>
  T get_ref() const requires std::is_same_v<T, const Array&> || std::is_same_v<T, const Object&> {
    if constexpr (std::is_same_v<T, const Array&>) return array_items();
    else return object_members();
  }
  template <typename T>
  T get_ref() requires std::is_same_v<T, const Array&> || std::is_same_v<T, const Object&> ||
      std::is_same_v<T, Array&> || std::is_same_v<T, Object&> {
    if constexpr (std::is_same_v<T, const Array&>) return array_items();
    else if constexpr (std::is_same_v<T, const Object&>) return object_members();
    else if constexpr (std::is_same_v<T, Array&>) return mut_array();
    else return mut_object();
  }

  const Array& array_items() const;
  const Object& object_members() const;
  Array& mut_array();
  Object& mut_object();

  // The members of an object, for `for (auto& [name, value] : v.items())`.
  const Object& items() const { return object_members(); }
  Object& items() { return mut_object(); }

  // Number of elements / members; 0 for null, 1 for any other scalar.
  std::size_t size() const noexcept;
  bool empty() const noexcept;

  // ---- members ----
  template <bool Const>
  class Iterator;
  using const_iterator = Iterator<true>;
  using iterator = Iterator<false>;
  const_iterator begin() const;
  const_iterator end() const;
  const_iterator cbegin() const;
  const_iterator cend() const;
  iterator begin();
  iterator end();

  const_iterator find(std::string_view key) const;
  iterator find(std::string_view key);
  bool contains(std::string_view key) const noexcept;
  std::size_t count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }
  // A member (a fault when this is not an object or has no such member).
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  const Value& at(std::size_t index) const;
  Value& at(std::size_t index);
  // const: the member, or null when missing; a fault when this is not an object.
  const Value& operator[](std::string_view key) const;
  const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  const Value& operator[](const std::string& key) const { return (*this)[std::string_view(key)]; }
  // mutable: a null becomes an object; a missing member is added as null.
  Value& operator[](std::string_view key);
  Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }
  Value& operator[](const std::string& key) { return (*this)[std::string_view(key)]; }
  const Value& operator[](std::size_t index) const;
  Value& operator[](std::size_t index);
  template <std::integral I>
  requires(!std::same_as<I, std::size_t> && !std::same_as<I, bool>) const Value& operator[](I index) const {
    return (*this)[static_cast<std::size_t>(index)];
  }
  template <std::integral I>
  requires(!std::same_as<I, std::size_t> && !std::same_as<I, bool>) Value& operator[](I index) {
    return (*this)[static_cast<std::size_t>(index)];
  }
  template <typename T>
  T value(std::string_view key, const T& fallback) const;
  std::string value(std::string_view key, const char* fallback) const;

  // ---- changes ----
  void push_back(Value item);  // a null becomes an array
  template <typename... A>
  Value& emplace_back(A&&... args) {
    if (is_null()) *this = array();
    auto& a = mut_array();
    if constexpr (kCheckRefs) {
      Value item(std::forward<A>(args)...);  // the arguments may live in this very array
      detail::relocate_for_check(a);
      a.push_back(std::move(item));
    } else {
      a.emplace_back(std::forward<A>(args)...);
    }
    return a.back();
  }
  std::size_t erase(std::string_view key);
  void erase(std::size_t index);
  void clear();  // empties a container, zeroes a scalar
  const Value& back() const;
  const Value& front() const;

  // The compact text (the engine's writer).
  std::string dump() const;

  // Same type and content; numbers compare by value across integer/unsigned/float.
  friend bool operator==(const Value& a, const Value& b) noexcept;
  // Whether both hold the very same block (or equal inline contents): a cheap sharing check.
  bool shares_with(const Value& other) const noexcept;

 private:
  friend class Object;
  friend void release_tree(detail::Block*, ValueType) noexcept;

  union Payload {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    detail::Block* p;
  };
  // raw_[0]: type; raw_[1]: inline text length, or kBlockText when the text is in a block;
  // raw_[2..15]: inline text. u_ (raw_[8..15]) holds numbers and block pointers.
  static constexpr unsigned char kBlockText = 0xFF;
  static constexpr std::size_t kCheckedMark = 2;  // in a block text's head: 1 = well-formed UTF-8
  union {
    unsigned char raw_[16];
    struct {
      unsigned char head_[8];
      Payload u_;
    };
  };

  static Value owned_text(std::string&& text);
  static iterator to_mutable(const_iterator c) noexcept;
  void make_own();
  void clear_raw() noexcept { std::memset(raw_, 0, sizeof raw_); }
  void set_type(value_t t) noexcept { raw_[0] = static_cast<unsigned char>(t); }
  bool holds_block() const noexcept {
    auto t = type();
    return t == value_t::array || t == value_t::object || (t == value_t::string && raw_[1] == kBlockText);
  }
  detail::Block* block() const noexcept { return u_.p; }
  void release() noexcept;
  // Forgets the block without releasing it (used while tearing a tree down).
  void forget() noexcept { clear_raw(); }
  [[noreturn]] void type_fault(const char* wanted) const;
};

static_assert(sizeof(Value) == 16);

// The members of an object: a flat array of (name, value) kept sorted by name, one entry per name.
class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;
  using size_type = std::size_t;

  Object() = default;
  Object(std::initializer_list<value_type> items);
  template <typename It>
  Object(It first, It last) {
    for (; first != last; ++first) insert_or_assign(first->first, first->second);
  }

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.begin(); }
  const_iterator cend() const noexcept { return items_.end(); }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  void clear() noexcept {
    detail::relocate_for_check(items_);
    items_.clear();
  }
  void reserve(std::size_t n) { items_.reserve(n); }
  value_type* data() noexcept { return items_.data(); }
  const value_type* data() const noexcept { return items_.data(); }

  iterator lower_bound(std::string_view key) noexcept;
  const_iterator lower_bound(std::string_view key) const noexcept;
  iterator find(std::string_view key) noexcept;
  const_iterator find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != end(); }
  std::size_t count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  Value& operator[](std::string_view key);
  Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }
  Value& operator[](const std::string& key) { return (*this)[std::string_view(key)]; }
  Value& operator[](std::string&& key);

  // Adds a member unless one of that name is there (which is then left alone).
  template <typename K, typename... A>
  std::pair<iterator, bool> try_emplace(K&& key, A&&... args) {
    std::string_view k(key);
    auto it = lower_bound(k);
    if (it != end() && it->first == k) return {it, false};
    if constexpr (kCheckRefs) {
      detail::relocate_for_check(items_);
      it = lower_bound(k);
    }
    it = items_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<A>(args)...));
    return {it, true};
  }
  template <typename K, typename V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    return try_emplace(std::forward<K>(key), std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(value_type item) { return try_emplace(std::move(item.first), std::move(item.second)); }
  template <typename K, typename V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    auto [it, added] = try_emplace(std::forward<K>(key));
    it->second = Value(std::forward<V>(value));
    return {it, added};
  }
  std::size_t erase(std::string_view key);
  iterator erase(const_iterator it) {
    if constexpr (kCheckRefs) {
      auto at = it - items_.cbegin();
      detail::relocate_for_check(items_);
      it = items_.cbegin() + at;
    }
    return items_.erase(it);
  }
  // Takes every member of `other`; a member of the same name is replaced. One pass over both,
  // however the names interleave.
  void merge(Object&& other);

  // Appends a member whose name sorts after every present one (what a sorted source gives);
  // false when it does not, and nothing is added.
  bool append_sorted(std::string&& key, Value&& value);
  // Raw access for the reader: entries in any order, then normalise() sorts them and keeps the
  // last of equal names.
  std::vector<value_type>& entries() noexcept { return items_; }
  void normalise();

  friend bool operator==(const Object& a, const Object& b) noexcept { return a.items_ == b.items_; }

 private:
  std::vector<value_type> items_;
};

// Iterators over a value: the elements of an array, the member values of an object (key() names
// the member), or the value itself for a scalar; nothing for null.
template <bool Const>
class Value::Iterator {
  using V = std::conditional_t<Const, const Value, Value>;
  using Entry = std::conditional_t<Const, const Object::value_type, Object::value_type>;

 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = V*;
  using reference = V&;

  Iterator() = default;
  // A mutable position converts to a read-only one.
  template <bool C = Const>
  requires C Iterator(const Iterator<false>& other) : val_(other.val_), obj_(other.obj_) {}

  V& operator*() const { return obj_ ? obj_->second : *val_; }
  V* operator->() const { return &**this; }
  Iterator& operator+=(std::ptrdiff_t n) {
    if (obj_) obj_ += n;
    else val_ += n;
    return *this;
  }
  Iterator& operator++() { return *this += 1; }
  Iterator& operator--() { return *this += -1; }
  Iterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  Iterator operator+(std::ptrdiff_t n) const {
    auto t = *this;
    return t += n;
  }
  std::ptrdiff_t operator-(const Iterator& o) const { return obj_ ? obj_ - o.obj_ : val_ - o.val_; }
  bool operator==(const Iterator& o) const { return obj_ == o.obj_ && val_ == o.val_; }
  const std::string& key() const {
    if (!obj_) throw ValueError("cannot use key() for non-object iterators");
    return obj_->first;
  }
  V& value() const { return **this; }

 private:
  friend class Value;
  friend class Iterator<true>;
  V* val_ = nullptr;
  Entry* obj_ = nullptr;
};

namespace detail {
struct ArrBlock : Block {
  Array items;
};
struct ObjBlock : Block {
  Object members;
};
}  // namespace detail

inline const Array& Value::array_items() const {
  if (!is_array()) type_fault("array");
  return static_cast<detail::ArrBlock*>(u_.p)->items;
}
inline const Object& Value::object_members() const {
  if (!is_object()) type_fault("object");
  return static_cast<detail::ObjBlock*>(u_.p)->members;
}

template <typename T>
requires std::is_constructible_v<Value, const T&> Value::Value(const std::map<std::string, T, std::less<>>& members)
    : Value(Object()) {
  auto& o = mut_object();
  o.reserve(members.size());
  for (const auto& [k, v] : members) o.append_sorted(std::string(k), Value(v));
}
template <typename T>
requires std::is_constructible_v<Value, const T&> Value::Value(const std::map<std::string, T>& members)
    : Value(Object()) {
  auto& o = mut_object();
  o.reserve(members.size());
  for (const auto& [k, v] : members) o.append_sorted(std::string(k), Value(v));
}

template <typename T>
T Value::get() const {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    return std::string(str());
  } else if constexpr (std::is_same_v<U, std::string_view>) {
    return str();
  } else if constexpr (std::is_same_v<U, bool>) {
    return as_bool();
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<U>(as_double());
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return static_cast<U>(as_int64());
  } else if constexpr (std::is_integral_v<U>) {
    return static_cast<U>(as_uint64());
  } else if constexpr (std::is_same_v<U, Value>) {
    return *this;
  } else if constexpr (std::is_same_v<U, Array>) {
    return array_items();
  } else if constexpr (std::is_same_v<U, Object>) {
    return object_members();
  } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
    std::vector<std::string> out;
    for (const Value& v : array_items()) out.emplace_back(v.str());
    return out;
  } else {
    static_assert(sizeof(U) == 0, "no conversion from a JSON value to this type");
  }
}

template <typename T>
T Value::value(std::string_view key, const T& fallback) const {
  if (!is_object()) type_fault("object");
  auto it = object_members().find(key);
  if (it == object_members().end()) return fallback;
  return it->second.template get<T>();
}

inline Value::const_iterator Value::cbegin() const {
  return begin();
}
inline Value::const_iterator Value::cend() const {
  return end();
}

// Comparisons with a plain C++ value (the value on the left must be a Value itself, so these
// never take part in comparisons of other types that merely convert).
template <typename V>
requires std::same_as<V, Value> bool operator==(const V& a, std::nullptr_t) noexcept {
  return a.is_null();
}
template <typename V, typename T>
requires(std::same_as<V, Value> && !std::is_same_v<std::remove_cvref_t<T>, Value> &&
         !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t> && std::is_constructible_v<Value, const T&>) bool
operator==(const V& a, const T& b) {
  return a == Value(b);
}

// Writes the compact text.
std::ostream& operator<<(std::ostream& out, const Value& value);

// A shared value with nothing in it, for "member is missing" answers.
const Value& null_value() noexcept;

}  // namespace velmora::core
