/*
 * Parses JSON text into Json values with a pull reader that keeps a byte position, a nesting depth
 * and, for each open array or object, a flag saying whether its first member is still to come. Any
 * fault throws JsonFault carrying a line and column, and parse_json turns that into an error
 * string. Strings take a fast path that copies plain runs found by byte_scan and checks their
 * UTF-8 once; a careful byte-by-byte reading runs only to name a fault and its place. Numbers
 * become 64-bit integers when they fit and doubles otherwise. Objects can refuse duplicate keys.
 * Helpers at the end build the error messages.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "core/byte_scan.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace velmora::core {

namespace {

// These are the only four white-space bytes JSON allows between tokens.
bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// End of the run of bytes from i that a string copies as they are: everything but '"', '\\',
// control characters and ill-formed UTF-8.
std::size_t careful_run(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  const char* p = s.data();
  for (;;) {
    while (i + 8 <= n && !byte_scan::has_special_or_high(byte_scan::load(p + i))) i += 8;
    if (i >= n) return n;
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\' || c < 0x20) return i;
      ++i;
      continue;
    }
    // A high byte starts a multi-byte sequence, which is taken whole when well formed. The run
    // ends at the first ill-formed one.
    const Utf8Step step = decode_utf8(s, i);
    if (!step.well_formed) return i;
    i += step.size;
  }
}

// The same answer, fast: find the first quote, backslash or control byte a block at a time,
// then check the UTF-8 of everything before it in one go. Only ill-formed text takes the
// careful byte-by-byte scan, which finds where the fault is.
std::size_t plain_run(std::string_view s, std::size_t i) {
  bool high = false;
  std::size_t j = i + byte_scan::find_special(s.data() + i, s.size() - i, high);
  // With no byte of 0x80 or above before j, the run is ASCII and needs no UTF-8 check.
  if (!high || well_formed_utf8(s.data() + i, j - i)) return j;
  return careful_run(s, i);
}

}  // namespace

void JsonReader::fail(std::string_view message) const {
  fail_at(message, pos_);
}

// Columns count characters rather than bytes, because continuation bytes (10xxxxxx) are not
// counted.
void JsonReader::fail_at(std::string_view message, std::size_t pos) const {
  std::size_t line = 1, column = 0;
  std::size_t end = std::min(pos, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  // Past the end of text, the column stays on the last character, so "[1" ending early reports
  // column 2. Within the text, or on an empty line, the count is made 1-based.
  if (pos < text_.size() || column == 0) ++column;
  throw JsonFault(fmt("{} at line {} column {}", message, line, column));
}

void JsonReader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Depth is raised before the test, so max_depth levels are allowed and the next one fails.
void JsonReader::enter() {
  if (++depth_ > max_depth_) fail(fmt("nesting deeper than {} levels", max_depth_));
}

// Classifies the value by its first byte only, after skipping white space. Whether the rest is
// valid is checked by the reader that consumes it.
JsonReader::Kind JsonReader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return Kind::Number;
      fail("expected value");
  }
}

bool JsonReader::try_null() {
  if (peek() != Kind::Null) return false;
  parse_literal("null");
  return true;
}

// The error points at the first byte that differs. For example, "nul" at the end of the text
// reports EOF, and "nulx" reports the 'x'.
void JsonReader::parse_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    // Point at the first byte that differs.
    std::size_t i = 0;
    while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
    if (pos_ + i >= text_.size()) fail_at("EOF while parsing a value", text_.size());
    fail_at("expected ident", pos_ + i);
  }
  pos_ += word.size();
}

void JsonReader::begin_object() {
  if (peek() != Kind::Object) invalid_type("a map");
  enter();
  ++pos_;
  // Each open container pushes a flag that stays 1 until its first member. next_key and
  // next_element pop it when they reach the closing bracket.
  first_flags_.push_back(1);
}

// Consumes the separating comma, the key and the colon, and leaves pos_ at the value. The caller
// must read or skip that value before calling again.
bool JsonReader::next_key(std::string& key) {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  bool first = first_flags_.back() != 0;
  if (text_[pos_] == '}') {
    if (!first && text_[pos_ - 1] == ',') {
      // unreachable: a trailing comma is caught below
    }
    // Closing pops this object's flag and leaves one nesting level.
    ++pos_;
    first_flags_.pop_back();
    leave();
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') fail("expected `,` or `}`");
    ++pos_;
    skip_ws();
    // Refuses a comma followed by a closing brace, as in {"a":1,}.
    if (pos_ < text_.size() && text_[pos_] == '}') fail("trailing comma");
  }
  first_flags_.back() = 0;
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] != '"') fail("key must be a string");
  key.clear();
  parse_string_into(key);
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] != ':') fail("expected `:`");
  ++pos_;
  return true;
}

void JsonReader::begin_array() {
  if (peek() != Kind::Array) invalid_type("a sequence");
  enter();
  ++pos_;
  first_flags_.push_back(1);
}

// Like next_key but with no key. The caller reads each element after a true result.
bool JsonReader::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing a list");
  bool first = first_flags_.back() != 0;
  if (text_[pos_] == ']') {
    ++pos_;
    first_flags_.pop_back();
    leave();
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') fail("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') fail("trailing comma");
  }
  first_flags_.back() = 0;
  return true;
}

// Expects pos_ on the opening quote and leaves it past the closing one. When unchecked_high is
// given, runs are copied without a UTF-8 check, and the flag records whether any high byte was
// copied, for the caller to check afterwards.
void JsonReader::parse_string_into(std::string& out, bool* unchecked_high) {
  ++pos_;  // opening quote
  for (;;) {
    // Copy the longest run of plain text (valid multi-byte sequences included) in one go.
    std::size_t start = pos_;
    if (unchecked_high) {
      pos_ += byte_scan::find_special(text_.data() + pos_, text_.size() - pos_, *unchecked_high);
    } else {
      pos_ = plain_run(text_, pos_);
    }
    out.append(text_.data() + start, pos_ - start);
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    // In the checked path the run stops at a high byte only where its UTF-8 is ill-formed.
    if (c >= 0x80) {
      const Utf8Step step = decode_utf8(text_, pos_);
      if (!step.well_formed) fail("invalid unicode code point");
      out.append(text_.data() + pos_, step.size);
      pos_ += step.size;
      continue;
    }
    // Escape sequence.
    ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&]() -> std::uint32_t {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) fail("EOF while parsing a string");
            char h = text_[pos_];
            v <<= 4;
            if (h >= '0' && h <= '9')
              v |= h - '0';
            else if (h >= 'a' && h <= 'f')
              v |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F')
              v |= h - 'A' + 10;
            else
              fail("invalid escape");
            ++pos_;
          }
          return v;
        };
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
        // A leading surrogate must be followed at once by a trailing one. For example, D83D then
        // DE00 combine to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
          pos_ += 2;
          std::uint32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_code_point(out, cp);
        break;
      }
      default:
        // Step back so the error points at the escape letter rather than past it.
        --pos_;
        fail("invalid escape");
    }
  }
}

std::string JsonReader::read_string() {
  if (peek() != Kind::String) invalid_type("a string");
  std::string out;
  parse_string_into(out);
  return out;
}

bool JsonReader::read_bool() {
  Kind k = peek();
  if (k != Kind::Bool) invalid_type("a boolean");
  if (text_[pos_] == 't') {
    parse_literal("true");
    return true;
  }
  parse_literal("false");
  return false;
}

// Accepts only integer texts. A negative integer fails as an invalid value, and any number with a
// fraction or exponent, even 1.0, fails as an invalid type. Both errors point just past the
// number.
std::uint64_t JsonReader::read_u64(std::string_view expected) {
  if (peek() != Kind::Number) invalid_type(expected);
  std::size_t start = pos_;
  Json n = read_number();
  if (n.is_number_unsigned()) return n.get<std::uint64_t>();
  if (n.is_number_integer()) {
    if (n.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(n.get<std::int64_t>());
    fail_at(fmt("invalid value: integer `{}`, expected {}", n.get<std::int64_t>(), expected), pos_);
  }
  (void)start;
  fail_at(fmt("invalid type: floating point `{}`, expected {}", to_json_text(n), expected), pos_);
}

std::uint32_t JsonReader::read_u32() {
  std::uint64_t v = read_u64("u32");
  // A value above 32 bits is refused with the position just past the number.
  if (v > 0xFFFFFFFFull) fail(fmt("invalid value: integer `{}`, expected u32", v));
  return static_cast<std::uint32_t>(v);
}

namespace {

// Whether a number text that a double cannot hold is too small rather than too large: with the
// value written as 0.DDD x 10^k (first digit D not zero), whether k <= 0. The exponent saturates,
// so no text can overflow the count.
bool magnitude_below_one(const char* b, const char* e) {
  // Only called once a double could not hold the text. For example, "1e-400" gives k = 1 - 400 ≤
  // 0, so it reads as zero, while "123e400" gives k = 403. "0.001e2" counts two leading fraction
  // zeros, giving k = -2 + 2 = 0.
  const char* p = b;
  if (p < e && *p == '-') ++p;
  constexpr std::int64_t kCap = std::int64_t(1) << 58;
  std::int64_t k = 0;
  bool seen_digit = false;
  for (; p < e && *p >= '0' && *p <= '9'; ++p) {
    if (*p != '0') seen_digit = true;
    if (seen_digit && k < kCap) ++k;
  }
  if (p < e && *p == '.') {
    for (++p; p < e && *p >= '0' && *p <= '9'; ++p) {
      if (seen_digit) continue;
      if (*p != '0') seen_digit = true;
      else if (k > -kCap) --k;
    }
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool minus = p < e && *p == '-';
    if (p < e && (*p == '+' || *p == '-')) ++p;
    std::int64_t x = 0;
    // read_number has already checked that only digits remain here. Saturating at kCap keeps x *
    // 10 from overflowing on a very long exponent.
    for (; p < e; ++p) x = std::min<std::int64_t>(x * 10 + (*p - '0'), kCap);
    k += minus ? -x : x;
  }
  return k <= 0;
}

}  // namespace

// Checks the grammar first: "01" is refused, and both '.' and the exponent need a digit after
// them. A plain integer is tried as int64 when negative and as uint64 otherwise. One too large for
// either, such as 18446744073709551616, falls through to a double.
Json JsonReader::read_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit = [&]() { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (!digit()) fail("invalid number");
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit()) fail("invalid number");
  } else {
    while (digit()) ++pos_;
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit()) fail("invalid number");
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) fail("invalid number");
    while (digit()) ++pos_;
  }
  const char* b = text_.data() + start;
  const char* e = text_.data() + pos_;
  if (!is_float) {
    if (negative) {
      std::int64_t v;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) return Json(v);
    } else {
      std::uint64_t v;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) return Json(v);
    }
  }
  double d = 0;
  auto r = std::from_chars(b, e, d);
  // from_chars reports both too-large and too-small values this way, so magnitude_below_one
  // decides which one it was.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, overflow is refused, whatever the form of the text.
    if (!magnitude_below_one(b, e)) fail_at("number out of range", start);
    return Json(negative ? -0.0 : 0.0);
  }
  if (r.ec != std::errc() || !std::isfinite(d)) fail_at("number out of range", start);
  return Json(d);
}

void JsonReader::read_value_into(Json& out, bool reject_duplicates) {
  switch (peek()) {
    case Kind::Null:
      parse_literal("null");
      out = nullptr;
      return;
    case Kind::Bool:
      out = read_bool();
      return;
    case Kind::Number:
      out = read_number();
      return;
    case Kind::String: {
      // Most texts have no escape: they are taken from the input in one copy.
      const std::size_t open = pos_;
      bool high = false;
      // The fast path applies when the scan from after the quote stops at the closing quote and
      // any high bytes form valid UTF-8. The text is then taken straight from the input in one
      // copy.
      std::size_t end = open + 1 + byte_scan::find_special(text_.data() + open + 1, text_.size() - open - 1, high);
      if (end < text_.size() && text_[end] == '"' &&
          (!high || well_formed_utf8(text_.data() + open + 1, end - open - 1))) {
        out = Json::checked_text(text_.substr(open + 1, end - open - 1));
        pos_ = end + 1;
        return;
      }
      // A text with escapes is unescaped first and its UTF-8 checked once at the end. Any fault
      // sends the reader back to read it carefully, which names the first fault and its place.
      scratch_.clear();
      high = false;
      bool sound = true;
      try {
        parse_string_into(scratch_, &high);
        sound = !high || well_formed_utf8(scratch_.data(), scratch_.size());
      } catch (const JsonFault&) {
        sound = false;
      }
      if (!sound) {
        pos_ = open;
        scratch_.clear();
        parse_string_into(scratch_);
      }
      out = Json::checked_text(scratch_);
      return;
    }
    case Kind::Array: {
      begin_array();
      // Buffers are indexed by depth, and depth_ is at most max_depth after enter, so max_depth +
      // 2 slots suffice. A nested array uses its own slot and never clears its parent's. Slots
      // keep their capacity across values.
      if (element_buffers_.empty()) element_buffers_.resize(max_depth_ + 2);
      auto& arr = element_buffers_[depth_];
      arr.clear();
      while (next_element()) {
        arr.emplace_back();
        read_value_into(arr.back(), reject_duplicates);
      }
      // The elements are moved out and the slot cleared, ready for the next array at this depth.
      out = Json(Array(std::make_move_iterator(arr.begin()), std::make_move_iterator(arr.end())));
      arr.clear();
      return;
    }
    case Kind::Object: {
      begin_object();
      if (member_buffers_.empty()) member_buffers_.resize(max_depth_ + 2);
      auto& entries = member_buffers_[depth_];
      entries.clear();
      // Members usually arrive in order; only an out-of-order name needs a search for an
      // earlier equal one, and only the reader that refuses duplicates looks.
      bool in_order = true;
      std::unordered_set<std::string> seen;
      std::string key;
      while (next_key(key)) {
        std::size_t key_end = pos_;
        // Order holds only while each key is strictly greater than the one before it. An equal key
        // also breaks order, so a repeated key is always examined.
        if (!entries.empty() && !(std::string_view(entries.back().first) < std::string_view(key))) {
          in_order = false;
        }
        if (!in_order && reject_duplicates) {
          bool duplicate = false;
          // Past 32 entries, a hash set is built once and kept for the rest of this object.
          // Smaller objects compare linearly.
          if (entries.size() > 32 || !seen.empty()) {
            if (seen.empty())
              for (const auto& e : entries) seen.insert(e.first);
            duplicate = !seen.insert(key).second;
          } else {
            for (const auto& e : entries) duplicate = duplicate || e.first == key;
          }
          // The error points just after the repeated key.
          if (duplicate) fail_at(duplicate_field(key), key_end);
        }
        entries.emplace_back(std::move(key), Json());
        key.clear();
        read_value_into(entries.back().second, reject_duplicates);
      }
      Object obj;
      obj.entries().assign(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
      entries.clear();
      // Only out-of-order objects are passed to normalise.
      if (!in_order) obj.normalise();
      out = Json(std::move(obj));
      return;
    }
  }
}

Json JsonReader::read_value(bool reject_duplicates) {
  Json out;
  read_value_into(out, reject_duplicates);
  return out;
}

// Duplicate keys are allowed while skipping.
void JsonReader::skip_value() {
  // Skipping still checks the text and its depth; reading into a scratch value is the
  // simplest way to do both.
  (void)read_value(false);
}

// Call after the last value. Only white space may follow it.
void JsonReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) fail("trailing characters");
}

// An array or object is named by its kind without being read. A scalar is read so the message can
// show it, for example "invalid type: integer `5`, expected a string". In that case the position
// reported is just past the scalar.
void JsonReader::invalid_type(std::string_view expected) {
  std::size_t start = pos_;
  Json found;
  std::string desc;
  switch (peek()) {
    case Kind::Array:
      desc = "sequence";
      break;
    case Kind::Object:
      desc = "map";
      break;
    default:
      found = read_value(false);
      desc = describe_json(found);
  }
  (void)start;
  fail(fmt("invalid type: {}, expected {}", desc, expected));
}

// Reads exactly one value followed only by white space. Every JsonFault becomes the error string,
// and no exception escapes.
std::expected<Json, std::string> parse_json(std::string_view text, bool reject_duplicates, std::size_t max_depth) {
  try {
    JsonReader reader(text, max_depth);
    Json value = reader.read_value(reject_duplicates);
    reader.finish();
    return value;
  } catch (const JsonFault& fault) {
    return std::unexpected(std::string(fault.what()));
  }
}

// Uses the default duplicate and depth settings of parse_json, and rethrows its message as
// ValueError.
Value Value::parse(std::string_view text) {
  auto value = parse_json(text);
  if (!value) throw ValueError(value.error());
  return std::move(*value);
}

std::string to_json_text(const Json& value) {
  return write_json(value);
}

std::string missing_field(std::string_view name) {
  return fmt("missing field `{}`", name);
}

std::string duplicate_field(std::string_view name) {
  return fmt("duplicate field `{}`", name);
}

// For example, three names give "one of `a`, `b`, `c`". An empty list says there are no variants.
std::string unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
  std::string list;
  std::size_t n = expected.size(), i = 0;
  if (n == 0) {
    list = "there are no variants";
  } else if (n == 1) {
    list = fmt("`{}`", expected[0]);
  } else if (n == 2) {
    list = fmt("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (auto e : expected) {
      if (i++) list.append(", ");
      list.append(fmt("`{}`", e));
    }
  }
  return fmt("unknown variant `{}`, expected {}", got, list);
}

// Strings are shown quoted and escaped as JSON text. Floats use the writer's own formatting.
std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt("floating point `{}`", to_json_text(value));
    case Json::value_t::string: {
      std::string s;
      append_json_string(s, value.str());
      return "string " + s;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace velmora::core
