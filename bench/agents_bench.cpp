// Agent costs: the approval key of a tool call (against a plain compact dump plus digest as
// the peer), and whole agent runs and agent-node calls against the scripted mock adapter.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/agent_node.hpp"
#include "agents/approval.hpp"
#include "agents/react_agent.hpp"
#include "agents/todos.hpp"
#include "async/executor.hpp"
#include "core/sha256.hpp"
#include "llm/gateway.hpp"
#include "llm/mock_adapter.hpp"

namespace {

using velmora::core::Json;
namespace agents = velmora::agents;
namespace llm = velmora::llm;

Json sample_arguments() {
  Json args = Json::object();
  args["orderId"] = "ord-2024-000123";
  args["amount"] = 129.95;
  args["currency"] = "EUR";
  args["reason"] = "Item arrived damaged; customer sent photos.\nRequested full refund.";
  args["items"] = Json::array();
  for (int i = 0; i < 8; ++i)
    args["items"].push_back(
        Json{{"sku", "SKU-" + std::to_string(1000 + i)}, {"qty", i + 1}, {"price", 9.99 * (i + 1)}});
  args["flags"] = Json{{"expedite", false}, {"notify", true}, {"note", nullptr}};
  return args;
}

void BM_ApprovalKey(benchmark::State& state) {
  const Json args = sample_arguments();
  for (auto _ : state) {
    std::string key = agents::approval_key("refund", true, args);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ApprovalKey);

// Peer: the JSON library's own compact dump of the same value, then the same digest.
void BM_ApprovalKeyPeerDump(benchmark::State& state) {
  const Json args = sample_arguments();
  for (auto _ : state) {
    std::string key = "refund#" + velmora::core::sha256_hex(args.dump());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ApprovalKeyPeerDump);

std::shared_ptr<llm::DefaultLlmGateway> scripted_gateway(int turns, int calls_per_turn) {
  std::vector<llm::LlmResponse> script;
  for (int t = 0; t < turns; ++t) {
    llm::LlmResponse r;
    r.content = "Working on step " + std::to_string(t);
    std::vector<llm::LlmToolCall> calls;
    for (int c = 0; c < calls_per_turn; ++c)
      calls.push_back(
          {"call-" + std::to_string(c), "lookup", Json{{"q", "term " + std::to_string(c)}, {"k", 5}}});
    r.tool_calls = calls;
    r.usage = {120, 30, std::nullopt, std::nullopt};
    script.push_back(std::move(r));
  }
  llm::LlmResponse final_answer;
  final_answer.content = "All done. FINAL: the answer";
  script.push_back(final_answer);
  auto gateway = std::make_shared<llm::DefaultLlmGateway>();
  gateway->register_adapter(std::make_unique<llm::MockAdapter>(
      std::move(script), std::vector<std::vector<std::string>>{}, llm::LlmProvider::Anthropic));
  return gateway;
}

std::shared_ptr<agents::InMemoryToolRegistry> tools() {
  auto registry = std::make_shared<agents::InMemoryToolRegistry>();
  registry->register_tool(agents::ToolDefinition{"lookup", "looks things up", Json{{"type", "object"}}},
                          agents::sync_tool([](const Json& args) -> agents::ToolResult {
                            return Json{{"hits", Json::array({"a", "b", "c"})}, {"query", args["q"]}};
                          }));
  agents::ToolEntry todos = agents::write_todos_tool();
  registry->register_tool(todos.definition, todos.handler);
  return registry;
}

velmora::graph::ChannelMap sample_channels() {
  velmora::graph::ChannelMap channels;
  channels["input"] =
      Json{{"question", "What is the refund policy for damaged items?"}, {"customer", "c-42"}};
  channels["history"] = Json::array();
  for (int i = 0; i < 20; ++i) channels["history"].push_back("message number " + std::to_string(i));
  return channels;
}

// A full run: five turns of three tool calls each, then a final answer. The mock script
// is rebuilt each iteration because its cursor only moves forward.
void BM_AgentRun(benchmark::State& state) {
  auto registry = tools();
  const auto channels = sample_channels();
  velmora::async::Executor ex;
  for (auto _ : state) {
    state.PauseTiming();
    agents::ReActAgent agent("bench", "bench agent", scripted_gateway(5, 3));
    agent.with_tools(registry);
    state.ResumeTiming();
    auto result = ex.block_on(agent.run_scoped(std::nullopt, Json(), channels, {}, std::nullopt));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_AgentRun);

// One node call whose agent answers at once: the fixed cost of the node around a run.
void BM_AgentNodeFinalAnswer(benchmark::State& state) {
  auto agent = std::make_shared<agents::ReActAgent>("bench", "bench agent", scripted_gateway(0, 0));
  agent->with_tools(tools());
  auto handler = agents::agent_node_handler(agent, "answer", true, std::nullopt);
  velmora::graph::GraphState run_state;
  run_state.run_id = velmora::graph::RunId("run-bench:fork:1:agent");
  run_state.channels = sample_channels();
  velmora::async::Executor ex;
  for (auto _ : state) {
    auto out = ex.block_on(handler(run_state));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AgentNodeFinalAnswer);

}  // namespace

BENCHMARK_MAIN();
