#include "dsl/yaml_reader.hpp"

#include <locale.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <limits>
#include <optional>
#include <streambuf>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velmora::dsl {
namespace {

using core::fmt;
using core::Json;

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagSeq = "tag:yaml.org,2002:seq";
constexpr std::string_view kTagMap = "tag:yaml.org,2002:map";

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
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

double parse_double(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && end == text.data() + text.size()) return d;
  return parse_double_slow(text);
}

// Digits in `base` to an integer value; values past 64 bits become floats.
Json digits_to_number(std::string_view digits, int base, bool negative) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) return Json(v);
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return Json(static_cast<std::int64_t>(0 - v));
  }
  double d = 0;
  for (char c : digits) d = d * base + (is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return Json(negative ? -d : d);
}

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

namespace {

struct YamlFault {
  std::string message;
  YAML::Mark mark;
};

std::string with_position(std::string_view message, const YAML::Mark& mark) {
  if (mark.line < 0 || mark.column < 0) return std::string(message);
  return fmt("{} at line {} column {}", message, mark.line + 1, mark.column + 1);
}

// YAML allows tab, line feed, carriage return and the printable characters only; the parser
// does not check, and it takes a NUL byte in a plain scalar for an escape.
std::optional<std::string> unprintable_character(std::string_view text) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i, ++column;
      continue;
    }
    if (b == '\n') {
      ++i, ++line, column = 1;
      continue;
    }
    std::size_t start = i;
    char32_t cp = core::next_code_point(text, i);
    if (cp == 0xFFFD && i - start == 1)
      return fmt("the text is not valid UTF-8 at line {} column {}", line, column);
    bool printable = cp == '\t' || cp == '\r' || cp == 0x85 || (cp >= 0xA0 && cp <= 0xD7FF) ||
                     (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!printable) {
      static constexpr char hex[] = "0123456789ABCDEF";
      std::string code = "U+";
      int digits = cp > 0xFFFF ? 6 : 4;
      for (int k = digits - 1; k >= 0; --k) code.push_back(hex[(cp >> (4 * k)) & 0xF]);
      return fmt("the character {} is not allowed in YAML at line {} column {}", code, line, column);
    }
    ++column;
  }
  return std::nullopt;
}

// yaml-cpp's words for a tab in the indentation do not say so; add it when the faulty line
// is indented with one.
std::string parser_message(std::string_view text, const YAML::Exception& e) {
  std::string message = with_position(e.msg, e.mark);
  if (e.mark.pos < 0 || e.mark.line < 0) return message;
  std::size_t pos = std::min(static_cast<std::size_t>(e.mark.pos), text.size());
  std::size_t line_start = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  line_start = line_start == std::string_view::npos || pos == 0 ? 0 : line_start + 1;
  for (std::size_t i = line_start; i < text.size() && (text[i] == ' ' || text[i] == '\t'); ++i)
    if (text[i] == '\t') return message + " (a tab cannot indent YAML)";
  return message;
}

// Serves the text to the YAML parser without copying it.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    char* p = const_cast<char*>(text.data());
    setg(p, p, p + text.size());
  }
};

