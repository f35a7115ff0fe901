#include "graph/model.hpp"

#include <array>

#include "core/json_write.hpp"
#include "core/text.hpp"

namespace velmora::graph {

using core::JsonFault;
using core::JsonReader;

namespace {

template <typename E, std::size_t N>
std::expected<E, std::string> parse_enum(std::string_view s, const std::array<std::string_view, N>& names,
                                         std::initializer_list<std::string_view> listing) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::unexpected(core::unknown_variant(s, listing));
}

constexpr std::array<std::string_view, 3> kReducers{"replace", "append", "merge"};
constexpr std::array<std::string_view, 5> kNodeTypes{"action", "agent", "tool", "human-gate", "subgraph"};
constexpr std::array<std::string_view, 3> kEdgeTypes{"default", "conditional", "error"};
constexpr std::array<std::string_view, 5> kStatuses{"idle", "running", "suspended", "completed", "failed"};
constexpr std::array<std::string_view, 3> kCategories{"transient", "permanent", "unknown"};

}  // namespace

std::string_view to_string(ChannelReducer v) {
  return kReducers[static_cast<int>(v)];
}
std::string_view to_string(NodeType v) {
  return kNodeTypes[static_cast<int>(v)];
}
std::string_view to_string(EdgeType v) {
  return kEdgeTypes[static_cast<int>(v)];
}
std::string_view to_string(GraphStatus v) {
  return kStatuses[static_cast<int>(v)];
}
std::string_view to_string(FailureCategory v) {
  return kCategories[static_cast<int>(v)];
}

std::expected<ChannelReducer, std::string> parse_channel_reducer(std::string_view s) {
  return parse_enum<ChannelReducer>(s, kReducers, {"replace", "append", "merge"});
}
std::expected<NodeType, std::string> parse_node_type(std::string_view s) {
  return parse_enum<NodeType>(s, kNodeTypes, {"action", "agent", "tool", "human-gate", "subgraph"});
}
std::expected<EdgeType, std::string> parse_edge_type(std::string_view s) {
  return parse_enum<EdgeType>(s, kEdgeTypes, {"default", "conditional", "error"});
}
std::expected<GraphStatus, std::string> parse_graph_status(std::string_view s) {
  return parse_enum<GraphStatus>(s, kStatuses, {"idle", "running", "suspended", "completed", "failed"});
}
std::expected<FailureCategory, std::string> parse_failure_category(std::string_view s) {
  return parse_enum<FailureCategory>(s, kCategories, {"transient", "permanent", "unknown"});
}

namespace {

// Tracks which keys of one record object were seen, for the duplicate and missing texts.
class Fields {
 public:
  explicit Fields(JsonReader& r) : r_(r) {}
  void take(int bit, std::string_view name) {
    if (seen_ & (1u << bit)) r_.fail(core::duplicate_field(name));
    seen_ |= 1u << bit;
  }
  void require(int bit, std::string_view name) const {
    if (!(seen_ & (1u << bit))) r_.fail(core::missing_field(name));
  }

 private:
  JsonReader& r_;
  std::uint32_t seen_ = 0;
};

template <typename E>
E read_enum(JsonReader& r, std::expected<E, std::string> (*parse)(std::string_view)) {
  std::string s = r.read_string();
  auto v = parse(s);
  if (!v) r.fail(v.error());
  return *v;
}

std::optional<Json> read_optional_value(JsonReader& r) {
  Json v = r.read_value(false);
  if (v.is_null()) return std::nullopt;
  return v;
}

StringMap read_string_map(JsonReader& r) {
  StringMap out;
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    if (out.contains(key)) r.fail(core::duplicate_field(key));
    out.emplace(key, r.read_string());
  }
  return out;
}

ChannelDefinition read_channel(JsonReader& r) {
  ChannelDefinition c;
  Fields f(r);
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    if (key == "type") {
      f.take(0, key);
      c.type = r.read_string();
    } else if (key == "reducer") {
      f.take(1, key);
      c.reducer = read_enum(r, parse_channel_reducer);
    } else if (key == "default") {
      f.take(2, key);
      c.default_value = read_optional_value(r);
    } else if (key == "noLog") {
      f.take(3, key);
      c.no_log = r.read_bool();
    } else {
      r.skip_value();
    }
  }
  f.require(0, "type");
  f.require(1, "reducer");
  return c;
}

FanOut read_fan_out(JsonReader& r) {
  FanOut fo;
  Fields f(r);
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    if (key == "parallelTo") {
      f.take(0, key);
      r.begin_array();
      while (r.next_element()) fo.parallel_to.emplace_back(r.read_string());
    } else if (key == "joinAt") {
      f.take(1, key);
      fo.join_at = NodeId(r.read_string());
    } else {
      r.skip_value();
    }
  }
  f.require(0, "parallelTo");
  f.require(1, "joinAt");
  return fo;
}

