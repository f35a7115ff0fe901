#include "dsl/yaml_reader.hpp"

#include <libfyaml.h>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// Lines and columns count from 1; 0 means the position is unknown.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct YamlFault {
  std::string message;
  Mark mark;
};

std::string with_position(std::string_view message, const Mark& mark) {
  if (mark.line == 0) return std::string(message);
  return fmt("{} at line {} column {}", message, mark.line, mark.column);
}

// YAML allows tab, line feed, carriage return and the printable characters only; checking
// them first keeps the parser's view of the text simple.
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

// The parser reads a flow collection that could still turn out to be a mapping key to its
// end, holding all of its tokens, before it hands over the first event inside it: a deep flow
// nesting would cost time and memory before the tree builder could count the levels. This
// scan follows the flow indicators outside comments, quoted and block scalars and refuses a
// nesting that is too deep at the bracket that passes the bound.
class FlowNestingScan {
 public:
  FlowNestingScan(std::string_view text, std::size_t max_depth) : t_(text), max_depth_(max_depth) {}

  std::optional<std::string> run() {
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == '\n') {
        advance();
        line_start_ = true;
        continue;
      }
      if (line_start_) {
        line_start_ = false;
        line_indent_ = 0;
        while (i_ < t_.size() && t_[i_] == ' ') advance(), ++line_indent_;
        if (depth_ == 0) node_start_ = true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        advance();
        continue;
      }
      if (c == '#' && (i_ == 0 || is_space(t_[i_ - 1]))) {
        while (i_ < t_.size() && t_[i_] != '\n') advance();
        continue;
      }
      if (depth_ == 0 && column_ == 1 && (t_.substr(i_, 3) == "---" || t_.substr(i_, 3) == "...") &&
          space_or_end(i_ + 3)) {
        advance(3);
        node_start_ = true;
        continue;
      }
      if (node_start_ && (c == '\'' || c == '"')) {
        skip_quoted(c);
        node_start_ = false;
        after_json_node_ = true;
        continue;
      }
      if (node_start_ && depth_ == 0 && (c == '|' || c == '>')) {
        skip_block_scalar();
        continue;
      }
      if (node_start_ && (c == '&' || c == '!' || c == '*')) {
        skip_property();
        node_start_ = c != '*';
        after_json_node_ = false;
        continue;
      }
      if ((c == '[' || c == '{') && (depth_ > 0 || node_start_)) {
        if (++depth_ > max_depth_)
          return fmt("nesting deeper than {} levels at line {} column {}", max_depth_, line_, column_);
        advance();
        node_start_ = true;
        after_json_node_ = false;
        continue;
      }
      if (depth_ > 0) {
        flow_character(c);
        continue;
      }
      node_start_ = (c == '-' || c == '?' || c == ':') && space_or_end(i_ + 1);
      advance();
      if (node_start_)
        if (auto fault = tab_before_block_indicator()) return fault;
    }
    return std::nullopt;
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  bool space_or_end(std::size_t k) const { return k >= t_.size() || is_space(t_[k]); }
  bool flow_indicator_at(std::size_t k) const {
    return k < t_.size() && (t_[k] == ',' || t_[k] == '[' || t_[k] == ']' || t_[k] == '{' || t_[k] == '}');
  }

  void advance(std::size_t count = 1) {
    for (; count > 0 && i_ < t_.size(); --count) {
      auto b = static_cast<unsigned char>(t_[i_++]);
      if (b == '\n')
        ++line_, column_ = 1;
      else if ((b & 0xC0) != 0x80)
        ++column_;
    }
  }

  void flow_character(char c) {
    if (c == ']' || c == '}') {
      --depth_;
      node_start_ = false;
      after_json_node_ = true;
    } else if (c == ',') {
      node_start_ = true;
      after_json_node_ = false;
    } else if ((c == ':' && (space_or_end(i_ + 1) || flow_indicator_at(i_ + 1) || after_json_node_)) ||
               (c == '?' && space_or_end(i_ + 1))) {
      node_start_ = true;
      after_json_node_ = false;
    } else {
      node_start_ = false;
      after_json_node_ = false;
    }
    advance();
  }

  // After a block indicator, white space holding a tab and then another block indicator is
  // refused here, with the parser's own words: libfyaml 0.7.12 frees its indentation stack twice
  // after reporting that fault, and would crash when the parser is destroyed.
  std::optional<std::string> tab_before_block_indicator() const {
    std::size_t k = i_, tab = std::string_view::npos;
    for (; k < t_.size() && (t_[k] == ' ' || t_[k] == '\t'); ++k)
      if (t_[k] == '\t' && tab == std::string_view::npos) tab = k;
    if (tab == std::string_view::npos || k >= t_.size()) return std::nullopt;
    const char c = t_[k];
    const bool indicator = c == '?' || c == ':' || c == '|' || c == '>' || (c == '-' && space_or_end(k + 1));
    if (!indicator) return std::nullopt;
    return fmt("cannot use tab for indentation of block entry at line {} column {}", line_, column_ + (tab - i_));
  }

  // Indentation of the line that starts at k, or npos for a line of only white space.
  std::size_t indent_at(std::size_t k) const {
    std::size_t n = 0;
    while (k + n < t_.size() && t_[k + n] == ' ') ++n;
    std::size_t j = k + n;
    while (j < t_.size() && (t_[j] == ' ' || t_[j] == '\t' || t_[j] == '\r')) ++j;
    return j >= t_.size() || t_[j] == '\n' ? std::string_view::npos : n;
  }

  // A quoted scalar in block context must indent its further lines past its parent's
  // indentation; a line that does not is where the parser stops, so the scan resumes there.
  void skip_quoted(char quote) {
    advance();
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (quote == '\'' && c == '\'') {
        bool escaped = i_ + 1 < t_.size() && t_[i_ + 1] == '\'';
        advance(escaped ? 2 : 1);
        if (escaped) continue;
        return;
      }
      if (quote == '"' && c == '\\') {
        advance(2);
        continue;
      }
      if (c == quote) {
        advance();
        return;
      }
      advance();
      if (c == '\n' && depth_ == 0) {
        std::size_t indent = indent_at(i_);
        if (indent != std::string_view::npos && indent <= line_indent_) {
          line_start_ = true;
          return;
        }
      }
    }
  }

  // Skips the header and the lines indented like the first line of the content.
  void skip_block_scalar() {
    std::size_t header_indent = line_indent_;
    while (i_ < t_.size() && t_[i_] != '\n') advance();
    std::size_t content_indent = std::string_view::npos;
    while (i_ < t_.size()) {
      std::size_t indent = indent_at(i_ + 1);
      if (indent != std::string_view::npos) {
        if (content_indent == std::string_view::npos) content_indent = indent;
        if (indent <= header_indent || indent < content_indent) break;
      }
      advance();
      while (i_ < t_.size() && t_[i_] != '\n') advance();
    }
    node_start_ = false;
  }

  void skip_property() {
    if (t_[i_] == '!' && i_ + 1 < t_.size() && t_[i_ + 1] == '<') {
      while (i_ < t_.size() && t_[i_] != '>' && t_[i_] != '\n') advance();
      advance();
      return;
    }
    while (i_ < t_.size() && !is_space(t_[i_]) && !(depth_ > 0 && flow_indicator_at(i_))) advance();
  }

  std::string_view t_;
  std::size_t max_depth_;
  std::size_t i_ = 0, line_ = 1, column_ = 1;
  std::size_t depth_ = 0, line_indent_ = 0;
  bool line_start_ = true, node_start_ = true, after_json_node_ = false;
};

