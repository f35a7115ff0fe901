// listJoiner and deduplicator.
#include "components/text_builders.hpp"
#include "core/text.hpp"

namespace velmora::components {

namespace {

enum class JoinMode { Concat, Union, Interleave };

// Lets a channel holding anything other than an array read as an empty list. The returned
// reference points either into the value or at a static empty array, so it stays valid while the
// value lives.
const Json::array_t& array_or_empty(const Json& value) {
  static const Json::array_t empty;
  return value.is_array() ? value.get_ref<const Json::array_t&>() : empty;
}

}  // namespace

// Reads and checks the settings once. Mode defaults to concat, and an unknown mode is refused
// before fromChannels is read. The returned function joins the arrays named in fromChannels into
// one array on the into channel.
Built<ComponentFn> build_list_joiner(const Json& p) {
  constexpr std::string_view k = "listJoiner";
  VELMORA_TEXT_TRY(into, required_string(k, p, "into"));
  VELMORA_TEXT_TRY(mode_name, optional_string(k, p, "mode"));
  std::string name = mode_name->value_or("concat");
  JoinMode mode;
  if (name == "concat")
    mode = JoinMode::Concat;
  else if (name == "union")
    mode = JoinMode::Union;
  else if (name == "interleave")
    mode = JoinMode::Interleave;
  else
    return std::unexpected(ComponentError::invalid(
        k, "mode", core::fmt("expected \"concat\", \"union\" or \"interleave\", got \"{}\"", name)));
  VELMORA_TEXT_TRY(from_channels, required_string_list(k, p, "fromChannels"));
  return ComponentFn([into = *into, mode, from_channels = *from_channels](const graph::GraphState& state) {
    std::vector<const Json::array_t*> lists;
    // Channels that do not hold an array count as empty lists, so they add nothing and never
    // lengthen the interleave walk.
    for (const auto& name : from_channels) lists.push_back(&array_or_empty(channel(state.channels, name)));
    Json::array_t out;
    if (mode == JoinMode::Interleave) {
      std::size_t longest = 0;
      for (const auto* list : lists) longest = std::max(longest, list->size());
      // Round i takes the i-th item of each list that is long enough. For example, [a,b,c] and [x]
      // give a, x, b, c.
      for (std::size_t i = 0; i < longest; ++i)
        for (const auto* list : lists)
          if (i < list->size()) out.push_back((*list)[i]);
    } else {
      for (const auto* list : lists) out.insert(out.end(), list->begin(), list->end());
      // Union concatenates first and then deduplicates the whole array with no key.
      if (mode == JoinMode::Union) out = dedupe_array(out, std::nullopt);
    }
    return one_channel(into, Json(std::move(out)));
  });
}

Built<ComponentFn> build_deduplicator(const Json& p) {
  constexpr std::string_view k = "deduplicator";
  VELMORA_TEXT_TRY(from, required_string(k, p, "from"));
  VELMORA_TEXT_TRY(into, required_string(k, p, "into"));
  VELMORA_TEXT_TRY(key, optional_string(k, p, "key"));
  // The optional key goes to dedupe_array as it stands. A source that is not an array yields an
  // empty array.
  return ComponentFn([from = *from, into = *into, key = *key](const graph::GraphState& state) {
    return one_channel(into, Json(dedupe_array(array_or_empty(channel(state.channels, from)), key)));
  });
}

}  // namespace velmora::components
