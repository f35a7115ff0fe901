#include "runtime/child_runs.hpp"

#include <string>
#include <string_view>
#include <unordered_set>

#include "core/text.hpp"
#include "runtime/channels.hpp"

namespace velmora::runtime {

using core::Json;

namespace {
// The object under `name`, replacing a missing or non-object value by an empty one.
Json::object_t& object_channel(graph::ChannelMap& channels, std::string_view name) {
  Json& slot = channels[std::string(name)];
  if (!slot.is_object()) slot = Json::object();
  return slot.get_ref<Json::object_t&>();
}
}  // namespace

graph::RunId subgraph_run_id(const graph::GraphState& parent, const graph::NodeId& node_id) {
  auto runs = parent.channels.find(std::string(kSubgraphRunsChannel));
  if (runs != parent.channels.end() && runs->second.is_object()) {
    auto it = runs->second.find(node_id.str());
    if (it != runs->second.end() && it->is_string()) return graph::RunId(it->get<std::string>());
  }
  return graph::RunId(core::fmt("{}:{}", parent.run_id.str(), node_id.str()));
}

void set_subgraph_run_id(graph::ChannelMap& channels, const graph::NodeId& node_id,
                         const graph::RunId& child) {
  object_channel(channels, kSubgraphRunsChannel).insert_or_assign(node_id.str(), Json(child.str()));
}

std::optional<graph::GraphState> get_subgraph_state(const graph::GraphState& parent,
                                                    const graph::RunId& child) {
  auto states = parent.channels.find(std::string(kSubgraphStatesChannel));
  if (states == parent.channels.end() || !states->second.is_object()) return std::nullopt;
  auto it = states->second.find(child.str());
  if (it == states->second.end()) return std::nullopt;
  auto state = graph::graph_state_from_value(*it);
  if (!state) return std::nullopt;
  return std::move(*state);
}

void set_subgraph_state(graph::ChannelMap& channels, const graph::RunId& child,
                        const graph::GraphState& state) {
  object_channel(channels, kSubgraphStatesChannel)
      .insert_or_assign(child.str(), graph::graph_state_to_value(state));
}

void update_subgraph_states(graph::ChannelMap& channels, const std::vector<graph::RunId>& finished,
                            Json::object_t suspended) {
  auto states = channels.find(std::string(kSubgraphStatesChannel));
  const bool have = states != channels.end() && states->second.is_object() && !states->second.empty();
  if (suspended.empty() && (!have || finished.empty())) return;
  Json::object_t& saved = object_channel(channels, kSubgraphStatesChannel);
  if (have && !finished.empty()) {
    std::unordered_set<std::string_view> gone;
    for (const auto& id : finished) gone.insert(id.str());
    std::erase_if(saved.entries(), [&](const auto& entry) { return gone.contains(entry.first); });
  }
  suspended.normalise();
  saved.merge(std::move(suspended));
}

void clear_subgraph_state(graph::ChannelMap& channels, const graph::RunId& child) {
  auto states = channels.find(kSubgraphStatesChannel);
  if (states == channels.end() || !states->second.is_object() || !states->second.contains(child.str())) return;
  channels[kSubgraphStatesChannel].erase(child.str());
}

void edit_channels_with_children(graph::ChannelMap& channels, const std::function<void(graph::ChannelMap&)>& edit,
                                 std::size_t max_depth) {
  edit(channels);
  if (max_depth == 0) return;
  auto saved = channels.find(kSubgraphStatesChannel);
  if (saved == channels.end() || !saved->second.is_object() || saved->second.empty()) return;
  // Only existing members change below: no reference here outlives an insertion.
  for (auto& [child, state] : channels[kSubgraphStatesChannel].get_ref<Json::object_t&>()) {
    if (!state.is_object()) continue;
    auto child_channels = state.find("channels");
    if (child_channels == state.end() || !child_channels->is_object()) continue;
    Json& slot = state["channels"];
    graph::ChannelMap taken = graph::ChannelMap::share(std::move(slot));
    edit_channels_with_children(taken, edit, max_depth - 1);
    slot = taken.release();
  }
}

}  // namespace velmora::runtime