// Builds the value tree from parser events. Anchored values are kept with their size so
// that an alias is charged for everything it copies before it copies anything, and an
// anchor itself copies nothing but a scalar: nested anchors must not multiply the text.
class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(const YamlLimits& limits) : limits_(limits) {}

  std::optional<Json>& root() { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (key_expected()) throw YamlFault{"a mapping key must not be null", mark};
    std::size_t values = values_++;
    deliver(Json(nullptr), anchor, values, bytes_);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    std::size_t values = values_++, bytes = bytes_;
    if (key_expected()) {
      Frame& f = stack_.back();
      if (f.value.contains(text)) throw YamlFault{fmt("duplicate mapping key `{}`", text), mark};
      bytes_ += text.size();
      f.key = text;
      f.have_key = true;
      if (anchor) remember(anchor, scalar_value(mark, tag, text), values, bytes);
      return;
    }
    Json value = scalar_value(mark, tag, text);
    if (value.is_string()) bytes_ += text.size();
    deliver(std::move(value), anchor, values, bytes);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw YamlFault{"an alias may not refer to a node that contains it", mark};
    const Anchored& a = it->second;
    alias_values_ += a.values;
    alias_bytes_ += a.bytes;
    if (alias_values_ > limits_.max_alias_values)
      throw YamlFault{fmt("aliases expand to more than {} values", limits_.max_alias_values), mark};
    if (alias_bytes_ > limits_.max_alias_bytes)
      throw YamlFault{fmt("aliases expand to more than {} bytes of text", limits_.max_alias_bytes), mark};
    std::size_t values = values_, bytes = bytes_;
    values_ += a.values;
    bytes_ += a.bytes;
    if (key_expected()) {
      if (a.array || a.object || !a.scalar.is_string())
        throw YamlFault{"an alias used as a mapping key must refer to text", mark};
      Frame& f = stack_.back();
      const std::string& text = a.scalar.get_ref<const std::string&>();
      if (f.value.contains(text)) throw YamlFault{fmt("duplicate mapping key `{}`", text), mark};
      f.key = text;
      f.have_key = true;
      return;
    }
    deliver(a.copy(), 0, values, bytes);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, tag, kTagSeq, anchor, Json::array());
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, tag, kTagMap, anchor, Json::object());
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    Json value;
    std::string key;
    bool have_key = false;
    YAML::anchor_t anchor = 0;
    std::size_t values_at_start = 0;
    std::size_t bytes_at_start = 0;
    YAML::Mark mark;
    bool is_key = false;
  };
  // A collection is kept by the address of its container, which stays put while the tree
  // is built: values are only ever moved, and a move hands the container over.
  struct Anchored {
    Json scalar;
    const Json::array_t* array = nullptr;
    const Json::object_t* object = nullptr;
    std::size_t values = 0;
    std::size_t bytes = 0;
    Json copy() const {
      if (array) return Json(*array);
      if (object) return Json(*object);
      return scalar;
    }
  };

  bool key_expected() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().have_key;
  }

  Json scalar_value(const YAML::Mark& mark, std::string_view tag, std::string_view text) {
    if (tag == "?") return resolve_plain_scalar(text);
    if (tag == "!" || tag == kTagStr) return Json(text);
    Json v = resolve_plain_scalar(text);
    bool fits = (tag == kTagNull && v.is_null()) || (tag == kTagBool && v.is_boolean()) ||
                (tag == kTagInt && v.is_number_integer()) || (tag == kTagFloat && v.is_number());
    if (tag == kTagFloat && v.is_number_integer()) v = Json(v.get<double>());
    if (tag == kTagNull || tag == kTagBool || tag == kTagInt || tag == kTagFloat) {
      if (!fits) throw YamlFault{fmt("`{}` is not a valid {} value", text, short_tag(tag)), mark};
      return v;
    }
    throw YamlFault{fmt("unsupported tag `{}`", short_tag(tag)), mark};
  }

  static std::string short_tag(std::string_view tag) {
    if (tag.starts_with("tag:yaml.org,2002:")) return fmt("!!{}", tag.substr(18));
    return std::string(tag);
  }

  void open(const YAML::Mark& mark, std::string_view tag, std::string_view own_tag, YAML::anchor_t anchor,
            Json empty) {
    if (tag != "?" && tag != "!" && tag != own_tag)
      throw YamlFault{fmt("unsupported tag `{}`", short_tag(tag)), mark};
    if (stack_.size() >= limits_.max_depth)
      throw YamlFault{fmt("nesting deeper than {} levels", limits_.max_depth), mark};
    // A collection used as a key is reported once it is complete, so that a syntax error
    // inside it (an unclosed bracket read as a key) is what the user sees.
    stack_.push_back(Frame{std::move(empty), {}, false, anchor, values_, bytes_, mark, key_expected()});
    ++values_;
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.is_key) throw YamlFault{"a mapping key must be a scalar, not a collection", f.mark};
    deliver(std::move(f.value), f.anchor, f.values_at_start, f.bytes_at_start);
  }

  void remember(YAML::anchor_t anchor, const Json& value, std::size_t values, std::size_t bytes) {
    Anchored& a = anchors_[anchor];
    a = Anchored{};
    if (value.is_array())
      a.array = &value.get_ref<const Json::array_t&>();
    else if (value.is_object())
      a.object = &value.get_ref<const Json::object_t&>();
    else
      a.scalar = value;
    a.values = values_ - values;
    a.bytes = bytes_ - bytes;
  }

  void deliver(Json value, YAML::anchor_t anchor, std::size_t values, std::size_t bytes) {
    if (anchor) remember(anchor, value, values, bytes);
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      f.value.push_back(std::move(value));
    } else {
      f.value.get_ref<Json::object_t&>().emplace(std::move(f.key), std::move(value));
      f.key.clear();
      f.have_key = false;
    }
  }

  const YamlLimits& limits_;
  std::vector<Frame> stack_;
  std::optional<Json> root_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::size_t values_ = 0, bytes_ = 0;
  std::size_t alias_values_ = 0, alias_bytes_ = 0;
};

// Stops at the start of a second document.
class SecondDocument final : public YAML::EventHandler {
 public:
  explicit SecondDocument(std::string_view text) : text_(text) {}
  void OnDocumentStart(const YAML::Mark& mark) override {
    std::string_view rest = mark.pos >= 0 && static_cast<std::size_t>(mark.pos) <= text_.size()
                                ? text_.substr(static_cast<std::size_t>(mark.pos))
                                : std::string_view();
    if (rest.starts_with("---") || rest.starts_with("%"))
      throw YamlFault{"the text holds more than one document", mark};
    throw YamlFault{"unexpected content after the end of the document", mark};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
  }
  void OnMapEnd() override {}

 private:
  std::string_view text_;
};

}  // namespace

std::expected<Json, std::string> read_yaml(std::string_view text, const YamlLimits& limits) {
  if (text.size() > limits.max_bytes)
    return std::unexpected(
        fmt("the text is {} bytes long, more than the limit of {} bytes", text.size(), limits.max_bytes));
  if (auto bad = unprintable_character(text)) return std::unexpected(std::move(*bad));
  try {
    ViewBuffer buffer(text);
    std::istream in(&buffer);
    YAML::Parser parser(in);
    TreeBuilder builder(limits);
    if (!parser.HandleNextDocument(builder)) return Json(nullptr);
    SecondDocument second(text);
    parser.HandleNextDocument(second);
    return builder.root() ? std::move(*builder.root()) : Json(nullptr);
  } catch (const YamlFault& f) {
    return std::unexpected(with_position(f.message, f.mark));
  } catch (const YAML::Exception& e) {
    return std::unexpected(parser_message(text, e));
  }
}

}  // namespace velmora::dsl
