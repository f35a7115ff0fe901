// Subgraph and map nodes: child runs of registered graphs, and how their results and
// suspensions flow back into the parent run.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "async/when_all.hpp"
#include "core/text.hpp"
#include "runtime/child_runs.hpp"
#include "runtime/graph_runtime.hpp"

namespace velmora::runtime {

using core::Json;
using graph::GraphState;
using graph::GraphStatus;
using graph::RunId;

// Registers a subgraph that borrows the top-level handlers and conditions (own_bindings false);
// registering the same id again replaces the earlier entry.
void GraphRuntime::register_subgraph(std::string subgraph_id, graph::GraphDefinition definition) {
  subgraphs_.insert_or_assign(std::move(subgraph_id), Subgraph{GraphEntry::make(std::move(definition)), false});
}

// Here the subgraph carries its own handler and condition registries, which find_subgraph gives to
// child runs in place of the top-level ones.
void GraphRuntime::register_subgraph(std::string subgraph_id, graph::GraphDefinition definition,
                                     InMemoryNodeRegistry handlers, InMemoryConditionRegistry conditions) {
  subgraphs_.insert_or_assign(
      std::move(subgraph_id),
      Subgraph{GraphEntry::make(std::move(definition), std::move(handlers), std::move(conditions)), true});
}

// Saves a child state kept in the parent's channels as the child's checkpoint, so the child
// resumes from it; the checkpoint keeps the state's own id, or gets "<child>:sub-seed" when it has
// none, e.g. "P:s:sub-seed" for child P:s.
void GraphRuntime::seed_subgraph_checkpoint(const RunId& child, const GraphState& state) const {
  std::string id = state.checkpoint_id ? *state.checkpoint_id : core::fmt("{}:sub-seed", child.str());
  checkpointer_.save(Checkpoint{std::move(id), child, state, now_string()});
}

namespace {

// The counter value after n in "<run id>:<n>", or 0 when the id does not end in digits. A number
// past kMaxCounter reads as kMaxCounter + 1, which restore refuses.
std::uint64_t after_checkpoint_number(std::string_view id) {
  // rfind finds the last colon, so in "P:m:0:12" only "12" is read.
  std::size_t colon = id.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == id.size()) return 0;
  std::uint64_t n = 0;
  for (char c : id.substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    // Once n passes kMaxCounter it stops growing, so a long digit string still gives kMaxCounter +
    // 1; an ordinary id such as "r:41" gives 42.
    if (n <= kMaxCounter) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n > kMaxCounter ? kMaxCounter + 1 : n + 1;
}

// Largest next counter found in a serialized state and, recursively, in every child state kept in
// its subgraph-states channel; a level deeper than 64 contributes 0.
std::uint64_t next_counter(const core::Json& state_value, int depth) {
  std::uint64_t next = 0;
  // Values that are not objects contribute 0.
  if (!state_value.is_object() || depth > 64) return next;
  if (auto id = state_value.find("checkpointId"); id != state_value.end() && id->is_string())
    next = after_checkpoint_number(id->str());
  auto channels = state_value.find("channels");
  if (channels == state_value.end() || !channels->is_object()) return next;
  auto saved = channels->find(kSubgraphStatesChannel);
  if (saved == channels->end() || !saved->is_object()) return next;
  for (const auto& [child, value] : saved->items()) next = std::max(next, next_counter(value, depth + 1));
  return next;
}

}  // namespace

// Saves a given state as its run's checkpoint, first raising the runtime's checkpoint counter to
// at least one past every number found in its checkpoint id and in the ids of nested child states.
std::expected<void, std::string> GraphRuntime::restore(GraphState state) {
  // A version past kMaxCounter is refused before anything is saved.
  if (state.version > kMaxCounter)
    return std::unexpected(core::fmt("`version` {} is past the largest a run may reach", state.version));
  std::uint64_t next = 0;
  if (state.checkpoint_id) next = after_checkpoint_number(*state.checkpoint_id);
  if (auto saved = state.channels.find(kSubgraphStatesChannel);
      saved != state.channels.end() && saved->second.is_object())
    for (const auto& [child, value] : saved->second.items()) next = std::max(next, next_counter(value, 1));
  // This also catches an id number past kMaxCounter, which after_checkpoint_number reports as
  // kMaxCounter + 1.
  if (next > kMaxCounter)
    return std::unexpected(std::string("a checkpoint number is past the largest a run may reach"));
  // The counter only moves up; a restored state with smaller numbers leaves it where it is.
  if (next > checkpoint_counter_.load()) checkpoint_counter_.store(next);
  // A state without a checkpoint id is saved as "<run>:restored".
  std::string id = state.checkpoint_id ? *state.checkpoint_id : core::fmt("{}:restored", state.run_id.str());
  // Copied out first because state is moved in the same call, and the order in which arguments are
  // evaluated is unspecified.
  RunId run_id = state.run_id;
  checkpointer_.save(Checkpoint{std::move(id), std::move(run_id), std::move(state), now_string()});
  return {};
}

// A child's path is its parent's path plus the node id and, for map items, the item index: a
// parent path ["s"], node "m" and index 2 give ["s","m",2]. A parent with no recorded path starts
// from an empty array.
void GraphRuntime::note_child_path(const RunId& parent, const RunId& child, Json node, Json index) const {
  std::lock_guard lock(paths_mutex_);
  Json path = Json::array();
  if (auto it = paths_.find(parent.str()); it != paths_.end()) path = it->second;
  path.push_back(std::move(node));
  if (!index.is_null()) path.push_back(std::move(index));
  paths_.insert_or_assign(child.str(), std::move(path));
}

// A run with no recorded path gets an empty array.
core::Json GraphRuntime::path_of(const RunId& run_id) const {
  std::lock_guard lock(paths_mutex_);
  auto it = paths_.find(run_id.str());
  return it == paths_.end() ? Json::array() : it->second;
}

// Gives the child's execution context: the subgraph's own handlers and conditions when it was
// registered with them, else the top-level ones. It fails when the node names no subgraph or the
// id is not registered.
std::expected<ExecutionContext, RuntimeError> GraphRuntime::find_subgraph(const graph::NodeDefinition& node) const {
  if (!node.subgraph_id)
    return std::unexpected(RuntimeError(RuntimeError::Kind::SubgraphNodeInvalid, node.id.str()));
  auto it = subgraphs_.find(*node.subgraph_id);
  if (it == subgraphs_.end())
    return std::unexpected(RuntimeError(RuntimeError::Kind::SubgraphNotRegistered, *node.subgraph_id));
  const GraphEntry* entry = it->second.entry.get();
  if (it->second.own_bindings) return ExecutionContext{entry, &entry->handlers, &entry->conditions};
  return ExecutionContext{entry, &top_->handlers, &top_->conditions};
}

// Resumes the child when it has a checkpoint (the input then goes unused), else starts it.
async::Task<RunOutcome> GraphRuntime::run_child(RunId child, graph::ChannelMap input,
                                                ExecutionContext ctx) const {
  RunOutcome out;
  // A checkpoint exists when this node ran the child before or a saved child state was seeded.
  if (checkpointer_.contains(child)) {
    out = co_await resume_in(std::move(child), ctx);
  } else {
    out = co_await start_in(std::move(child), std::move(input), ctx);
  }
  co_return out;
}

// The child run id comes from the parent state, and a saved child state seeds the child's
// checkpoint on first use. The child's outcome then decides whether the parent suspends at this
// node, fails, or maps the outputs and routes on.
async::Task<GraphRuntime::Step> GraphRuntime::run_subgraph_node(const graph::NodeDefinition& node,
                                                                GraphState& state, ExecutionContext ctx) const {
  auto found = find_subgraph(node);
  if (!found) co_return std::unexpected(found.error());
  const ExecutionContext child_ctx = *found;

  RunId child_id = subgraph_run_id(state, node.id);
  graph::ChannelMap input = apply_input_mapping(state.channels, node.input_mapping);
  // Seeds only when no checkpoint exists, so a saved copy in the parent channels never overwrites
  // a live child checkpoint.
  if (!checkpointer_.contains(child_id)) {
    if (auto saved = get_subgraph_state(state, child_id)) seed_subgraph_checkpoint(child_id, *saved);
  }
  if (observed()) note_child_path(state.run_id, child_id, Json(node.id.str()));
  RunOutcome child = co_await run_child(child_id, std::move(input), child_ctx);
  // A runtime error from the child is passed up unchanged; a child that ended Failed becomes
  // SubgraphFailed, naming the subgraph id.
  if (!child) co_return std::unexpected(child.error());
  if (child->status == GraphStatus::Failed)
    co_return std::unexpected(RuntimeError(RuntimeError::Kind::SubgraphFailed, *node.subgraph_id));

  // Recorded before the suspension check, so a resumed parent finds the same child run.
  set_subgraph_run_id(state.channels, node.id, child_id);
  if (child->status == GraphStatus::Suspended) {
    // The whole suspended child state is kept in the parent channels and the parent suspends at
    // this node, so resuming the parent runs this node again and resumes the child.
    set_subgraph_state(state.channels, child_id, *child);
    touch(state);
    suspend(state, node.id, "human-gate");
    co_return Step{};
  }
  // A finished child's saved state is dropped before its outputs are mapped into the parent
  // channels.
  clear_subgraph_state(state.channels, child_id);
  apply_output_mapping(state.channels, child->channels, node.output_mapping);
  if (observed())
    emit(NodeCompleted{state.run_id, node.id, mask_no_log(std::move(child->channels), child_ctx.definition()),
                       now_string()});
  touch(state);
  // A routing error marks the run failed, and no checkpoint is saved for this step.
  if (auto failed = co_await route(state, node.id, ctx)) {
    fail(state, std::move(*failed));
    co_return Step{};
  }
  persist_checkpoint(state);
  co_return Step{};
}

// Runs the subgraph once for each item of the list in over_channel, all items at once, and joins
// the results into join_at in item order. A failed item becomes an {"error": message} entry, while
// any suspended item suspends the parent.
async::Task<GraphRuntime::Step> GraphRuntime::run_map_node(const graph::NodeDefinition& node, GraphState& state,
                                                           ExecutionContext ctx) const {
  auto found = find_subgraph(node);
  if (!found) co_return std::unexpected(found.error());
  const ExecutionContext child_ctx = *found;
  const graph::MapSubgraph& map = *node.map_subgraph;

  Json::array_t items;
  // A missing or non-array channel leaves nothing to map over, so an empty list is joined.
  if (auto over = state.channels.find(map.over_channel);
      over != state.channels.end() && over->second.is_array())
    items = over->second.get_ref<const Json::array_t&>();
  // Without an input mapping each item's child sees the parent's channels but not the list being
  // mapped: it has its own item, and a copy of the whole list in every child's result would make
  // the joined output grow with the square of the items.
  graph::ChannelMap base = apply_input_mapping(state.channels, node.input_mapping);
  if (!node.input_mapping) base.erase(map.over_channel);

  std::vector<RunId> child_ids;
  child_ids.reserve(items.size());
  // Item ids depend only on the parent run, the node and the index, so a resumed parent finds the
  // same children.
  for (std::size_t i = 0; i < items.size(); ++i)
    child_ids.push_back(map_item_run_id(state.run_id, node.id, i));
  for (const auto& child_id : child_ids) {
    if (checkpointer_.contains(child_id)) continue;
    if (auto saved = get_subgraph_state(state, child_id)) seed_subgraph_checkpoint(child_id, *saved);
  }

  std::vector<async::Task<RunOutcome>> children;
  children.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    graph::ChannelMap input = base;
    // An object item's keys are merged into the child's input, and the tests show them taking over
    // same-named base keys; a non-object item such as 7 adds nothing.
    if (items[i].is_object()) input.merge(Json::object_t(items[i].get_ref<const Json::object_t&>()));
    if (observed()) note_child_path(state.run_id, child_ids[i], Json(node.id.str()), Json(i));
    children.push_back(run_child(child_ids[i], std::move(input), child_ctx));
  }
  // when_all waits for every child, and the results keep the children's order.
  std::vector<RunOutcome> results = co_await async::when_all(std::move(children));

