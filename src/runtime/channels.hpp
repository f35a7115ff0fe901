#pragma once
// Reading and writing a run's channel map as a whole: initial values, reducers, masking,
// injected input and the channel mappings of subgraph nodes.
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "graph/ids.hpp"
#include "graph/model.hpp"

namespace velmora::runtime {

// Channels the runtime itself writes and reads, always by plain insertion or removal.
inline constexpr std::string_view kInjectedChannel = "__injected";
inline constexpr std::string_view kLastErrorChannel = "__lastError";
inline constexpr std::string_view kSuspendChannel = "__suspend";
inline constexpr std::string_view kSubgraphRunsChannel = "__subgraphRuns";
inline constexpr std::string_view kSubgraphStatesChannel = "__subgraphStates";

inline constexpr std::string_view kRedacted = "[REDACTED_NO_LOG]";

// Channels whose names begin with two underscores are the engine's bookkeeping: never shown to a
// model, and left out of the channels a run's result lists.
inline bool is_reserved_channel(std::string_view name) {
  return name.starts_with("__");
}
// The channels without the reserved ones, as a JSON object sharing their values.
core::Json visible_channels(const graph::ChannelMap& channels);

// Every declared channel (input value, else default, else null), then the undeclared
// input entries. Input values are taken unchanged, whatever the reducer.
graph::ChannelMap build_initial_channels(graph::ChannelMap input, const graph::GraphDefinition& definition);

// Combines each write into the channels by its channel's reducer; undeclared names replace.
void apply_update(graph::ChannelMap& channels, graph::ChannelMap update,
                  const graph::GraphDefinition& definition);

// The writes with the value of every declared noLog channel replaced by "[REDACTED_NO_LOG]".
graph::ChannelMap mask_no_log(graph::ChannelMap writes, const graph::GraphDefinition& definition);

// Values injected by a caller for a run and node, taken oldest first, one per execution.
class Inbox {
 public:
  void inject(const graph::RunId& run_id, const graph::NodeId& node_id, core::Json value);
  std::optional<core::Json> consume(const graph::RunId& run_id, const graph::NodeId& node_id);

 private:
  static std::string key(const graph::RunId& run_id, const graph::NodeId& node_id);
  std::atomic<std::size_t> waiting_{0};  // values injected and not yet consumed
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<core::Json>> values_;
};

// A copy of the state for a handler, carrying the injected value under "__injected".
graph::GraphState with_injected(const graph::GraphState& state, std::optional<core::Json> injected);

// Mappings go destination name -> source name.
// Child input: all parent channels, or the mapped ones that exist.
graph::ChannelMap apply_input_mapping(const graph::ChannelMap& parent,
                                      const std::optional<graph::StringMap>& mapping);
// Child result into the parent: every child channel, or each mapped one (null when missing).
void apply_output_mapping(graph::ChannelMap& parent, const graph::ChannelMap& child,
                          const std::optional<graph::StringMap>& mapping);
// Child result as one object: all child channels, or each mapped one (null when missing).
core::Json project_output(const graph::ChannelMap& child, const std::optional<graph::StringMap>& mapping);
// The same from a child state that is not needed afterwards: without a mapping its channels move.
core::Json project_output(graph::ChannelMap&& child, const std::optional<graph::StringMap>& mapping);

}  // namespace velmora::runtime
