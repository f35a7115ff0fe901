#include "graph/model.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "core/json_write.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace velmora::graph {

using core::JsonReader;

namespace {

using Names = std::span<const std::string_view>;

// The names of each enumeration, in the order of its enumerators.
template <typename E>
constexpr std::array<std::string_view, 0> kNames{};
template <>
constexpr std::array<std::string_view, 3> kNames<ChannelReducer>{"replace", "append", "merge"};
template <>
constexpr std::array<std::string_view, 5> kNames<NodeType>{"action", "agent", "tool", "human-gate",
                                                           "subgraph"};
template <>
constexpr std::array<std::string_view, 3> kNames<EdgeType>{"default", "conditional", "error"};
template <>
constexpr std::array<std::string_view, 5> kNames<GraphStatus>{"idle", "running", "suspended", "completed",
                                                              "failed"};
template <>
constexpr std::array<std::string_view, 3> kNames<FailureCategory>{"transient", "permanent", "unknown"};

// The position of `name` among the names, or the "unknown variant" text.
std::expected<int, std::string> index_of(Names names, std::string_view name) {
  auto it = std::ranges::find(names, name);
  if (it == names.end()) return std::unexpected(core::unknown_variant(name, names));
  return static_cast<int>(it - names.begin());
}

template <typename E>
std::expected<E, std::string> parse_named(std::string_view name) {
  VELMORA_TRY(int i, index_of(kNames<E>, name));
  return static_cast<E>(i);
}

}  // namespace

std::string_view to_string(ChannelReducer v) {
  return kNames<ChannelReducer>[static_cast<int>(v)];
}
std::string_view to_string(NodeType v) {
  return kNames<NodeType>[static_cast<int>(v)];
}
std::string_view to_string(EdgeType v) {
  return kNames<EdgeType>[static_cast<int>(v)];
}
std::string_view to_string(GraphStatus v) {
  return kNames<GraphStatus>[static_cast<int>(v)];
}
std::string_view to_string(FailureCategory v) {
  return kNames<FailureCategory>[static_cast<int>(v)];
}

std::expected<ChannelReducer, std::string> parse_channel_reducer(std::string_view s) {
  return parse_named<ChannelReducer>(s);
}
std::expected<NodeType, std::string> parse_node_type(std::string_view s) {
  return parse_named<NodeType>(s);
}
std::expected<EdgeType, std::string> parse_edge_type(std::string_view s) {
  return parse_named<EdgeType>(s);
}
std::expected<GraphStatus, std::string> parse_graph_status(std::string_view s) {
  return parse_named<GraphStatus>(s);
}
std::expected<FailureCategory, std::string> parse_failure_category(std::string_view s) {
  return parse_named<FailureCategory>(s);
}

