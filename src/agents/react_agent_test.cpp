/*
 * Tests ReActAgent end to end against a RecordingGateway, which replays scripted replies and
 * records each request, so each test can check both the result a run returns and the exact
 * messages the model was sent. A fixture holds one executor, a tool registry whose tools record
 * their arguments in a shared list, and a shared log that RecordingMiddleware instances append
 * hook names to. Tests drive each run to completion with block_on. They cover final-answer
 * parsing, the text and native tool protocols, approval and caller-run gates, pausing and resuming
 * kept runs, refusals, middleware order and control, how the first message is built, streaming,
 * tool definitions, and the free helpers parse_action and push_observation.
 */
#include "agents/react_agent.hpp"

#include <gtest/gtest.h>

#include <set>

#include "agents/approval.hpp"
#include "agents/kept_run.hpp"
#include "agents/test_gateway.hpp"
#include "agents/test_middleware.hpp"
#include "agents/todos.hpp"
#include "async/executor.hpp"
#include "core/sha256.hpp"

namespace velmora::agents {
namespace {

using llm::LlmMessage;
using llm::LlmResponse;
using llm::LlmUsage;
using testing::call;
using testing::RecordingGateway;
using testing::RecordingMiddleware;
using testing::reply;
using Log = std::vector<std::string>;

// Approval keys for the by-arguments refund tool with the arguments {"order":"o1"} and
// {"order":"o2"}. The tests below check that the run produces exactly these, so any change to how
// keys are derived shows up here.
constexpr const char* kO1Key = "refund#1cb0bd994a3608c696d1d28518fa1bb618009f07573232b52be91a8bde18406c";
constexpr const char* kO2Key = "refund#5316123771b0a588d245c521ea77d5c82991b42722058d1166ac002caa0212ce";

// Builds a text-only message with just role and content set, matching what the agent sends for
// user, assistant and text-protocol observation turns, which carry no tool data.
LlmMessage message(std::string role, std::string content) {
  LlmMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// A native tool answer shaped as push_observation builds it: role "tool", with the call id and
// tool name set and the observation text as content.
LlmMessage tool_message(std::string id, std::string name, std::string content) {
  LlmMessage m = message("tool", std::move(content));
  m.tool_call_id = std::move(id);
  m.name = std::move(name);
  return m;
}

// Collects advertised tool names into a set, so tests compare them without depending on registry
// order; an absent definitions list gives an empty set.
std::set<std::string> tool_names(const std::optional<std::vector<llm::LlmToolDef>>& defs) {
  std::set<std::string> out;
  if (defs)
    for (const auto& d : *defs) out.insert(d.name);
  return out;
}

// Per-test state: the executor that runs each task, one registry that every agent built by agent()
// shares, the arguments each handler actually received, and the hook log shared by all middleware
// made with middleware().
struct AgentFixture : ::testing::Test {
  async::Executor ex;
  std::shared_ptr<InMemoryToolRegistry> registry = std::make_shared<InMemoryToolRegistry>();
  std::shared_ptr<std::vector<Json>> received = std::make_shared<std::vector<Json>>();
  std::shared_ptr<Log> log = std::make_shared<Log>();

  // A tool that records its arguments and answers with fn's result.
  void add_tool(std::string name, std::function<ToolResult(const Json&)> fn, bool requires_approval = false,
                bool by_arguments = false, std::optional<Json> parameters = Json{{"type", "object"}}) {
    // The fields in order are name, description, parameter schema, whether approval is required,
    // and whether that approval is keyed on the arguments rather than the tool name. A null schema
    // keeps the tool callable but leaves it off the advertised list.
    ToolDefinition d{name, "does " + name, std::move(parameters), requires_approval, by_arguments};
    auto seen = received;
    // The handler captures the shared pointer rather than the fixture, and appends its arguments
    // before answering. Tests can therefore assert which calls really reached a handler and with
    // what arguments, separately from what the trace says.
    registry->register_tool(std::move(d), sync_tool([seen, fn = std::move(fn)](const Json& args) {
                              seen->push_back(args);
                              return fn(args);
                            }));
  }
  // A handler that ignores its arguments and always answers v.
  static std::function<ToolResult(const Json&)> answer(Json v) {
    return [v](const Json&) -> ToolResult { return v; };
  }
  // A handler that answers with its own arguments, so the observation shows exactly what reached
  // the handler.
  static std::function<ToolResult(const Json&)> echo() {
    return [](const Json& args) -> ToolResult { return args; };
  }

  // The agent shares the fixture's registry pointer, so tools added after this call are still seen
  // by the agent.
  ReActAgent agent(const std::shared_ptr<RecordingGateway>& gateway) {
    ReActAgent a("tester", "test agent", gateway);
    a.with_tools(registry);
    return a;
  }
  std::shared_ptr<RecordingMiddleware> middleware(std::string label) {
    return std::make_shared<RecordingMiddleware>(std::move(label), log);
  }
  // Runs with no stream position and a null input, so the default first user message starts with
  // "Input: null".
  AgentRunResult run(const ReActAgent& a, graph::ChannelMap state = {}, ApprovedSet approved = {},
                     std::optional<std::string> scope = std::nullopt) {
    return ex.block_on(
        a.run_scoped(std::nullopt, Json(), std::move(state), std::move(approved), std::move(scope)));
  }
};

TEST_F(AgentFixture, FinalAnswerAndTheRequestItWasGivenFrom) {
  // The usage fields are prompt, completion and then the two cache counts. The fourth appears
  // below as cacheWriteTokens, and the absent third is left out of the JSON.
  auto gw = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{
      reply("  Thinking it over.\nFINAL:  42 \n", {}, LlmUsage{3, 4, std::nullopt, 2})});
  ReActAgent a("tester", "test agent", gw);
  a.system_prompt = "sys";
  graph::ChannelMap state{{"n", 1}, {"input", "hi"}};
  AgentRunResult r = run(a, state, {}, "run-1");
  ASSERT_TRUE(r) << r.error().message();
  // The thought is the model text with its outer whitespace trimmed, so the leading spaces and the
  // trailing " \n" go. The answer is whatever follows the first "FINAL:", also trimmed, which
  // gives "42".
  EXPECT_EQ(r->reasoning, "thought:Thinking it over.\nFINAL:  42\nfinal:42");
  EXPECT_EQ(
      agent_result_to_json(*r),
      Json::parse(R"({"answer":"42","approvalRequests":[],
                            "reasoning":"thought:Thinking it over.\nFINAL:  42\nfinal:42",
                            "requiresHumanReview":false,
                            "usage":{"cacheWriteTokens":2,"completionTokens":4,"promptTokens":3}})"));

  ASSERT_EQ(gw->requests.size(), 1u);
  const llm::LlmRequest& sent = gw->requests[0];
  EXPECT_EQ(sent.model, "claude-opus-4-8");
  EXPECT_EQ(sent.provider, llm::LlmProvider::Anthropic);
  EXPECT_EQ(sent.system, "sys");
  EXPECT_EQ(sent.scope, "run-1");
  // With no tools registered, no tool list and no tool choice are sent. The other optional request
  // settings stay unset for a plain agent.
  EXPECT_FALSE(sent.tools.has_value());
  EXPECT_FALSE(sent.tool_choice.has_value());
  EXPECT_FALSE(sent.temperature.has_value());
  EXPECT_FALSE(sent.max_tokens.has_value());
  EXPECT_FALSE(sent.response_format.has_value());
  EXPECT_EQ(sent.messages,
            std::vector<LlmMessage>{message("user", "Input: null\nState: {\"input\":\"hi\",\"n\":1}")});
}

// Only the first "FINAL:" splits the text, and everything after it is the answer, even when empty.
// A text with no marker is answered whole. "ACTION:" without its space and a lower-case "final:"
// are ordinary text.
TEST_F(AgentFixture, FinalAnswerIsTakenAfterTheFirstMarkerOrIsTheWholeText) {
  const struct {
    const char* content;
    const char* reasoning;
    const char* answer;
  } cases[] = {
      {"Just this. ", "thought:Just this.\nfinal:Just this.", "Just this."},
      {"a FINAL: b FINAL: c", "thought:a FINAL: b FINAL: c\nfinal:b FINAL: c", "b FINAL: c"},
      {"FINAL:", "thought:FINAL:\nfinal:", ""},
      {"   ", "thought:\nfinal:", ""},
      // The prefix needs its space.
      {"ACTION:clock", "thought:ACTION:clock\nfinal:ACTION:clock", "ACTION:clock"},
      // A "final:" inside the answer belongs to the answer.
      {"The decision is final: no appeal.\nThanks!", "thought:The decision is final: no appeal.\nThanks!\n"
       "final:The decision is final: no appeal.\nThanks!", "The decision is final: no appeal.\nThanks!"},
  };
  for (const auto& c : cases) {
    auto gw = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{reply(c.content)});
    AgentRunResult r = run(agent(gw));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reasoning, c.reasoning) << c.content;
    EXPECT_EQ(r->answer, c.answer) << c.content;
    EXPECT_FALSE(r->truncated);
    EXPECT_EQ(r->stop_reason, std::nullopt);
  }
}

