#pragma once
// The graph definition and run-state records and their JSON form.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "graph/channel_map.hpp"
#include "graph/ids.hpp"

namespace velmora::graph {

using core::Json;

enum class ChannelReducer { Replace, Append, Merge };
enum class NodeType { Action, Agent, Tool, HumanGate, Subgraph };
enum class EdgeType { Default, Conditional, Error };
enum class GraphStatus { Idle, Running, Suspended, Completed, Failed };
enum class FailureCategory { Transient, Permanent, Unknown };

std::string_view to_string(ChannelReducer v);
std::string_view to_string(NodeType v);
std::string_view to_string(EdgeType v);
std::string_view to_string(GraphStatus v);
std::string_view to_string(FailureCategory v);

// Each returns the error "unknown variant `x`, expected ..." for any other spelling.
std::expected<ChannelReducer, std::string> parse_channel_reducer(std::string_view s);
std::expected<NodeType, std::string> parse_node_type(std::string_view s);
std::expected<EdgeType, std::string> parse_edge_type(std::string_view s);
std::expected<GraphStatus, std::string> parse_graph_status(std::string_view s);
std::expected<FailureCategory, std::string> parse_failure_category(std::string_view s);

struct ChannelDefinition {
  std::string type;
  ChannelReducer reducer = ChannelReducer::Replace;
  std::optional<Json> default_value;
  bool no_log = false;
  bool operator==(const ChannelDefinition&) const = default;
};

struct FanOut {
  std::vector<NodeId> parallel_to;
  NodeId join_at;
  bool operator==(const FanOut&) const = default;
};

struct MapSubgraph {
  std::string over_channel;
  std::string join_at;
  bool operator==(const MapSubgraph&) const = default;
};

struct RetryPolicy {
  std::uint32_t max_attempts = 0;
  std::uint32_t backoff_ms = 0;
  bool operator==(const RetryPolicy&) const = default;
};

using StringMap = std::map<std::string, std::string>;

struct NodeDefinition {
  NodeId id;
  NodeType type = NodeType::Action;
  std::string label;
  std::optional<std::string> subgraph_id;
  std::optional<StringMap> input_mapping;
  std::optional<StringMap> output_mapping;
  std::optional<FanOut> fan_out;
  std::optional<MapSubgraph> map_subgraph;
  std::optional<RetryPolicy> retry_policy;
  std::optional<Json> metadata;
  bool operator==(const NodeDefinition&) const = default;
};

struct EdgeDefinition {
  EdgeId id;
  NodeId from;
  NodeId to;
  EdgeType type = EdgeType::Default;
  std::optional<std::string> condition;
  bool operator==(const EdgeDefinition&) const = default;
};

struct GraphDefinition {
  GraphId id;
  std::string version;
  std::string name;
  std::optional<std::uint32_t> recursion_limit;
  std::map<std::string, ChannelDefinition> channels;
  std::vector<NodeDefinition> nodes;
  std::vector<EdgeDefinition> edges;
  NodeId entry_node_id;
  std::optional<Json> metadata;
  bool operator==(const GraphDefinition&) const = default;
};


struct GraphState {
  RunId run_id;
  GraphId graph_id;
  NodeId current_node_id;
  GraphStatus status = GraphStatus::Idle;
  ChannelMap channels;
  std::uint64_t version = 0;
  std::optional<std::string> checkpoint_id;
  std::string created_at;
  std::string updated_at;
  bool operator==(const GraphState&) const = default;
};

// Reads one definition from JSON text; the error names the fault and its position.
std::expected<GraphDefinition, std::string> parse_graph_definition(std::string_view text);
// Reads one definition from a JSON value already read; a fault is named as parse_graph_definition
// names it in the value's compact text.
std::expected<GraphDefinition, std::string> read_graph_definition(const Json& value);
// Compact JSON, keys in declaration order, absent optionals omitted.
std::string write_graph_definition(const GraphDefinition& def);

// The run state as a generic JSON object (so its keys come out sorted) and back.
Json graph_state_to_value(const GraphState& state);
std::expected<GraphState, std::string> graph_state_from_value(const Json& value);
// The compact text of graph_state_to_value(state), written without building the value.
void append_graph_state(std::string& out, const GraphState& state);

}  // namespace velmora::graph