namespace {

// Each record is described once, by a table of its fields in the order they are written; the
// readers and writers below are driven by the tables. What a member holds is its kind, and each
// kind is read and written in one place. A std::optional member has the kind of what it holds.
enum class Kind : std::uint8_t {
  // Text kinds: a JSON string.
  Text,      // std::string
  NodeRef,   // NodeId
  EdgeRef,   // EdgeId
  GraphRef,  // GraphId
  RunRef,    // RunId
  Choice,    // an enumeration, by its names
  // The others.
  U32,
  U64,
  Flag,           // bool
  ChannelValues,  // ChannelMap
  Json,           // any other JSON value
  Mapping,        // StringMap
  NodeRefs,       // std::vector<NodeId>
  Record,         // a record with a table of its own
  Nodes,          // std::vector<NodeDefinition>
  Edges,          // std::vector<EdgeDefinition>
  Channels,       // std::map<std::string, ChannelDefinition>
};

constexpr bool is_text(Kind kind) {
  return kind <= Kind::Choice;
}

template <typename T>
constexpr Kind kKindOf = std::is_same_v<T, std::string>                                ? Kind::Text
                         : std::is_same_v<T, NodeId>                                   ? Kind::NodeRef
                         : std::is_same_v<T, EdgeId>                                   ? Kind::EdgeRef
                         : std::is_same_v<T, GraphId>                                  ? Kind::GraphRef
                         : std::is_same_v<T, RunId>                                    ? Kind::RunRef
                         : std::is_enum_v<T>                                           ? Kind::Choice
                         : std::is_same_v<T, std::uint32_t>                            ? Kind::U32
                         : std::is_same_v<T, std::uint64_t>                            ? Kind::U64
                         : std::is_same_v<T, bool>                                     ? Kind::Flag
                         : std::is_same_v<T, ChannelMap>                               ? Kind::ChannelValues
                         : std::is_same_v<T, Json>                                     ? Kind::Json
                         : std::is_same_v<T, StringMap>                                ? Kind::Mapping
                         : std::is_same_v<T, std::vector<NodeId>>                      ? Kind::NodeRefs
                         : std::is_same_v<T, std::vector<NodeDefinition>>              ? Kind::Nodes
                         : std::is_same_v<T, std::vector<EdgeDefinition>>              ? Kind::Edges
                         : std::is_same_v<T, std::map<std::string, ChannelDefinition>> ? Kind::Channels
                                                                                       : Kind::Record;

enum Need : bool { kOptional = false, kRequired = true };

struct Field {
  std::string_view name;
  Kind kind;
  // Required: its absence is "missing field". Optional: absent, the member keeps its default, and
  // it is written only when given (an optional that holds a value, a flag that is set).
  Need need;
  // A std::optional member, where null reads as absent.
  bool nullable;
  // What the member holds, inside a record. With engage an optional is engaged first, for
  // reading; without, the record is left as it is and an empty optional gives null.
  void* (*at)(void* record, bool engage);
  Names names;                    // Choice
  std::span<const Field> fields;  // Record, and the elements of Nodes, Edges and Channels
};

// The table of each record, in the order its members are written.
template <typename R>
constexpr std::span<const Field> kFields{};

template <typename T>
struct Unwrap {
  using type = T;
};
template <typename T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

template <typename C, typename T>
C owner_of(T C::*);

template <auto M>
void* member_at(void* record, bool engage) {
  auto& m = static_cast<decltype(owner_of(M))*>(record)->*M;
  if constexpr (std::is_same_v<typename Unwrap<std::remove_reference_t<decltype(m)>>::type,
                               std::remove_reference_t<decltype(m)>>) {
    return &m;
  } else {
    if (engage) return &m.emplace();
    return m ? &*m : nullptr;
  }
}

// One row of a table; the kind follows from the member's type.
template <auto M>
consteval Field field(std::string_view name, Need need = kRequired) {
  using Member = std::remove_reference_t<decltype(std::declval<decltype(owner_of(M))&>().*M)>;
  using T = typename Unwrap<Member>::type;
  Field f{name, kKindOf<T>, need, !std::is_same_v<T, Member>, &member_at<M>, {}, {}};
  if constexpr (std::is_enum_v<T>) {
    static_assert(std::is_same_v<std::underlying_type_t<T>, int>, "choices are kept as int");
    f.names = kNames<T>;
  } else if constexpr (kKindOf<T> == Kind::Record) {
    f.fields = kFields<T>;
  } else if constexpr (kKindOf<T> == Kind::Nodes || kKindOf<T> == Kind::Edges) {
    f.fields = kFields<typename T::value_type>;
  } else if constexpr (kKindOf<T> == Kind::Channels) {
    f.fields = kFields<typename T::mapped_type>;
  }
  if (f.nullable && need == kRequired) throw "a std::optional member is optional";
  if (kKindOf<T> == Kind::Record && f.fields.empty()) throw "a record member needs the record's table";
  return f;
}

template <>
constexpr Field kFields<ChannelDefinition>[] = {
    field<&ChannelDefinition::type>("type"),
    field<&ChannelDefinition::reducer>("reducer"),
    field<&ChannelDefinition::default_value>("default", kOptional),
    field<&ChannelDefinition::no_log>("noLog", kOptional),
};
template <>
constexpr Field kFields<FanOut>[] = {
    field<&FanOut::parallel_to>("parallelTo"),
    field<&FanOut::join_at>("joinAt"),
};
template <>
constexpr Field kFields<MapSubgraph>[] = {
    field<&MapSubgraph::over_channel>("overChannel"),
    field<&MapSubgraph::join_at>("joinAt"),
};
template <>
constexpr Field kFields<RetryPolicy>[] = {
    field<&RetryPolicy::max_attempts>("maxAttempts"),
    field<&RetryPolicy::backoff_ms>("backoffMs"),
};
template <>
constexpr Field kFields<NodeDefinition>[] = {
    field<&NodeDefinition::id>("id"),
    field<&NodeDefinition::type>("type"),
    field<&NodeDefinition::label>("label"),
    field<&NodeDefinition::subgraph_id>("subgraphId", kOptional),
    field<&NodeDefinition::input_mapping>("inputMapping", kOptional),
    field<&NodeDefinition::output_mapping>("outputMapping", kOptional),
    field<&NodeDefinition::fan_out>("fanOut", kOptional),
    field<&NodeDefinition::map_subgraph>("mapSubgraph", kOptional),
    field<&NodeDefinition::retry_policy>("retryPolicy", kOptional),
    field<&NodeDefinition::metadata>("metadata", kOptional),
};
template <>
constexpr Field kFields<EdgeDefinition>[] = {
    field<&EdgeDefinition::id>("id"),
    field<&EdgeDefinition::from>("from"),
    field<&EdgeDefinition::to>("to"),
    field<&EdgeDefinition::type>("type"),
    field<&EdgeDefinition::condition>("condition", kOptional),
};
template <>
constexpr Field kFields<GraphDefinition>[] = {
    field<&GraphDefinition::id>("id"),
    field<&GraphDefinition::version>("version"),
    field<&GraphDefinition::name>("name"),
    field<&GraphDefinition::recursion_limit>("recursionLimit", kOptional),
    field<&GraphDefinition::channels>("channels"),
    field<&GraphDefinition::nodes>("nodes"),
    field<&GraphDefinition::edges>("edges"),
    field<&GraphDefinition::entry_node_id>("entryNodeId"),
    field<&GraphDefinition::metadata>("metadata", kOptional),
};

// Read in this order too: a state's first fault is the first in this table.
template <>
constexpr Field kFields<GraphState>[] = {
    field<&GraphState::run_id>("runId"),
    field<&GraphState::graph_id>("graphId"),
    field<&GraphState::current_node_id>("currentNodeId"),
    field<&GraphState::status>("status"),
    field<&GraphState::channels>("channels"),
    field<&GraphState::version>("version"),
    field<&GraphState::checkpoint_id>("checkpointId", kOptional),
    field<&GraphState::created_at>("createdAt"),
    field<&GraphState::updated_at>("updatedAt"),
};

// The state is written with its members in ascending order of their names, as the generic JSON
// writer writes any object, so both of its forms give the same text.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> by_name(const Field (&fields)[N]) {
  std::array<std::uint8_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = static_cast<std::uint8_t>(i);
  std::ranges::sort(order, {}, [&](std::uint8_t i) { return fields[i].name; });
  return order;
}
constexpr auto kStateOrder = by_name(kFields<GraphState>);

