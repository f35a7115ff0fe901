// metadataFilter, documentJoiner and documentWriter.
#include "components/retrieval.hpp"
#include "components/routing_predicate.hpp"
#include "core/text.hpp"

namespace velmora::components {

Built<ComponentFn> build_metadata_filter(const Json& p) {
  constexpr std::string_view C = "metadataFilter";
  VELMORA_BUILT_TRY(from, required_string(C, p, "from"));
  VELMORA_BUILT_TRY(into, required_string(C, p, "into"));
  VELMORA_BUILT_TRY(field, required_string(C, p, "field"));
  VELMORA_BUILT_TRY(op_name, required_string(C, p, "op"));
  auto op = parse_predicate_op(*op_name);
  // An unknown op name fails the build instead of failing at run time.
  if (!op) return std::unexpected(ComponentError::invalid(C, "op", core::fmt("unknown op `{}`", *op_name)));
  Json value;
  // value is read only for ops that need one. A null value counts as missing, and numeric ops also
  // reject a non-number here, so the predicate never sees a wrong type.
  if (op_needs_value(*op)) {
    auto v = p.find("value");
    if (v == p.end() || v->is_null()) return std::unexpected(ComponentError::missing(C, "value"));
    if (op_is_numeric(*op) && !v->is_number())
      return std::unexpected(ComponentError::invalid(C, "value", "numeric op requires a numeric value"));
    value = *v;
  }
  return ComponentFn([from = std::move(*from), into = std::move(*into), field = std::move(*field),
                      predicate = Predicate(*op, std::move(value))](const graph::GraphState& s) {
    Json::array_t kept;
    // Items keep their channel order. Each item is tested on the value at field and copied whole
    // when the predicate holds.
    for (const Json& item : array_channel(s.channels, from))
      if (predicate.holds(find_path(item, field))) kept.push_back(item);
    graph::ChannelMap out;
    out.emplace(into, std::move(kept));
    return out;
  });
}

namespace {

// Appends the items of an array channel; other values add nothing.
void append_channel(Json::array_t& list, const graph::ChannelMap& channels, const std::string& name) {
  const auto& items = array_channel(channels, name);
  list.insert(list.end(), items.begin(), items.end());
}

}  // namespace

Built<ComponentFn> build_document_joiner(const Json& p) {
  constexpr std::string_view C = "documentJoiner";
  VELMORA_BUILT_TRY(into, required_string(C, p, "into"));
  VELMORA_BUILT_TRY(dedupe_by, optional_string(C, p, "dedupeBy"));
  auto from = p.find("fromChannels");
  // fromChannels must be present and an array, and every entry a string. The error names the index
  // of the first bad entry.
  if (from == p.end()) return std::unexpected(ComponentError::missing(C, "fromChannels"));
  if (!from->is_array())
    return std::unexpected(ComponentError::invalid(C, "fromChannels", "expected an array of channel names"));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < from->size(); ++i) {
    const Json& name = (*from)[i];
    if (!name.is_string())
      return std::unexpected(
          ComponentError::invalid(C, "fromChannels", core::fmt("entry {} is not a string", i)));
    names.push_back(name.get<std::string>());
  }
  return ComponentFn([into = std::move(*into), dedupe_by = std::move(*dedupe_by),
                      names = std::move(names)](const graph::GraphState& s) {
    Json::array_t list;
    // Channels are concatenated in listed order, so a name listed twice adds its items twice.
    // dedupe_array then keeps the first occurrence of each key.
    for (const std::string& name : names) append_channel(list, s.channels, name);
    graph::ChannelMap out;
    out.emplace(into, dedupe_by ? dedupe_array(list, dedupe_by) : std::move(list));
    return out;
  });
}

Built<ComponentFn> build_document_writer(const Json& p) {
  constexpr std::string_view C = "documentWriter";
  VELMORA_BUILT_TRY(from, required_string(C, p, "from"));
  VELMORA_BUILT_TRY(into, required_string(C, p, "into"));
  VELMORA_BUILT_TRY(store, optional_string(C, p, "store"));
  VELMORA_BUILT_TRY(dedupe_by, optional_string(C, p, "dedupeBy"));
  // Without store, the writer reads from its own output channel, so each run appends the new items
  // to what is already there.
  std::string store_name = store->value_or(*into);
  return ComponentFn([from = std::move(*from), into = std::move(*into), store = std::move(store_name),
                      dedupe_by = std::move(*dedupe_by)](const graph::GraphState& s) {
    Json::array_t list;
    // Stored items go first, so when deduping, an existing entry wins over an incoming one with
    // the same key.
    append_channel(list, s.channels, store);
    append_channel(list, s.channels, from);
    graph::ChannelMap out;
    out.emplace(into, dedupe_by ? dedupe_array(list, dedupe_by) : std::move(list));
    return out;
  });
}

}  // namespace velmora::components