// The parser's words for a tab in the indentation do not always say so; add it when the
// faulty line is indented with one.
std::string parser_message(std::string_view text, std::string_view message, const Mark& mark) {
  std::string out = with_position(message, mark);
  if (mark.line == 0) return out;
  std::size_t start = 0;
  for (std::size_t line = 1; line < mark.line; ++line) {
    start = text.find('\n', start);
    if (start == std::string_view::npos) return out;
    ++start;
  }
  for (std::size_t i = start; i < text.size() && (text[i] == ' ' || text[i] == '\t'); ++i)
    if (text[i] == '\t') return out + " (a tab cannot indent YAML)";
  return out;
}

// Builds the value tree from parser events. Anchored values are kept with their size so
// that an alias is charged for everything it copies before it copies anything, and an
// anchor itself copies nothing but a scalar: nested anchors must not multiply the text.
class TreeBuilder {
 public:
  explicit TreeBuilder(const YamlLimits& limits) : limits_(limits) {}

  std::optional<Json>& root() { return root_; }

  void scalar(const Mark& mark, std::string_view tag, bool plain, std::string_view anchor,
              std::string_view text) {
    std::size_t values = values_++, bytes = bytes_;
    Json value = scalar_value(mark, tag, plain, text);
    if (key_expected()) {
      if (value.is_null()) throw YamlFault{"a mapping key must not be null", mark};
      Frame& f = stack_.back();
      if (f.has_key(text)) throw YamlFault{fmt("duplicate mapping key `{}`", text), mark};
      bytes_ += text.size();
      f.key = text;
      f.have_key = true;
      if (!anchor.empty()) remember(anchor, value, values, bytes);
      return;
    }
    // JSON numbers are finite: a graph cannot carry an infinity or a NaN, and quietly turning one
    // into null would change what a condition means.
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
      throw YamlFault{fmt("`{}` has no JSON form: JSON numbers are finite", text), mark};
    if (value.is_string()) bytes_ += text.size();
    deliver(std::move(value), anchor, values, bytes);
  }

