/*
 * Tests that the registry's names are distinct and listed in order, that kind lookup compares
 * bytes exactly, and how the built node handler behaves. It checks both the handler's update on
 * success and its error on failure. Each handler's task is awaited through an executor's block_on.
 */
#include "components/registry.hpp"

#include <gtest/gtest.h>

#include <set>

#include "async/executor.hpp"
#include "core/json.hpp"

namespace velmora::components {
namespace {

TEST(Registry, KindNamesAreDistinctAndListedInOrder) {
  auto names = ComponentRegistry::kind_names();
  EXPECT_EQ(names.size(), 31u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
  auto listed = core::parse_json(ComponentRegistry::list_components());
  ASSERT_TRUE(listed && listed->is_array());
  // at only moves forward through kind_names, so each listed kind must appear after the one before
  // it. A kind that is out of order, or unknown, runs at to the end and fails the assertion.
  std::size_t at = 0;
  for (const auto& kind : *listed) {
    while (at < names.size() && names[at] != kind.get<std::string>()) ++at;
    ASSERT_LT(at, names.size()) << kind << " is out of order or unknown";
    // Building with empty parameters may fail for a missing parameter, but it must not fail as an
    // unknown kind. This shows that every listed name reaches a builder.
    EXPECT_TRUE(ComponentRegistry::build(names[at], Json::object()) ||
                ComponentRegistry::build(names[at], Json::object()).error().kind !=
                    ComponentError::Kind::UnknownKind);
  }
}

TEST(Registry, UnknownKindsMatchBytewise) {
  // A different case, a trailing space and the empty name are all rejected. The error text repeats
  // the name unchanged.
  for (const char* kind : {"nope", "Bm25Retriever", "bm25Retriever ", ""}) {
    auto built = ComponentRegistry::build_handler(kind, Json::object());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(), std::string("unknown component kind: ") + kind);
  }
}

TEST(Registry, HandlerIsReadyAtOnceWithOnlyItsChannels) {
  auto handler = ComponentRegistry::build_handler("documentWriter",
                                                  *core::parse_json(R"({"from":"new","into":"docs"})"));
  ASSERT_TRUE(handler);
  graph::GraphState state;
  // other is present to show that the update names only the writer's output channel. docs [1]
  // followed by new [2] gives [1,2].
  state.channels = core::parse_json(R"({"new":[2],"docs":[1],"other":true})")->object_members();
  auto task = (*handler)(state);
  async::Executor executor;
  runtime::NodeOutput out = executor.block_on(std::move(task));
  EXPECT_FALSE(out.error || out.interrupt || out.goto_nodes || out.wake_at || out.awaiting_signal);
  EXPECT_EQ(Json(out.update), *core::parse_json(R"({"docs":[1,2]})"));
}

TEST(Registry, ARunThatFailsIsTheNodesError) {
  auto handler = ComponentRegistry::build_handler(
      "regexExtractor", *core::parse_json(R"({"from":"t","into":"m","pattern":"(a+)+$","syntax":"regex"})"));
  ASSERT_TRUE(handler);
  graph::GraphState state;
  // Thirty-two a's and then a ! make the nested quantifier backtrack far more than the step limit
  // allows, so the match times out instead of finishing.
  state.channels = {{"t", std::string(32, 'a') + "!"}};
  async::Executor executor;
  runtime::NodeOutput out = executor.block_on((*handler)(state));
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->starts_with("component regexExtractor: matching the pattern `(a+)+$` took too long"))
      << *out.error;
  // A timeout is Permanent, like any failed run, because the same channels would fail the same way
  // again.
  EXPECT_EQ(out.failure_category, graph::FailureCategory::Permanent);
  EXPECT_TRUE(out.update.empty());
}

}  // namespace
}  // namespace velmora::components