// Truncation follows the stop reason of the answer that gave the final text: "length" and
// "max_tokens", in any letter case, mark the answer as cut, while "stop" and "end_turn" do not.
// The first reply ends in "tool_calls", which shows that the last answer's reason is the one kept.
TEST_F(AgentFixture, StopReasonIsTheLastAnswersAndATokenLimitMarksTheAnswerCut) {
  add_tool("a", answer(Json("A")));
  const struct {
    const char* stop_reason;
    bool truncated;
  } cases[] = {
      {"stop", false}, {"end_turn", false}, {"length", true}, {"max_tokens", true}, {"MAX_TOKENS", true},
  };
  for (const auto& c : cases) {
    LlmResponse calls = reply("", {call("c1", "a")});
    calls.stop_reason = "tool_calls";
    LlmResponse last = reply("FINAL: the refund is appro");
    last.stop_reason = c.stop_reason;
    AgentRunResult r = run(agent(std::make_shared<RecordingGateway>(std::vector<LlmResponse>{calls, last})));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stop_reason, c.stop_reason);
    EXPECT_EQ(r->answer, "the refund is appro");
    EXPECT_EQ(r->truncated, c.truncated) << c.stop_reason;
    Json written = agent_result_to_json(*r);
    EXPECT_EQ(written["stopReason"], c.stop_reason);
    // "truncated" is written to the JSON only when it is true.
    EXPECT_EQ(written.contains("truncated"), c.truncated);
  }
  // A run that ends without a final answer has no answer, and is not marked cut.
  LlmResponse cut = reply("", {call("c1", "a")});
  // With one turn allowed, the run ends right after the tool call with no final answer, so a
  // "length" stop reason does not set truncated and the JSON has no "answer" key.
  cut.stop_reason = "length";
  ReActAgent one = agent(std::make_shared<RecordingGateway>(std::vector<LlmResponse>{cut}));
  one.max_turns = 1;
  AgentRunResult r = run(one);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->answer, std::nullopt);
  EXPECT_FALSE(r->truncated);
  EXPECT_FALSE(agent_result_to_json(*r).contains("answer"));
}

// Under the text protocol, each "ACTION: " reply runs one tool, and the run goes on until a reply
// without an action.
TEST_F(AgentFixture, TextProtocolCallsToolsAndFeedsObservationsBack) {
  add_tool("search", answer(Json{{"hits", 1}}));
  add_tool("clock", answer(Json("ok")));
  auto gw = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{
      reply(R"(ACTION: search {"q":"x"})"), reply("ACTION: clock"), reply("FINAL: done")});
  AgentRunResult r = run(agent(gw));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reasoning,
            "thought:ACTION: search {\"q\":\"x\"}\nobservation:{\"hits\":1}\n"
            "thought:ACTION: clock\nobservation:\"ok\"\n"
            "thought:FINAL: done\nfinal:done");
  // The bare "ACTION: clock" has no arguments, so its handler receives an empty object.
  EXPECT_EQ(*received, (std::vector<Json>{Json{{"q", "x"}}, Json::object()}));
  ASSERT_EQ(gw->requests.size(), 3u);
  // Tools are still offered natively even though this model answers through the text protocol.
  EXPECT_EQ(tool_names(gw->requests[0].tools), (std::set<std::string>{"clock", "search"}));
  std::vector<LlmMessage> expected = {
      gw->requests[0].messages[0],
      message("assistant", R"(ACTION: search {"q":"x"})"),
      message("user", R"(observation:{"hits":1})"),
      message("assistant", "ACTION: clock"),
      message("user", R"(observation:"ok")"),
  };
  // The assistant turn is the raw model text, and each observation comes back as a user message
  // prefixed "observation:".
  EXPECT_EQ(gw->requests[2].messages, expected);
}