  void alias(const Mark& mark, std::string_view name) {
    auto it = anchors_.find(name);
    if (it == anchors_.end()) throw YamlFault{fmt("the alias `*{}` names no anchor", name), mark};
    const Anchored& a = it->second;
    if (a.open) throw YamlFault{"an alias may not refer to a node that contains it", mark};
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
      std::string text(a.scalar.str());
      if (f.has_key(text)) throw YamlFault{fmt("duplicate mapping key `{}`", text), mark};
      f.key = text;
      f.have_key = true;
      return;
    }
    deliver(a.copy(), {}, values, bytes);
  }

  void open(const Mark& mark, std::string_view tag, bool sequence, std::string_view anchor) {
    std::string_view own_tag = sequence ? kTagSeq : kTagMap;
    if (!tag.empty() && tag != "!" && tag != own_tag)
      throw YamlFault{fmt("unsupported tag `{}`", short_tag(tag)), mark};
    if (stack_.size() >= limits_.max_depth)
      throw YamlFault{fmt("nesting deeper than {} levels", limits_.max_depth), mark};
    // A collection used as a key is reported once it is complete, so that a syntax error
    // inside it (an unclosed bracket read as a key) is what the user sees.
    bool is_key = key_expected();
    stack_.push_back(Frame{sequence ? Json::array() : Json::object(), {}, false, std::string(anchor), values_,
                           bytes_, mark, is_key, true, {}});
    if (!anchor.empty()) {
      Anchored in_progress;
      in_progress.open = true;
      anchors_.insert_or_assign(std::string(anchor), std::move(in_progress));
    }
    ++values_;
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.is_key) throw YamlFault{"a mapping key must be a scalar, not a collection", f.mark};
    if (!f.ascending) f.value.mut_object().normalise();
    deliver(std::move(f.value), f.anchor, f.values_at_start, f.bytes_at_start);
  }

 private:
  struct Frame {
    Json value;
    std::string key;
    bool have_key = false;
    std::string anchor;
    std::size_t values_at_start = 0;
    std::size_t bytes_at_start = 0;
    Mark mark;
    bool is_key = false;
    // A mapping's members are collected in the order given and sorted once when it closes;
    // while the keys come in ascending order (the usual case) a new key is new when it sorts
    // last, and only past the first key out of order are the names kept in a set.
    bool ascending = true;
    std::unordered_set<std::string> names;

    Json::object_t& members() { return value.mut_object(); }
    bool has_key(std::string_view key) {
      auto& entries = members().entries();
      if (ascending) {
        if (entries.empty() || std::string_view(entries.back().first) < key) return false;
        for (const auto& entry : entries) names.insert(entry.first);
        ascending = false;
      }
      return names.contains(std::string(key));
    }
    Json* add(std::string&& key, Json&& member) {
      if (!ascending) names.insert(key);
      auto& entries = members().entries();
      entries.emplace_back(std::move(key), std::move(member));
      return &entries.back().second;
    }
  };
  // A collection is kept by the address of its container, which stays put while the tree
  // is built: values are only ever moved, and a move hands the container over.
  struct Anchored {
    Json scalar;
    const Json::array_t* array = nullptr;
    const Json::object_t* object = nullptr;
    std::size_t values = 0;
    std::size_t bytes = 0;
    bool open = false;  // the anchored collection is still being read
    Json copy() const {
      if (array) return Json(*array);
      if (object) return Json(*object);
      return scalar;
    }
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  bool key_expected() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().have_key;
  }

  Json scalar_value(const Mark& mark, std::string_view tag, bool plain, std::string_view text) {
    if (tag.empty()) return plain ? resolve_plain_scalar(text) : Json(text);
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

  void remember(std::string_view anchor, const Json& value, std::size_t values, std::size_t bytes) {
    Anchored a;
    if (value.is_array())
      a.array = &value.get_ref<const Json::array_t&>();
    else if (value.is_object())
      a.object = &value.get_ref<const Json::object_t&>();
    else
      a.scalar = value;
    a.values = values_ - values;
    a.bytes = bytes_ - bytes;
    anchors_.insert_or_assign(std::string(anchor), std::move(a));
  }

  void deliver(Json value, std::string_view anchor, std::size_t values, std::size_t bytes) {
    if (stack_.empty()) {
      root_ = std::move(value);
      if (!anchor.empty()) remember(anchor, *root_, values, bytes);
      return;
    }
    Frame& f = stack_.back();
    Json* placed;
    if (f.value.is_array()) {
      f.value.push_back(std::move(value));
      placed = &f.value.mut_array().back();
    } else {
      placed = f.add(std::move(f.key), std::move(value));
      f.key.clear();
      f.have_key = false;
    }
    if (!anchor.empty()) remember(anchor, *placed, values, bytes);
  }

  const YamlLimits& limits_;
  std::vector<Frame> stack_;
  std::optional<Json> root_;
  std::unordered_map<std::string, Anchored, NameHash, std::equal_to<>> anchors_;
  std::size_t values_ = 0, bytes_ = 0;
  std::size_t alias_values_ = 0, alias_bytes_ = 0;
};

