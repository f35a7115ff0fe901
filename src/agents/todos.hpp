#pragma once
// Structured traces an agent leaves besides its reasoning: the todo list the model keeps
// through the writeTodos tool, and memory writes recorded from rememberMemory calls.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agents/tools.hpp"
#include "core/json.hpp"

namespace velmora::agents {

enum class TodoStatus : std::uint8_t { Pending, InProgress, Completed };

// "pending", "in_progress", "completed".
std::string_view to_string(TodoStatus status);
// Exactly one of the three spellings; anything else is an "unknown variant" text.
std::expected<TodoStatus, std::string> parse_todo_status(std::string_view text);

struct TodoItem {
  std::string id;
  std::string text;
  TodoStatus status = TodoStatus::Pending;
  bool operator==(const TodoItem&) const = default;
};

// {"id","text","status"} as a JSON value.
Json todo_to_json(const TodoItem& item);
Json todos_to_json(const std::vector<TodoItem>& items);
// Reads an array of todo objects; each needs the string members "id", "text" and a valid
// "status". Unknown members are ignored.
std::expected<std::vector<TodoItem>, std::string> todos_from_json(const Json& value);

struct MemoryWrite {
  std::string op;  // the agent loop always writes "remember"
  std::string key;
  std::string text;
  bool operator==(const MemoryWrite&) const = default;
};

// {"key","op","text"} as a JSON value.
Json memory_write_to_json(const MemoryWrite& write);
Json memory_writes_to_json(const std::vector<MemoryWrite>& writes);

inline constexpr std::string_view kWriteTodosToolName = "writeTodos";
inline constexpr std::string_view kRememberMemoryToolName = "rememberMemory";

// The todo list carried by writeTodos arguments, cleaned up: items without text are
// dropped, missing ids become "todo-<position>" (positions count dropped items too), and
// unknown statuses read as pending. Malformed arguments give an empty list.
std::vector<TodoItem> normalize_todos(const Json& arguments);

// The writeTodos tool: definition (with its parameter schema) and a handler that answers
// with the normalised list. Never needs approval.
ToolEntry write_todos_tool();

}  // namespace velmora::agents