// Native calls run in the order the model listed them, and neither an unknown tool nor a failing
// one stops the others.
TEST_F(AgentFixture, NativeToolCallsRunInOrderWithUnknownAndFailingTools) {
  add_tool("a", answer(Json("A")));
  add_tool("boom", [](const Json&) -> ToolResult { return std::unexpected(std::string("boom")); });
  // Registered without a schema, so it is callable but never offered.
  add_tool("hidden", answer(Json(7)), false, false, std::nullopt);  // callable, not advertised
  std::vector<llm::LlmToolCall> calls = {call("c1", "a", Json{{"k", 1}}), call("c2", "missing"),
                                         call("c3", "boom"), call("", "hidden")};
  // "FINAL:" in an answer that also carries tool calls is not taken as final: the calls run and
  // the model is asked again.
  auto gw = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{
      reply(" FINAL: not yet ", calls, LlmUsage{0xFFFFFFFFu, 1, std::nullopt, std::nullopt}),
      reply("FINAL: ok", {}, LlmUsage{2, 1, 5, std::nullopt})});
  AgentRunResult r = run(agent(gw));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reasoning,
            "thought:FINAL: not yet\nobservation:\"A\"\nobservation:tool_not_found:missing\n"
            "observation:\"tool_error:boom\"\nobservation:7\nthought:FINAL: ok\nfinal:ok");
  // Counts add per field with unsigned wrap: 0xFFFFFFFF + 2 gives 1 prompt token, and 1 + 1 gives
  // 2 completion tokens. The third count is 5 because only the second answer reports it, and the
  // fourth stays absent because neither answer reports it.
  EXPECT_EQ(r->usage, (LlmUsage{1, 2, 5, std::nullopt}));  // prompt counts wrap
  // "hidden" is not offered, yet the model's call to it still runs and answers 7.
  EXPECT_EQ(tool_names(gw->requests[0].tools), (std::set<std::string>{"a", "boom"}));

  LlmMessage assistant = message("assistant", "FINAL: not yet");
  assistant.tool_calls = calls;
  // The unknown tool leaves a trace line but no message for the model, so c2 has no tool answer. A
  // call with an empty id still counts as native and gets a tool message with "" as its id.
  std::vector<LlmMessage> expected = {
      gw->requests[0].messages[0], assistant, tool_message("c1", "a", "\"A\""),
      tool_message("c3", "boom", "\"tool_error:boom\""), tool_message("", "hidden", "7")};
  ASSERT_EQ(gw->requests.size(), 2u);
  EXPECT_EQ(gw->requests[1].messages, expected);
}

TEST_F(AgentFixture, AnAnswerWithoutUsageAddsNothingToTheSum) {
  add_tool("a", answer(Json("A")));
  LlmResponse unreported = reply("let me look", {call("c1", "a")});
  unreported.usage.reset();
  auto gw = std::make_shared<RecordingGateway>(
      std::vector<LlmResponse>{unreported, reply("FINAL: ok", {}, LlmUsage{2, 1, std::nullopt, 3})});
  AgentRunResult r = run(agent(gw));
  ASSERT_TRUE(r);
  // Only the second answer reports usage, so the total equals it: 2, 1, absent and 3.
  EXPECT_EQ(r->usage, (LlmUsage{2, 1, std::nullopt, 3}));

  // Reported by no call, the sum is still there, at zero.
  LlmResponse final_only = reply("FINAL: ok");
  final_only.usage.reset();
  AgentRunResult none = run(agent(std::make_shared<RecordingGateway>(std::vector<LlmResponse>{final_only})));
  ASSERT_TRUE(none);
  // With no usage reported at all, the prompt and completion counts are zero and the cache counts
  // are omitted from the JSON.
  EXPECT_EQ(agent_result_to_json(*none)["usage"], Json::parse(R"({"completionTokens":0,"promptTokens":0})"));
}

// A tool whose approval is not bound to its arguments is granted by its name in the approved set.
// Until then, the run stops at the first call to it.
TEST_F(AgentFixture, ApprovalByToolStopsAtTheFirstGatedCallUntilGranted) {
  add_tool("refund", echo(), true, false);
  auto script = std::vector<LlmResponse>{
      reply("I will refund",
            {call("c1", "refund", Json{{"order", "o1"}}), call("c2", "refund", Json{{"order", "o2"}})}),
      reply("FINAL: refunded")};

  auto gw = std::make_shared<RecordingGateway>(script);
  AgentRunResult r = run(agent(gw));
  ASSERT_TRUE(r);
  // The run stops at c1: c2 is neither run nor traced, and no second model call is made.
  EXPECT_EQ(r->reasoning, "thought:I will refund\nobservation:approval_required:refund");
  EXPECT_TRUE(r->requires_human_review);
  // The reviewer sees the arguments even when the approval is not bound to them.
  EXPECT_EQ(agent_result_to_json(*r)["approvalRequests"],
            Json::parse(R"([{"input":{"order":"o1"},"kind":"approval",
                             "reason":"Tool 'refund' requires human approval before execution.",
                             "subject":"tool:refund"}])"));
  // The handler never ran, so nothing was received.
  EXPECT_TRUE(received->empty());
  EXPECT_EQ(gw->requests.size(), 1u);

  auto granted_gw = std::make_shared<RecordingGateway>(script);
  // A grant by tool name covers every call to that tool, so both orders run in the same turn and
  // the model is asked once more.
  AgentRunResult granted = run(agent(granted_gw), {}, {"refund"});
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->reasoning,
            "thought:I will refund\nobservation:{\"order\":\"o1\"}\nobservation:{\"order\":\"o2\"}\n"
            "thought:FINAL: refunded\nfinal:refunded");
  EXPECT_FALSE(granted->requires_human_review);
}

// A tool approved by arguments needs one key per exact argument value, and a grant for one value
// does not cover another.
TEST_F(AgentFixture, ApprovalByArgumentsIsKeyedOnTheExactArguments) {
  add_tool("refund", echo(), true, true);
  auto script = std::vector<LlmResponse>{
      reply("go", {call("c1", "refund", Json{{"order", "o1"}}), call("c2", "refund", Json{{"order", "o2"}})}),
      reply("FINAL: done")};

  // The tool name alone grants nothing here, since the gate looks for the key bound to the
  // arguments.
  AgentRunResult first = run(agent(std::make_shared<RecordingGateway>(script)), {}, {"refund"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reasoning, "thought:go\nobservation:approval_required:refund");
  EXPECT_EQ(agent_result_to_json(*first)["approvalRequests"],
            Json::parse(std::string(R"([{"approvalKey":")") + kO1Key + R"(","input":{"order":"o1"},
                        "kind":"approval","reason":"Tool 'refund' requires human approval before execution.",
                        "subject":"tool:refund"}])"));

  // With only o1's key, o1 runs and the run then stops at o2, asking for o2's key.
  AgentRunResult second = run(agent(std::make_shared<RecordingGateway>(script)), {}, {kO1Key});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->reasoning,
            "thought:go\nobservation:{\"order\":\"o1\"}\nobservation:approval_required:refund");
  ASSERT_EQ(second->approval_requests.size(), 1u);
  EXPECT_EQ(second->approval_requests[0].approval_key, kO2Key);

  AgentRunResult both = run(agent(std::make_shared<RecordingGateway>(script)), {}, {kO1Key, kO2Key});
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->approval_requests.empty());
  // Both keys let the run reach the second model call; only the last trace line is checked.
  EXPECT_EQ(both->reasoning.substr(both->reasoning.rfind('\n') + 1), "final:done");
}

