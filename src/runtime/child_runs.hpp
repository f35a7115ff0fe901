#pragma once
// Bookkeeping of child runs in a parent's reserved channels: which child run a subgraph
// node uses ("__subgraphRuns") and the saved states of suspended children
// ("__subgraphStates"). All writes are plain insertions.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph/ids.hpp"
#include "graph/model.hpp"

namespace velmora::runtime {

// The run id recorded for the node in "__subgraphRuns", else "<parent run id>:<node id>".
graph::RunId subgraph_run_id(const graph::GraphState& parent, const graph::NodeId& node_id);
graph::RunId subgraph_run_id(const graph::ChannelMap& parent_channels, const graph::RunId& parent,
                             const graph::NodeId& node_id);
// The run id of a map node's item: "<parent run id>:<node id>:<index>".
graph::RunId map_item_run_id(const graph::RunId& parent, const graph::NodeId& node_id, std::size_t index);
// The saved states of a map node's suspended items, by item index in ascending order.
std::vector<std::pair<std::size_t, graph::GraphState>> suspended_map_items(const graph::GraphState& parent,
                                                                          const graph::NodeId& node_id);
void set_subgraph_run_id(graph::ChannelMap& channels, const graph::NodeId& node_id,
                         const graph::RunId& child);

// The child's saved state, when there is one that reads as a run state.
std::optional<graph::GraphState> get_subgraph_state(const graph::GraphState& parent,
                                                    const graph::RunId& child);
void set_subgraph_state(graph::ChannelMap& channels, const graph::RunId& child,
                        const graph::GraphState& state);
void clear_subgraph_state(graph::ChannelMap& channels, const graph::RunId& child);
// For a map node's items at once: drops the saved states of `finished` and keeps those of
// `suspended` (child run id -> state value), in one pass however many items there are.
void update_subgraph_states(graph::ChannelMap& channels, const std::vector<graph::RunId>& finished,
                            core::Json::object_t suspended);

// Applies `edit` to a run's channels and to the channels of every saved child state below them,
// down to `max_depth` levels: how values meant for a node waiting in a subgraph or a map item
// reach it when the run is resumed.
void edit_channels_with_children(graph::ChannelMap& channels, const std::function<void(graph::ChannelMap&)>& edit,
                                 std::size_t max_depth);

// One step from a run down to a suspended child: a subgraph node, or a map node and an item index.
struct ChildStep {
  graph::NodeId node;
  std::optional<std::size_t> item;
};
// Applies `edit` to the channels of the saved child state that `path` leads to from a run with
// these channels; false, with nothing changed, when no saved state is there.
using ChannelEdit = std::function<void(graph::ChannelMap&)>;
bool edit_child_channels(graph::ChannelMap& channels, const graph::RunId& run_id,
                         std::span<const ChildStep> path, const ChannelEdit& edit);

}  // namespace velmora::runtime
