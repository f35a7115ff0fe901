#pragma once
// The generic JSON value, a pull reader that knows where it is, and the compact writer.
//
// The value is core::Value (value.hpp): shared, copy on write, objects kept in ascending byte
// order of their names, integers told apart from floats.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace velmora::core {

using Json = Value;

inline constexpr std::size_t kMaxJsonDepth = 128;

// Thrown inside the reader and the record readers; callers catch it at their boundary
// and turn it into an error value.
struct JsonFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A pull reader over one JSON text. Every fault throws JsonFault whose text ends with
// " at line L column C", the position where the fault was seen.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text, std::size_t max_depth = kMaxJsonDepth)
      : text_(text), max_depth_(max_depth) {}

  enum class Kind { Null, Bool, Number, String, Array, Object };
  // Kind of the next value (after white space); a fault when none can start here.
  Kind peek();
  // Consumes a null if the next value is one.
  bool try_null();

  // Objects: begin_object(), then next_key() until it returns false.
  void begin_object();
  bool next_key(std::string& key);
  // Arrays: begin_array(), then next_element() until it returns false.
  void begin_array();
  bool next_element();

  std::string read_string();
  bool read_bool();
  std::uint64_t read_u64(std::string_view expected);
  std::uint32_t read_u32();
  // Any value. With reject_duplicates a key given twice in one object is a fault.
  Json read_value(bool reject_duplicates = false);
  void skip_value();
  // Only white space may follow the document.
  void finish();

  [[noreturn]] void fail(std::string_view message) const;
  [[noreturn]] void fail_at(std::string_view message, std::size_t pos) const;
  // Fault for a value of the wrong type: "invalid type: <found>, expected <what>".
  [[noreturn]] void invalid_type(std::string_view expected);

 private:
  void skip_ws();
  void enter();
  void leave() { --depth_; }
  Json read_number();
  // Reads the string at pos_ into out. With unchecked_high, the UTF-8 of the copied runs is not
  // checked (the caller checks the result) and *unchecked_high is set when a byte >= 0x80 was copied.
  void parse_string_into(std::string& out, bool* unchecked_high = nullptr);
  void parse_literal(std::string_view word);
  void read_value_into(Json& out, bool reject_duplicates);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  // Per open container: whether the next member needs a comma first.
  std::string first_flags_;
  // Reused buffer for string values.
  std::string scratch_;
  // Per nesting level, the elements / members of the container being read there: reused,
  // so each container is allocated once at its final size.
  std::vector<std::vector<Value>> element_buffers_;
  std::vector<std::vector<Object::value_type>> member_buffers_;
};

// Parses one whole JSON document. The error text describes the fault and its position.
// `max_depth` bounds the nesting.
std::expected<Json, std::string> parse_json(std::string_view text, bool reject_duplicates = false,
                                            std::size_t max_depth = kMaxJsonDepth);

// Compact writer (no white space); never fails (ill-formed UTF-8 is replaced by U+FFFD).
std::string to_json_text(const Json& value);
// Appends text as a JSON string literal.
void append_json_string(std::string& out, std::string_view text);

// The fixed texts of record reading.
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `x`, expected `a`, `b` or `c`" in the usual listing form.
std::string unknown_variant(std::string_view got, std::span<const std::string_view> expected);
inline std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected) {
  return unknown_variant(got, std::span(expected.begin(), expected.size()));
}

// A short description of a value's type for "invalid type" texts: `string "x"`, `integer `3``.
std::string describe_json(const Json& value);

}  // namespace velmora::core
