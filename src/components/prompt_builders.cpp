#include "components/prompt_builders.hpp"

#include "components/prompt_template.hpp"
#include "core/text.hpp"

namespace velmora::components {

using core::fmt;

namespace {

const Json::array_t& array_channel(const graph::ChannelMap& channels, const std::string& name) {
  static const Json::array_t empty;
  const Json& v = channel(channels, name);
  return v.is_array() ? v.get_ref<const Json::array_t&>() : empty;
}

// The member `key` of an object item as it is, or nullptr.
const Json* member_of(const Json& item, std::string_view key) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(key);
  return it == item.end() ? nullptr : &*it;
}

struct Capsule {
  std::string into;
  std::string chunks_from;
  std::string query_from;
  std::vector<std::string> discarded_from;
};

Built<std::optional<Capsule>> read_capsule(const Json& params) {
  constexpr std::string_view c = "promptBuilder";
  auto it = params.find("capsule");
  if (it == params.end() || it->is_null()) return std::optional<Capsule>{};
  const Json& p = *it;
  auto into = required_string(c, p, "into");
  if (!into) return std::unexpected(into.error());
  auto chunks = required_string(c, p, "chunksFrom");
  if (!chunks) return std::unexpected(chunks.error());
  auto query = required_string(c, p, "queryFrom");
  if (!query) return std::unexpected(query.error());
  auto discarded = optional_string_list(c, p, "discardedFrom");
  if (!discarded) return std::unexpected(discarded.error());
  return Capsule{*into, *chunks, *query, discarded->value_or(std::vector<std::string>{})};
}

Json capsule_value(const Capsule& cap, const graph::ChannelMap& channels, const std::string& rendered) {
  Json::array_t order, chunks, discarded;
  for (const Json& chunk : array_channel(channels, cap.chunks_from)) {
    const Json* id = member_of(chunk, "id");
    const Json* provenance = member_of(chunk, "provenance");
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

struct MessageSpec {
  std::string role;
  std::optional<std::string> content;  // a template
  std::string content_from;            // used when there is no content
};

Built<std::vector<MessageSpec>> read_messages(const Json& params) {
  constexpr std::string_view c = "chatMessageBuilder";
  auto it = params.find("messages");
  if (it == params.end()) return std::unexpected(ComponentError::missing(c, "messages"));
  if (!it->is_array())
    return std::unexpected(
        ComponentError::invalid(c, "messages", "expected an array of { role, content|contentFrom }"));
  std::vector<MessageSpec> specs;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& m = (*it)[i];
    const Json* role = member_of(m, "role");
    if (!role || !role->is_string())
      return std::unexpected(
          ComponentError::invalid(c, "messages", fmt("message {} is missing a string `role`", i)));
    std::string_view r = role->str();
    if (r != "system" && r != "user" && r != "assistant")
      return std::unexpected(
          ComponentError::invalid(c, "messages", fmt("message {} has unknown role `{}`", i, r)));
    const Json* content = member_of(m, "content");
    const Json* from = member_of(m, "contentFrom");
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
  auto tmpl = required_string(c, params, "template");
  if (!tmpl) return std::unexpected(tmpl.error());
  auto into = required_string(c, params, "into");
  if (!into) return std::unexpected(into.error());
  auto capsule = read_capsule(params);
  if (!capsule) return std::unexpected(capsule.error());
  return [tmpl = *tmpl, into = *into, capsule = *capsule](const graph::GraphState& s) {
    std::string rendered = render_template(tmpl, s.channels);
    graph::ChannelMap out;
    Json cap = capsule ? capsule_value(*capsule, s.channels, rendered) : Json();
    out[into] = std::move(rendered);
    // Written second: when both name one channel, the capsule is what remains.
    if (capsule) out[capsule->into] = std::move(cap);
    return out;
  };
}

Built<ComponentFn> build_chat_message_builder(const Json& params) {
  constexpr std::string_view c = "chatMessageBuilder";
  auto into = required_string(c, params, "into");
  if (!into) return std::unexpected(into.error());
  auto system_from = optional_string(c, params, "systemFrom");
  if (!system_from) return std::unexpected(system_from.error());
  auto specs = read_messages(params);
  if (!specs) return std::unexpected(specs.error());
  return [into = *into, system_from = *system_from, specs = std::move(*specs)](const graph::GraphState& s) {
    Json::array_t list;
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
  auto from = required_string(c, params, "from");
  if (!from) return std::unexpected(from.error());
  auto into = required_string(c, params, "into");
  if (!into) return std::unexpected(into.error());
  auto context_from = optional_string(c, params, "contextFrom");
  if (!context_from) return std::unexpected(context_from.error());
  auto tmpl = optional_string(c, params, "template");
  if (!tmpl) return std::unexpected(tmpl.error());
  return [from = *from, into = *into, context_from = *context_from,
          tmpl = *tmpl](const graph::GraphState& s) {
    std::string answer = value_to_text(channel(s.channels, from));
    std::string citations;
    if (context_from) {
      const Json& context = channel(s.channels, *context_from);
      if (context.is_array()) {
        std::size_t m = 0;
        for (const Json& item : context) {
          const Json* content = member_of(item, "content");
          std::string text = value_to_text(content ? *content : item);
          const Json* id = member_of(item, "id");
          if (m > 0) citations += '\n';
          ++m;
          citations += id && id->is_string() ? fmt("[{}] {}: {}", m, id->str(), text)
                                             : fmt("[{}] {}", m, text);
        }
      }
    }
    std::string result;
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
