/*
 * Tests the agent node from its channel readers up to a full graph run. Table tests pin how
 * approved_tool_names reads its array and how logical_run_id drops fork pairs. Fixture tests drive
 * agent_node_handler directly with scripted gateways. They check an interrupt against plain
 * writes, model errors written as data or raised as node failures, the scope and extra channels,
 * and a suspend, approve and resume cycle through GraphRuntime. The shared refund tool counts its
 * executions, which is how each test tells whether the approval gate let a call through.
 */
#include "agents/agent_node.hpp"

#include <gtest/gtest.h>

#include "agents/approval.hpp"
#include "agents/test_gateway.hpp"
#include "agents/todos.hpp"
#include "async/executor.hpp"
#include "runtime/graph_runtime.hpp"

namespace velmora::agents {
namespace {

using llm::LlmMessage;
using llm::LlmResponse;
using testing::call;
using testing::RecordingGateway;
using testing::reply;

TEST(ApprovedToolNamesTest, KeepsOnlyStringElementsOfAnArray) {
  struct Case {
    const char* label;
    graph::ChannelMap channels;
    ApprovedSet expected;
  };
  // Only an array yields names: a bare string or an object gives none, non-strings and nested
  // arrays are skipped, and repeats collapse.
  const Case cases[] = {
      {"missing", {{"x", 1}}, {}},
      {"a string", {{"__approvedTools", "t"}}, {}},
      {"an object", {{"__approvedTools", Json{{"t", true}}}}, {}},
      {"mixed array", {{"__approvedTools", Json::array({"t", 1, nullptr, Json::array({"u"})})}}, {"t"}},
      {"repeats", {{"__approvedTools", Json::array({"a", "b", "a"})}}, {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(approved_tool_names(c.channels), c.expected) << c.label;
}

TEST(LogicalRunIdTest, DropsForkMarkersWithNumbers) {
  // An empty segment, a signed number or a capitalised marker is not a fork pair.
  // "a:fork:1:fork:22" drops both consecutive pairs.
  const std::pair<const char*, const char*> cases[] = {
      {"run-1:fork:2:agent", "run-1:agent"},
      {"fork:1", ""},
      {"run:fork:abc", "run:fork:abc"},
      {"run:fork", "run:fork"},
      {"run:fork:", "run:fork:"},
      {"a:fork:1:fork:22", "a"},
      {"run-1", "run-1"},
      {"", ""},
      {"a::b", "a::b"},
      {"fork:fork:3", "fork"},
      {"a:fork:+1", "a:fork:+1"},
      {"a:Fork:1", "a:Fork:1"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(logical_run_id(id), expected) << id;
}

struct NodeFixture : ::testing::Test {
  async::Executor ex;
  // Shared so every agent from make_agent sees the same tools and the same refund counter.
  std::shared_ptr<InMemoryToolRegistry> registry = std::make_shared<InMemoryToolRegistry>();
  int refunds = 0;

  NodeFixture() {
    // Each real execution of refund bumps refunds; a call held for approval leaves it at zero.
    registry->register_tool(ToolDefinition{"refund", "refunds", Json{{"type", "object"}}, true, true},
                            sync_tool([this](const Json& args) -> ToolResult {
                              ++refunds;
                              return Json{{"refunded", args["order"]}};
                            }));
    ToolEntry todos = write_todos_tool();
    registry->register_tool(todos.definition, todos.handler);
    // Its fixed {"key": "k1"} answer becomes the memory write
    // {"key":"k1","op":"remember","text":"t"} checked further down.
    registry->register_tool(ToolDefinition{"rememberMemory", "remembers", Json{{"type", "object"}}},
                            sync_tool([](const Json&) -> ToolResult {
                              return Json{{"key", "k1"}};
                            }));
  }

  std::shared_ptr<const ReActAgent> make_agent(std::shared_ptr<llm::LlmGateway> gateway) {
    auto agent = std::make_shared<ReActAgent>("refunder", "issues refunds", std::move(gateway));
    agent->with_tools(registry);
    return agent;
  }

  // Leaves current_node_id unset, so a kept run is filed under the empty node id.
  static graph::GraphState state_of(graph::ChannelMap channels, std::string run_id = "run-1") {
    graph::GraphState s;
    s.run_id = graph::RunId(std::move(run_id));
    s.channels = std::move(channels);
    return s;
  }
};

const Json kOrder = Json{{"order", "o1"}};

TEST_F(NodeFixture, ApprovalStopSuspendsOnlyWhenAskedTo) {
  // One scripted reply asking for refund; the same script drives both handlers so their decisions
  // compare equal.
  auto script = std::vector<LlmResponse>{reply("refund it", {call("c1", "refund", kOrder)})};
  graph::GraphState state = state_of({{"input", "please"}});

  runtime::NodeHandler suspending = agent_node_handler(make_agent(std::make_shared<RecordingGateway>(script)),
                                                       "decision", true, std::nullopt);
  runtime::NodeOutput out = ex.block_on(suspending(state));
  ASSERT_TRUE(out.interrupt.has_value());
  EXPECT_EQ(out.interrupt->reason, "agent-approval-required");
  // Every write travels inside the interrupt, so the plain update is empty.
  EXPECT_TRUE(out.update.empty());
  EXPECT_FALSE(out.error || out.goto_nodes || out.wake_at || out.awaiting_signal || out.failure_category);
  const Json& decision = out.interrupt->update.at("decision");
  EXPECT_EQ(decision["requiresHumanReview"], true);
  EXPECT_EQ(decision["approvalRequests"][0]["approvalKey"], approval_key("refund", true, kOrder));
  // The observation records the pending approval in place of a tool answer.
  EXPECT_EQ(decision["reasoning"], "thought:refund it\nobservation:approval_required:refund");

  runtime::NodeHandler writing = agent_node_handler(make_agent(std::make_shared<RecordingGateway>(script)),
                                                    "decision", false, std::nullopt);
  runtime::NodeOutput plain = ex.block_on(writing(state));
  EXPECT_FALSE(plain.interrupt.has_value());
  // Only a node that suspends keeps the agent's run, to go on from it.
  EXPECT_EQ(plain.update, (graph::ChannelMap{{"decision", decision}}));
  // Two writes: the decision and the kept run.
  EXPECT_EQ(out.interrupt->update.size(), 2u);
  // The kept run sits under "" because state_of sets no node id; its pending list holds the call
  // that was not executed.
  EXPECT_EQ(out.interrupt->update.at("__agentConversations").at("")["pending"],
            Json::parse(R"([{"arguments":{"order":"o1"},"id":"c1","name":"refund"}])"));
  EXPECT_EQ(refunds, 0);
}

TEST_F(NodeFixture, GatewayFailureIsWrittenAsData) {
  // Nothing is registered under the agent's provider.
  auto gateway = std::make_shared<llm::DefaultLlmGateway>();
  runtime::NodeHandler handler = agent_node_handler(make_agent(gateway), "out", true, "todos");
  runtime::NodeOutput out = ex.block_on(handler(state_of({})));
  EXPECT_FALSE(out.error.has_value());
  EXPECT_FALSE(out.interrupt.has_value());
  // The gateway's error text lands in the output channel, and the node neither fails nor suspends.
  EXPECT_EQ(out.update,
            (graph::ChannelMap{{"out", Json{{"error", "no adapter registered for provider 'Anthropic'"}}}}));

  // Built to fail on model errors, the node fails with the error and writes nothing.
  runtime::NodeHandler failing = agent_node_handler(make_agent(gateway), "out", true, "todos", true);
  runtime::NodeOutput failed = ex.block_on(failing(state_of({})));
  // The node's error is the gateway message itself, and nothing is written because the update is
  // dropped with the failure.
  EXPECT_EQ(failed.error, "no adapter registered for provider 'Anthropic'");
  EXPECT_TRUE(failed.update.empty());
  EXPECT_FALSE(failed.interrupt.has_value());
}

TEST_F(NodeFixture, ApprovedKeysScopeTodosAndMemoryWritesReachTheAgentAndTheChannels) {
  auto gateway = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{
      reply("", {call("c1", "refund", kOrder),
                 call("c2", "writeTodos", Json::parse(R"({"todos":[{"text":"a"}]})")),
                 call("c3", "rememberMemory", Json{{"text", "t"}})}),
      reply("FINAL: done")});
  // The refund key is granted up front, so the call runs at once. The forked run id checks the
  // scope the model receives.
  graph::GraphState state = state_of(
      {{"__approvedTools", Json::array({approval_key("refund", true, kOrder)})}}, "run-1:fork:3:agent");

  runtime::NodeOutput with_todos =
      ex.block_on(agent_node_handler(make_agent(gateway), "out", true, "plan")(state));
  EXPECT_FALSE(with_todos.interrupt.has_value());
  EXPECT_EQ(refunds, 1);
  // The "fork:3" pair is removed.
  EXPECT_EQ(gateway->requests.at(0).scope, "run-1:agent");
  graph::ChannelMap& update = with_todos.update;
  EXPECT_EQ(update.at("plan"), Json::parse(R"([{"id":"todo-1","status":"pending","text":"a"}])"));
  EXPECT_EQ(update.at("__memoryWrites"), Json::parse(R"([{"key":"k1","op":"remember","text":"t"}])"));
  EXPECT_EQ(update.at("out")["memoryWrites"], update.at("__memoryWrites"));
  EXPECT_EQ(update.at("out")["todos"], update.at("plan"));
  // plan, __memoryWrites and out. There is no __agentConversations, since nothing was kept on
  // entry and nothing suspended.
  EXPECT_EQ(update.size(), 3u);

  // Without a todos channel and without memory writes, only the output channel is written.
  auto quiet = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{
      reply("", {call("c2", "writeTodos", Json::parse(R"({"todos":[{"text":"a"}]})"))}), reply("FINAL: ok")});
  runtime::NodeOutput only_output =
      ex.block_on(agent_node_handler(make_agent(quiet), "out", true, std::nullopt)(state));
  EXPECT_EQ(only_output.update.size(), 1u);
  EXPECT_TRUE(only_output.update.at("out").contains("todos"));
  EXPECT_FALSE(only_output.update.at("out").contains("memoryWrites"));
}

// A minimal definition for GraphRuntime: two json channels and one agent node that is also the
// entry node.
graph::GraphDefinition one_node_graph() {
  graph::GraphDefinition def;
  def.id = graph::GraphId("g");
  def.version = "0.0.0";
  def.name = "g";
  def.channels["input"] = graph::ChannelDefinition{"json"};
  def.channels["decision"] = graph::ChannelDefinition{"json"};
  graph::NodeDefinition node;
  node.id = graph::NodeId("agent");
  node.type = graph::NodeType::Agent;
  node.label = "agent";
  def.nodes.push_back(node);
  def.entry_node_id = graph::NodeId("agent");
  return def;
}

TEST_F(NodeFixture, GraphRunSuspendsForApprovalAndResumesWithGrantedKey) {
  auto gateway = std::make_shared<RecordingGateway>(std::vector<LlmResponse>{
      reply("refund it", {call("c1", "refund", kOrder)}),  // first run: stops for approval
      reply("FINAL: refunded o1")});                        // after resuming: the approved call's answer
  runtime::InMemoryNodeRegistry nodes;
  nodes.register_handler(graph::NodeId("agent"),
                         agent_node_handler(make_agent(gateway), "decision", true, std::nullopt));
  runtime::GraphRuntime rt(one_node_graph(), std::move(nodes), runtime::InMemoryConditionRegistry{});
  const graph::RunId run_id("run-1");

  // The node's interrupt suspends the run at the agent node with the decision already written.
  runtime::RunOutcome first = ex.block_on(rt.start(run_id, {{"input", "refund order o1"}}));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, graph::GraphStatus::Suspended);
  EXPECT_EQ(first->current_node_id, graph::NodeId("agent"));
  const Json& pending = first->channels.at("decision");
  EXPECT_EQ(pending["requiresHumanReview"], true);
  ASSERT_EQ(pending["approvalRequests"].size(), 1u);
  Json granted_key = pending["approvalRequests"][0]["approvalKey"];
  EXPECT_EQ(refunds, 0);

  // The host grants the key the agent asked for, then resumes.
  std::optional<runtime::Checkpoint> latest = rt.checkpointer().load(run_id);
  ASSERT_TRUE(latest.has_value());
  runtime::Checkpoint edited = *latest;
  edited.checkpoint_id = "run-1:approved";
  edited.state.checkpoint_id = edited.checkpoint_id;
  edited.state.channels["__approvedTools"] = Json::array({granted_key});
  rt.checkpointer().save(edited);

  // Resuming reruns the agent node, and the agent goes on from its run kept under "agent" instead
  // of starting over.
  runtime::RunOutcome second = ex.block_on(rt.resume(run_id));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->status, graph::GraphStatus::Completed);
  EXPECT_EQ(refunds, 1);
  const Json& decision = second->channels.at("decision");
  EXPECT_EQ(decision["requiresHumanReview"], false);
  EXPECT_EQ(
      decision["reasoning"],
      "thought:refund it\nobservation:{\"refunded\":\"o1\"}\nthought:FINAL: refunded o1\nfinal:refunded o1");
  // The run went on: one more model call, whose conversation is the first one with the approved
  // call's answer, as if it had come at once.
  ASSERT_EQ(gateway->requests.size(), 2u);
  LlmMessage assistant;
  assistant.role = "assistant";
  assistant.content = "refund it";
  assistant.tool_calls = std::vector<llm::LlmToolCall>{call("c1", "refund", kOrder)};
  LlmMessage answer;
  answer.role = "tool";
  answer.content = R"({"refunded":"o1"})";
  answer.tool_call_id = "c1";
  answer.name = "refund";
  // The first request's opening message, then the assistant's call, then refund's answer, in that
  // order.
  EXPECT_EQ(gateway->requests[1].messages,
            (std::vector<LlmMessage>{gateway->requests[0].messages[0], assistant, answer}));
  // Finishing erases the node's entry, leaving an empty object rather than removing the channel.
  EXPECT_EQ(second->channels.at("__agentConversations"), Json::object());
  // The engine's bookkeeping never reaches the model.
  EXPECT_EQ(gateway->requests[1].messages[0].content.find("__approvedTools"), std::string::npos);
}

}  // namespace
}  // namespace velmora::agents
