#include "agents/todos.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velmora::agents {

namespace {

constexpr std::string_view kWriteTodosDescription =
    "Record or update your plan as a todo list. Always re-emit the COMPLETE authoritative list (every call "
    "replaces the previous one). Each item: a short `text` and a `status` of pending, in_progress, or "
    "completed.";

// Only "text" and "status" are required per item, "id" is optional, and additionalProperties is
// forbidden only at the top level.
Json write_todos_schema() {
  Json item = Json::object();
  item["type"] = "object";
  item["properties"] = Json{
      {"id", {{"type", "string"}}},
      {"text", {{"type", "string"}}},
      {"status", {{"type", "string"}, {"enum", Json::array({"pending", "in_progress", "completed"})}}},
  };
  item["required"] = Json::array({"text", "status"});

  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json{{"todos", {{"type", "array"}, {"items", item}}}};
  schema["required"] = Json::array({"todos"});
  schema["additionalProperties"] = false;
  return schema;
}

// The view points into the Json object and lives only as long as it does; a non-object, a missing
// member or a non-string member all give nullopt, so the caller can skip them quietly.
std::optional<std::string_view> string_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->str();
}

}  // namespace

std::string_view to_string(TodoStatus status) {
  switch (status) {
    case TodoStatus::Pending:
      return "pending";
    case TodoStatus::InProgress:
      return "in_progress";
    case TodoStatus::Completed:
      return "completed";
  }
  // Reached only if status holds a value outside the three enumerators, which then reads as
  // pending.
  return "pending";
}

std::expected<TodoStatus, std::string> parse_todo_status(std::string_view text) {
  if (text == "pending") return TodoStatus::Pending;
  if (text == "in_progress") return TodoStatus::InProgress;
  if (text == "completed") return TodoStatus::Completed;
  return std::unexpected(core::unknown_variant(text, {"pending", "in_progress", "completed"}));
}

Json todo_to_json(const TodoItem& item) {
  return Json{{"id", item.id}, {"text", item.text}, {"status", std::string(to_string(item.status))}};
}

Json todos_to_json(const std::vector<TodoItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(todo_to_json(item));
  return out;
}

std::expected<std::vector<TodoItem>, std::string> todos_from_json(const Json& value) {
  // The error text names the JSON type actually found, next to the expected sequence.
  if (!value.is_array())
    return std::unexpected(core::fmt("invalid type: {}, expected a sequence", core::describe_json(value)));
  std::vector<TodoItem> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_object())
      return std::unexpected(
          core::fmt("invalid type: {}, expected struct TodoItem", core::describe_json(element)));
    TodoItem item;
    // All three members are checked in the order id, text, status before any is read, so the error
    // names the first failing member; a missing status gives "missing field `status`".
    for (std::string_view field : {"id", "text", "status"}) {
      auto it = element.find(field);
      if (it == element.end()) return std::unexpected(core::missing_field(field));
      if (!it->is_string())
        return std::unexpected(core::fmt("invalid type: {}, expected a string", core::describe_json(*it)));
    }
    // The type checks above ensure these reads only meet strings.
    item.id = element["id"].get<std::string>();
    item.text = element["text"].get<std::string>();
    // The spelling must match exactly, so "done" or "Completed" fails the whole list and nothing
    // is returned partially.
    auto status = parse_todo_status(element["status"].str());
    if (!status) return std::unexpected(std::move(status.error()));
    item.status = *status;
    items.push_back(std::move(item));
  }
  return items;
}

Json memory_write_to_json(const MemoryWrite& write) {
  return Json{{"op", write.op}, {"key", write.key}, {"text", write.text}};
}

Json memory_writes_to_json(const std::vector<MemoryWrite>& writes) {
  Json out = Json::array();
  for (const auto& write : writes) out.push_back(memory_write_to_json(write));
  return out;
}

std::vector<TodoItem> normalize_todos(const Json& arguments) {
  std::vector<TodoItem> items;
  if (!arguments.is_object()) return items;
  auto todos = arguments.find("todos");
  if (todos == arguments.end() || !todos->is_array()) return items;
  std::size_t position = 0;
  for (const auto& element : *todos) {
    ++position;
    auto text = string_member(element, "text");
    // Non-string or missing text counts as empty, so whitespace-only text drops the item just like
    // absent text.
    std::string_view trimmed = text ? core::trim(*text) : std::string_view();
    if (trimmed.empty()) continue;
    TodoItem item;
    item.text = std::string(trimmed);
    auto id = string_member(element, "id");
    // A usable id is kept exactly as supplied, surrounding blanks included.
    item.id = (id && !core::is_blank(*id)) ? std::string(*id) : core::fmt("todo-{}", position);
    auto status = string_member(element, "status");
    // Matching is case-sensitive; "Completed", "done" or a non-string status all fall to Pending.
    if (status && *status == "completed")
      item.status = TodoStatus::Completed;
    else if (status && *status == "in_progress")
      item.status = TodoStatus::InProgress;
    else
      item.status = TodoStatus::Pending;
    items.push_back(std::move(item));
  }
  return items;
}

ToolEntry write_todos_tool() {
  ToolDefinition definition;
  definition.name = std::string(kWriteTodosToolName);
  definition.description = std::string(kWriteTodosDescription);
  definition.parameters = write_todos_schema();
  definition.requires_approval = false;
  definition.approval_by_arguments = false;
  ToolHandler handler = sync_tool(
      [](const Json& arguments) -> ToolResult { return todos_to_json(normalize_todos(arguments)); });
  return ToolEntry{std::move(definition), std::move(handler)};
}

}  // namespace velmora::agents
