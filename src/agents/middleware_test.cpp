/*
 * Tests MiddlewareStack's ordering and short-circuit rules using recording middlewares. Each one
 * appends "label.hook@turn" to a shared log and, when tagging, marks the data it passes on. Each
 * test pushes entries as primary or secondary and runs hooks through the fixture's executor with
 * block_on. It then checks both the returned value and the log, so the order in which hooks ran is
 * checked as well as their effect.
 */
#include "agents/middleware.hpp"

#include <gtest/gtest.h>

#include "agents/test_middleware.hpp"
#include "async/executor.hpp"

namespace velmora::agents {
namespace {

using testing::RecordingMiddleware;
using Log = std::vector<std::string>;

struct StackFixture : ::testing::Test {
  // Shared by every middleware made through make, so one log records calls across the whole stack
  // in the order they happened.
  std::shared_ptr<Log> log = std::make_shared<Log>();
  ApprovedSet approved;
  graph::ChannelMap state;
  std::optional<std::string> scope;
  // Turn 3 here is why every expected log entry ends in @3.
  AgentRunContext ctx{approved, state, 3, scope};
  async::Executor ex;

  std::shared_ptr<RecordingMiddleware> make(std::string label) {
    auto m = std::make_shared<RecordingMiddleware>(std::move(label), log);
    // With tagging on, each middleware leaves its label in the data it passes along, so the tests
    // can read the run order off the results.
    m->tag_traffic = true;
    return m;
  }
};

TEST_F(StackFixture, PrimaryEntriesComeBeforeSecondaryOnesAndReverseIsExact) {
  MiddlewareStack stack;
  auto a = make("A"), b = make("B"), c = make("C");
  // B is pushed first, yet as a secondary entry it still runs after both primary ones.
  stack.push_secondary(b);
  stack.push_primary(a);
  stack.push_primary(c);

  llm::LlmRequest request;
  auto sent = ex.block_on(stack.before_model(request, ctx));
  ASSERT_TRUE(sent);
  // Forward hooks run primaries in push order, then secondaries: A, C and B each append "+label"
  // in turn.
  EXPECT_EQ(sent->system, "+A+C+B");

  llm::LlmResponse response;
  response.content = "r";
  auto got = ex.block_on(stack.after_model(response, *sent, ctx));
  ASSERT_TRUE(got);
  // Response hooks walk the exact reverse, B then C then A, each appending a space and its label.
  EXPECT_EQ(got->content, "r B C A");

  Json args = Json::object();
  auto result = ex.block_on(stack.after_tool("t", args, Json(1), ctx));
  ASSERT_TRUE(result);
  // Each after_tool wraps the value it gets under its own label: B gives {"B":1}, C wraps that,
  // and A wraps last, so it sits outermost.
  EXPECT_EQ(*result, Json::parse(R"({"A":{"C":{"B":1}}})"));

  AgentResult r;
  ASSERT_TRUE(ex.block_on(stack.after_run(r, ctx)));
  EXPECT_EQ(r.structured_output, Json("A"));  // A runs last

  // Forward hooks log A, C, B; every reverse hook logs B, C, A.
  EXPECT_EQ(*log, (Log{"A.before_model@3", "C.before_model@3", "B.before_model@3", "B.after_model@3",
                       "C.after_model@3", "A.after_model@3", "B.after_tool@3", "C.after_tool@3",
                       "A.after_tool@3", "B.after_run@3", "C.after_run@3", "A.after_run@3"}));
}

// A decisive answer ends the walk, so the entries after B, here the secondary C, are never called
// for before_tool, should_stop or before_run.
TEST_F(StackFixture, FirstDecisiveAnswerEndsTheWalk) {
  MiddlewareStack stack;
  auto a = make("A"), b = make("B"), c = make("C");
  b->decide = [](const ToolCallView& call) { return ToolDecision::deny(std::string(call.name)); };
  b->stop_at = [](std::uint32_t turn, std::string_view text) { return std::string(text) + "!"; };
  b->stop_before_run = "halt";
  stack.push_primary(a);
  stack.push_primary(b);
  stack.push_secondary(c);

  Json args = Json::object();
  auto decision = ex.block_on(stack.before_tool(ToolCallView{"search", args, false, false}, ctx));
  ASSERT_TRUE(decision);
  EXPECT_EQ(*decision, ToolDecision::deny("search"));
  // should_stop returns the first non-empty answer; A gives none, so B's text with "!" added comes
  // back.
  EXPECT_EQ(stack.should_stop(3, "txt", ctx), "txt!");
  std::vector<llm::LlmMessage> conversation;
  auto stop = ex.block_on(stack.before_run(conversation, ctx));
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, "halt");
  EXPECT_EQ(*log, (Log{"A.before_tool@3", "B.before_tool@3", "A.should_stop@3", "B.should_stop@3",
                       "A.before_run@3", "B.before_run@3"}));
}

// A plain allow lets the walk go on, while an allow carrying replacement arguments counts as a
// decision.
TEST_F(StackFixture, AllowWithReplacementDecidesButPlainAllowPassesOn) {
  MiddlewareStack stack;
  auto a = make("A"), b = make("B");
  b->decide = [](const ToolCallView&) { return ToolDecision::allow(Json{{"q", "new"}}); };
  stack.push_primary(a);
  stack.push_primary(b);
  Json args = Json::object();
  auto decision = ex.block_on(stack.before_tool(ToolCallView{"t", args, false, false}, ctx));
  ASSERT_TRUE(decision);
  EXPECT_EQ(*decision, ToolDecision::allow(Json{{"q", "new"}}));
  // Two entries logged: A's plain allow passed the call on to B, whose replacement was returned.
  EXPECT_EQ(log->size(), 2u);
}

// An error from any hook ends the walk and comes back unchanged.
TEST_F(StackFixture, FailureStopsTheWalk) {
  MiddlewareStack stack;
  auto a = make("A"), b = make("B");
  a->fail_before_model = llm::LlmError::blocked_by_pii("ssn");
  b->fail_after_run = llm::LlmError::blocked_by_secrets("key");
  stack.push_primary(a);
  stack.push_secondary(b);
  auto sent = ex.block_on(stack.before_model(llm::LlmRequest{}, ctx));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "blocked by PII policy: ssn");
  AgentResult r;
  auto done = ex.block_on(stack.after_run(r, ctx));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "blocked by secrets policy: key");
  // B fails in after_run before A is reached; A failed in before_model before B ran.
  EXPECT_EQ(*log, (Log{"A.before_model@3", "B.after_run@3"}));
}

// With no entries each hook hands back its input unchanged. before_tool answers a plain allow even
// for a call marked as needing approval, and should_stop gives nothing.
TEST_F(StackFixture, EmptyStackPassesEverythingThrough) {
  MiddlewareStack stack;
  llm::LlmRequest request;
  request.model = "m";
  request.system = "s";
  EXPECT_EQ(ex.block_on(stack.before_model(request, ctx)), HookResult<llm::LlmRequest>(request));
  llm::LlmResponse response;
  response.content = "c";
  EXPECT_EQ(ex.block_on(stack.after_model(response, request, ctx)), HookResult<llm::LlmResponse>(response));
  Json args = Json{{"a", 1}};
  EXPECT_EQ(ex.block_on(stack.after_tool("t", args, Json("v"), ctx)), HookResult<Json>(Json("v")));
  EXPECT_EQ(ex.block_on(stack.before_tool(ToolCallView{"t", args, true, true}, ctx)),
            HookResult<ToolDecision>(ToolDecision::allow()));
  EXPECT_EQ(stack.should_stop(0, "x", ctx), std::nullopt);
}

}  // namespace
}  // namespace velmora::agents