// The value form covers the kinds a state holds.
constexpr bool has_value_form(Kind kind) {
  return is_text(kind) || kind == Kind::U64 || kind == Kind::ChannelValues;
}
static_assert(std::ranges::all_of(kFields<GraphState>, has_value_form, &Field::kind));

// Enumerations are kept as int (checked in field()) and copied as their int.
int choice(const void* member) {
  int i;
  std::memcpy(&i, member, sizeof i);
  return i;
}

template <typename T>
T& as(void* member) {
  return *static_cast<T*>(member);
}
template <typename T>
const T& as(const void* member) {
  return *static_cast<const T*>(member);
}

// The member of a record to write, or null when it is optional and not given.
const void* given(const Field& f, const void* record) {
  const void* m = f.at(const_cast<void*>(record), false);
  if (m && f.need == kOptional && f.kind == Kind::Flag && !as<bool>(m)) return nullptr;
  return m;
}

// ---- text kinds, the same in both forms ----

std::string_view text_of(const Field& f, const void* m) {
  switch (f.kind) {
    case Kind::NodeRef:
      return as<NodeId>(m).str();
    case Kind::EdgeRef:
      return as<EdgeId>(m).str();
    case Kind::GraphRef:
      return as<GraphId>(m).str();
    case Kind::RunRef:
      return as<RunId>(m).str();
    case Kind::Choice:
      return f.names[choice(m)];
    default:
      return as<std::string>(m);
  }
}

template <typename T>
std::expected<void, std::string> assign(void* m, std::string&& text) {
  as<T>(m) = T(std::move(text));
  return {};
}