// libfyaml reports through a diagnostic object; it collects the errors here instead of
// printing them, since the engine writes no log.
void discard_output(fy_diag*, void*, const char*, size_t) {}

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
class Event {
 public:
  Event(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (event_) fy_parser_event_free(parser_, event_);
  }
  fy_event* operator->() const { return event_; }
  fy_event* get() const { return event_; }
  explicit operator bool() const { return event_ != nullptr; }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

std::string_view token_text(fy_token* token) {
  if (!token) return {};
  std::size_t len = 0;
  const char* p = fy_token_get_text(token, &len);
  return p ? std::string_view(p, len) : std::string_view();
}

// A scalar's text, copied out in one pass of a token iterator of our own. fy_token_get_text
// builds the text of a scalar with many escapes by walking the token twice with one iterator,
// and libfyaml 0.7.12 loses the iterator's grown chunk array on the second start (512 bytes per
// such scalar); a single pass that ends with fy_token_iter_destroy frees everything.
std::string_view scalar_text(fy_token* token, std::string& out) {
  out.clear();
  if (!token) return {};
  fy_token_iter* iter = fy_token_iter_create(token);
  if (!iter) throw std::bad_alloc();
  int error = 0;
  for (const fy_iter_chunk* chunk = nullptr; (chunk = fy_token_iter_chunk_next(iter, chunk, &error));)
    out.append(chunk->str, chunk->len);
  fy_token_iter_destroy(iter);
  return out;
}

// A single-quoted scalar decoded from its source text: libfyaml 0.7.12 miscounts a run of escaped
// quotes (four quotes read as three, or the text is cut short). Two quotes stand for one, and lines
// fold as in every flow scalar: the white space around a line break goes, a single break becomes a
// space, and each further empty line a line feed.
std::string_view single_quoted_text(std::string_view raw, std::string& out) {
  out.clear();
  std::size_t breaks = 0;
  bool first = true;
  while (true) {
    std::size_t end = raw.find('\n');
    const bool last = end == std::string_view::npos;
    std::string_view line = last ? raw : raw.substr(0, end);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!last) line.remove_suffix(line.size() - (line.find_last_not_of(" \t") + 1));
    if (!first) {
      if (line.empty() && !last) {
        ++breaks;
        raw.remove_prefix(end + 1);
        continue;
      }
      if (breaks)
        out.append(breaks, '\n');
      else
        out.push_back(' ');
      breaks = 0;
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      out.push_back(line[i]);
      if (line[i] == '\'' && i + 1 < line.size() && line[i + 1] == '\'') ++i;
    }
    if (last) break;
    raw.remove_prefix(end + 1);
    first = false;
  }
  return out;
}

