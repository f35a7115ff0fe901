/*
 * Tests that registry lookups match names exactly and that registering a name again replaces both
 * definition and handler. Also tests that sync_tool runs its function when the handler is called,
 * and passes error texts through as unexpected results rather than exceptions.
 */
#include "agents/tools.hpp"

#include <gtest/gtest.h>

#include "async/executor.hpp"

namespace velmora::agents {
namespace {

// Leaves parameters unset and all approval flags false, which none of these tests depend on.
ToolDefinition def(std::string name, std::string description) {
  ToolDefinition d;
  d.name = std::move(name);
  d.description = std::move(description);
  return d;
}

TEST(InMemoryToolRegistryTest, ResolvesRegisteredNamesOnly) {
  InMemoryToolRegistry empty;
  EXPECT_EQ(empty.resolve("x"), nullptr);

  InMemoryToolRegistry registry;
  registry.register_tool(def("search", "finds"),
                         sync_tool([](const Json&) -> ToolResult { return Json(1); }));
  ASSERT_NE(registry.resolve("search"), nullptr);
  EXPECT_EQ(registry.resolve("search")->definition.description, "finds");
  // Lookups are case-sensitive and need the whole name; neither a different case nor a prefix
  // matches.
  EXPECT_EQ(registry.resolve("Search"), nullptr);
  EXPECT_EQ(registry.resolve("searc"), nullptr);
}

TEST(InMemoryToolRegistryTest, LaterRegistrationReplacesEarlier) {
  InMemoryToolRegistry registry;
  registry.register_tool(def("t", "old"), sync_tool([](const Json&) -> ToolResult { return Json("old"); }));
  registry.register_tool(def("t", "new"), sync_tool([](const Json&) -> ToolResult { return Json("new"); }));
  EXPECT_EQ(registry.size(), 1u);
  const ToolEntry* entry = registry.resolve("t");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->definition.description, "new");
  async::Executor ex;
  // The handler, not just the definition, comes from the second registration.
  EXPECT_EQ(ex.block_on(entry->handler(Json::object())), ToolResult(Json("new")));
}

TEST(SyncToolTest, RunsAtOnceAndPassesErrorsThrough) {
  int calls = 0;
  ToolHandler h = sync_tool([&](const Json& args) -> ToolResult {
    ++calls;
    if (args.contains("fail")) return std::unexpected(std::string("boom"));
    return Json{{"echo", args}};
  });
  auto pending = h(Json{{"a", 1}});
  EXPECT_EQ(calls, 1);  // nothing is deferred to the await
  async::Executor ex;
  EXPECT_EQ(ex.block_on(std::move(pending)), ToolResult(Json{{"echo", {{"a", 1}}}}));
  // An error text stays a value inside the ToolResult; block_on returns it and nothing is thrown.
  EXPECT_EQ(ex.block_on(h(Json{{"fail", true}})), ToolResult(std::unexpected(std::string("boom"))));
}

}  // namespace
}  // namespace velmora::agents