// A choice must be one of its names.
std::expected<void, std::string> set_text(const Field& f, std::string text, void* m) {
  switch (f.kind) {
    case Kind::NodeRef:
      return assign<NodeId>(m, std::move(text));
    case Kind::EdgeRef:
      return assign<EdgeId>(m, std::move(text));
    case Kind::GraphRef:
      return assign<GraphId>(m, std::move(text));
    case Kind::RunRef:
      return assign<RunId>(m, std::move(text));
    case Kind::Choice: {
      VELMORA_TRY(int i, index_of(f.names, text));
      std::memcpy(m, &i, sizeof i);
      return {};
    }
    default:
      return assign<std::string>(m, std::move(text));
  }
}

// ---- the text form, read with the pull reader (its faults carry their position) ----

void read_record(JsonReader& r, std::span<const Field> fields, void* record);

// Each element of an array, read by read(list.emplace_back()).
template <typename T, typename Read>
void read_list(JsonReader& r, std::vector<T>& list, Read read) {
  r.begin_array();
  while (r.next_element()) read(list.emplace_back());
}

// Each member of an object, read by read(map[name]); a name given twice is a fault.
template <typename Map, typename Read>
void read_map(JsonReader& r, Map& map, Read read) {
  r.begin_object();
  std::string name;
  while (r.next_key(name)) {
    if (map.contains(name)) r.fail(core::duplicate_field(name));
    read(map[name]);
  }
}

void read_member(JsonReader& r, const Field& f, void* m) {
  auto record = [&](auto& item) { read_record(r, f.fields, &item); };
  if (is_text(f.kind)) {
    if (auto set = set_text(f, r.read_string(), m); !set) r.fail(set.error());
    return;
  }
  switch (f.kind) {
    case Kind::U32:
      as<std::uint32_t>(m) = r.read_u32();
      return;
    case Kind::U64:
      as<std::uint64_t>(m) = r.read_u64("u64");
      return;
    case Kind::Flag:
      as<bool>(m) = r.read_bool();
      return;
    case Kind::Json:
      as<Json>(m) = r.read_value(false);
      return;
    case Kind::Mapping:
      return read_map(r, as<StringMap>(m), [&](std::string& text) { text = r.read_string(); });
    case Kind::NodeRefs:
      return read_list(r, as<std::vector<NodeId>>(m), [&](NodeId& id) { id = NodeId(r.read_string()); });
    case Kind::Record:
      return read_record(r, f.fields, m);
    case Kind::Nodes:
      return read_list(r, as<std::vector<NodeDefinition>>(m), record);
    case Kind::Edges:
      return read_list(r, as<std::vector<EdgeDefinition>>(m), record);
    case Kind::Channels:
      return read_map(r, as<std::map<std::string, ChannelDefinition>>(m), record);
    case Kind::ChannelValues:
      if (r.peek() != JsonReader::Kind::Object) r.invalid_type("a map");
      as<ChannelMap>(m) = ChannelMap::share(r.read_value(false));
      return;
    default:
      return;  // text kinds, above
  }
}

// Unknown members are skipped; a table has at most 32 fields (a bit each).
void read_record(JsonReader& r, std::span<const Field> fields, void* record) {
  std::uint32_t seen = 0;
  r.begin_object();
  std::string key;
  std::size_t next = 0;  // members usually come in the table's order: look there first
  while (r.next_key(key)) {
    auto f = next < fields.size() && fields[next].name == key ? fields.begin() + next
                                                               : std::ranges::find(fields, key, &Field::name);
    if (f != fields.end()) next = static_cast<std::size_t>(f - fields.begin()) + 1;
    if (f == fields.end()) {
      r.skip_value();
      continue;
    }
    std::uint32_t bit = 1u << (f - fields.begin());
    if (seen & bit) r.fail(core::duplicate_field(key));
    seen |= bit;
    if (!(f->nullable && r.try_null())) read_member(r, *f, f->at(record, true));
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].need == kRequired && !(seen & (1u << i))) r.fail(core::missing_field(fields[i].name));
}

void write_record(std::string& out, std::span<const Field> fields, const void* record,
                  std::span<const std::uint8_t> order = {});

// Calls write(item) for each item, with commas between, inside the brackets.
template <typename Items, typename Write>
void append_list(std::string& out, const char* brackets, const Items& items, Write write) {
  out.push_back(brackets[0]);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    write(item);
  }
  out.push_back(brackets[1]);
}

