/*
 * Turns the text of one YAML scalar into a JSON value. Without a tag, plain text is tried in a
 * fixed order: null, bool, octal, hex, signed decimal, infinity, NaN, then float, and anything
 * else stays a string. A tag is checked against what that same resolution gives, so !!int and
 * !!float accept exactly the plain spellings. Integers that overflow 64 bits fall back to a
 * double. Float text that from_chars cannot take whole is parsed again by strtod in the C locale.
 */
#include "dsl/yaml_reader_scalar.hpp"

#include <locale.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/text.hpp"
#include "dsl/yaml_reader.hpp"

namespace velmora::dsl {
namespace {

using core::fmt;
using core::Json;

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";

// Empty text never counts as all digits, so "0x" and "0o" with nothing after them stay strings.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) {
  return c >= '0' && c <= '9';
}
bool is_oct(char c) {
  return c >= '0' && c <= '7';
}
bool is_hex(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Out-of-range text still names a number: strtod in the C locale gives the infinity or the
// underflowed value that the text stands for.
double parse_double_slow(std::string_view text) {
  // Created once and then reused. The C locale fixes '.' as the decimal point whatever locale the
  // process has set.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a NUL-terminated string, and a string_view does not promise one.
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

double parse_double(std::string_view text) {
  // from_chars rejects a leading '+', so "+1.5" is read as "1.5".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // Text that from_chars cannot read whole, such as an out-of-range "1e999", goes to strtod, which
  // gives infinity there and 0 for "1e-400".
  if (ec == std::errc() && end == text.data() + text.size()) return d;
  return parse_double_slow(text);
}

// Digits in `base` to an integer value; values past 64 bits become floats.
Json digits_to_number(std::string_view digits, int base, bool negative) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) return Json(v);
    // The bound is 2^63 rather than 2^63-1. For "-9223372036854775808", v is 2^63, the unsigned 0
    // - v wraps back to 2^63, and the cast gives the int64 minimum without any signed overflow.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return Json(static_cast<std::int64_t>(0 - v));
  }
  double d = 0;
  // Reached on 64-bit overflow or a negative value below the int64 minimum. The digits are summed
  // as a double, and c | 0x20 lowercases hex letters, so "18446744073709551616" becomes about
  // 1.8447e19.
  for (char c : digits) d = d * base + (is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return Json(negative ? -d : d);
}

// Accepts an optional sign, digits with an optional '.' and fraction, and an optional exponent
// that must have a digit. "1e" fails on the empty exponent, and "1.2.3" fails because text is left
// over.
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
    // ".5" and "5." are floats, "." is not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

Json resolve_plain_scalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return Json(true);
  if (s == "false" || s == "False" || s == "FALSE") return Json(false);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_oct))
    return digits_to_number(s.substr(2), 8, false);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex))
    return digits_to_number(s.substr(2), 16, false);
  {
    std::string_view body = s;
    bool negative = false;
    // Only decimal integers and .inf take a sign here, so "-0x1" and "-.nan" fall through and end
    // as strings; s is not empty, so front() is valid.
    if (body.front() == '-' || body.front() == '+') {
      negative = body.front() == '-';
      body.remove_prefix(1);
    }
    if (all_of(body, is_dec)) return digits_to_number(body, 10, negative);
    if (body == ".inf" || body == ".Inf" || body == ".INF")
      return Json(negative ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Json(std::numeric_limits<double>::quiet_NaN());
  if (is_core_float(s)) return Json(parse_double(s));
  return Json(s);
}

namespace yaml {

Json scalar_value(const Mark& mark, std::string_view tag, bool plain, std::string_view text) {
  // Only an untagged plain scalar is resolved; untagged quoted and block scalars stay text.
  if (tag.empty()) return plain ? resolve_plain_scalar(text) : Json(text);
  if (tag == "!" || tag == kTagStr) return Json(text);
  Json v = resolve_plain_scalar(text);
  // fits is judged before the widening on the next line, and !!float accepts integers, so "!!float
  // 2" yields 2.0 while "!!int 1.5" is refused.
  bool fits = (tag == kTagNull && v.is_null()) || (tag == kTagBool && v.is_boolean()) ||
              (tag == kTagInt && v.is_number_integer()) || (tag == kTagFloat && v.is_number());
  if (tag == kTagFloat && v.is_number_integer()) v = Json(v.get<double>());
  if (tag == kTagNull || tag == kTagBool || tag == kTagInt || tag == kTagFloat) {
    if (!fits) throw YamlFault{fmt("`{}` is not a valid {} value", text, short_tag(tag)), mark};
    return v;
  }
  // Every other tag is refused here, whether local, from %TAG, or another YAML type such as
  // !!binary.
  throw YamlFault{fmt("unsupported tag `{}`", short_tag(tag)), mark};
}

std::string short_tag(std::string_view tag) {
  // 18 is the length of the "tag:yaml.org,2002:" prefix; any other tag is returned whole.
  if (tag.starts_with("tag:yaml.org,2002:")) return fmt("!!{}", tag.substr(18));
  return std::string(tag);
}

}  // namespace yaml
}  // namespace velmora::dsl
