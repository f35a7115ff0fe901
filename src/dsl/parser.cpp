#include "dsl/parser.hpp"

#include <limits>

#include "core/record.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velmora::dsl {
namespace {

using core::Json;
using graph::ChannelReducer;
using graph::NodeType;

using core::member;
using core::non_null_member;

std::string text_of(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  // Non-string values such as numbers or booleans give empty text, so `id: 42` reads as "".
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Accepts integers of either signed or unsigned kind within 0..4294967295; floats (even 25.0),
// strings, null and lists give nothing.
std::optional<std::uint32_t> recursion_limit_of(const Json& obj) {
  const Json* v = member(obj, "recursionLimit");
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    // For example, 4294967296 exceeds the bound and falls through to nothing.
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    // A negative value such as -1 fails the lower bound here.
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

ChannelAst channel_of(const std::string& name, const Json& value, const Loc& loc) {
  // Starts from type "unknown" and Replace, so a non-mapping channel like `c1: 7` keeps these
  // defaults.
  ChannelAst c{name, "unknown", std::nullopt, ChannelReducer::Replace, loc};
  if (!value.is_object()) return c;
  // A string type is taken as written, including the empty string.
  if (const Json* t = member(value, "type"); t && t->is_string()) c.type = t->get<std::string>();
  // Names as the graph records spell them; any other text reads as the default.
  c.reducer = graph::parse_channel_reducer(text_of(value, "reducer")).value_or(ChannelReducer::Replace);
  // A default that is present but null is kept as a null value; metadata below uses
  // non_null_member and drops nulls instead.
  if (const Json* d = member(value, "default")) c.default_value = *d;
  return c;
}

NodeAst node_of(const Json& value, const Loc& loc) {
  NodeAst n{{}, {}, NodeType::Action, std::nullopt, loc};
  if (!value.is_object()) return n;
  n.id = text_of(value, "id");
  n.label = text_of(value, "label");
  // An unrecognised or differently cased name, such as "Agent", falls back to Action.
  n.kind = graph::parse_node_type(text_of(value, "type")).value_or(NodeType::Action);
  if (const Json* g = member(value, "graph"); g && g->is_string())
    n.graph_ref = parse_versioned_ref(g->str());
  if (const Json* m = non_null_member(value, "metadata")) n.metadata = *m;
  return n;
}

EdgeAst edge_of(const Json& value, const Loc& loc) {
  EdgeAst e{{}, {}, {}, EdgeKind::Default, std::nullopt, loc};
  if (!value.is_object()) return e;
  e.id = text_of(value, "id");
  e.from = text_of(value, "from");
  e.to = text_of(value, "to");
  // Any other type text, including "Conditional" with a capital letter, leaves the edge Default.
  if (graph::parse_edge_type(text_of(value, "type")) == graph::EdgeType::Conditional)
    e.kind = EdgeKind::Conditional;
  if (const Json* c = member(value, "condition"); c && c->is_string())
    e.condition = ConditionAst{c->get<std::string>(), loc};
  return e;
}

}  // namespace

GraphAst build_graph_ast(const Json& document, std::string_view file) {
  GraphAst ast;
  ast.loc = Loc{std::string(file), 1, 1};
  // A document that is not a mapping yields a tree holding only its location.
  if (!document.is_object()) return ast;
  ast.id = text_of(document, "id");
  ast.version = text_of(document, "version");
  ast.name = text_of(document, "name");
  ast.recursion_limit = recursion_limit_of(document);
  ast.entry_node_id = text_of(document, "entryNodeId");
  if (const Json* m = non_null_member(document, "metadata")) ast.metadata = *m;
  // Object members are already in ascending byte order of their names.
  if (const Json* cs = member(document, "channels"); cs && cs->is_object()) {
    ast.channels.reserve(cs->size());
    for (const auto& [name, value] : cs->get_ref<const Json::object_t&>())
      ast.channels.push_back(channel_of(name, value, ast.loc));
  }
  // Nodes and edges keep document order; entries that are not mappings still add default items.
  if (const Json* ns = member(document, "nodes"); ns && ns->is_array()) {
    ast.nodes.reserve(ns->size());
    for (const auto& v : *ns) ast.nodes.push_back(node_of(v, ast.loc));
  }
  if (const Json* es = member(document, "edges"); es && es->is_array()) {
    ast.edges.reserve(es->size());
    for (const auto& v : *es) ast.edges.push_back(edge_of(v, ast.loc));
  }
  return ast;
}

std::optional<VersionedRef> parse_versioned_ref(std::string_view text) {
  // The whole text is trimmed, but the name part is not, so "my flow @1.0.0" keeps its trailing
  // space.
  text = core::trim(text);
  auto at = text.find('@');
  // A leading '@' would leave an empty name and is refused.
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
      // A dot after an empty run (leading or doubled) or a third dot fails at once.
      if (run == 0 || ++parts > 2) return false;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      // Any other byte fails, including signs, letters, spaces and non-ASCII digits.
      return false;
    }
  }
  // Requires exactly two dots and a non-empty last run, so "1.2." fails; "01.002.0003" passes
  // because leading zeros are allowed.
  return parts == 2 && run > 0;
}

}  // namespace velmora::dsl