void write_member(std::string& out, const Field& f, const void* m) {
  auto text = [&](std::string_view s) { core::append_json_string(out, s); };
  auto record = [&](const auto& item) { write_record(out, f.fields, &item); };
  if (is_text(f.kind)) return text(text_of(f, m));
  switch (f.kind) {
    case Kind::U32:
      out.append(std::to_string(as<std::uint32_t>(m)));
      return;
    case Kind::U64:
      out.append(std::to_string(as<std::uint64_t>(m)));
      return;
    case Kind::Flag:
      out.append(as<bool>(m) ? "true" : "false");
      return;
    case Kind::Json:
      return core::append_json(out, as<Json>(m));
    case Kind::Mapping:
      return append_list(out, "{}", as<StringMap>(m), [&](const auto& entry) {
        text(entry.first);
        out.push_back(':');
        text(entry.second);
      });
    case Kind::NodeRefs:
      return append_list(out, "[]", as<std::vector<NodeId>>(m), [&](const NodeId& id) { text(id.str()); });
    case Kind::Record:
      return write_record(out, f.fields, m);
    case Kind::Nodes:
      return append_list(out, "[]", as<std::vector<NodeDefinition>>(m), record);
    case Kind::Edges:
      return append_list(out, "[]", as<std::vector<EdgeDefinition>>(m), record);
    case Kind::Channels:
      return append_list(out, "{}", as<std::map<std::string, ChannelDefinition>>(m), [&](const auto& entry) {
        text(entry.first);
        out.push_back(':');
        record(entry.second);
      });
    case Kind::ChannelValues:
      return core::append_json(out, as<ChannelMap>(m));
    default:
      return;  // text kinds, above
  }
}

// Compact, the members in the table's order (or the given one).
void write_record(std::string& out, std::span<const Field> fields, const void* record,
                  std::span<const std::uint8_t> order) {
  out.push_back('{');
  bool first = true;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const Field& f = fields[order.empty() ? k : order[k]];
    const void* m = given(f, record);
    if (!m) continue;
    if (!first) out.push_back(',');
    first = false;
    // Names are fixed ASCII words: no escaping.
    out.push_back('"');
    out.append(f.name);
    out.append("\":");
    write_member(out, f, m);
  }
  out.push_back('}');
}

// ---- the value form, in which states travel inside other states ----

std::unexpected<std::string> invalid_type(const Json& v, std::string_view expected) {
  return std::unexpected(core::fmt("invalid type: {}, expected {}", core::describe_json(v), expected));
}

Json member_value(const Field& f, const void* m) {
  if (f.kind == Kind::U64) return as<std::uint64_t>(m);
  if (f.kind == Kind::ChannelValues) return Json(as<ChannelMap>(m));
  return text_of(f, m);
}

std::expected<void, std::string> read_record_value(const Json& v, std::span<const Field> fields, void* record);

// Each element of an array value, read by read(list.emplace_back(), element).
template <typename T, typename Read>
std::expected<void, std::string> read_list_value(const Json& v, std::vector<T>& list, Read read) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  list.reserve(v.size());
  for (const Json& item : v.get_ref<const Json::array_t&>()) VELMORA_RETURN_IF_ERROR(read(list.emplace_back(), item));
  return {};
}

template <typename Map, typename Read>
std::expected<void, std::string> read_map_value(const Json& v, Map& map, Read read) {
  if (!v.is_object()) return invalid_type(v, "a map");
  for (const auto& [name, item] : v.get_ref<const Json::object_t&>()) VELMORA_RETURN_IF_ERROR(read(map[name], item));
  return {};
}

