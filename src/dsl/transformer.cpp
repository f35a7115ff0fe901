/*
 * Copies a GraphAst into a graph::GraphDefinition field by field, wrapping names in their id
 * types. Nothing is checked here; compile_graph_yaml runs the tree checks before this step and
 * graph::validate_graph after it.
 */
#include "dsl/transformer.hpp"

namespace velmora::dsl {

graph::GraphDefinition transform_graph(const GraphAst& ast) {
  graph::GraphDefinition def;
  def.id = graph::GraphId(ast.id);
  def.version = ast.version;
  def.name = ast.name;
  def.recursion_limit = ast.recursion_limit;
  for (const auto& c : ast.channels)
    def.channels.emplace(c.name, graph::ChannelDefinition{c.type, c.reducer, c.default_value, false});
  def.nodes.reserve(ast.nodes.size());
  for (const auto& n : ast.nodes) {
    graph::NodeDefinition node;
    node.id = graph::NodeId(n.id);
    node.type = n.kind;
    node.label = n.label;
    // The reference names the subgraph whatever the node's kind; its version is not kept.
    if (n.graph_ref) node.subgraph_id = n.graph_ref->name;
    node.metadata = n.metadata;
    def.nodes.push_back(std::move(node));
  }
  def.edges.reserve(ast.edges.size());
  for (const auto& e : ast.edges) {
    graph::EdgeDefinition edge;
    edge.id = graph::EdgeId(e.id);
    edge.from = graph::NodeId(e.from);
    edge.to = graph::NodeId(e.to);
    // Only the syntax tree's Conditional kind maps to a conditional edge; everything else is
    // Default.
    edge.type = e.kind == EdgeKind::Conditional ? graph::EdgeType::Conditional : graph::EdgeType::Default;
    // The condition text is copied untrimmed; a blank one has already been rejected by the
    // validator in the compile path.
    if (e.condition) edge.condition = e.condition->name;
    def.edges.push_back(std::move(edge));
  }
  // An empty or unknown entry id is copied as it is; MissingEntryNode reports it before this step
  // runs.
  def.entry_node_id = graph::NodeId(ast.entry_node_id);
  def.metadata = ast.metadata;
  return def;
}

}  // namespace velmora::dsl
