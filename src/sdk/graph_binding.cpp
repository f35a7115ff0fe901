/*
 * Turns a top graph and its named subgraphs into a runnable GraphRuntime. bind_graph first checks
 * the set as a whole: graph ids, subgraph references, cycles, nesting depth and fanOut targets. It
 * then binds each distinct graph once, by graph id. A Binder makes the handlers of action, tool
 * and agent nodes, and read_conditions fills each condition registry from metadata `conditions`.
 * Those bindings are copied or moved out per use, and the runtime is built from the top graph,
 * with each subgraph registered under its given id. Any failure returns a single error text and
 * builds nothing.
 */
#include "sdk/graph_binding.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "components/registry.hpp"
#include "components/routing_predicate.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "sdk/agent_assembly.hpp"
#include "sdk/prebuilt_catalogue.hpp"

namespace velmora::sdk {

namespace {

using core::Json;
using graph::GraphDefinition;
using graph::NodeDefinition;
using graph::NodeType;

using ConditionTable = std::unordered_map<std::string, runtime::Condition>;

// The result is null unless metadata is an object that holds the member; a member present as JSON
// null is still returned.
const Json* metadata_member(const std::optional<Json>& metadata, std::string_view name) {
  if (!metadata || !metadata->is_object()) return nullptr;
  auto it = metadata->find(std::string(name));
  if (it == metadata->end()) return nullptr;
  return &*it;
}

std::unexpected<std::string> node_fault(const NodeDefinition& node, std::string text) {
  return std::unexpected(core::fmt("node '{}': {}", node.id.str(), text));
}

// Finds a subgraph that contains itself, directly or through others. Iterative, so that a long
// chain of subgraphs cannot exhaust the stack.
std::expected<void, std::string> check_nesting(const std::map<std::string, const GraphDefinition*>& given) {
  // Depth-first search with three states: 0 for unvisited, kOnPath while on the current path and
  // kDone once all its subgraphs are explored. Meeting a kOnPath graph again is a cycle.
  enum : std::uint8_t { kOnPath = 1, kDone = 2 };
  // Every key is a view of one of `given`'s own keys, which outlive this map.
  std::map<std::string_view, std::uint8_t> state;
  struct Frame {
    std::string_view id;
    std::size_t next_node;
  };
  for (const auto& [root, root_def] : given) {
    // A graph finished during an earlier root's search is not searched again.
    if (state[root]) continue;
    std::vector<Frame> path{{root, 0}};
    state[root] = kOnPath;
    while (!path.empty()) {
      Frame& top = path.back();
      // Each frame remembers its next node index, so popping a child resumes the parent's scan
      // where it left off.
      const auto& nodes = given.at(std::string(top.id))->nodes;
      if (top.next_node == nodes.size()) {
        state[top.id] = kDone;
        path.pop_back();
        continue;
      }
      const NodeDefinition& node = nodes[top.next_node++];
      // Only subgraph nodes naming a graph in `given` lead further; bind_graph has already refused
      // unknown ids by this point.
      if (node.type != NodeType::Subgraph || !node.subgraph_id) continue;
      auto next = given.find(*node.subgraph_id);
      if (next == given.end()) continue;
      std::uint8_t& seen = state[next->first];
      // For example, a → b → a: b names a while a is still kOnPath, which gives "subgraph 'a'
      // contains itself".
      if (seen == kOnPath) return std::unexpected(core::fmt("subgraph '{}' contains itself", next->first));
      if (seen == kDone) continue;
      seen = kOnPath;
      path.push_back({next->first, 0});
    }
  }
  return {};
}

// How many subgraph levels the graph `id` opens below itself, counted up to one past the bound.
// The graphs hold no cycle (checked first); the bound keeps the recursion short.
std::size_t nesting_below(const std::map<std::string, const GraphDefinition*>& given, const GraphDefinition& g,
                          std::map<const GraphDefinition*, std::size_t>& known, std::size_t level) {
  // Past the bound the depth no longer matters, so this answers 0 without descending further or
  // caching.
  if (level > kMaxSubgraphNesting) return 0;
  // Results are memoized per graph, so a graph reached along several paths is explored once.
  if (auto it = known.find(&g); it != known.end()) return it->second;
  std::size_t deepest = 0;
  for (const auto& node : g.nodes) {
    if (node.type != NodeType::Subgraph || !node.subgraph_id) continue;
    auto child = given.find(*node.subgraph_id);
    if (child == given.end()) continue;
    // For example, top → s1 → s2 gives s2 0, s1 1 and top 1 + 1 = 2.
    deepest = std::max(deepest, 1 + nesting_below(given, *child->second, known, level + 1));
    // Scanning siblings stops once this branch alone passes the bound; the caller then sees a
    // value over kMaxSubgraphNesting.
    if (level + deepest > kMaxSubgraphNesting) break;
  }
  known.emplace(&g, deepest);
  return deepest;
}

// fanOut names nodes that must exist before any of them runs.
std::expected<void, std::string> check_fan_outs(const GraphDefinition& g) {
  // All ids are gathered first, so a fanOut may name nodes declared after it.
  std::set<std::string_view> declared;
  for (const auto& node : g.nodes) declared.insert(node.id.str());
  for (const auto& node : g.nodes) {
    if (!node.fan_out) continue;
    for (const auto& target : node.fan_out->parallel_to)
      if (!declared.contains(target.str()))
        return node_fault(node, core::fmt("`fanOut` runs node '{}', which the graph does not declare", target.str()));
    if (!declared.contains(node.fan_out->join_at.str()))
      return node_fault(node, core::fmt("`fanOut` joins at node '{}', which the graph does not declare",
                                        node.fan_out->join_at.str()));
  }
  return {};
}

// Shared state for one bind_graph call across all its graphs: the options and functions, the model
// policy read once, and the bound agents that end up in BoundGraph.
struct Binder {
  const BindOptions& options;
  const Functions* functions;
  // Read from the environment at the first agent node; a graph without agents never does.
  std::optional<llm::ModelPolicy> policy;
  std::vector<llm::LlmProvider> available;
  std::vector<BoundAgent> agents;

