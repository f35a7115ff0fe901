#pragma once
// The syntax tree of a graph written in the YAML graph language.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "graph/model.hpp"

namespace velmora::dsl {

// The reader does not track positions: every location is line 1, column 1 of its file.
struct Loc {
  std::string file;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  bool operator==(const Loc&) const = default;
};

// "file:line:column"
std::string to_string(const Loc& loc);

struct VersionedRef {
  std::string name;
  std::string version;
  bool operator==(const VersionedRef&) const = default;
};

struct ConditionAst {
  std::string name;
  Loc loc;
  bool operator==(const ConditionAst&) const = default;
};

struct ChannelAst {
  std::string name;
  std::string type;
  std::optional<core::Json> default_value;
  graph::ChannelReducer reducer = graph::ChannelReducer::Replace;
  Loc loc;
  bool operator==(const ChannelAst&) const = default;
};

struct NodeAst {
  std::string id;
  std::string label;
  graph::NodeType kind = graph::NodeType::Action;
  std::optional<VersionedRef> graph_ref;
  Loc loc;
  // Free-form; carried into the definition unchanged (bindings of a run read it).
  std::optional<core::Json> metadata;
  bool operator==(const NodeAst&) const = default;
};

enum class EdgeKind { Default, Conditional };

struct EdgeAst {
  std::string id;
  std::string from;
  std::string to;
  EdgeKind kind = EdgeKind::Default;
  std::optional<ConditionAst> condition;
  Loc loc;
  bool operator==(const EdgeAst&) const = default;
};

struct GraphAst {
  std::string id;
  std::string version;
  std::string name;
  std::optional<std::uint32_t> recursion_limit;
  std::string entry_node_id;
  std::vector<ChannelAst> channels;  // ascending by name
  std::vector<NodeAst> nodes;
  std::vector<EdgeAst> edges;
  Loc loc;
  std::optional<core::Json> metadata;
  bool operator==(const GraphAst&) const = default;
};

}  // namespace velmora::dsl