MapSubgraph read_map_subgraph(JsonReader& r) {
  MapSubgraph m;
  Fields f(r);
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    if (key == "overChannel") {
      f.take(0, key);
      m.over_channel = r.read_string();
    } else if (key == "joinAt") {
      f.take(1, key);
      m.join_at = r.read_string();
    } else {
      r.skip_value();
    }
  }
  f.require(0, "overChannel");
  f.require(1, "joinAt");
  return m;
}

RetryPolicy read_retry(JsonReader& r) {
  RetryPolicy p;
  Fields f(r);
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    if (key == "maxAttempts") {
      f.take(0, key);
      p.max_attempts = r.read_u32();
    } else if (key == "backoffMs") {
      f.take(1, key);
      p.backoff_ms = r.read_u32();
    } else {
      r.skip_value();
    }
  }
  f.require(0, "maxAttempts");
  f.require(1, "backoffMs");
  return p;
}

template <typename T>
std::optional<T> read_optional(JsonReader& r, T (*read)(JsonReader&)) {
  if (r.try_null()) return std::nullopt;
  return read(r);
}

NodeDefinition read_node(JsonReader& r) {
  NodeDefinition n;
  Fields f(r);
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    if (key == "id") {
      f.take(0, key);
      n.id = NodeId(r.read_string());
    } else if (key == "type") {
      f.take(1, key);
      n.type = read_enum(r, parse_node_type);
    } else if (key == "label") {
      f.take(2, key);
      n.label = r.read_string();
    } else if (key == "subgraphId") {
      f.take(3, key);
      if (!r.try_null()) n.subgraph_id = r.read_string();
    } else if (key == "inputMapping") {
      f.take(4, key);
      n.input_mapping = read_optional(r, read_string_map);
    } else if (key == "outputMapping") {
      f.take(5, key);
      n.output_mapping = read_optional(r, read_string_map);
    } else if (key == "fanOut") {
      f.take(6, key);
      n.fan_out = read_optional(r, read_fan_out);
    } else if (key == "mapSubgraph") {
      f.take(7, key);
      n.map_subgraph = read_optional(r, read_map_subgraph);
    } else if (key == "retryPolicy") {
      f.take(8, key);
      n.retry_policy = read_optional(r, read_retry);
    } else if (key == "metadata") {
      f.take(9, key);
      n.metadata = read_optional_value(r);
    } else {
      r.skip_value();
    }
  }
  f.require(0, "id");
  f.require(1, "type");
  f.require(2, "label");
  return n;
}

EdgeDefinition read_edge(JsonReader& r) {
  EdgeDefinition e;
  Fields f(r);
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    if (key == "id") {
      f.take(0, key);
      e.id = EdgeId(r.read_string());
    } else if (key == "from") {
      f.take(1, key);
      e.from = NodeId(r.read_string());
    } else if (key == "to") {
      f.take(2, key);
      e.to = NodeId(r.read_string());
    } else if (key == "type") {
      f.take(3, key);
      e.type = read_enum(r, parse_edge_type);
    } else if (key == "condition") {
      f.take(4, key);
      if (!r.try_null()) e.condition = r.read_string();
    } else {
      r.skip_value();
    }
  }
  f.require(0, "id");
  f.require(1, "from");
  f.require(2, "to");
  f.require(3, "type");
  return e;
}

GraphDefinition read_definition(JsonReader& r) {
  GraphDefinition d;
  Fields f(r);
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    if (key == "id") {
      f.take(0, key);
      d.id = GraphId(r.read_string());
    } else if (key == "version") {
      f.take(1, key);
      d.version = r.read_string();
    } else if (key == "name") {
      f.take(2, key);
      d.name = r.read_string();
    } else if (key == "recursionLimit") {
      f.take(3, key);
      if (!r.try_null()) d.recursion_limit = r.read_u32();
    } else if (key == "channels") {
      f.take(4, key);
      r.begin_object();
      std::string name;
      while (r.next_key(name)) {
        if (d.channels.contains(name)) r.fail(core::duplicate_field(name));
        d.channels.emplace(name, read_channel(r));
      }
    } else if (key == "nodes") {
      f.take(5, key);
      r.begin_array();
      while (r.next_element()) d.nodes.push_back(read_node(r));
    } else if (key == "edges") {
      f.take(6, key);
      r.begin_array();
      while (r.next_element()) d.edges.push_back(read_edge(r));
    } else if (key == "entryNodeId") {
      f.take(7, key);
      d.entry_node_id = NodeId(r.read_string());
    } else if (key == "metadata") {
      f.take(8, key);
      d.metadata = read_optional_value(r);
    } else {
      r.skip_value();
    }
  }
  f.require(0, "id");
  f.require(1, "version");
  f.require(2, "name");
  f.require(4, "channels");
  f.require(5, "nodes");
  f.require(6, "edges");
  f.require(7, "entryNodeId");
  return d;
}

