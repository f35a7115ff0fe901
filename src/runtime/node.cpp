/*
 * Implements the node-side helpers: wrapping a synchronous function as a handler, the in-memory
 * handler and condition registries, and the indexes a GraphEntry builds over its own definition.
 * GraphEntry::make moves the definition into the heap entry first and only then indexes it, so the
 * node pointers and edge positions refer to the entry's own copy.
 */
#include "runtime/node.hpp"

namespace velmora::runtime {

NodeHandler sync_handler(std::function<NodeOutput(graph::GraphState)> fn) {
  return [fn = std::move(fn)](graph::GraphState state) {
    // The by-value state is moved into fn, so the handler's copy is passed on rather than copied
    // again.
    return async::Task<NodeOutput>::ready(fn(std::move(state)));
  };
}

void InMemoryNodeRegistry::register_handler(graph::NodeId id, NodeHandler handler) {
  // insert_or_assign makes a second registration of an id replace the first rather than being
  // ignored.
  handlers_.insert_or_assign(std::move(id), std::move(handler));
}

const NodeHandler* InMemoryNodeRegistry::resolve(const graph::NodeId& id) const {
  auto it = handlers_.find(id);
  return it == handlers_.end() ? nullptr : &it->second;
}

void InMemoryConditionRegistry::register_condition(std::string name, Condition condition) {
  // Erasing the name from the waiting map keeps a name from resolving to both kinds; the latest
  // registration of either kind wins.
  async_.erase(name);
  conditions_.insert_or_assign(std::move(name), std::move(condition));
}

void InMemoryConditionRegistry::register_condition(std::string name, AsyncCondition condition) {
  // The same in reverse: a waiting condition removes any plain one of that name, and has_async
  // then reports true.
  conditions_.erase(name);
  async_.insert_or_assign(std::move(name), std::move(condition));
}

const AsyncCondition* InMemoryConditionRegistry::resolve_async(std::string_view name) const {
  auto it = async_.find(name);
  return it == async_.end() ? nullptr : &it->second;
}

const Condition* InMemoryConditionRegistry::resolve(std::string_view name) const {
  auto it = conditions_.find(name);
  return it == conditions_.end() ? nullptr : &it->second;
}

NodeIndex index_nodes(const graph::GraphDefinition& definition) {
  NodeIndex index;
  index.reserve(definition.nodes.size());
  for (const auto& node : definition.nodes) index.insert_or_assign(node.id, &node);
  return index;
}

EdgeIndex index_edges(const graph::GraphDefinition& definition) {
  EdgeIndex index;
  // Positions are grouped by source in list order. For example, edges a→b, c→d, a→c give a: {0, 2}
  // and c: {1}.
  for (std::size_t i = 0; i < definition.edges.size(); ++i) index[definition.edges[i].from].push_back(i);
  return index;
}

std::unique_ptr<GraphEntry> GraphEntry::make(graph::GraphDefinition definition, InMemoryNodeRegistry handlers,
                                             InMemoryConditionRegistry conditions) {
  auto entry = std::make_unique<GraphEntry>();
  entry->definition = std::move(definition);
  // The indexes are built from entry->definition, not the moved-from parameter, so their pointers
  // stay valid for the entry's lifetime.
  entry->nodes = index_nodes(entry->definition);
  entry->outgoing = index_edges(entry->definition);
  entry->handlers = std::move(handlers);
  entry->conditions = std::move(conditions);
  return entry;
}

}  // namespace velmora::runtime
