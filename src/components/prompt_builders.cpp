/*
 * Builds three components that turn channel values into prompt text, chat message lists and final
 * answers. Each builder reads and checks its params once and returns the first error. It keeps the
 * parsed values in a closure that runs against a graph state and returns only the channels it
 * writes. Helpers in the anonymous namespace read lists from channels and parse nested params,
 * while render_template fills the placeholders of every template.
 */
#include "components/prompt_builders.hpp"

#include "components/prompt_template.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace velmora::components {

using core::fmt;

namespace {

// Returns the channel's array by reference. If the channel is missing or is not an array, it
// returns a shared static empty array, so callers can loop without checks or copies.
const Json::array_t& array_channel(const graph::ChannelMap& channels, const std::string& name) {
  static const Json::array_t empty;
  const Json& v = channel(channels, name);
  return v.is_array() ? v.get_ref<const Json::array_t&>() : empty;
}

using core::member;

struct Capsule {
  std::string into;
  std::string chunks_from;
  std::string query_from;
  std::vector<std::string> discarded_from;
};

// An absent or null capsule yields an empty optional, and then no capsule is written. Any other
// value is read through required_string, so a non-object capsule reports a missing `into`, and the
// error names promptBuilder. discardedFrom defaults to no channels.
Built<std::optional<Capsule>> read_capsule(const Json& params) {
  constexpr std::string_view c = "promptBuilder";
  const Json* p = core::non_null_member(params, "capsule");
  if (!p) return std::optional<Capsule>{};
  VELMORA_TRY(auto into, required_string(c, *p, "into"));
  VELMORA_TRY(auto chunks, required_string(c, *p, "chunksFrom"));
  VELMORA_TRY(auto query, required_string(c, *p, "queryFrom"));
  VELMORA_TRY(auto discarded, optional_string_list(c, *p, "discardedFrom"));
  return Capsule{std::move(into), std::move(chunks), std::move(query),
                 std::move(discarded).value_or(std::vector<std::string>{})};
}

// Adds one entry per chunk, in list order. order holds the id, which is null when absent or when
// the chunk is not an object. chunks pairs that id with the provenance, or with an empty array.
// Discarded items from each listed channel are appended in turn, and missing or non-array channels
// add nothing.
Json capsule_value(const Capsule& cap, const graph::ChannelMap& channels, const std::string& rendered) {
  Json::array_t order, chunks, discarded;
  for (const Json& chunk : array_channel(channels, cap.chunks_from)) {
    const Json* id = member(chunk, "id");
    const Json* provenance = member(chunk, "provenance");
    order.push_back(id ? *id : Json());
    chunks.push_back(
        Json::object_t{{"id", id ? *id : Json()}, {"provenance", provenance ? *provenance : Json::array()}});
  }
  for (const auto& name : cap.discarded_from) {
    const auto& items = array_channel(channels, name);
    discarded.insert(discarded.end(), items.begin(), items.end());
  }
  return Json::object_t{
      {"chunks", std::move(chunks)},
      {"discarded", std::move(discarded)},
      {"order", std::move(order)},
      {"queryHash", sha256_hex(value_to_text(channel(channels, cap.query_from)))},
      {"renderedHash", sha256_hex(rendered)},
  };
}

// content is a template rendered at run time. content_from names a channel that is read as text.
struct MessageSpec {
  std::string role;
  std::optional<std::string> content;  // a template
  std::string content_from;            // used when there is no content
};

// Every message needs a string role of system, user or assistant. A string content wins over
// contentFrom. A non-string content is ignored, so contentFrom is used if it is a string. Errors
// give the zero-based message index.
Built<std::vector<MessageSpec>> read_messages(const Json& params) {
  constexpr std::string_view c = "chatMessageBuilder";
  const Json* list = member(params, "messages");
  if (!list) return std::unexpected(ComponentError::missing(c, "messages"));
  if (!list->is_array())
    return std::unexpected(
        ComponentError::invalid(c, "messages", "expected an array of { role, content|contentFrom }"));
  std::vector<MessageSpec> specs;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& m = (*list)[i];
    const Json* role = member(m, "role");
    if (!role || !role->is_string())
      return std::unexpected(
          ComponentError::invalid(c, "messages", fmt("message {} is missing a string `role`", i)));
    std::string_view r = role->str();
    if (r != "system" && r != "user" && r != "assistant")
      return std::unexpected(
          ComponentError::invalid(c, "messages", fmt("message {} has unknown role `{}`", i, r)));
    const Json* content = member(m, "content");
    const Json* from = member(m, "contentFrom");
    MessageSpec spec{std::string(r), {}, {}};
    if (content && content->is_string())
      spec.content = content->get<std::string>();
    else if (from && from->is_string())
      spec.content_from = from->get<std::string>();
    else
      return std::unexpected(
          ComponentError::invalid(c, "messages", fmt("message {} needs `content` or `contentFrom`", i)));
    specs.push_back(std::move(spec));
  }
  return specs;
}