// Appends `"key":` (the key needs no escaping: all are fixed ASCII names).
void key(std::string& out, std::string_view k, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

void write_string_map(std::string& out, const StringMap& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    core::append_json_string(out, k);
    out.push_back(':');
    core::append_json_string(out, v);
  }
  out.push_back('}');
}

void write_number(std::string& out, std::uint64_t v) {
  out.append(std::to_string(v));
}

}  // namespace

std::expected<GraphDefinition, std::string> parse_graph_definition(std::string_view text) {
  try {
    JsonReader r(text);
    GraphDefinition d = read_definition(r);
    r.finish();
    return d;
  } catch (const JsonFault& fault) {
    return std::unexpected(std::string(fault.what()));
  }
}

std::string write_graph_definition(const GraphDefinition& d) {
  std::string out;
  out.reserve(256 + 128 * (d.nodes.size() + d.edges.size()));
  bool first = true;
  out.push_back('{');
  key(out, "id", first);
  core::append_json_string(out, d.id.str());
  key(out, "version", first);
  core::append_json_string(out, d.version);
  key(out, "name", first);
  core::append_json_string(out, d.name);
  if (d.recursion_limit) {
    key(out, "recursionLimit", first);
    write_number(out, *d.recursion_limit);
  }
  key(out, "channels", first);
  out.push_back('{');
  bool first_channel = true;
  for (const auto& [name, c] : d.channels) {
    if (!first_channel) out.push_back(',');
    first_channel = false;
    core::append_json_string(out, name);
    out.append(":{");
    bool cf = true;
    key(out, "type", cf);
    core::append_json_string(out, c.type);
    key(out, "reducer", cf);
    core::append_json_string(out, to_string(c.reducer));
    if (c.default_value) {
      key(out, "default", cf);
      out.append(core::to_json_text(*c.default_value));
    }
    if (c.no_log) {
      key(out, "noLog", cf);
      out.append("true");
    }
    out.push_back('}');
  }
  out.push_back('}');
  key(out, "nodes", first);
  out.push_back('[');
  for (std::size_t i = 0; i < d.nodes.size(); ++i) {
    const auto& n = d.nodes[i];
    if (i) out.push_back(',');
    out.push_back('{');
    bool nf = true;
    key(out, "id", nf);
    core::append_json_string(out, n.id.str());
    key(out, "type", nf);
    core::append_json_string(out, to_string(n.type));
    key(out, "label", nf);
    core::append_json_string(out, n.label);
    if (n.subgraph_id) {
      key(out, "subgraphId", nf);
      core::append_json_string(out, *n.subgraph_id);
    }
    if (n.input_mapping) {
      key(out, "inputMapping", nf);
      write_string_map(out, *n.input_mapping);
    }
    if (n.output_mapping) {
      key(out, "outputMapping", nf);
      write_string_map(out, *n.output_mapping);
    }
    if (n.fan_out) {
      key(out, "fanOut", nf);
      out.append("{\"parallelTo\":[");
      for (std::size_t k = 0; k < n.fan_out->parallel_to.size(); ++k) {
        if (k) out.push_back(',');
        core::append_json_string(out, n.fan_out->parallel_to[k].str());
      }
      out.append("],\"joinAt\":");
      core::append_json_string(out, n.fan_out->join_at.str());
      out.push_back('}');
    }
    if (n.map_subgraph) {
      key(out, "mapSubgraph", nf);
      out.append("{\"overChannel\":");
      core::append_json_string(out, n.map_subgraph->over_channel);
      out.append(",\"joinAt\":");
      core::append_json_string(out, n.map_subgraph->join_at);
      out.push_back('}');
    }
    if (n.retry_policy) {
      key(out, "retryPolicy", nf);
      out.append("{\"maxAttempts\":");
      write_number(out, n.retry_policy->max_attempts);
      out.append(",\"backoffMs\":");
      write_number(out, n.retry_policy->backoff_ms);
      out.push_back('}');
    }
    if (n.metadata) {
      key(out, "metadata", nf);
      out.append(core::to_json_text(*n.metadata));
    }
    out.push_back('}');
  }
  out.push_back(']');
  key(out, "edges", first);
  out.push_back('[');
  for (std::size_t i = 0; i < d.edges.size(); ++i) {
    const auto& e = d.edges[i];
    if (i) out.push_back(',');
    out.push_back('{');
    bool ef = true;
    key(out, "id", ef);
    core::append_json_string(out, e.id.str());
    key(out, "from", ef);
    core::append_json_string(out, e.from.str());
    key(out, "to", ef);
    core::append_json_string(out, e.to.str());
    key(out, "type", ef);
    core::append_json_string(out, to_string(e.type));
    if (e.condition) {
      key(out, "condition", ef);
      core::append_json_string(out, *e.condition);
    }
    out.push_back('}');
  }
  out.push_back(']');
  key(out, "entryNodeId", first);
  core::append_json_string(out, d.entry_node_id.str());
  if (d.metadata) {
    key(out, "metadata", first);
    out.append(core::to_json_text(*d.metadata));
  }
  out.push_back('}');
  return out;
}

