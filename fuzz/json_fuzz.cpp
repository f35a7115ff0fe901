// The core JSON reader on arbitrary bytes, with and without refusing duplicate names. What it
// reads must write back to a text that reads as the same value (integers stay integers, a float
// keeps its exact bits), and writing that again gives the same text. A document that is one
// number is also read against strtod, so the reader and the C library agree on every form.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_check.hpp"

namespace {

using velmora::core::Json;
using velmora::core::ValueType;
using velmora::fuzz::check;
using velmora::fuzz::fail;

// Equality without the numeric leniency of Value's operator==: integers stay integers, floats
// keep their bits (so -0.0 is not 0.0) and member order must agree.
bool same(const Json& a, const Json& b) {
  // The reader keeps a non-negative integer as unsigned, so -0 comes back as unsigned 0.
  if (a.is_number_integer() && b.is_number_integer() && a.type() != b.type())
    return a.as_int64() >= 0 && b.as_int64() >= 0 && a.as_uint64() == b.as_uint64();
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case ValueType::null:
      return true;
    case ValueType::boolean:
      return a.as_bool() == b.as_bool();
    case ValueType::number_integer:
      return a.as_int64() == b.as_int64();
    case ValueType::number_unsigned:
      return a.as_uint64() == b.as_uint64();
    case ValueType::number_float: {
      double x = a.as_double(), y = b.as_double();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case ValueType::string:
      return a.str() == b.str();
    case ValueType::array: {
      const auto& xs = a.array_items();
      const auto& ys = b.array_items();
      if (xs.size() != ys.size()) return false;
      for (std::size_t i = 0; i < xs.size(); ++i)
        if (!same(xs[i], ys[i])) return false;
      return true;
    }
    case ValueType::object: {
      const auto& xs = a.object_members();
      const auto& ys = b.object_members();
      if (xs.size() != ys.size()) return false;
      auto y = ys.begin();
      for (const auto& [name, value] : xs) {
        if (name != y->first || !same(value, y->second)) return false;
        ++y;
      }
      return true;
    }
    default:
      return false;
  }
}

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The grammar of a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool number_syntax(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// A document that is a single well-formed number, trimmed of the white space JSON allows.
std::string_view lone_number(std::string_view text) {
  while (!text.empty() && json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && json_space(text.back())) text.remove_suffix(1);
  return number_syntax(text) ? text : std::string_view();
}

// One rule for every spelling: a magnitude past the largest double is refused, one below the
// smallest reads as zero (or as the subnormal strtod finds), anything else as strtod's double;
// an integer spelling that fits 64 bits stays an integer of that value.
void check_number(std::string_view token, const std::expected<Json, std::string>& read) {
  std::string text(token);
  if (!read) return;
  const Json& v = *read;
  check(v.is_number(), "a lone number read as something else", text);
  bool integer_form = text.find_first_of(".eE") == std::string::npos;
  if (integer_form && !v.is_number_float()) {
    errno = 0;
    if (text.front() == '-') {
      long long n = std::strtoll(text.c_str(), nullptr, 10);
      check(errno == 0 && v.as_int64() == n, "integer read wrongly", text);
    } else {
      unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
      check(errno == 0 && v.as_uint64() == n, "integer read wrongly", text);
    }
    return;
  }
  check(v.is_number_float(), "a float spelling read as an integer", text);
  errno = 0;
  double d = std::strtod(text.c_str(), nullptr);
  bool range = errno == ERANGE;
  double got = v.as_double();
  if (std::isinf(d)) fail("a number past the largest double was read instead of refused", text);
  if (range && (got == 0.0 || got == d)) return;  // underflow: zero or the subnormal
  check(std::memcmp(&got, &d, sizeof d) == 0, "a float read differently from strtod", text);
}

void refused_too_large(std::string_view token, const std::expected<Json, std::string>& read) {
  if (read) return;
  std::string text(token);
  errno = 0;
  double d = std::strtod(text.c_str(), nullptr);
  // Refusing a number is right only when it is past the largest double.
  if (std::isfinite(d)) fail("a number with a finite double value was refused", text + " -> " + read.error());
}

void one(std::string_view text) {
  auto loose = velmora::core::parse_json(text, false);
  auto strict = velmora::core::parse_json(text, true);
  if (strict) check(loose && same(*loose, *strict), "refusing duplicates changed what was read", text);
  if (!loose) check(!strict, "a text refused without the duplicate check was read with it", text);

  if (auto token = lone_number(text); !token.empty()) {
    check_number(token, loose);
    refused_too_large(token, loose);
  }
  if (!loose) return;

  std::string written = velmora::core::to_json_text(*loose);
  // What the writer gives has unique names, so the strict reader must take it too.
  auto again = velmora::core::parse_json(written, true);
  if (!again) fail("the written text does not read back", written + " -> " + again.error());
  if (!same(*loose, *again)) fail("the written text reads as another value", written);
  check(velmora::core::to_json_text(*again) == written, "writing the value again gives another text",
        written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    one(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& e) {
    velmora::fuzz::fail("an exception left the reader", e.what());
  }
  return 0;
}