// A call is refused when its raw text does not parse or when it parses to something other than an
// object. The error goes back as that call's answer, and the model may then send a valid call.
TEST_F(AgentFixture, ArgumentsThatAreNotAnObjectAreNeverRunAndTheModelMayTryAgain) {
  add_tool("order", echo());
  llm::LlmToolCall cut = call("c1", "order");
  // raw_arguments holds text the model sent that is not valid JSON, which gives the agent a parse
  // fault.
  cut.raw_arguments = "{ \"order";
  // A well-formed array is refused too, because arguments must be an object.
  llm::LlmToolCall list = call("c2", "order", Json::array({1}));
  auto gw = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{
      reply("", {cut, list}), reply("", {call("c3", "order", Json{{"order", "A1"}})}), reply("FINAL: ok")});
  ReActAgent ag = agent(gw);
  ag.tool_choice = llm::ToolChoice{llm::ToolChoice::Mode::Required, ""};
  AgentRunResult r = run(ag);
  ASSERT_TRUE(r);
  // The expected fault text is taken from the same JSON parser, so the test does not fix its
  // wording.
  const std::string fault = core::parse_json("{ \"order").error();
  const std::string cut_error =
      canonical_json_text(Json("tool_error:arguments are not valid JSON: " + fault));
  const std::string list_error =
      R"("tool_error:arguments are not valid JSON: expected an object, found sequence")";
  EXPECT_EQ(r->reasoning, "thought:\nobservation:" + cut_error + "\nobservation:" + list_error +
                              "\nthought:\nobservation:{\"order\":\"A1\"}\nthought:FINAL: ok\nfinal:ok");
  // Only the third answer's valid call reaches the handler.
  EXPECT_EQ(*received, std::vector<Json>{(Json{{"order", "A1"}})});
  // The model's own call goes back as it came, with the error as the tool's answer.
  ASSERT_EQ(gw->requests.size(), 3u);
  LlmMessage assistant = message("assistant", "");
  // The refused calls go back unchanged in the assistant message, each followed by its error as
  // the tool's answer.
  assistant.tool_calls = std::vector<llm::LlmToolCall>{cut, list};
  const std::vector<LlmMessage> second = {gw->requests[0].messages[0], assistant,
                                          tool_message("c1", "order", cut_error),
                                          tool_message("c2", "order", list_error)};
  EXPECT_EQ(gw->requests[1].messages, second);
  // The tool choice goes with every request that offers tools.
  for (const auto& sent : gw->requests) EXPECT_EQ(sent.tool_choice, ag.tool_choice);
}

// A gated call whose arguments do not parse still asks for approval, but even once it is approved
// it is never run.
TEST_F(AgentFixture, AGatedCallWithUnreadableArgumentsShowsWhatWasSentAndIsStillNeverRun) {
  add_tool("refund", echo(), true, true);
  llm::LlmToolCall cut = call("c1", "refund");
  cut.raw_arguments = "{\"order\":";
  auto script = std::vector<LlmResponse>{reply("", {cut}), reply("FINAL: no")};
  AgentRunResult waiting = run(agent(std::make_shared<RecordingGateway>(script)));
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->approval_requests.size(), 1u);
  // The approval request shows the raw text as a JSON string, because there is no object to show.
  EXPECT_EQ(waiting->approval_requests[0].input, Json("{\"order\":"));
  // The key is derived from that string, so a reviewer grants exactly what the model sent.
  const std::string key = approval_key("refund", true, Json("{\"order\":"));
  EXPECT_EQ(waiting->approval_requests[0].approval_key, key);
  AgentRunResult approved = run(agent(std::make_shared<RecordingGateway>(script)), {}, {key});
  ASSERT_TRUE(approved);
  // Even with the grant the handler never runs; the model gets the parse error and answers "no".
  EXPECT_TRUE(received->empty());
  EXPECT_NE(approved->reasoning.find("observation:\"tool_error:arguments are not valid JSON: "),
            std::string::npos);
  EXPECT_EQ(approved->answer, "no");
}

TEST_F(AgentFixture, ACallerRunCallWaitsForAnAnswerNotForAReview) {
  // The sixth field marks the tool as run by the caller, so the run waits for its answer under the
  // key instead of asking for a human review.
  ToolDefinition lookup{"lookup", "finds", Json{{"type", "object"}}, true, true, true};
  registry->register_tool(lookup, sync_tool([](const Json&) -> ToolResult { return Json("answered"); }));
  add_tool("gated", echo(), true, false);
  auto asks = [&](std::vector<llm::LlmToolCall> calls) {
    auto gw = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{reply("", std::move(calls))});
    return run(agent(gw));
  };
  AgentRunResult waiting = asks({call("c1", "lookup", Json{{"id", "A1"}})});
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->requires_human_review);
  // The key is the tool name, "#", and then the SHA-256 hex of the compact argument text. The
  // request kind is "callerRun", and requires_human_review stays false.
  EXPECT_EQ(agent_result_to_json(*waiting)["approvalRequests"],
            Json::parse(R"([{"approvalKey":"lookup#)" + core::sha256_hex(R"({"id":"A1"})") + R"(",
                             "input":{"id":"A1"},"kind":"callerRun","subject":"tool:lookup",
                             "reason":"Tool 'lookup' is run by the caller: )"
                        R"(resume with its answer under the approval key."}])"));
  // A plain gated tool in the same registry still asks for a review.
  AgentRunResult reviewed = asks({call("c1", "gated", Json{{"n", 1}})});
  ASSERT_TRUE(reviewed);
  EXPECT_TRUE(reviewed->requires_human_review);

  // A middleware that asks for approval without arguments gets the call's own.
  ReActAgent ag = agent(std::make_shared<RecordingGateway>(
      std::vector<LlmResponse>{reply("", {call("c1", "gated", Json{{"n", 2}})})}));
  auto m = middleware("M");
  // This middleware asks for approval even though "gated" is granted by name. Because its request
  // has no input, the request is filled with the call's own arguments {"n":2}.
  m->decide = [](const ToolCallView&) {
    return ToolDecision::require_approval({"tool:gated", "why", {}, {}});
  };
  ag.middleware.push_primary(m);
  AgentRunResult asked = run(ag, {}, {"gated"});
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->approval_requests.size(), 1u);
  EXPECT_EQ(asked->approval_requests[0].input, (Json{{"n", 2}}));
  EXPECT_TRUE(asked->requires_human_review);
}

