#include "dsl/yaml_reader_prescan.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "dsl/yaml_reader_libfyaml.hpp"

namespace velmora::dsl::yaml {
namespace {

using core::fmt;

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
    const core::Utf8Step step = core::decode_utf8(text, i);
    if (!step.well_formed) return fmt("the text is not valid UTF-8 at line {} column {}", line, column);
    const char32_t cp = step.code_point;
    i += step.size;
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
      // "- " and "? " are indicators where a node starts; inside a plain scalar they are text.
      // ": " ends a plain scalar wherever it stands.
      node_start_ = (c == ':' || (node_start_ && (c == '-' || c == '?'))) && space_or_end(i_ + 1);
      advance();
      if (node_start_)
        if (auto fault = tab_before_block_indicator(t_, i_, Mark{line_, column_})) return fault;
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

}  // namespace

std::optional<std::string> prescan_fault(std::string_view text, std::size_t max_depth) {
  if (auto bad = unprintable_character(text)) return bad;
  return FlowNestingScan(text, max_depth).run();
}

}  // namespace velmora::dsl::yaml
