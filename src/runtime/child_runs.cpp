/*
 * Keeps a parent run's records of its child runs in two reserved channels: "__subgraphRuns" maps a
 * subgraph node id to the child run id it uses, and "__subgraphStates" maps a child run id to that
 * child's saved state value. Child run ids are built from the parent run id joined with ':', plus
 * an item index for map nodes, and suspended_map_items parses that index back out of the key.
 * Readers treat a missing or non-object channel as empty, while writers go through object_channel,
 * which turns such a value into an empty object. A saved child state can hold its own
 * "__subgraphStates", and the two edit functions recurse through them to change channels below the
 * top run.
 */
#include "runtime/child_runs.hpp"

#include <algorithm>
#include <charconv>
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
  // operator[] inserts null for a missing name; that null, or any non-object value already there,
  // is thrown away for an empty object.
  Json& slot = channels[std::string(name)];
  if (!slot.is_object()) slot = Json::object();
  return slot.get_ref<Json::object_t&>();
}
}  // namespace

graph::RunId subgraph_run_id(const graph::GraphState& parent, const graph::NodeId& node_id) {
  return subgraph_run_id(parent.channels, parent.run_id, node_id);
}

graph::RunId subgraph_run_id(const graph::ChannelMap& parent_channels, const graph::RunId& parent,
                             const graph::NodeId& node_id) {
  // A string recorded for the node takes precedence. A missing channel or a non-string entry falls
  // back to the derived id, e.g. parent "r1" and node "sub" give "r1:sub".
  auto runs = parent_channels.find(std::string(kSubgraphRunsChannel));
  if (runs != parent_channels.end() && runs->second.is_object()) {
    auto it = runs->second.find(node_id.str());
    if (it != runs->second.end() && it->is_string()) return graph::RunId(it->get<std::string>());
  }
  return graph::RunId(core::fmt("{}:{}", parent.str(), node_id.str()));
}

// Parent "r1", node "m" and index 3 give "r1:m:3".
graph::RunId map_item_run_id(const graph::RunId& parent, const graph::NodeId& node_id, std::size_t index) {
  return graph::RunId(core::fmt("{}:{}:{}", parent.str(), node_id.str(), index));
}

std::vector<std::pair<std::size_t, graph::GraphState>> suspended_map_items(const graph::GraphState& parent,
                                                                          const graph::NodeId& node_id) {
  std::vector<std::pair<std::size_t, graph::GraphState>> items;
  auto states = parent.channels.find(kSubgraphStatesChannel);
  if (states == parent.channels.end() || !states->second.is_object()) return items;
  // The trailing ':' keeps the subgraph id "r1:m" and ids of other nodes such as "r1:mx:0" from
  // matching.
  const std::string prefix = core::fmt("{}:{}:", parent.run_id.str(), node_id.str());
  for (const auto& [child, value] : states->second.items()) {
    if (!child.starts_with(prefix)) continue;
    std::string_view digits = std::string_view(child).substr(prefix.size());
    std::size_t index = 0;
    // The whole remainder must be decimal digits: "r1:m:12" gives 12, while "r1:m:2x", "r1:m:-1"
    // and "r1:m:" are skipped.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) continue;
    // A saved value that does not read as a run state is skipped without an error.
    auto state = graph::graph_state_from_value(value);
    if (state) items.emplace_back(index, std::move(*state));
  }
  // Keys are ordered as strings, so "r1:m:10" comes before "r1:m:2"; this sort puts index 2 before
  // index 10.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return items;
}

void set_subgraph_run_id(graph::ChannelMap& channels, const graph::NodeId& node_id,
                         const graph::RunId& child) {
  // Overwrites any id recorded earlier for the same node.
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
  // Replaces any state already saved under this child id.
  object_channel(channels, kSubgraphStatesChannel)
      .insert_or_assign(child.str(), graph::graph_state_to_value(state));
}