  // The node's own override wins only if it sets a provider or a model; otherwise the options'
  // override supplies both fields.
  std::expected<llm::ModelChoice, std::string> choose(llm::ModelTier tier, const llm::ModelOverride& own) {
    const llm::ModelOverride& o = own.provider || own.model ? own : options.model;
    // The policy and the providers available from the environment are read on first use and kept
    // for every later agent in this bind.
    if (!policy) {
      policy = llm::ModelPolicy::defaults();
      available = policy->available_from_env();
    }
    return policy->resolve(tier, available, o.provider, o.model);
  }

  std::expected<runtime::NodeHandler, std::string> bind_agent(const GraphDefinition& g, const NodeDefinition& node,
                                                              const Json& binding) {
    // A string binding names a catalogue agent.
    if (binding.is_string()) {
      auto entry = prebuilt(binding.str());
      if (!entry) return node_fault(node, core::fmt("unknown prebuilt agent '{}'", binding.get<std::string>()));
      // With a model function in the options, a catalogue agent's model calls all go to that
      // function and no tier-based choice is made.
      if (options.model_function) {
        auto model = model_function(node, *options.model_function);
        if (!model) return std::unexpected(model.error());
        agents.push_back({g.id, node.id, model->first});
        return catalogue_agent_handler(*entry, model->first, std::move(model->second),
                                       agent_watch(options.events, node.id.str()));
      }
      auto choice = choose(entry->tier, {});
      if (!choice) return node_fault(node, choice.error());
      // The flag passed to gateway_for is set only when refuse_unconfigured is on and the options
      // name a provider, because a catalogue agent has no override of its own.
      auto gateway = gateway_for(*choice, options.refuse_unconfigured && options.model.provider.has_value());
      if (!gateway) return node_fault(node, gateway.error());
      agents.push_back({g.id, node.id, *choice});
      return catalogue_agent_handler(*entry, *choice, std::move(*gateway), agent_watch(options.events, node.id.str()));
    }
    if (!binding.is_object())
      return node_fault(node, "`agent` must be a catalogue name or an inline agent object");
    auto spec = read_inline_agent(binding);
    if (!spec) return node_fault(node, spec.error());
    // Tool functions are resolved before any model choice, so an unknown tool function fails the
    // node even when the model part would bind.
    for (auto& tool : spec->tools) {
      if (!tool.function) continue;
      auto function = find_function(functions, Json(*tool.function),
                                    core::fmt("node '{}': tool '{}'", node.id.str(), tool.name));
      if (!function) return std::unexpected(function.error());
      tool.bound_function = std::move(*function);
    }
    const bool own_choice = spec->own_choice.provider || spec->own_choice.model;
    // Precedence runs from the agent's own model function, to its own provider or model (which
    // sets aside the options' function), to the options' model function. An inline agent that sets
    // only `model` therefore goes through choose.
    const std::optional<std::string>& function_name =
        spec->model_function ? spec->model_function : own_choice ? std::nullopt : options.model_function;
    if (function_name) {
      auto model = model_function(node, *function_name);
      if (!model) return std::unexpected(model.error());
      agents.push_back({g.id, node.id, model->first});
      return inline_agent_handler(node.id.str(), *spec, model->first, std::move(model->second),
                                  agent_watch(options.events, node.id.str()));
    }
    auto choice = choose(spec->tier, spec->own_choice);
    if (!choice) return node_fault(node, choice.error());
    // A provider counts as explicit when the agent sets one, or sets no model while the options
    // give a provider. An agent that sets only a model is not held to that check.
    bool explicit_provider = spec->own_choice.provider.has_value() ||
                             (!spec->own_choice.model && options.model.provider.has_value());
    auto gateway = gateway_for(*choice, options.refuse_unconfigured && explicit_provider);
    if (!gateway) return node_fault(node, gateway.error());
    agents.push_back({g.id, node.id, *choice});
    return inline_agent_handler(node.id.str(), *spec, *choice, std::move(*gateway),
                                agent_watch(options.events, node.id.str()));
  }

