#include "dsl/yaml_reader_libfyaml.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <new>

#include "core/text.hpp"

namespace velmora::dsl::yaml {

using core::fmt;
using core::Json;

namespace {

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

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The parser marks a tab after a plain scalar the column just past it. YAML reads a line of white
// space, or of white space and a comment, as a comment line that ends the scalar, so the line is
// rewritten as exactly that: tabs become spaces and a line of white space ends in a "#". Lines and
// columns stay where they were. A tab inside a quoted scalar is refused at the tab itself and is
// left alone.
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

}  // namespace

std::string_view scalar_value_text(std::string_view input, fy_token* token, std::string& out) {
  if (token && fy_token_scalar_style(token) == FYSS_SINGLE_QUOTED) {
    const fy_mark* start = fy_token_start_mark(token);
    const fy_mark* end = fy_token_end_mark(token);
    if (start && end && start->input_pos <= end->input_pos && end->input_pos <= input.size())
      return single_quoted_text(input.substr(start->input_pos, end->input_pos - start->input_pos), out);
  }
  return scalar_text(token, out);
}

std::optional<std::string> tab_before_block_indicator(std::string_view text, std::size_t i, const Mark& at) {
  std::size_t k = i, tab = std::string_view::npos;
  for (; k < text.size() && (text[k] == ' ' || text[k] == '\t'); ++k)
    if (text[k] == '\t' && tab == std::string_view::npos) tab = k;
  if (tab == std::string_view::npos || k >= text.size()) return std::nullopt;
  const char c = text[k];
  const bool block_entry = c == '-' && (k + 1 >= text.size() || is_space(text[k + 1]));
  const bool indicator = c == '?' || c == ':' || c == '|' || c == '>' || block_entry;
  if (!indicator) return std::nullopt;
  return fmt("cannot use tab for indentation of block entry at line {} column {}", at.line,
             at.column + (tab - i));
}

std::expected<Json, std::string> parse_rewriting_tab_lines(std::string_view text,
                                                           const TabAwareParse& parse) {
  // Each rewritten line costs a new parse up to it. The bound keeps hostile text with many such
  // lines to about twice the work of one reading; past it the parser's refusal stands.
  std::string rewritten;
  std::string_view current = text;
  std::size_t work = 0, budget = text.size() + (1u << 20);
  for (;;) {
    Mark tab_fault;
    auto result = parse(current, tab_fault);
    if (result || tab_fault.line == 0) return result;
    if (rewritten.empty()) rewritten.assign(text);
    work += line_offset(rewritten, tab_fault.line);
    if (work > budget || !rewrite_separation_line(rewritten, tab_fault)) return result;
    current = rewritten;
  }
}

}  // namespace velmora::dsl::yaml