std::expected<void, std::string> read_member_value(const Field& f, const Json& v, void* m) {
  auto record = [&](auto& item, const Json& value) { return read_record_value(value, f.fields, &item); };
  auto string = [](const Json& value) -> std::expected<std::string, std::string> {
    if (!value.is_string()) return invalid_type(value, "a string");
    return std::string(value.str());
  };
  if (is_text(f.kind)) {
    VELMORA_TRY(std::string text, string(v));
    return set_text(f, std::move(text), m);
  }
  switch (f.kind) {
    case Kind::U32:
    case Kind::U64: {
      const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.as_int64() >= 0);
      if (f.kind == Kind::U64) {
        if (!whole) return invalid_type(v, "u64");
        as<std::uint64_t>(m) = v.as_uint64();
      } else {
        if (!whole || v.as_uint64() > UINT32_MAX) return invalid_type(v, "u32");
        as<std::uint32_t>(m) = static_cast<std::uint32_t>(v.as_uint64());
      }
      return {};
    }
    case Kind::Flag:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      as<bool>(m) = v.get<bool>();
      return {};
    case Kind::Json:
      as<Json>(m) = v;
      return {};
    case Kind::ChannelValues:
      if (!v.is_object()) return invalid_type(v, "a map");
      as<ChannelMap>(m) = ChannelMap::share(v);
      return {};
    case Kind::Mapping:
      return read_map_value(v, as<StringMap>(m), [&](std::string& text, const Json& item) -> std::expected<void, std::string> {
        VELMORA_TRY(text, string(item));
        return {};
      });
    case Kind::NodeRefs:
      return read_list_value(v, as<std::vector<NodeId>>(m), [&](NodeId& id, const Json& item) -> std::expected<void, std::string> {
        VELMORA_TRY(std::string text, string(item));
        id = NodeId(std::move(text));
        return {};
      });
    case Kind::Record:
      return read_record_value(v, f.fields, m);
    case Kind::Nodes:
      return read_list_value(v, as<std::vector<NodeDefinition>>(m), record);
    case Kind::Edges:
      return read_list_value(v, as<std::vector<EdgeDefinition>>(m), record);
    case Kind::Channels:
      return read_map_value(v, as<std::map<std::string, ChannelDefinition>>(m), record);
    default:
      return {};  // text kinds, above
  }
}

// The value form of read_record: unknown members are skipped, a null optional stays absent. Its
// faults carry no position.
std::expected<void, std::string> read_record_value(const Json& v, std::span<const Field> fields, void* record) {
  if (!v.is_object()) return invalid_type(v, "a map");
  for (const Field& f : fields) {
    const Json* m = core::member(v, f.name);
    if (!m) {
      if (f.need == kRequired) return std::unexpected(core::missing_field(f.name));
      continue;
    }
    if (f.nullable && m->is_null()) continue;
    VELMORA_RETURN_IF_ERROR(read_member_value(f, *m, f.at(record, true)));
  }
  return {};
}

}  // namespace

std::expected<GraphDefinition, std::string> parse_graph_definition(std::string_view text) {
  try {
    JsonReader r(text);
    GraphDefinition d;
    read_record(r, kFields<GraphDefinition>, &d);
    r.finish();
    return d;
  } catch (const core::JsonFault& fault) {
    return std::unexpected(std::string(fault.what()));
  }
}

std::expected<GraphDefinition, std::string> read_graph_definition(const Json& value) {
  GraphDefinition d;
  if (read_record_value(value, kFields<GraphDefinition>, &d)) return d;
  // The fault is named as the text reader names it, with its place in the value's compact text.
  return parse_graph_definition(core::to_json_text(value));
}

std::string write_graph_definition(const GraphDefinition& d) {
  std::string out;
  out.reserve(256 + 128 * (d.nodes.size() + d.edges.size()));
  write_record(out, kFields<GraphDefinition>, &d);
  return out;
}

void append_graph_state(std::string& out, const GraphState& s) {
  write_record(out, kFields<GraphState>, &s, kStateOrder);
}

Json graph_state_to_value(const GraphState& s) {
  Json::object_t members;
  members.reserve(std::size(kFields<GraphState>));
  for (std::uint8_t i : kStateOrder) {
    if (const void* m = given(kFields<GraphState>[i], &s))
      members.append_sorted(std::string(kFields<GraphState>[i].name),
                            member_value(kFields<GraphState>[i], m));
  }
  return Json(std::move(members));
}

std::expected<GraphState, std::string> graph_state_from_value(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "struct GraphState");
  GraphState s;
  for (const Field& f : kFields<GraphState>) {
    const Json* m = core::member(v, f.name);
    if (!m || (f.nullable && m->is_null())) {
      if (f.need == kRequired) return std::unexpected(core::missing_field(f.name));
      continue;
    }
    VELMORA_RETURN_IF_ERROR(read_member_value(f, *m, f.at(&s, true)));
  }
  return s;
}

}  // namespace velmora::graph
