#include "runtime/channels.hpp"

#include "core/text.hpp"

namespace velmora::runtime {

using core::Json;
using graph::ChannelMap;
using graph::ChannelReducer;

ChannelMap build_initial_channels(ChannelMap input, const graph::GraphDefinition& definition) {
  // Every declared channel with its default (or null), then the given values over them: both
  // lists are sorted by name, so this is one pass however many channels there are.
  ChannelMap channels;
  channels.reserve(definition.channels.size());
  for (const auto& [name, decl] : definition.channels)
    channels.append_sorted(std::string(name), decl.default_value ? Json(*decl.default_value) : Json(nullptr));
  channels.merge(std::move(input));
  return channels;
}

namespace {

Json append_values(std::optional<Json> old, Json value) {
  Json::array_t list;
  if (old && old->is_array()) {
    list = std::move(old->get_ref<Json::array_t&>());
  } else if (old && !old->is_null()) {
    list.push_back(std::move(*old));
  }
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    list.insert(list.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  } else {
    list.push_back(std::move(value));
  }
  return Json(std::move(list));
}

Json merge_values(std::optional<Json> old, Json value) {
  if (!value.is_object()) return value;
  Json::object_t merged;
  if (old && old->is_object()) merged = std::move(old->get_ref<Json::object_t&>());
  merged.merge(std::move(value.get_ref<Json::object_t&>()));
  return Json(std::move(merged));
}

}  // namespace

void apply_update(ChannelMap& channels, ChannelMap update, const graph::GraphDefinition& definition) {
  for (auto& [name, value] : update) {
    auto decl = definition.channels.find(name);
    const ChannelReducer reducer =
        decl == definition.channels.end() ? ChannelReducer::Replace : decl->second.reducer;
    if (reducer == ChannelReducer::Replace) {
      channels.insert_or_assign(name, std::move(value));
      continue;
    }
    std::optional<Json> old;
    if (auto it = channels.find(name); it != channels.end()) old = std::move(it->second);
    Json combined = reducer == ChannelReducer::Append ? append_values(std::move(old), std::move(value))
                                                      : merge_values(std::move(old), std::move(value));
    channels.insert_or_assign(name, std::move(combined));
  }
}

ChannelMap mask_no_log(ChannelMap writes, const graph::GraphDefinition& definition) {
  for (auto& [name, value] : writes) {
    auto decl = definition.channels.find(name);
    if (decl != definition.channels.end() && decl->second.no_log) value = std::string(kRedacted);
  }
  return writes;
}

std::string Inbox::key(const graph::RunId& run_id, const graph::NodeId& node_id) {
  return core::fmt("{}|{}", run_id.str(), node_id.str());
}

void Inbox::inject(const graph::RunId& run_id, const graph::NodeId& node_id, Json value) {
  std::string k = key(run_id, node_id);
  std::lock_guard lock(mutex_);
  values_[std::move(k)].push_back(std::move(value));
}

std::optional<Json> Inbox::consume(const graph::RunId& run_id, const graph::NodeId& node_id) {
  const std::string k = key(run_id, node_id);
  std::lock_guard lock(mutex_);
  auto it = values_.find(k);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  Json value = std::move(it->second.front());
  it->second.pop_front();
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

}  // namespace velmora::runtime
