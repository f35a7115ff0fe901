// Graph runtime: a long chain of trivial nodes, a wide map node, and a fan-out of
// branches that wait on timers together.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "async/executor.hpp"
#include "runtime/graph_runtime.hpp"

namespace {

using namespace velmora;
using graph::GraphDefinition;
using graph::NodeDefinition;
using graph::NodeId;
using runtime::GraphRuntime;
using runtime::NodeOutput;

// Nodes default to the Action type, and the label repeats the id.
NodeDefinition make_node(const std::string& id, graph::NodeType type = graph::NodeType::Action) {
  NodeDefinition n;
  n.id = NodeId(id);
  n.type = type;
  n.label = id;
  return n;
}

// The edge id is "from-to", so each edge in the chain has a distinct id.
graph::EdgeDefinition make_edge(const std::string& from, const std::string& to) {
  return graph::EdgeDefinition{
      graph::EdgeId(from + "-" + to), NodeId(from), NodeId(to), graph::EdgeType::Default, {}};
}

// Both benchmarks start from this graph with two Replace channels, "input" and "step".
GraphDefinition base_definition() {
  GraphDefinition def;
  def.id = graph::GraphId("bench");
  def.version = "1";
  def.name = "bench";
  def.channels["input"] =
      graph::ChannelDefinition{"string", graph::ChannelReducer::Replace, std::nullopt, false};
  def.channels["step"] = graph::ChannelDefinition{"int", graph::ChannelReducer::Replace, std::nullopt, false};
  return def;
}

void BM_ChainOfTrivialNodes(benchmark::State& st) {
  const int steps = static_cast<int>(st.range(0));
  GraphDefinition def = base_definition();
  // The recursion limit is tied to the number of steps, so the length of the chain sets the limit.
  def.recursion_limit = steps;
  for (int i = 0; i < steps; ++i) {
    def.nodes.push_back(make_node("n" + std::to_string(i)));
    if (i > 0) def.edges.push_back(make_edge("n" + std::to_string(i - 1), "n" + std::to_string(i)));
  }
  def.entry_node_id = NodeId("n0");
  for (auto _ : st) {
    // The registry is rebuilt while timing is paused because each runtime takes it by move.
    st.PauseTiming();
    runtime::InMemoryNodeRegistry nodes;
    for (int i = 0; i < steps; ++i)
      nodes.register_handler(NodeId("n" + std::to_string(i)), runtime::sync_handler([i](graph::GraphState) {
                               // Each handler writes its own index to "step", so each step makes a
                               // real channel update.
                               return NodeOutput::from_update({{"step", i}});
                             }));
    auto rt = std::make_unique<GraphRuntime>(def, std::move(nodes), runtime::InMemoryConditionRegistry{});
    st.ResumeTiming();
    // The executor is created inside the timed part, so its setup counts toward each run.
    async::Executor ex;
    auto out = ex.block_on(rt->start(graph::RunId("run"), {{"input", "some text for the run"}}));
    if (!out || out->status != graph::GraphStatus::Completed) st.SkipWithError("run did not complete");
    st.PauseTiming();
    rt.reset();  // dropping the checkpoints is not part of the run
    st.ResumeTiming();
  }
  // Rate plus invert gives time per step: a 50 ms run over 1000 steps reports 50 µs.
  st.counters["per_step"] =
      benchmark::Counter(static_cast<double>(steps),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChainOfTrivialNodes)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_MapOverItems(benchmark::State& st) {
  const int items = static_cast<int>(st.range(0));
  GraphDefinition def = base_definition();
  // A Subgraph node that runs graph "one" once for each element of "items" and gathers the results
  // into "results".
  NodeDefinition map = make_node("map", graph::NodeType::Subgraph);
  map.subgraph_id = "one";
  map.map_subgraph = graph::MapSubgraph{"items", "results"};
  map.input_mapping = graph::StringMap{{"input", "input"}};
  map.output_mapping = graph::StringMap{{"answer", "answer"}};
  def.nodes.push_back(map);
  def.entry_node_id = NodeId("map");
  GraphDefinition sub = base_definition();
  sub.id = graph::GraphId("one");
  sub.nodes.push_back(make_node("work"));
  sub.entry_node_id = NodeId("work");
  core::Json::array_t list;
  // Each item is {"n": i}; the work handler reads "n" from its channels and writes it to "answer",
  // which the output mapping passes back.
  for (int i = 0; i < items; ++i) list.push_back(core::Json{{"n", i}});
  const core::Json item_list(list);

  for (auto _ : st) {
    st.PauseTiming();
    runtime::InMemoryNodeRegistry nodes;
    nodes.register_handler(NodeId("work"), runtime::sync_handler([](graph::GraphState s) {
                             return NodeOutput::from_update({{"answer", s.channels.at("n")}});
                           }));
    auto rt = std::make_unique<GraphRuntime>(def, std::move(nodes), runtime::InMemoryConditionRegistry{});
    rt->register_subgraph("one", sub);
    st.ResumeTiming();
    async::Executor ex;
    auto out = ex.block_on(rt->start(graph::RunId("run"), {{"items", item_list}, {"input", "shared"}}));
    // Success means one result per item, not only that the run returned.
    if (!out || out->channels.at("results").size() != static_cast<std::size_t>(items))
      st.SkipWithError("map did not complete");
    st.PauseTiming();
    rt.reset();
    st.ResumeTiming();
  }
  st.counters["per_item"] =
      benchmark::Counter(static_cast<double>(items),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MapOverItems)->Arg(1000)->Unit(benchmark::kMillisecond);

// Each branch waits 50 ms on a timer, then sets a channel named after its node to true.
async::Task<NodeOutput> wait_then_write(std::string channel) {
  co_await async::sleep_for(std::chrono::milliseconds(50));
  co_return NodeOutput::from_update({{channel, true}});
}

void BM_FanOutWaitingBranches(benchmark::State& st) {
  const int branches = static_cast<int>(st.range(0));
  GraphDefinition def = base_definition();
  NodeDefinition root = make_node("root");
  // The parallel targets are added in the loop below; all the branches lead to "join".
  root.fan_out = graph::FanOut{{}, NodeId("join")};
  for (int i = 0; i < branches; ++i) {
    const std::string id = "b" + std::to_string(i);
    root.fan_out->parallel_to.push_back(NodeId(id));
    def.nodes.push_back(make_node(id));
  }
  def.nodes.push_back(root);
  def.nodes.push_back(make_node("join"));
  def.entry_node_id = NodeId("root");
  runtime::InMemoryNodeRegistry nodes;
  nodes.register_handler(NodeId("root"),
                         runtime::sync_handler([](graph::GraphState) { return NodeOutput{}; }));
  nodes.register_handler(NodeId("join"),
                         runtime::sync_handler([](graph::GraphState) { return NodeOutput{}; }));
  for (int i = 0; i < branches; ++i) {
    const std::string id = "b" + std::to_string(i);
    nodes.register_handler(NodeId(id), [id](graph::GraphState) { return wait_then_write(id); });
  }
  // Unlike the other two benchmarks, one runtime serves every iteration.
  GraphRuntime rt(def, std::move(nodes), runtime::InMemoryConditionRegistry{});
  int run = 0;
  for (auto _ : st) {
    async::Executor ex;
    // The counter gives each run its own id, since the runtime is shared across iterations.
    auto out = ex.block_on(rt.start(graph::RunId("run" + std::to_string(run++)), {}));
    if (!out || out->status != graph::GraphStatus::Completed) st.SkipWithError("fan-out did not complete");
  }
}
// Real time is measured because the branches spend their time waiting, not computing: 8 branches
// that overlap fully take about 50 ms, against 400 ms one after another.
BENCHMARK(BM_FanOutWaitingBranches)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