// A run that stops to wait goes on from where it stopped: the waiting call and the calls after it
// are taken up, then the model is asked once more with the conversation as it would have been.
TEST_F(AgentFixture, AKeptRunGoesOnAsIfTheCallHadBeenAnsweredAtOnce) {
  add_tool("a", answer(Json("A")));
  add_tool("gated", echo(), true, true);
  add_tool("b", answer(Json("B")));
  const std::vector<llm::LlmToolCall> calls = {call("c1", "a"), call("c2", "gated", Json{{"n", 1}}),
                                               call("c3", "b")};
  // Distinct prompt counts per answer, 10 and then 20, let the usage check below show that the
  // resumed run keeps the first answer's count from before the pause and adds the second once,
  // totalling 30 like the unpaused run.
  auto usage = [](std::uint32_t n) { return LlmUsage{n, 1, std::nullopt, std::nullopt}; };
  const std::vector<LlmResponse> script = {reply("go", calls, usage(10)),
                                           reply("FINAL: done", {}, usage(20))};
  // The argument-bound key for the waiting call, computed the same way the agent computes it.
  const std::string key = approval_key("gated", true, Json{{"n", 1}});

  // Unpaused, for comparison.
  auto straight_gw = std::make_shared<RecordingGateway>(script);
  // The reference run holds the key from the start, so nothing pauses.
  AgentRunResult straight = run(agent(straight_gw), {}, {key});
  ASSERT_TRUE(straight);

  auto gw = std::make_shared<RecordingGateway>(script);
  ReActAgent ag = agent(gw);
  AgentRunResult waiting = run(ag);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->suspended);
  EXPECT_EQ(waiting->reasoning, "thought:go\nobservation:\"A\"\nobservation:approval_required:gated");
  const Json& kept = *waiting->suspended;
  // "pending" holds the waiting call and every call after it in the same answer. c1, already
  // answered, is not in it, and c3's missing arguments are kept as an empty object.
  EXPECT_EQ(kept["pending"], Json::parse(R"([{"arguments":{"n":1},"id":"c2","name":"gated"},
                                             {"arguments":{},"id":"c3","name":"b"}])"));
  // The kept trace ends before the approval_required line, so that line is not repeated when the
  // run resumes.
  EXPECT_EQ(kept["trace"], Json::parse(R"(["thought:go","observation:\"A\""])"));
  // One model call had been made before the pause, and the resumed run counts on from there.
  EXPECT_EQ(kept["turns"], 1);
  EXPECT_EQ(kept["requests"][0]["approvalKey"], key);

  // Resumed without the approval: it waits again, without asking the model.
  RunInputs again;
  again.kept = kept;
  // Without the key, the waiting call waits again: the trace and kept run are the same as before,
  // and no new model request is made.
  AgentRunResult still = ex.block_on(ag.run(again));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->reasoning, waiting->reasoning);
  EXPECT_EQ(still->suspended, waiting->suspended);
  EXPECT_EQ(gw->requests.size(), 1u);

  // Resumed with it: the rest of the calls, one model call, and the result of an unpaused run.
  RunInputs granted;
  granted.kept = kept;
  granted.approved = {key};
  AgentRunResult done = ex.block_on(ag.run(granted));
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->suspended);
  // Once granted, c2 and c3 run and the model is asked once. The trace, the usage and the second
  // request all equal those of the unpaused run.
  EXPECT_EQ(done->reasoning, straight->reasoning);
  EXPECT_EQ(done->usage, straight->usage);
  EXPECT_EQ(done->answer, "done");
  ASSERT_EQ(gw->requests.size(), 2u);
  EXPECT_EQ(gw->requests[1], straight_gw->requests[1]);
}

TEST_F(AgentFixture, RefusedCallsAreToldWhyAndTheRunGoesOn) {
  add_tool("gated", echo(), true, true);
  add_tool("open", echo());
  auto script = std::vector<LlmResponse>{
      reply("", {call("c1", "gated", Json{{"n", 1}}), call("c2", "open", Json{{"n", 2}})}),
      reply("FINAL: ok")};
  // A refusal is matched both by tool name and by the argument-bound approval key; the loop checks
  // each form.
  for (const std::string& by : {std::string("gated"), approval_key("gated", true, Json{{"n", 1}})}) {
    received->clear();
    auto gw = std::make_shared<RecordingGateway>(script);
    ReActAgent ag = agent(gw);
    AgentRunResult waiting = run(ag);
    // The run must have paused, so that its kept value can be resumed with a refusal.
    ASSERT_TRUE(waiting && waiting->suspended);
    RunInputs refused;
    refused.kept = waiting->suspended;
    refused.rejected = {{by, "not today"}};
    AgentRunResult done = ex.block_on(ag.run(refused));
    ASSERT_TRUE(done);
    // The refused call is not run and answers with "rejected: <reason>" as a tool error. c2 then
    // runs normally in the same turn.
    EXPECT_EQ(done->reasoning,
              "thought:\nobservation:\"tool_error:rejected: not today\"\nobservation:{\"n\":2}\n"
              "thought:FINAL: ok\nfinal:ok")
        << by;
    EXPECT_EQ(*received, std::vector<Json>{(Json{{"n", 2}})}) << by;
    EXPECT_EQ(gw->requests[1].messages[2],
              tool_message("c1", "gated", R"("tool_error:rejected: not today")"));
  }
  // A refusal holds in a fresh run too, and for a tool that needs no approval.
  RunInputs fresh;
  // A refusal applies when nothing was kept too, and to tools that need no approval.
  fresh.rejected = {{"open", "closed"}};
  auto gw = std::make_shared<RecordingGateway>(
      std::vector<LlmResponse>{reply("", {call("c1", "open", Json{{"n", 3}})}), reply("FINAL: ok")});
  AgentRunResult r = ex.block_on(agent(gw).run(fresh));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reasoning,
            "thought:\nobservation:\"tool_error:rejected: closed\"\nthought:FINAL: ok\nfinal:ok");
}

TEST_F(AgentFixture, AKeptRunThatDoesNotReadStartsAfresh) {
  auto gw = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{reply("FINAL: fresh")});
  RunInputs in;
  // The user message in this value has no content, so it does not read as a kept run. The run
  // starts afresh from state and input, and its turn count of 1 is ignored.
  in.kept = Json::parse(R"({"messages":[{"role":"user"}],"pending":[],"trace":[],"turns":1,"usage":{}})");
  in.state = graph::ChannelMap{{"q", 1}};
  AgentRunResult r = ex.block_on(agent(gw).run(in));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reasoning, "thought:FINAL: fresh\nfinal:fresh");
  EXPECT_EQ(gw->requests.at(0).messages,
            std::vector<LlmMessage>{message("user", "Input: null\nState: {\"q\":1}")});
}