  // The model choice and gateway of an agent whose model calls go to a function.
  std::expected<std::pair<llm::ModelChoice, std::shared_ptr<llm::LlmGateway>>, std::string> model_function(
      const NodeDefinition& node, const std::string& name) {
    auto function = find_function(functions, Json(name), core::fmt("node '{}'", node.id.str()));
    if (!function) return std::unexpected(function.error());
    // Function-backed agents are recorded under the Mock provider, with the function's name as the
    // model.
    return std::pair(llm::ModelChoice{llm::LlmProvider::Mock, name, false},
                     function_model_gateway(name, std::move(*function)));
  }

  // The handler of one node; nothing for nodes the runtime runs itself (gates, subgraphs).
  std::expected<std::optional<runtime::NodeHandler>, std::string> bind_node(const GraphDefinition& g,
                                                                            const NodeDefinition& node) {
    // All three bindings are read up front, so a binding on the wrong node type is refused before
    // anything is built.
    const Json* component = metadata_member(node.metadata, "component");
    const Json* agent = metadata_member(node.metadata, "agent");
    const Json* function = metadata_member(node.metadata, "function");
    std::string_view type = graph::to_string(node.type);
    // Action and tool nodes are the only types that may run a component or a function.
    bool runs_components = node.type == NodeType::Action || node.type == NodeType::Tool;
    if (component && !runs_components)
      return node_fault(node, core::fmt("a component binding needs a node of type action or tool, not {}", type));
    if (function && !runs_components)
      return node_fault(node, core::fmt("a function binding needs a node of type action or tool, not {}", type));
    if (function) {
      if (component) return node_fault(node, "a node binds either a component or a function, not both");
      auto given = find_function(functions, *function, core::fmt("node '{}'", node.id.str()));
      if (!given) return std::unexpected(given.error());
      const Json* params = metadata_member(node.metadata, "params");
      // Params go to the function as given, or as a default Json when absent. A component, in
      // contrast, gets an empty object for null or missing params.
      return std::optional<runtime::NodeHandler>(
          function_node_handler(node.id.str(), std::string(function->str()), std::move(*given), params ? *params : Json()));
    }
    if (agent && node.type != NodeType::Agent)
      return node_fault(node, core::fmt("an agent binding needs a node of type agent, not {}", type));
    if (runs_components) {
      if (!component)
        return node_fault(node, core::fmt("a node of type {} needs the binding {\"component\": <kind>, \"params\": "
                                          "{...}} in its metadata",
                                          type));
      if (!component->is_string()) return node_fault(node, "`component` must be a component kind name");
      std::string_view kind = component->str();
      Json params = Json::object();
      if (const Json* p = metadata_member(node.metadata, "params"); p && !p->is_null()) params = *p;
      auto handler = components::ComponentRegistry::build_handler(kind, params);
      // Errors from building a component carry its kind name.
      if (!handler) return node_fault(node, core::fmt("component '{}': {}", kind, handler.error().text()));
      return std::optional<runtime::NodeHandler>(std::move(*handler));
    }
    if (node.type == NodeType::Agent) {
      if (!agent)
        return node_fault(node, "a node of type agent needs the binding {\"agent\": <catalogue name>} or "
                                "{\"agent\": {<inline agent>}} in its metadata");
      auto handler = bind_agent(g, node, *agent);
      if (!handler) return std::unexpected(handler.error());
      return std::optional<runtime::NodeHandler>(std::move(*handler));
    }
    // An empty optional is success here: the node is left to the runtime and no handler is
    // registered.
    return std::optional<runtime::NodeHandler>();
  }
};

// Fills a graph's condition registry from metadata `conditions`. A `function` entry is registered
// at once, and a {field, op, value} entry becomes a predicate over the channel at `field`. After
// that, every conditional edge must name a defined condition.
std::expected<void, std::string> read_conditions(const GraphDefinition& g, const Functions* functions,
                                                runtime::InMemoryConditionRegistry& registry) {
  ConditionTable table;
  std::set<std::string> names;
  const Json* conditions = metadata_member(g.metadata, "conditions");
  if (conditions && !conditions->is_null()) {
    if (!conditions->is_object())
      return std::unexpected(core::fmt("graph '{}': metadata `conditions` must be an object", g.id.str()));
    for (const auto& [name, spec] : conditions->items()) {
      auto fault = [&](std::string text) {
        return std::unexpected(core::fmt("graph '{}': condition '{}' {}", g.id.str(), name, text));
      };
      if (!spec.is_object()) return fault("must be an object { field, op, value }");
      if (const Json* function = core::member(spec, "function")) {
        // A function entry must hold `function` alone, so {function, field} is refused.
        if (spec.size() != 1) return fault("has either `function` or `field`, `op` and `value`, not both");
        auto given = find_function(functions, *function, core::fmt("graph '{}': condition '{}'", g.id.str(), name));
        if (!given) return std::unexpected(given.error());
        // Function conditions are remembered only by name, for the edge check below.
        registry.register_condition(name, function_condition(name, std::string(function->str()), std::move(*given)));
        names.insert(name);
        continue;
      }
      // Unknown keys are refused, so a misspelt member fails instead of being ignored.
      for (const auto& [key, v] : spec.items())
        if (key != "field" && key != "op" && key != "value") return fault(core::fmt("has unknown member `{}`", key));
      auto field = spec.find("field");
      if (field == spec.end() || !field->is_string()) return fault("is missing a string `field`");
      auto op_name = spec.find("op");
      if (op_name == spec.end() || !op_name->is_string()) return fault("is missing a string `op`");
      auto op = components::parse_predicate_op(op_name->str());
      if (!op) return fault(core::fmt("has unknown op `{}`", op_name->get<std::string>()));
      // A missing `value` is a default Json, which the numeric-op check below refuses.
      Json value = spec.contains("value") ? spec.at("value") : Json();
      if (components::op_is_numeric(*op) && !value.is_number())
        return fault(core::fmt("op `{}` requires a numeric `value`", op_name->str()));
      components::Predicate predicate(*op, std::move(value));
      // The path is looked up in the channels each time the condition is evaluated, not at bind
      // time.
      table.emplace(name, [predicate = std::move(predicate), path = field->get<std::string>()](
                              const graph::GraphState& state) {
        return predicate.holds(components::find_path(state.channels, path));
      });
    }
  }
  // Edges are checked against both predicates and function names; a condition no edge uses is
  // allowed.
  for (const auto& edge : g.edges) {
    if (edge.type != graph::EdgeType::Conditional || !edge.condition) continue;
    if (!table.contains(*edge.condition) && !names.contains(*edge.condition))
      return std::unexpected(core::fmt("graph '{}': edge '{}' names condition '{}', which its metadata "
                                       "`conditions` does not define",
                                       g.id.str(), edge.id.str(), *edge.condition));
  }
  // Predicate conditions are registered last, after every edge has passed.
  for (auto& [name, condition] : table) registry.register_condition(name, std::move(condition));
  return {};
}

}  // namespace

std::expected<BoundGraph, std::string> bind_graph(GraphDefinition top, Subgraphs subgraphs,
                                                  const BindOptions& options, const Functions* functions) {
  std::map<std::string, const GraphDefinition*> given;
  // `given` maps subgraph ids to definitions in `subgraphs`; those pointers are used only before
  // the definitions are moved out at the end.
  for (const auto& [id, def] : subgraphs) given.emplace(id, &def);

  // Every graph once by graph id: handlers and conditions dispatch on it.
  std::vector<const GraphDefinition*> graphs{&top};
  std::map<std::string, const GraphDefinition*> by_id{{top.id.str(), &top}};
  for (const auto& [id, def] : subgraphs) {
    // Two entries may share a graph id only if their definitions are equal; that graph is then
    // bound once. The same rule applies against the top graph.
    auto [it, inserted] = by_id.emplace(def.id.str(), &def);
    if (inserted) {
      graphs.push_back(&def);
    } else if (!(*it->second == def)) {
      return std::unexpected(core::fmt("subgraph '{}': graph id '{}' is already used by a different graph", id,
                                       def.id.str()));
    }
  }
  // Every subgraph node must name a given subgraph id. This runs before the cycle and depth
  // checks, which skip ids they cannot find.
  for (const GraphDefinition* g : graphs)
    for (const auto& node : g->nodes)
      if (node.type == NodeType::Subgraph && node.subgraph_id && !given.contains(*node.subgraph_id))
        return std::unexpected(core::fmt("node '{}': subgraph '{}' is not given in the `subgraphs` option",
                                         node.id.str(), *node.subgraph_id));
  if (auto ok = check_nesting(given); !ok) return std::unexpected(ok.error());
  {
    std::map<const GraphDefinition*, std::size_t> known;
    // Depth is measured from the top graph only.
    if (nesting_below(given, top, known, 0) > kMaxSubgraphNesting)
      return std::unexpected(core::fmt("subgraphs nest more than {} levels deep", kMaxSubgraphNesting));
  }
  for (const GraphDefinition* g : graphs)
    if (auto ok = check_fan_outs(*g); !ok) return std::unexpected(ok.error());

  // Each graph's nodes and conditions are bound once, by graph id; a subgraph runs against its
  // graph's own handlers and conditions.
  Binder binder{options, functions};
  struct Bindings {
    runtime::InMemoryNodeRegistry handlers;
    runtime::InMemoryConditionRegistry conditions;
  };
  std::map<std::string, Bindings> bindings;
  for (const GraphDefinition* g : graphs) {
    // Bindings are keyed by graph id, not by subgraph id.
    Bindings& b = bindings[g->id.str()];
    for (const auto& node : g->nodes) {
      auto handler = binder.bind_node(*g, node);
      if (!handler) return std::unexpected(handler.error());
      // Nodes without a handler are left unregistered.
      if (*handler) b.handlers.register_handler(node.id, std::move(**handler));
    }
    if (auto ok = read_conditions(*g, functions, b.conditions); !ok) return std::unexpected(ok.error());
  }

  // A graph given under several subgraph ids, or also the top graph, gives each a copy of its
  // bindings; the last one takes them over.
  std::map<std::string, std::size_t> uses{{top.id.str(), 1}};
  // uses counts how often each graph id is handed out: once for the top graph and once per
  // subgraph entry.
  for (const auto& [id, def] : subgraphs) ++uses[def.id.str()];
  // take copies a graph's bindings while further uses remain and moves them on the last use. For
  // example, graph 'g' given under two subgraph ids is copied first, then moved.
  auto take = [&](const std::string& gid) {
    if (--uses[gid] == 0) return std::move(bindings[gid]);
    return Bindings(bindings[gid]);
  };
  std::vector<Bindings> sub_bindings;
  // These are taken in the order of `subgraphs`, so sub_bindings[i] belongs to subgraphs[i].
  for (const auto& [id, def] : subgraphs) sub_bindings.push_back(take(def.id.str()));
  // The top graph is taken last, so if it is also given as a subgraph, the top gets the moved set.
  Bindings top_bindings = take(top.id.str());

  BoundGraph bound;
  bound.agents = std::move(binder.agents);
  // After this move of `top`, `by_id` and `graphs` are no longer read.
  bound.runtime = std::make_unique<runtime::GraphRuntime>(std::move(top), std::move(top_bindings.handlers),
                                                          std::move(top_bindings.conditions));
  // Each subgraph is registered under its subgraph id, together with the bindings taken for its
  // graph id.
  for (std::size_t i = 0; i < subgraphs.size(); ++i)
    bound.runtime->register_subgraph(subgraphs[i].first, std::move(subgraphs[i].second),
                                     std::move(sub_bindings[i].handlers), std::move(sub_bindings[i].conditions));
  return bound;
}

}  // namespace velmora::sdk