Json message(std::string role, std::string content) {
  return Json::object_t{{"content", std::move(content)}, {"role", std::move(role)}};
}

}  // namespace

Built<ComponentFn> build_prompt_builder(const Json& params) {
  constexpr std::string_view c = "promptBuilder";
  VELMORA_TRY(auto tmpl, required_string(c, params, "template"));
  VELMORA_TRY(auto into, required_string(c, params, "into"));
  VELMORA_TRY(auto capsule, read_capsule(params));
  return [tmpl = std::move(tmpl), into = std::move(into),
          capsule = std::move(capsule)](const graph::GraphState& s) {
    std::string rendered = render_template(tmpl, s.channels);
    graph::ChannelMap out;
    // The capsule is built before rendered is moved into the output, because renderedHash needs
    // that text. Moving first would hash the moved-from string.
    Json cap = capsule ? capsule_value(*capsule, s.channels, rendered) : Json();
    out[into] = std::move(rendered);
    // Written second: when both name one channel, the capsule is what remains.
    if (capsule) out[capsule->into] = std::move(cap);
    return out;
  };
}

Built<ComponentFn> build_chat_message_builder(const Json& params) {
  constexpr std::string_view c = "chatMessageBuilder";
  VELMORA_TRY(auto into, required_string(c, params, "into"));
  // systemFrom is read before messages, so its error wins when both are bad.
  VELMORA_TRY(auto system_from, optional_string(c, params, "systemFrom"));
  VELMORA_TRY(auto specs, read_messages(params));
  return [into = std::move(into), system_from = std::move(system_from),
          specs = std::move(specs)](const graph::GraphState& s) {
    Json::array_t list;
    // The system message comes first, and only when the channel exists and its text is non-empty.
    // The specs follow in param order, including any with the system role.
    if (system_from && s.channels.contains(*system_from)) {
      std::string system = value_to_text(channel(s.channels, *system_from));
      if (!system.empty()) list.push_back(message("system", std::move(system)));
    }
    for (const auto& spec : specs)
      list.push_back(message(spec.role, spec.content
                                            ? render_template(*spec.content, s.channels)
                                            : value_to_text(channel(s.channels, spec.content_from))));
    return graph::ChannelMap{{into, std::move(list)}};
  };
}

Built<ComponentFn> build_answer_builder(const Json& params) {
  constexpr std::string_view c = "answerBuilder";
  VELMORA_TRY(auto from, required_string(c, params, "from"));
  VELMORA_TRY(auto into, required_string(c, params, "into"));
  VELMORA_TRY(auto context_from, optional_string(c, params, "contextFrom"));
  VELMORA_TRY(auto tmpl, optional_string(c, params, "template"));
  return [from = std::move(from), into = std::move(into), context_from = std::move(context_from),
          tmpl = std::move(tmpl)](const graph::GraphState& s) {
    std::string answer = value_to_text(channel(s.channels, from));
    std::string citations;
    if (context_from) {
      const Json& context = channel(s.channels, *context_from);
      if (context.is_array()) {
        std::size_t m = 0;
        // Items are numbered from 1. An item's text is its content member or, without one, the
        // whole item as text. Its id is shown only when it is a string. Example:
        // {"id":2,"content":{"k":1}} becomes "[2] {"k":1}".
        for (const Json& item : context) {
          const Json* content = member(item, "content");
          std::string text = value_to_text(content ? *content : item);
          const Json* id = member(item, "id");
          // Newlines go between entries, never after the last one.
          if (m > 0) citations += '\n';
          ++m;
          citations +=
              id && id->is_string() ? fmt("[{}] {}: {}", m, id->str(), text) : fmt("[{}] {}", m, text);
        }
      }
    }
    std::string result;
    // A template sees only answer and citations. Without a template, empty citations leave the
    // answer unchanged; this happens when there is no context, the context is not an array, or the
    // list is empty.
    if (tmpl)
      result = render_template(*tmpl, graph::ChannelMap{{"answer", answer}, {"citations", citations}});
    else if (citations.empty())
      result = std::move(answer);
    else
      result = fmt("{}\n\nSources:\n{}", answer, citations);
    return graph::ChannelMap{{into, std::move(result)}};
  };
}

}  // namespace velmora::components