TEST(KeptRunTest, MessagesReadBackAsTheyWereWritten) {
  // The fields in order are id, name, arguments and raw_arguments, and the raw text must survive
  // the round trip.
  llm::LlmToolCall cut{"c2", "lookup", Json::object(), "{ \"order"};
  std::vector<LlmMessage> messages = {
      LlmMessage::with_blocks(
          "user", {llm::ContentBlock::text("look"),
                   llm::ContentBlock::image(llm::MediaSource::url("http://x/i.png", "image/png")),
                   llm::ContentBlock::audio(llm::MediaSource::base64("TVAz", "audio/mp3")),
                   llm::ContentBlock::file(llm::MediaSource::artifact("a1", 2, "application/pdf"))}),
      message("assistant", "calling"),
      tool_message("c1", "lookup", "42"),
  };
  messages[1].tool_calls = std::vector<llm::LlmToolCall>{call("c1", "lookup", Json{{"id", "A1"}}), cut};
  Json written = messages_to_json(messages);
  // Text, image, audio and file blocks, tool calls and tool messages all read back equal to what
  // was written.
  EXPECT_EQ(messages_from_json(written), messages);
  // Content that is a number makes the whole list unreadable, not just that entry.
  EXPECT_EQ(messages_from_json(Json::parse(R"([{"role":"user","content":1}])")), std::nullopt);
}

TEST_F(AgentFixture, TurnBudgetEndsTheRunWithoutAFinalLine) {
  add_tool("loop", answer(Json("again")));
  // The gateway answers every request with its one scripted reply, so the model keeps calling the
  // tool until the default budget of six model calls is spent.
  auto gw = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{reply("", {call("x", "loop")})});
  AgentRunResult r = run(agent(gw));
  ASSERT_TRUE(r);
  EXPECT_EQ(gw->requests.size(), 6u);
  std::string expected;
  // There is no final line and no stopped line: the trace simply ends after the sixth observation.
  for (int i = 0; i < 6; ++i) expected += std::string(i ? "\n" : "") + "thought:\nobservation:\"again\"";
  EXPECT_EQ(r->reasoning, expected);

  auto idle = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{reply("FINAL: x")});
  ReActAgent none = agent(idle);
  // A zero budget makes no model call and gives an empty trace, zero usage and no review.
  none.max_turns = 0;
  AgentRunResult empty = run(none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(idle->requests.empty());
  EXPECT_EQ(empty->reasoning, "");
  EXPECT_FALSE(empty->requires_human_review);
  EXPECT_EQ(empty->usage, LlmUsage{});
}

// Hooks entering a step run in stack order, and hooks leaving one run in reverse, around the
// model, the tools and the whole run.
TEST_F(AgentFixture, MiddlewareHooksRunInStackAndReverseOrder) {
  add_tool("a", answer(Json("A")));
  auto gw = std::make_shared<RecordingGateway>(
      std::vector<LlmResponse>{reply("t1", {call("c1", "a")}), reply("FINAL: x")});
  ReActAgent ag = agent(gw);
  ag.system_prompt = "sys";
  auto a = middleware("A"), b = middleware("B");
  // tag_traffic makes each middleware mark what passes through it, so the order of the marks shows
  // the order of the hooks.
  a->tag_traffic = b->tag_traffic = true;
  // B is pushed first as secondary, yet A, pushed as primary, comes first in stack order.
  ag.middleware.push_secondary(b);
  ag.middleware.push_primary(a);
  AgentRunResult r = run(ag);
  ASSERT_TRUE(r);
  // after_model runs in reverse, so B tags the text before A, which gives "t1 B A". The tool's
  // result "A" is wrapped first by B's after_tool and then by A's.
  EXPECT_EQ(r->reasoning,
            "thought:t1 B A\nobservation:{\"A\":{\"B\":\"A\"}}\nthought:FINAL: x B A\nfinal:x B A");
  EXPECT_EQ(r->structured_output, Json("A"));
  // before_model hooks run in stack order, appending "+A" and then "+B" to the system prompt.
  EXPECT_EQ(gw->requests[0].system, "sys+A+B");
  // should_stop is asked after each model answer, and the tool hooks run once per call between the
  // model calls.
  EXPECT_EQ(*log, (Log{"A.before_run@0",   "B.before_run@0",   "A.before_model@0", "B.before_model@0",
                       "B.after_model@0",  "A.after_model@0",  "A.should_stop@0",  "B.should_stop@0",
                       "A.before_tool@0",  "B.before_tool@0",  "B.after_tool@0",   "A.after_tool@0",
                       "A.before_model@1", "B.before_model@1", "B.after_model@1",  "A.after_model@1",
                       "A.should_stop@1",  "B.should_stop@1",  "B.after_run@6",    "A.after_run@6"}));
}

TEST_F(AgentFixture, MiddlewareCanDenyReplaceAndStop) {
  add_tool("a", echo());
  add_tool("gated", echo(), true, false);
  auto script = std::vector<LlmResponse>{
      reply("t", {call("c1", "a", Json{{"q", "old"}}), call("c2", "gated")}), reply("FINAL: y")};

  // Denied: the model is told why; the handler never runs.
  {
    auto gw = std::make_shared<RecordingGateway>(
        std::vector<LlmResponse>{reply("t", {call("c1", "a")}), reply("y")});
    ReActAgent ag = agent(gw);
    auto m = middleware("M");
    m->decide = [](const ToolCallView&) { return ToolDecision::deny("nope"); };
    ag.middleware.push_primary(m);
    AgentRunResult r = run(ag);
    ASSERT_TRUE(r);
    // A denial's trace line is the raw text, not JSON-quoted as a handler's error is, and the
    // model gets the same text as the tool's answer.
    EXPECT_EQ(r->reasoning, "thought:t\nobservation:tool_error:denied:nope\nthought:y\nfinal:y");
    EXPECT_TRUE(received->empty());
    EXPECT_EQ(gw->requests[1].messages.back(), tool_message("c1", "a", "tool_error:denied:nope"));
  }
  // Replacement arguments reach the handler; a gated call is decided without asking.
  {
    log->clear();
    auto gw = std::make_shared<RecordingGateway>(script);
    ReActAgent ag = agent(gw);
    auto m = middleware("M");
    // Allowing with new arguments replaces the model's arguments before the handler runs.
    m->decide = [](const ToolCallView& c) { return ToolDecision::allow(Json{{"q", "new"}}); };
    ag.middleware.push_primary(m);
    AgentRunResult r = run(ag);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reasoning, "thought:t\nobservation:{\"q\":\"new\"}\nobservation:approval_required:gated");
    EXPECT_EQ(*received, (std::vector<Json>{Json{{"q", "new"}}}));
    // before_tool ran only for c1: the unapproved gated call stopped at the approval gate, which
    // comes before the hooks.
    EXPECT_EQ(std::count(log->begin(), log->end(), "M.before_tool@0"), 1);
  }
  // A stop check ends the run; after_run still runs.
  {
    log->clear();
    ReActAgent ag = agent(std::make_shared<RecordingGateway>(script));
    auto m = middleware("M");
    // A non-empty message from the stop check ends the run as "stopped:<message>"; the check sees
    // the model's text.
    m->stop_at = [](std::uint32_t turn, std::string_view text) { return "halt at " + std::string(text); };
    ag.middleware.push_primary(m);
    AgentRunResult r = run(ag);
    ASSERT_TRUE(r);
    // The stop comes before the tools, so neither call of that answer runs.
    EXPECT_EQ(r->reasoning, "thought:t\nstopped:halt at t");
    EXPECT_EQ(log->back(), "M.after_run@6");
  }
  // A stop before the run: no model call and no after_run.
  {
    log->clear();
    auto gw = std::make_shared<RecordingGateway>(script);
    ReActAgent ag = agent(gw);
    auto m = middleware("M");
    // A middleware that stops the run in before_run ends it before any model call.
    m->stop_before_run = "closed";
    ag.middleware.push_primary(m);
    AgentRunResult r = run(ag);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reasoning, "stopped:closed");
    EXPECT_TRUE(gw->requests.empty());
    // Only before_run is logged, because a run stopped there skips after_run.
    EXPECT_EQ(*log, Log{"M.before_run@0"});
    EXPECT_EQ(r->usage, LlmUsage{});
  }
}