Json graph_state_to_value(const GraphState& s) {
  Json v = Json::object();
  v["runId"] = s.run_id.str();
  v["graphId"] = s.graph_id.str();
  v["currentNodeId"] = s.current_node_id.str();
  v["status"] = std::string(to_string(s.status));
  v["channels"] = Json(s.channels);
  v["version"] = s.version;
  if (s.checkpoint_id) v["checkpointId"] = *s.checkpoint_id;
  v["createdAt"] = s.created_at;
  v["updatedAt"] = s.updated_at;
  return v;
}

void append_graph_state(std::string& out, const GraphState& s) {
  // Members in ascending order of their names, as the generic value writes them.
  out.append("{\"channels\":");
  core::append_json(out, s.channels);
  if (s.checkpoint_id) {
    out.append(",\"checkpointId\":");
    core::append_json_string(out, *s.checkpoint_id);
  }
  out.append(",\"createdAt\":");
  core::append_json_string(out, s.created_at);
  out.append(",\"currentNodeId\":");
  core::append_json_string(out, s.current_node_id.str());
  out.append(",\"graphId\":");
  core::append_json_string(out, s.graph_id.str());
  out.append(",\"runId\":");
  core::append_json_string(out, s.run_id.str());
  out.append(",\"status\":");
  core::append_json_string(out, to_string(s.status));
  out.append(",\"updatedAt\":");
  core::append_json_string(out, s.updated_at);
  out.append(",\"version\":");
  out.append(std::to_string(s.version));
  out.push_back('}');
}

std::expected<GraphState, std::string> graph_state_from_value(const Json& v) {
  using core::describe_json;
  using core::fmt;
  if (!v.is_object())
    return std::unexpected(fmt("invalid type: {}, expected struct GraphState", describe_json(v)));
  GraphState s;
  auto text = [&](const char* name, std::string& out) -> std::optional<std::string> {
    auto it = v.find(name);
    if (it == v.end()) return core::missing_field(name);
    if (!it->is_string()) return fmt("invalid type: {}, expected a string", describe_json(*it));
    out = it->get<std::string>();
    return std::nullopt;
  };
  std::string run_id, graph_id, node_id, status;
  for (auto [name, out] : {std::pair{"runId", &run_id}, std::pair{"graphId", &graph_id},
                           std::pair{"currentNodeId", &node_id}, std::pair{"status", &status}}) {
    if (auto err = text(name, *out)) return std::unexpected(*err);
  }
  s.run_id = RunId(run_id);
  s.graph_id = GraphId(graph_id);
  s.current_node_id = NodeId(node_id);
  auto st = parse_graph_status(status);
  if (!st) return std::unexpected(st.error());
  s.status = *st;
  auto ch = v.find("channels");
  if (ch == v.end()) return std::unexpected(core::missing_field("channels"));
  if (!ch->is_object()) return std::unexpected(fmt("invalid type: {}, expected a map", describe_json(*ch)));
  s.channels = ch->get<Json::object_t>();
  auto ver = v.find("version");
  if (ver == v.end()) return std::unexpected(core::missing_field("version"));
  if (ver->is_number_unsigned() || (ver->is_number_integer() && ver->get<std::int64_t>() >= 0))
    s.version = ver->get<std::uint64_t>();
  else
    return std::unexpected(fmt("invalid type: {}, expected u64", describe_json(*ver)));
  auto cp = v.find("checkpointId");
  if (cp != v.end() && !cp->is_null()) {
    if (!cp->is_string())
      return std::unexpected(fmt("invalid type: {}, expected a string", describe_json(*cp)));
    s.checkpoint_id = cp->get<std::string>();
  }
  if (auto err = text("createdAt", s.created_at)) return std::unexpected(*err);
  if (auto err = text("updatedAt", s.updated_at)) return std::unexpected(*err);
  return s;
}

}  // namespace velmora::graph
