/*
 * Turns libfyaml's 0-based marks into 1-based Mark values, picks where a node starts for the user,
 * and ends fault texts with " at line L column C". parser_message uses line_offset to look at the
 * faulty line's indentation.
 */
#include "dsl/yaml_reader_marks.hpp"

#include <libfyaml.h>

#include "core/text.hpp"

namespace velmora::dsl::yaml {

using core::fmt;

std::string with_position(std::string_view message, const Mark& mark) {
  if (mark.line == 0) return std::string(message);
  return fmt("{} at line {} column {}", message, mark.line, mark.column);
}

std::string parser_message(std::string_view text, std::string_view message, const Mark& mark) {
  std::string out = with_position(message, mark);
  if (mark.line == 0) return out;
  std::size_t start = line_offset(text, mark.line);
  if (start == std::string_view::npos) return out;
  // Only the leading blanks are checked: "\t  a: 1" gets the hint, "a:\t1" does not.
  for (std::size_t i = start; i < text.size() && (text[i] == ' ' || text[i] == '\t'); ++i)
    if (text[i] == '\t') return out + " (a tab cannot indent YAML)";
  return out;
}

Mark mark_of(const fy_mark* m) {
  if (!m || m->line < 0 || m->column < 0) return {};
  // libfyaml counts from 0; adding 1 leaves 0 free to mean unknown.
  return Mark{static_cast<std::size_t>(m->line) + 1, static_cast<std::size_t>(m->column) + 1};
}

// The parser marks a quoted scalar and an alias after their first character, the quote or the
// star.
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
    // An earlier anchor or tag starts the node, and it has no quote or star to step back over.
    if (m && (!best || m->input_pos < best->input_pos)) best = m, indicator = false;
  }
  Mark mark = mark_of(best);
  if (indicator && mark.column > 1) --mark.column;
  return mark.line ? mark : fallback;
}

std::size_t line_offset(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    start = text.find('\n', start);
    // A text with fewer lines than asked for gives npos.
    if (start == std::string_view::npos) return start;
    ++start;
  }
  return start;
}

}  // namespace velmora::dsl::yaml
