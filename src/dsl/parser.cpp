#include "dsl/parser.hpp"

#include <limits>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velmora::dsl {
namespace {

using core::Json;
using graph::ChannelReducer;
using graph::NodeType;

const Json* member(const Json::object_t& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &it->second;
}

std::string text_of(const Json::object_t& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::uint32_t> recursion_limit_of(const Json::object_t& obj) {
  const Json* v = member(obj, "recursionLimit");
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

ChannelAst channel_of(const std::string& name, const Json& value, const Loc& loc) {
  ChannelAst c{name, "unknown", std::nullopt, ChannelReducer::Replace, loc};
  if (!value.is_object()) return c;
  const auto& obj = value.get_ref<const Json::object_t&>();
  if (const Json* t = member(obj, "type"); t && t->is_string()) c.type = t->get<std::string>();
  if (const Json* r = member(obj, "reducer"); r && r->is_string()) {
    const auto& s = r->str();
    if (s == "append")
      c.reducer = ChannelReducer::Append;
    else if (s == "merge")
      c.reducer = ChannelReducer::Merge;
  }
  if (const Json* d = member(obj, "default")) c.default_value = *d;
  return c;
}

NodeType node_kind_of(const Json::object_t& obj) {
  const Json* t = member(obj, "type");
  if (!t || !t->is_string()) return NodeType::Action;
  const auto& s = t->str();
  if (s == "agent") return NodeType::Agent;
  if (s == "tool") return NodeType::Tool;
  if (s == "human-gate") return NodeType::HumanGate;
  if (s == "subgraph") return NodeType::Subgraph;
  return NodeType::Action;
}

NodeAst node_of(const Json& value, const Loc& loc) {
  NodeAst n{{}, {}, NodeType::Action, std::nullopt, loc};
  if (!value.is_object()) return n;
  const auto& obj = value.get_ref<const Json::object_t&>();
  n.id = text_of(obj, "id");
  n.label = text_of(obj, "label");
  n.kind = node_kind_of(obj);
  if (const Json* g = member(obj, "graph"); g && g->is_string())
    n.graph_ref = parse_versioned_ref(g->str());
  if (const Json* m = member(obj, "metadata"); m && !m->is_null()) n.metadata = *m;
  return n;
}

EdgeAst edge_of(const Json& value, const Loc& loc) {
  EdgeAst e{{}, {}, {}, EdgeKind::Default, std::nullopt, loc};
  if (!value.is_object()) return e;
  const auto& obj = value.get_ref<const Json::object_t&>();
  e.id = text_of(obj, "id");
  e.from = text_of(obj, "from");
  e.to = text_of(obj, "to");
  if (const Json* t = member(obj, "type");
      t && t->is_string() && t->str() == "conditional")
    e.kind = EdgeKind::Conditional;
  if (const Json* c = member(obj, "condition"); c && c->is_string())
    e.condition = ConditionAst{c->get<std::string>(), loc};
  return e;
}

}  // namespace

GraphAst build_graph_ast(const Json& document, std::string_view file) {
  GraphAst ast;
  ast.loc = Loc{std::string(file), 1, 1};
  if (!document.is_object()) return ast;
  const auto& obj = document.get_ref<const Json::object_t&>();
  ast.id = text_of(obj, "id");
  ast.version = text_of(obj, "version");
  ast.name = text_of(obj, "name");
  ast.recursion_limit = recursion_limit_of(obj);
  ast.entry_node_id = text_of(obj, "entryNodeId");
  if (const Json* m = member(obj, "metadata"); m && !m->is_null()) ast.metadata = *m;
  // Object members are already in ascending byte order of their names.
  if (const Json* cs = member(obj, "channels"); cs && cs->is_object()) {
    ast.channels.reserve(cs->size());
    for (const auto& [name, value] : cs->get_ref<const Json::object_t&>())
      ast.channels.push_back(channel_of(name, value, ast.loc));
  }
  if (const Json* ns = member(obj, "nodes"); ns && ns->is_array()) {
    ast.nodes.reserve(ns->size());
    for (const auto& v : *ns) ast.nodes.push_back(node_of(v, ast.loc));
  }
  if (const Json* es = member(obj, "edges"); es && es->is_array()) {
    ast.edges.reserve(es->size());
    for (const auto& v : *es) ast.edges.push_back(edge_of(v, ast.loc));
  }
  return ast;
}

std::optional<VersionedRef> parse_versioned_ref(std::string_view text) {
  text = core::trim(text);
  auto at = text.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view version = text.substr(at + 1);
  if (!is_valid_semver(version)) return std::nullopt;
  return VersionedRef{std::string(text.substr(0, at)), std::string(version)};
}

bool is_valid_semver(std::string_view text) {
  int parts = 0;
  std::size_t run = 0;
  for (char c : text) {
    if (c == '.') {
      if (run == 0 || ++parts > 2) return false;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  return parts == 2 && run > 0;
}

}  // namespace velmora::dsl
