#include "agents/todos.hpp"

#include <gtest/gtest.h>

#include "agents/approval.hpp"
#include "async/executor.hpp"

namespace velmora::agents {
namespace {

TEST(NormalizeTodosTest, CleansItemsAndNumbersByPosition) {
  Json args = Json::parse(R"({"todos":[
      {"text":" Buy milk "},
      {"text":""},
      {"text":"Call","id":"c1","status":"completed"},
      {"text":"x","id":"   ","status":"done"},
      {"text":"y","id":" keep ","status":"in_progress"},
      {"text":"z","status":"Completed"},
      {"text":5,"id":"n"},
      "not an object",
      {"text":"\u3000 wide \u00a0","id":7,"status":true}
  ]})");
  std::vector<TodoItem> expected = {
      {"todo-1", "Buy milk", TodoStatus::Pending}, {"c1", "Call", TodoStatus::Completed},
      {"todo-4", "x", TodoStatus::Pending},        {" keep ", "y", TodoStatus::InProgress},
      {"todo-6", "z", TodoStatus::Pending},        {"todo-9", "wide", TodoStatus::Pending},
  };
  EXPECT_EQ(normalize_todos(args), expected);
}

TEST(NormalizeTodosTest, MalformedArgumentsGiveAnEmptyList) {
  for (const char* text :
       {R"({})", R"({"todos":{"text":"a"}})", R"({"todos":"a"})", R"([{"text":"a"}])", "null"})
    EXPECT_TRUE(normalize_todos(Json::parse(text)).empty()) << text;
}

TEST(WriteTodosToolTest, DefinitionIsExact) {
  ToolEntry tool = write_todos_tool();
  EXPECT_EQ(tool.definition.name, "writeTodos");
  EXPECT_EQ(
      tool.definition.description,
      "Record or update your plan as a todo list. Always re-emit the COMPLETE authoritative list (every "
      "call replaces the previous one). Each item: a short `text` and a `status` of pending, "
      "in_progress, or completed.");
  ASSERT_TRUE(tool.definition.parameters.has_value());
  // Keys come out sorted in canonical_json_text, so this text fixes both the schema's content and
  // its shape.
  EXPECT_EQ(
      canonical_json_text(*tool.definition.parameters),
      R"({"additionalProperties":false,"properties":{"todos":{"items":{"properties":{"id":{"type":"string"},)"
      R"("status":{"enum":["pending","in_progress","completed"],"type":"string"},"text":{"type":"string"}},)"
      R"("required":["text","status"],"type":"object"},"type":"array"}},"required":["todos"],"type":"object"})");
  EXPECT_FALSE(tool.definition.requires_approval);
  EXPECT_FALSE(tool.definition.approval_by_arguments);
}

TEST(WriteTodosToolTest, HandlerAnswersWithTheNormalisedList) {
  ToolEntry tool = write_todos_tool();
  async::Executor ex;
  ToolResult r =
      ex.block_on(tool.handler(Json::parse(R"({"todos":[{"text":"a"},{"text":"b","status":"completed"}]})")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(
      canonical_json_text(*r),
      R"([{"id":"todo-1","status":"pending","text":"a"},{"id":"todo-2","status":"completed","text":"b"}])");
  ToolResult empty = ex.block_on(tool.handler(Json::parse(R"({"todos":{}})")));
  EXPECT_EQ(empty, ToolResult(Json::array()));
}

TEST(TodoJsonTest, ReadsBackWhatItWritesAndRejectsFaults) {
  std::vector<TodoItem> items = {{"a", "x", TodoStatus::InProgress}, {"b", "y", TodoStatus::Completed}};
  // Writing and then reading gives back the same items; an empty array reads as an empty list.
  EXPECT_EQ(todos_from_json(todos_to_json(items)), items);
  EXPECT_EQ(todos_from_json(Json::array()), std::vector<TodoItem>{});

  // In turn these cover a status outside the three spellings, a missing member, a non-string id
  // and a top-level value that is not an array.
  EXPECT_FALSE(todos_from_json(Json::parse(R"([{"id":"a","text":"x","status":"done"}])")).has_value());
  EXPECT_EQ(todos_from_json(Json::parse(R"([{"id":"a","text":"x"}])")).error(), "missing field `status`");
  EXPECT_FALSE(todos_from_json(Json::parse(R"([{"id":1,"text":"x","status":"pending"}])")).has_value());
  EXPECT_FALSE(todos_from_json(Json("ok")).has_value());
}

// Keys appear sorted in the canonical text, not in the order op, key, text.
TEST(MemoryWriteTest, WritesItsThreeMembers) {
  EXPECT_EQ(canonical_json_text(memory_writes_to_json({{"remember", "k", "t"}})),
            R"([{"key":"k","op":"remember","text":"t"}])");
}

}  // namespace
}  // namespace velmora::agents
