#include "runtime/channels.hpp"

#include <vector>

#include "core/text.hpp"

namespace velmora::runtime {

using core::Json;
using graph::ChannelMap;
using graph::ChannelReducer;

ChannelMap build_initial_channels(ChannelMap input, const graph::GraphDefinition& definition) {
  if (definition.channels.empty()) return input;
  // Every declared channel with its default (or null), then the given values over them: both
  // lists are sorted by name, so this is one pass however many channels there are.
  ChannelMap channels;
  Json::object_t& members = channels.mut();
  members.reserve(definition.channels.size());
  for (const auto& [name, decl] : definition.channels)
    members.append_sorted(std::string(name), decl.default_value ? Json(*decl.default_value) : Json(nullptr));
  channels.merge(std::move(input));
  return channels;
}

namespace {

// The append reducer in place: a list grows by the value (or by its elements when it is a list);
// a value that is not a list becomes the first element. A list nobody else holds is not copied.
void append_into(Json& slot, const Json& value) {
  if (!slot.is_array()) {
    Json::array_t list;
    if (!slot.is_null()) list.push_back(std::move(slot));
    slot = Json(std::move(list));
  }
  Json::array_t& list = slot.get_ref<Json::array_t&>();
  if (value.is_array()) {
    const auto& items = value.get_ref<const Json::array_t&>();
    list.insert(list.end(), items.begin(), items.end());
  } else {
    list.push_back(value);
  }
}

// The merge reducer in place: an object's members go over the old object's; any other value,
// or an old value that is not an object, is replaced.
void merge_into(Json& slot, const Json& value) {
  if (!value.is_object() || !slot.is_object()) {
    slot = value;
    return;
  }
  slot.get_ref<Json::object_t&>().merge(Json::object_t(value.get_ref<const Json::object_t&>()));
}

}  // namespace

void apply_update(ChannelMap& channels, ChannelMap update, const graph::GraphDefinition& definition) {
  for (const auto& [name, value] : update) {
    auto decl = definition.channels.find(name);
    const ChannelReducer reducer =
        decl == definition.channels.end() ? ChannelReducer::Replace : decl->second.reducer;
    if (reducer == ChannelReducer::Replace) {
      channels.insert_or_assign(name, value);
      continue;
    }
    Json& slot = channels[name];
    if (reducer == ChannelReducer::Append) {
      append_into(slot, value);
    } else {
      merge_into(slot, value);
    }
  }
}

ChannelMap mask_no_log(ChannelMap writes, const graph::GraphDefinition& definition) {
  std::vector<std::string> masked;
  for (const auto& [name, value] : writes) {
    auto decl = definition.channels.find(name);
    if (decl != definition.channels.end() && decl->second.no_log) masked.push_back(name);
  }
  for (auto& name : masked) writes.insert_or_assign(std::move(name), std::string(kRedacted));
  return writes;
}

std::string Inbox::key(const graph::RunId& run_id, const graph::NodeId& node_id) {
  return core::fmt("{}|{}", run_id.str(), node_id.str());
}

void Inbox::inject(const graph::RunId& run_id, const graph::NodeId& node_id, Json value) {
  std::string k = key(run_id, node_id);
  std::lock_guard lock(mutex_);
  values_[std::move(k)].push_back(std::move(value));
  waiting_.fetch_add(1, std::memory_order_release);
}

std::optional<Json> Inbox::consume(const graph::RunId& run_id, const graph::NodeId& node_id) {
  // Most runs never inject anything: they skip the key and the lock.
  if (waiting_.load(std::memory_order_acquire) == 0) return std::nullopt;
  const std::string k = key(run_id, node_id);
  std::lock_guard lock(mutex_);
  auto it = values_.find(k);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  Json value = std::move(it->second.front());
  it->second.pop_front();
  waiting_.fetch_sub(1, std::memory_order_release);
  return value;
}

graph::GraphState with_injected(const graph::GraphState& state, std::optional<Json> injected) {
  graph::GraphState copy = state;
  if (injected) copy.channels.insert_or_assign(std::string(kInjectedChannel), std::move(*injected));
  return copy;
}

ChannelMap apply_input_mapping(const ChannelMap& parent, const std::optional<graph::StringMap>& mapping) {
  if (!mapping) return parent;
  ChannelMap out;
  for (const auto& [dest, source] : *mapping) {
    auto it = parent.find(source);
    if (it != parent.end()) out.insert_or_assign(dest, it->second);
  }
  return out;
}

void apply_output_mapping(ChannelMap& parent, const ChannelMap& child,
                          const std::optional<graph::StringMap>& mapping) {
  if (!mapping) {
    parent.merge(ChannelMap(child));
    return;
  }
  for (const auto& [dest, source] : *mapping) {
    auto it = child.find(source);
    parent.insert_or_assign(dest, it == child.end() ? Json(nullptr) : it->second);
  }
}

Json project_output(const ChannelMap& child, const std::optional<graph::StringMap>& mapping) {
  if (!mapping) return Json(child);
  Json::object_t out;
  for (const auto& [dest, source] : *mapping) {
    auto it = child.find(source);
    out.insert_or_assign(dest, it == child.end() ? Json(nullptr) : it->second);
  }
  return Json(std::move(out));
}

Json project_output(ChannelMap&& child, const std::optional<graph::StringMap>& mapping) {
  if (!mapping) return Json(std::move(child));
  return project_output(static_cast<const ChannelMap&>(child), mapping);
}

core::Json visible_channels(const graph::ChannelMap& channels) {
  core::Json::object_t shown;
  shown.reserve(channels.size());
  for (const auto& [name, value] : channels)
    if (!is_reserved_channel(name)) shown.entries().emplace_back(name, value);
  return core::Json(std::move(shown));
}

}  // namespace velmora::runtime