void update_subgraph_states(graph::ChannelMap& channels, const std::vector<graph::RunId>& finished,
                            Json::object_t suspended) {
  auto states = channels.find(std::string(kSubgraphStatesChannel));
  // Only a non-empty object counts as existing saved states; anything else leaves nothing to
  // erase.
  const bool have = states != channels.end() && states->second.is_object() && !states->second.empty();
  // Nothing to add and nothing to remove: return without object_channel creating an empty channel.
  if (suspended.empty() && (!have || finished.empty())) return;
  Json::object_t& saved = object_channel(channels, kSubgraphStatesChannel);
  if (have && !finished.empty()) {
    std::unordered_set<std::string_view> gone;
    for (const auto& id : finished) gone.insert(id.str());
    // One pass over the saved entries removes every finished id, instead of one lookup per id.
    std::erase_if(saved.entries(), [&](const auto& entry) { return gone.contains(entry.first); });
  }
  suspended.normalise();
  // The erase runs before this merge, so an id that is both in finished and in suspended ends up
  // saved with its new value.
  saved.merge(std::move(suspended));
}

void clear_subgraph_state(graph::ChannelMap& channels, const graph::RunId& child) {
  auto states = channels.find(kSubgraphStatesChannel);
  // Checking first keeps channels[] below from inserting the channel when there is nothing to
  // erase.
  if (states == channels.end() || !states->second.is_object() || !states->second.contains(child.str())) return;
  channels[kSubgraphStatesChannel].erase(child.str());
}

void edit_channels_with_children(graph::ChannelMap& channels, const std::function<void(graph::ChannelMap&)>& edit,
                                 std::size_t max_depth) {
  // The edit always reaches the top level, even when max_depth is 0; each deeper level costs one
  // unit, so 2 reaches children and grandchildren.
  edit(channels);
  if (max_depth == 0) return;
  auto saved = channels.find(kSubgraphStatesChannel);
  // Returning here also keeps channels[] below from inserting an empty channel.
  if (saved == channels.end() || !saved->second.is_object() || saved->second.empty()) return;
  // Only existing members change below: no reference here outlives an insertion.
  for (auto& [child, state] : channels[kSubgraphStatesChannel].get_ref<Json::object_t&>()) {
    // Entries that are not objects, or whose "channels" is missing or not an object, are left as
    // they are.
    if (!state.is_object()) continue;
    auto child_channels = state.find("channels");
    if (child_channels == state.end() || !child_channels->is_object()) continue;
    Json& slot = state["channels"];
    // The child's channels are taken out of the saved state as a ChannelMap so the same function
    // can recurse into them, and they are written back into the same slot with release afterwards.
    graph::ChannelMap taken = graph::ChannelMap::share(std::move(slot));
    edit_channels_with_children(taken, edit, max_depth - 1);
    slot = taken.release();
  }
}

bool edit_child_channels(graph::ChannelMap& channels, const graph::RunId& run_id,
                         std::span<const ChildStep> path, const ChannelEdit& edit) {
  // The end of the path: these are the channels the caller wants to edit.
  if (path.empty()) {
    edit(channels);
    return true;
  }
  const ChildStep& step = path.front();
  // The child id is derived from this level's run id. The next step then derives from the child's
  // id, e.g. "r1" → "r1:sub" → "r1:sub:m:0".
  graph::RunId child = step.item ? map_item_run_id(run_id, step.node, *step.item)
                                 : subgraph_run_id(channels, run_id, step.node);
  auto saved = channels.find(kSubgraphStatesChannel);
  // Each missing or malformed level returns before anything is taken out, and the edit runs only
  // at the path's end, so false means no change.
  if (saved == channels.end() || !saved->second.is_object()) return false;
  auto found = saved->second.find(child.str());
  if (found == saved->second.end() || !found->is_object()) return false;
  auto child_channels = found->find("channels");
  if (child_channels == found->end() || !child_channels->is_object()) return false;
  // Only existing members change below: no reference here outlives an insertion.
  Json& state = channels[kSubgraphStatesChannel].get_ref<Json::object_t&>().at(child.str());
  Json& slot = state["channels"];
  graph::ChannelMap taken = graph::ChannelMap::share(std::move(slot));
  const bool done = edit_child_channels(taken, child, path.subspan(1), edit);
  slot = taken.release();
  return done;
}

}  // namespace velmora::runtime
