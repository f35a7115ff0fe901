// run_prebuilt: one catalogue agent as the single node of a one-node graph, bound and run like
// any graph on a fresh executor. Everything is built for the call and dropped when it returns.
#include "async/executor.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "llm/model_policy.hpp"
#include "runtime/channels.hpp"
#include "runtime/graph_runtime.hpp"
#include "sdk/graph_binding.hpp"
#include "sdk/operations.hpp"
#include "sdk/prebuilt_catalogue.hpp"

namespace velmora::sdk {

namespace {

using core::Json;

graph::GraphDefinition one_node_graph(std::string_view name, const std::string& output_channel) {
  graph::GraphDefinition def;
  def.id = graph::GraphId("prebuilt");
  def.version = "0.0.0";
  def.name = std::string(name);
  graph::ChannelDefinition json_channel{"json", graph::ChannelReducer::Replace, std::nullopt, false};
  def.channels.emplace("input", json_channel);
  def.channels.emplace(output_channel, json_channel);
  graph::NodeDefinition node;
  node.id = graph::NodeId("agent");
  node.type = graph::NodeType::Agent;
  node.label = "agent";
  node.metadata = Json{{"agent", name}};
  def.nodes.push_back(std::move(node));
  def.entry_node_id = graph::NodeId("agent");
  return def;
}

}  // namespace

OpResult run_prebuilt(std::string_view name, std::string_view input_json,
                      std::optional<std::string_view> options_json) {
  auto entry = prebuilt(name);
  if (!entry) return std::unexpected(core::fmt("unknown prebuilt agent '{}'", name));
  auto input = core::parse_json(input_json);
  if (!input) return std::unexpected(core::fmt("invalid input JSON: {}", input.error()));
  BindOptions options;
  // A provider chosen here but not configured answers offline under its own name.
  options.refuse_unconfigured = false;
  if (options_json) {
    auto parsed = llm::parse_override(*options_json);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    options.model = std::move(*parsed);
  }
  auto bound = bind_graph(one_node_graph(name, entry->output_channel), {}, options);
  if (!bound) return std::unexpected(bound.error());
  const llm::ModelChoice& choice = bound->agents.front().choice;

  graph::ChannelMap initial;
  initial.emplace("input", std::move(*input));
  runtime::RunOutcome outcome;
  {
    async::Executor executor;
    outcome = executor.block_on(bound->runtime->start(graph::RunId("run-prebuilt"), std::move(initial)));
  }
  if (!outcome) return std::unexpected(core::fmt("runtime error: {}", outcome.error().message()));

  std::string out = "{\"channels\":";
  // An agent waiting for approval keeps its run in a reserved channel, which is the engine's.
  core::append_json(out, runtime::visible_channels(outcome->channels));
  out.append(",\"resolvedModel\":{\"model\":");
  core::append_json_string(out, choice.model);
  out.append(",\"provider\":");
  core::append_json_string(out, llm::provider_json_name(choice.provider));
  out.append("},\"status\":");
  core::append_json_string(out, graph::to_string(outcome->status));
  out.push_back('}');
  return out;
}

}  // namespace velmora::sdk
