#pragma once
// Where the YAML reader's faults are and how their texts end: " at line L column C".
#include <cstddef>
#include <string>
#include <string_view>

struct fy_event;
struct fy_mark;

namespace velmora::dsl::yaml {

// Lines and columns count from 1; 0 means the position is unknown.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct YamlFault {
  std::string message;
  Mark mark;
};

// The message with its position, when the position is known.
std::string with_position(std::string_view message, const Mark& mark);

// A parser fault's text with its position. The parser's words for a tab in the indentation do
// not always say so; they are followed by "(a tab cannot indent YAML)" when the faulty line is
// indented with one.
std::string parser_message(std::string_view text, std::string_view message, const Mark& mark);

Mark mark_of(const fy_mark* m);

// Where a node starts for the user: at its first property (anchor or tag), or at its own first
// character; `fallback` when the parser gives no position.
Mark node_mark(fy_event* e, Mark fallback);

// Byte offset of the start of a line (counted from 1), or npos past the end.
std::size_t line_offset(std::string_view text, std::size_t line);

}  // namespace velmora::dsl::yaml