// A scalar's text as the document means it.
std::string_view scalar_value_text(std::string_view input, fy_token* token, std::string& out) {
  if (token && fy_token_scalar_style(token) == FYSS_SINGLE_QUOTED) {
    const fy_mark* start = fy_token_start_mark(token);
    const fy_mark* end = fy_token_end_mark(token);
    if (start && end && start->input_pos <= end->input_pos && end->input_pos <= input.size())
      return single_quoted_text(input.substr(start->input_pos, end->input_pos - start->input_pos), out);
  }
  return scalar_text(token, out);
}

Mark mark_of(const fy_mark* m) {
  if (!m || m->line < 0 || m->column < 0) return {};
  return Mark{static_cast<std::size_t>(m->line) + 1, static_cast<std::size_t>(m->column) + 1};
}

// A node starts at its first property, where the user sees it begin. The parser marks a
// quoted scalar and an alias after their first character, the quote or the star.
Mark node_mark(fy_event* e, Mark fallback) {
  fy_token* main = fy_event_get_token(e);
  const fy_mark* best = fy_event_start_mark(e);
  bool indicator = false;
  if (best && e->type == FYET_ALIAS) {
    indicator = true;
  } else if (best && e->type == FYET_SCALAR) {
    fy_scalar_style style = fy_token_scalar_style(main);
    indicator = style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED;
  }
  for (fy_token* t : {fy_event_get_anchor_token(e), fy_event_get_tag_token(e)}) {
    const fy_mark* m = t ? fy_token_start_mark(t) : nullptr;
    if (m && (!best || m->input_pos < best->input_pos)) best = m, indicator = false;
  }
  Mark mark = mark_of(best);
  if (indicator && mark.column > 1) --mark.column;
  return mark.line ? mark : fallback;
}

}  // namespace

namespace {

constexpr std::string_view kTabIndentation = "invalid tab used as indentation";

// Byte offset of the start of a line (counted from 1), or npos past the end.
std::size_t line_offset(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    start = text.find('\n', start);
    if (start == std::string_view::npos) return start;
    ++start;
  }
  return start;
}

// libfyaml 0.7.12 checks a tab after a plain scalar before it knows that the line holds only
// white space or a comment, and refuses it, marking the column just past the tab. YAML reads
// such a line as a comment line that ends the scalar, so the line is rewritten as exactly that:
// tabs become spaces and a line of white space ends in a "#". Lines and columns stay where they
// were. A tab inside a quoted scalar is refused at the tab itself and is left alone.
bool rewrite_separation_line(std::string& text, const Mark& at) {
  std::size_t start = line_offset(text, at.line);
  if (start == std::string::npos || at.column < 2) return false;
  std::size_t end = text.find('\n', start);
  if (end == std::string::npos) end = text.size();
  std::size_t blanks_end = start;
  while (blanks_end < end && (text[blanks_end] == ' ' || text[blanks_end] == '\t')) ++blanks_end;
  std::size_t tab = start + at.column - 2;
  if (tab >= blanks_end || text[tab] != '\t') return false;
  std::string_view rest = std::string_view(text).substr(blanks_end, end - blanks_end);
  bool comment = rest.starts_with('#');
  if (!comment && !rest.empty() && rest != "\r") return false;
  for (std::size_t k = start; k < blanks_end; ++k) text[k] = ' ';
  if (!comment) text[blanks_end - 1] = '#';
  return true;
}