  Json::array_t values;
  values.reserve(results.size());
  std::vector<RunId> finished;
  Json::object_t suspended;
  for (std::size_t i = 0; i < results.size(); ++i) {
    RunOutcome& result = results[i];
    // A runtime error and a Failed status both count as finished: the child's saved state is
    // cleared, its slot holds an error object, and the parent carries on.
    if (!result) {
      finished.push_back(child_ids[i]);
      values.push_back(Json{{"error", result.error().message()}});
    } else if (result->status == GraphStatus::Failed) {
      finished.push_back(child_ids[i]);
      values.push_back(
          Json{{"error", RuntimeError(RuntimeError::Kind::SubgraphFailed, *node.subgraph_id).message()}});
    } else if (result->status == GraphStatus::Suspended) {
      // Collected and added at once: the item ids do not sort in item order.
      suspended.entries().emplace_back(child_ids[i].str(), graph::graph_state_to_value(*result));
      // A null keeps later results at their item index; the list is not used when the parent
      // suspends.
      values.push_back(nullptr);
    } else {
      finished.push_back(child_ids[i]);
      values.push_back(project_output(std::move(result->channels), node.output_mapping));
    }
  }
  const bool any_suspended = !suspended.empty();
  // Drops the saved states of finished children and stores those of suspended ones in one update.
  update_subgraph_states(state.channels, finished, std::move(suspended));
  touch(state);
  if (any_suspended) {
    suspend(state, node.id, "human-gate");
    co_return Step{};
  }

  // Releases the child outcomes before the joined list is copied into the event and the channels.
  results = {};
  Json joined(std::move(values));
  // The list can be large: the event gets its own copy only when someone will see it.
  if (observed())
    emit(NodeCompleted{state.run_id, node.id, mask_no_log({{map.join_at, joined}}, child_ctx.definition()),
                       now_string()});
  state.channels.insert_or_assign(map.join_at, std::move(joined));
  if (auto failed = co_await route(state, node.id, ctx)) {
    fail(state, std::move(*failed));
    co_return Step{};
  }
  persist_checkpoint(state);
  co_return Step{};
}

}  // namespace velmora::runtime