TEST_F(AgentFixture, FailingHooksAndGatewayEndTheRunWithTheirError) {
  add_tool("a", echo());
  auto script = std::vector<LlmResponse>{reply("t", {call("c1", "a")}), reply("FINAL: y")};
  // Each configure call makes one hook fail, and the run returns that error instead of a result.
  auto fails = [&](auto configure) {
    ReActAgent ag = agent(std::make_shared<RecordingGateway>(script));
    auto m = middleware("M");
    configure(*m);
    ag.middleware.push_primary(m);
    AgentRunResult r = run(ag);
    return r ? std::string("no error") : r.error().message();
  };
  EXPECT_EQ(fails([](RecordingMiddleware& m) { m.fail_before_run = llm::LlmError::blocked_by_pii("p"); }),
            "blocked by PII policy: p");
  EXPECT_EQ(
      fails([](RecordingMiddleware& m) { m.fail_before_model = llm::LlmError::blocked_by_secrets("s"); }),
      "blocked by secrets policy: s");
  EXPECT_EQ(fails([](RecordingMiddleware& m) { m.fail_after_tool = llm::LlmError::provider_error("t"); }),
            "provider error: t");
  EXPECT_EQ(fails([](RecordingMiddleware& m) { m.fail_after_run = llm::LlmError::structured_output("o"); }),
            "structured output did not match the schema: o");

  // The adapter sits under another provider than the agent asks for.
  auto elsewhere = std::make_shared<RecordingGateway>(script, std::vector<std::vector<std::string>>{},
                                                      llm::LlmProvider::Mock);
  AgentRunResult r = run(agent(elsewhere));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no adapter registered for provider 'Anthropic'");
}

TEST_F(AgentFixture, TodosAndMemoryWritesAreCollected) {
  // writeTodos is the built-in tool, registered with its own definition and handler rather than
  // through add_tool.
  ToolEntry todos = write_todos_tool();
  registry->register_tool(todos.definition, todos.handler);
  add_tool("rememberMemory", [](const Json& args) -> ToolResult {
    return Json{{"key", "k-" + args["text"].get<std::string>()}};
  });
  // Its result also has a "key", but it adds no memory write.
  add_tool("forget", answer(Json{{"key", "x"}}));  // only rememberMemory records writes
  auto gw = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{
      reply("plan", {call("c1", "writeTodos",
                          Json::parse(R"({"todos":[{"text":"a"},{"text":"b","status":"completed"}]})")),
                     call("c2", "rememberMemory", Json{{"text", "likes tea"}}),
                     call("c3", "forget", Json{{"text", "z"}}),
                     call("c4", "writeTodos", Json::parse(R"({"todos":[{"text":"only","id":"t9"}]})"))}),
      reply("FINAL: ok")});
  AgentRunResult r = run(agent(gw));
  ASSERT_TRUE(r);
  EXPECT_EQ(agent_result_to_json(*r), Json::parse(R"({
      "answer":"ok",
      "approvalRequests":[],
      "memoryWrites":[{"key":"k-likes tea","op":"remember","text":"likes tea"}],
      "reasoning":"thought:plan\nobservation:[{\"id\":\"todo-1\",\"status\":\"pending\",\"text\":\"a\"},{\"id\":\"todo-2\",\"status\":\"completed\",\"text\":\"b\"}]\nobservation:{\"key\":\"k-likes tea\"}\nobservation:{\"key\":\"x\"}\nobservation:[{\"id\":\"t9\",\"status\":\"pending\",\"text\":\"only\"}]\nthought:FINAL: ok\nfinal:ok",
      "requiresHumanReview":false,
      "todos":[{"id":"t9","status":"pending","text":"only"}],
      "usage":{"completionTokens":0,"promptTokens":0}})"));
}