std::expected<Json, std::string> parse(std::string_view text, const YamlLimits& limits, Mark& tab_fault) {
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = discard_output;
  diag_cfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) return std::unexpected(std::string("the YAML parser could not be created"));
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_DEFAULT_VERSION_1_2 |
                                              FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  // An empty input is still one (empty) stream; libfyaml wants a pointer either way.
  if (!parser || fy_parser_set_string(parser.get(), text.empty() ? "" : text.data(), text.size()) != 0)
    return std::unexpected(std::string("the YAML parser could not be created"));

  TreeBuilder builder(limits);
  std::string text_buffer;
  Mark last{1, 1};
  int documents = 0;
  try {
    for (;;) {
      Event e(parser.get(), fy_parser_parse(parser.get()));
      if (!e) break;
      switch (e->type) {
        case FYET_DOCUMENT_START:
          if (++documents > 1) {
            Mark at = mark_of(fy_event_start_mark(e.get()));
            if (at.line == 0) {
              Event next(parser.get(), fy_parser_parse(parser.get()));
              at = next ? node_mark(next.get(), last) : last;
            }
            throw YamlFault{"the text holds more than one document", at};
          }
          break;
        case FYET_MAPPING_START:
        case FYET_SEQUENCE_START:
          last = node_mark(e.get(), last);
          builder.open(last, token_text(fy_event_get_tag_token(e.get())), e->type == FYET_SEQUENCE_START,
                       token_text(fy_event_get_anchor_token(e.get())));
          break;
        case FYET_MAPPING_END:
        case FYET_SEQUENCE_END:
          builder.close();
          break;
        case FYET_SCALAR:
          last = node_mark(e.get(), last);
          builder.scalar(last, token_text(e->scalar.tag),
                         fy_token_scalar_style(e->scalar.value) == FYSS_PLAIN, token_text(e->scalar.anchor),
                         scalar_value_text(text, e->scalar.value, text_buffer));
          break;
        case FYET_ALIAS:
          last = node_mark(e.get(), last);
          builder.alias(last, token_text(e->alias.anchor));
          break;
        default:
          break;
      }
    }
  } catch (const YamlFault& f) {
    return std::unexpected(with_position(f.message, f.mark));
  }
  if (fy_parser_get_stream_error(parser.get())) {
    void* iter = nullptr;
    for (fy_diag_error* err; (err = fy_diag_errors_iterate(diag.get(), &iter));) {
      if (err->type < FYET_ERROR || !err->msg) continue;
      Mark at;
      if (err->line > 0 && err->column > 0)
        at = Mark{static_cast<std::size_t>(err->line), static_cast<std::size_t>(err->column)};
      if (err->msg == kTabIndentation) tab_fault = at;
      return std::unexpected(parser_message(text, err->msg, at));
    }
    return std::unexpected(with_position("the text is not valid YAML", last));
  }
  return builder.root() ? std::move(*builder.root()) : Json(nullptr);
}

}  // namespace

std::expected<Json, std::string> read_yaml(std::string_view text, const YamlLimits& limits) {
  if (text.size() > limits.max_bytes)
    return std::unexpected(
        fmt("the text is {} bytes long, more than the limit of {} bytes", text.size(), limits.max_bytes));
  if (auto bad = unprintable_character(text)) return std::unexpected(std::move(*bad));
  if (auto deep = FlowNestingScan(text, limits.max_depth).run()) return std::unexpected(std::move(*deep));

  // Each rewritten line costs a new parse up to it. The bound keeps hostile text with many such
  // lines to about twice the work of one reading; past it the parser's refusal stands.
  std::string rewritten;
  std::string_view current = text;
  std::size_t work = 0, budget = text.size() + (1u << 20);
  for (;;) {
    Mark tab_fault;
    auto result = parse(current, limits, tab_fault);
    if (result || tab_fault.line == 0) return result;
    if (rewritten.empty()) rewritten.assign(text);
    work += line_offset(rewritten, tab_fault.line);
    if (work > budget || !rewrite_separation_line(rewritten, tab_fault)) return result;
    current = rewritten;
  }
}

}  // namespace velmora::dsl
