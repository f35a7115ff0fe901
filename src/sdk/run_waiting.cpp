/*
 * Reads a suspended graph state to list what it waits on, and resolves a slash-separated path to a
 * suspended child run. A GraphIndex is built first, from the definitions or from a runtime, and
 * maps graph id and node id to the node's type, map flag and agent binding. collect uses it to
 * classify each suspended run's current node, recursing into subgraph and map-item child states
 * and extending the path as it descends. child_path walks the same structure one segment at a time
 * and fails with a single message at any step that leads nowhere.
 */
#include "sdk/run_waiting.hpp"

#include <algorithm>
#include <charconv>

#include "agents/agent_node.hpp"
#include "agents/kept_run.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "sdk/agent_assembly.hpp"

namespace velmora::sdk {

namespace {

using core::Json;
using graph::GraphState;

// The requests an agent node waits on: those its kept run holds, or for a state saved before
// runs were kept, those of the result in its output channel, their kind told by its binding.
void agent_calls(const GraphState& state, const Json& path, const GraphIndex::Node& node,
                 std::vector<WaitingItem>& out) {
  // The kept-conversations channel is keyed by node id. When it holds this node's run, those
  // requests are used and facts stays empty, so "callerRun" can then come only from a request's
  // own kind.
  const std::string& id = state.current_node_id.str();
  const Json* requests = nullptr;
  std::optional<AgentNodeFacts> facts;
  if (auto kept = state.channels.find(agents::kAgentConversationsChannel); kept != state.channels.end()) {
    if (const Json* run = core::member(kept->second, id)) requests = &agents::kept_run_requests(*run);
  }
  // The fallback reads the binding's facts, and any missing piece yields no items: no binding, no
  // output channel in the state, or no approvalRequests array.
  if (!requests) {
    facts = node.agent ? agent_node_facts(*node.agent) : std::nullopt;
    if (!facts) return;
    auto result = state.channels.find(facts->output_channel);
    if (result == state.channels.end()) return;
    requests = core::member(result->second, "approvalRequests");
    if (!requests || !requests->is_array()) return;
  }
  for (const auto& request : *requests) {
    const Json* subject = core::member(request, "subject");
    // Only requests whose subject is a string beginning "tool:" count; substr(5) drops that
    // prefix, so "tool:refund" gives tool "refund".
    if (!subject || !subject->is_string() || !subject->str().starts_with("tool:")) continue;
    // The kind starts as "approval". A string kind on the request replaces it; otherwise, on the
    // fallback path, a tool listed in caller_run_tools makes it "callerRun".
    WaitingItem item{path, id, "approval"};
    item.tool = std::string(subject->str().substr(5));
    if (const Json* kind = core::member(request, "kind"); kind && kind->is_string()) {
      item.kind = kind->get<std::string>();
    } else if (facts && std::ranges::count(facts->caller_run_tools, item.tool) > 0) {
      item.kind = "callerRun";
    }
    if (const Json* key = core::member(request, "approvalKey"); key && key->is_string())
      item.approval_key = key->get<std::string>();
    // The input is copied as whatever JSON value the request holds.
    if (const Json* input = core::member(request, "input")) item.input = *input;
    out.push_back(std::move(item));
  }
}

void collect(const GraphState& state, const Json& path, const GraphIndex& index,
             std::vector<WaitingItem>& out) {
  // A run that is not suspended contributes nothing, and neither do any of its children.
  if (state.status != graph::GraphStatus::Suspended) return;
  const GraphIndex::Node* node = index.find(state.graph_id, state.current_node_id);
  // A node the index does not know is skipped rather than reported.
  if (!node) return;
  const std::string& id = state.current_node_id.str();
  switch (node->type) {
    case graph::NodeType::HumanGate:
      out.push_back(WaitingItem{path, id, "gate"});
      return;
    case graph::NodeType::Agent:
      agent_calls(state, path, *node, out);
      return;
    case graph::NodeType::Subgraph:
      // For a map node, each suspended item's child state is searched with the path extended by
      // the node id and then the item. Otherwise the single child found under subgraph_run_id is
      // searched with just the node id added. A missing child state adds nothing.
      if (node->maps) {
        for (const auto& [item, child] : runtime::suspended_map_items(state, state.current_node_id)) {
          Json below = path;
          below.push_back(id);
          below.push_back(item);
          collect(child, below, index, out);
        }
      } else if (auto child = runtime::get_subgraph_state(
                     state, runtime::subgraph_run_id(state, state.current_node_id))) {
        Json below = path;
        below.push_back(id);
        collect(*child, below, index, out);
      }
      return;
    // Suspension at any other node type is not listed.
    default:
      return;
  }
}

// Accepts only a whole unsigned decimal: empty text, a sign, spaces, trailing characters or
// overflow give nullopt. For example "01" gives 1, and "1x" gives nothing.
std::optional<std::size_t> item_index(std::string_view text) {
  std::size_t index = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return index;
}

}  // namespace

// The top graph is added first, then each subgraph. Because add uses insert_or_assign, a later
// definition with the same graph id and node id replaces the earlier entry.
GraphIndex::GraphIndex(const graph::GraphDefinition& top, const Subgraphs& subgraphs) {
  add(top);
  for (const auto& [id, definition] : subgraphs) add(definition);
}

GraphIndex::GraphIndex(const runtime::GraphRuntime& runtime) {
  runtime.for_each_graph([this](const graph::GraphDefinition& definition) { add(definition); });
}

// operator[] creates the graph's entry even when it has no nodes. maps is set when the node names
// a map subgraph, and agent copies the metadata's "agent" member, for example the {"agent": name}
// that run_prebuilt sets.
void GraphIndex::add(const graph::GraphDefinition& definition) {
  auto& nodes = graphs_[definition.id.str()];
  for (const auto& node : definition.nodes) {
    Node facts{node.type, node.map_subgraph.has_value(), std::nullopt};
    if (node.metadata)
      if (const Json* agent = core::member(*node.metadata, "agent")) facts.agent = *agent;
    nodes.insert_or_assign(node.id.str(), std::move(facts));
  }
}

// Returns null when either id is unknown; the pointer stays valid while the index lives.
const GraphIndex::Node* GraphIndex::find(const graph::GraphId& graph, const graph::NodeId& node) const {
  auto g = graphs_.find(graph.str());
  if (g == graphs_.end()) return nullptr;
  auto n = g->second.find(node.str());
  return n == g->second.end() ? nullptr : &n->second;
}

// The top run starts with an empty path array, which is what marks its own items.
std::vector<WaitingItem> list_waiting(const GraphState& top, const GraphIndex& index) {
  std::vector<WaitingItem> out;
  collect(top, Json::array(), index, out);
  return out;
}

// The tool name is not written; approvalKey and input appear only when set.
Json waiting_to_json(const std::vector<WaitingItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    Json entry{{"path", item.path}, {"nodeId", item.node_id}, {"kind", item.kind}};
    if (item.approval_key) entry["approvalKey"] = *item.approval_key;
    if (item.input) entry["input"] = *item.input;
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<std::vector<runtime::ChildStep>, std::string> child_path(const GraphState& top,
                                                                        std::string_view path,
                                                                        const GraphIndex& index) {
  // Every failure returns this same message naming the whole path.
  auto fault = [&] {
    return std::unexpected(core::fmt("option `childChannels`: '{}' names no suspended child run", path));
  };
  // Splits on every '/' with segments taken verbatim, so "outer/inner" gives ["outer", "inner"],
  // while leading, doubled or trailing slashes give empty segments. When no slash remains, substr
  // with npos takes the rest of the text.
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::vector<runtime::ChildStep> steps;
  // This holds a copy of the current level's state and is replaced by the child state at each step
  // down.
  GraphState current = top;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    graph::NodeId node_id(segments[i]);
    const GraphIndex::Node* node = index.find(current.graph_id, node_id);
    // Each non-index segment must name a Subgraph node in the current run's graph.
    if (!node || node->type != graph::NodeType::Subgraph) return fault();
    runtime::ChildStep step{node_id, std::nullopt};
    if (node->maps) {
      // A map node takes the next segment as its item index, so "each/1" becomes one step {each,
      // 1}, and a map id at the end of the path fails.
      if (i + 1 == segments.size()) return fault();
      step.item = item_index(segments[++i]);
      if (!step.item) return fault();
    }
    // The child run id is derived from the parent's run id, the node id and the item, or from
    // subgraph_run_id for a plain subgraph.
    graph::RunId child_id = step.item ? runtime::map_item_run_id(current.run_id, node_id, *step.item)
                                      : runtime::subgraph_run_id(current, node_id);
    auto child = runtime::get_subgraph_state(current, child_id);
    // The child state must exist and still be suspended, otherwise the path is rejected.
    if (!child || child->status != graph::GraphStatus::Suspended) return fault();
    steps.push_back(std::move(step));
    current = std::move(*child);
  }
  // One step per subgraph level, with the item set only on map levels.
  return steps;
}

}  // namespace velmora::sdk