// Blocks from the attachments channel follow the built text in the first user message, and that
// channel is left out of the state snapshot.
TEST_F(AgentFixture, AttachmentsJoinTheFirstMessageAndLeaveTheSnapshot) {
  auto first_message = [&](Json files) {
    auto gw = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{reply("FINAL: ok")});
    ReActAgent ag = agent(gw);
    ag.attachments_channel = "files";
    graph::ChannelMap state{{"files", std::move(files)}, {"q", 1}};
    EXPECT_TRUE(ex.block_on(ag.run_scoped(std::nullopt, Json{{"x", 1}}, state, {}, std::nullopt)));
    return gw->requests.at(0).messages.at(0);
  };
  // The snapshot shows only q, because files is the attachments channel.
  const std::string text = "Input: {\"x\":1}\nState: {\"q\":1}";

  LlmMessage with = first_message(Json::parse(
      R"([{"type":"text","text":"note"},{"type":"image","source":{"kind":"url","url":"http://x/i.png"}}])"));
  // The built text comes first as its own block, followed by the attachment blocks in order.
  EXPECT_EQ(with, LlmMessage::with_blocks(
                      "user", {llm::ContentBlock::text(text), llm::ContentBlock::text("note"),
                               llm::ContentBlock::image(llm::MediaSource::url("http://x/i.png"))}));
  // content joins the text blocks with line feeds; the image adds no text.
  EXPECT_EQ(with.content, text + "\nnote");

  // One unreadable entry drops the whole attachment list, as a non-list or an empty list does,
  // which leaves the plain text message.
  EXPECT_EQ(first_message(Json::parse(R"([{"type":"text","text":"a"},{"type":"bogus"}])")),
            message("user", text));
  EXPECT_EQ(first_message(Json("not a list")), message("user", text));
  EXPECT_EQ(first_message(Json::array()), message("user", text));
}

TEST_F(AgentFixture, WhatTheModelIsSentComesFromTheNamedChannelsAndNeverHoldsReservedOnes) {
  // The history entries that are dropped are the tool role, a user without content, a bare string
  // and one without a role. The assistant's object content becomes compact text.
  const graph::ChannelMap state{{"__approvedTools", Json::array({"refund"})},
                                {"__toolResults", Json{{"k", 1}}},
                                {"history", Json::parse(R"([{"role":"system","content":"Be brief."},
                                    {"role":"user","content":"Hi"},{"role":"assistant","content":{"n":1}},
                                    {"role":"tool","content":"x"},{"role":"user"},"text",
                                    {"content":"no role"}])")},
                                {"order", Json{{"id", "A1"}}},
                                {"question", "Where is it?"}};
  struct Case {
    const char* name;
    std::optional<std::string> input;
    std::optional<std::vector<std::string>> names;
    std::optional<std::string> history;
    std::vector<LlmMessage> sent;
  };
  // The default snapshot: every channel except the two reserved ones, with keys sorted.
  const std::string everything = R"({"history":)" + canonical_json_text(state.at("history")) +
                                 R"(,"order":{"id":"A1"},"question":"Where is it?"})";
  const std::vector<LlmMessage> history = {message("system", "Be brief."), message("user", "Hi"),
                                           message("assistant", R"({"n":1})")};
  auto with_history = [&](LlmMessage last) {
    std::vector<LlmMessage> out = history;
    out.push_back(std::move(last));
    return out;
  };
  // Named channels that are missing or reserved are skipped. An input channel holding text is sent
  // as it is, other JSON is sent compactly, and a missing channel is sent as null. A state line
  // follows only when state channels are named, and a history channel holding an object adds
  // nothing.
  const Case cases[] = {
      {"as before", {}, {}, {}, {message("user", "Input: null\nState: " + everything)}},
      {"named state", {}, std::vector<std::string>{"order", "missing", "__toolResults"}, {},
       {message("user", R"(Input: null
State: {"order":{"id":"A1"}})")}},
      {"input text", "question", {}, {}, {message("user", "Where is it?")}},
      {"input JSON", "order", {}, {}, {message("user", R"({"id":"A1"})")}},
      {"missing input", "nothing", {}, {}, {message("user", "null")}},
      {"input and state", "question", std::vector<std::string>{"order"}, {},
       {message("user", "Where is it?\nState: {\"order\":{\"id\":\"A1\"}}")}},
      {"history first", "question", {}, "history", with_history(message("user", "Where is it?"))},
      {"not a history", "question", {}, "order", {message("user", "Where is it?")}},
  };
  for (const Case& c : cases) {
    auto gw = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{reply("FINAL: ok")});
    ReActAgent ag = agent(gw);
    ag.input_channel = c.input;
    ag.state_channels = c.names;
    ag.history_channel = c.history;
    ASSERT_TRUE(run(ag, state)) << c.name;
    EXPECT_EQ(gw->requests.at(0).messages, c.sent) << c.name;
  }
}

TEST_F(AgentFixture, StreamObserverSeesEveryChunkWithTurnLabel) {
  struct Observer : AgentStreamObserver {
    mutable std::vector<std::string> seen;
    void on_chunk(std::string_view chunk, std::string_view label,
                  std::optional<std::uint32_t> position) const override {
      seen.push_back(std::string(label) + "/" + std::to_string(position.value_or(99)) + "/" +
                     std::string(chunk));
    }
  };
  add_tool("a", answer(Json(1)));
  auto gw = std::make_shared<RecordingGateway>(
      std::vector<LlmResponse>{reply("", {call("c", "a")}), reply("Hello")},
      std::vector<std::vector<std::string>>{{}, {"Hel", "lo"}});
  ReActAgent ag = agent(gw);
  auto observer = std::make_shared<Observer>();
  ag.stream_observer = observer;
  // Position 7 reaches the observer with each chunk; the observer prints 99 when the position is
  // absent.
  AgentRunResult r = ex.block_on(ag.run_scoped(7, Json(), {}, {}, std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reasoning, "thought:\nobservation:1\nthought:Hello\nfinal:Hello");
  // Labels count model calls from zero, so the second call is turn-1. The first call, with no
  // chunks, reports nothing.
  EXPECT_EQ(observer->seen, (std::vector<std::string>{"turn-1/7/Hel", "turn-1/7/lo"}));
}

TEST_F(AgentFixture, ToolDefinitionsListOnlyToolsWithASchema) {
  auto gw = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{reply("x")});
  // Without a registry the definitions are absent, not an empty list.
  EXPECT_FALSE(ReActAgent("n", "d", gw).build_tool_defs().has_value());
  add_tool("hidden", answer(Json(1)), false, false, std::nullopt);
  ReActAgent only_hidden = ReActAgent("n", "d", gw).with_tools(registry);
  // A registry holding only schema-less tools also gives an absent list.
  EXPECT_FALSE(only_hidden.build_tool_defs().has_value());
  Json schema = Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})");
  add_tool("search", answer(Json(1)), true, true, schema);
  // only_hidden shares the registry, so search, added later, now appears. Its definition carries
  // only the name, description and schema, and the approval flags are not part of it.
  auto defs = only_hidden.build_tool_defs();
  ASSERT_TRUE(defs.has_value());
  EXPECT_EQ(*defs, (std::vector<llm::LlmToolDef>{{"search", "does search", schema}}));
}

TEST(ParseActionTest, SplitsNameAndArguments) {
  struct Case {
    const char* text;
    const char* name;
    Json arguments;
  };
  // A trailing word that is not JSON gives an empty object, and an array is kept as it is rather
  // than forced into an object. Empty text gives an empty name.
  const Case cases[] = {
      {R"(search {"q":"x"})", "search", Json{{"q", "x"}}},
      {"clock", "clock", Json::object()},
      {"  clock  ", "clock", Json::object()},
      {"search not json", "search", Json::object()},
      {"search\t[1, 2] ", "search", Json::array({1, 2})},
      {"\xE3\x80\x80tool\xC2\xA0{\"a\":1}", "tool", Json{{"a", 1}}},
      {"", "", Json::object()},
  };
  for (const auto& c : cases) {
    auto [name, arguments] = parse_action(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(arguments, c.arguments) << c.text;
  }
}

TEST(PushObservationTest, ToolMessageWithIdUserMessageWithout) {
  std::vector<LlmMessage> conversation;
  push_observation(conversation, std::string("id1"), "search", "\"ok\"");
  push_observation(conversation, std::nullopt, "search", "\"ok\"");
  // The id decides the form: with an id, a tool message; without one, a user message that prefixes
  // "observation:" to the same text.
  EXPECT_EQ(conversation, (std::vector<LlmMessage>{tool_message("id1", "search", "\"ok\""),
                                                   message("user", "observation:\"ok\"")}));
}

}  // namespace
}  // namespace velmora::agents
