/*
 * Implements the chat-completions adapter. build_request_body turns an LlmRequest into a JSON
 * body, a port posts it, and read_response decodes the JSON answer into an LlmResponse;
 * to_response wraps the decoder's failures as provider errors. For streaming, HttpPort feeds each
 * event payload to an OpenAiStreamAccumulator. The accumulator gathers text, tool-call fragments,
 * the finish reason and usage, and forwards each text delta to the callback. Its finish() then
 * rebuilds a body shaped like a non-streamed answer, so both paths go through the same decoder.
 * Decoding a full body is strict, while stream events that do not parse or have the wrong shape
 * are skipped.
 */
#include "llm/openai_compatible.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "llm/base_address.hpp"
#include "llm/http_exchange.hpp"
#include "llm/http_wire.hpp"
#include "llm/providers.hpp"

namespace velmora::llm {

namespace {

// Each "{}" is filled with the fault text; the same texts serve the port's own faults and those
// reported by the exchange helpers.
constexpr ExchangeTexts kTexts{
    "openai-compatible request failed: {}",     "openai-compatible stream request failed: {}",
    "openai-compatible returned {}: {}",        "openai-compatible response decode failed: {}",
    "openai-compatible stream read failed: {}",
};
constexpr std::string_view kStreamError = "openai-compatible stream error: {}";

// For example, media type "image/png" with data "AAA" gives "data:image/png;base64,AAA".
std::string data_url(const MediaSource::Base64& b) {
  return core::fmt("data:{};base64,{}", b.media_type, b.data);
}

// One content part for a block, or null when the block cannot be sent.
Json content_part(const ContentBlock& block) {
  if (const auto* text = std::get_if<ContentBlock::Text>(&block.value))
    return Json{{"type", "text"}, {"text", text->text}};
  // An image goes out as a URL, either as given or packed into a data URL from base64. Any other
  // source returns null, and build_request_body then leaves the part out.
  if (const auto* image = std::get_if<ContentBlock::Image>(&block.value)) {
    std::string url;
    if (const auto* u = std::get_if<MediaSource::Url>(&image->source.value))
      url = u->url;
    else if (const auto* b = std::get_if<MediaSource::Base64>(&image->source.value))
      url = data_url(*b);
    else
      return nullptr;
    return Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}};
  }
  if (const auto* audio = std::get_if<ContentBlock::Audio>(&block.value)) {
    // Audio is sent only from base64. The format is the text after the last '/' of the media type,
    // so "audio/wav" gives "wav", and a type without '/' is used whole.
    const auto* b = std::get_if<MediaSource::Base64>(&audio->source.value);
    if (!b) return nullptr;
    auto slash = b->media_type.rfind('/');
    std::string format = slash == std::string::npos ? b->media_type : b->media_type.substr(slash + 1);
    return Json{{"type", "input_audio"}, {"input_audio", Json{{"data", b->data}, {"format", format}}}};
  }
  // The remaining block kind is a file, sent as a URL or a data URL in file_data.
  const auto& file = std::get<ContentBlock::File>(block.value);
  std::string file_data;
  if (const auto* u = std::get_if<MediaSource::Url>(&file.source.value))
    file_data = u->url;
  else if (const auto* b = std::get_if<MediaSource::Base64>(&file.source.value))
    file_data = data_url(*b);
  else
    return nullptr;
  return Json{{"type", "file"}, {"file", Json{{"file_data", file_data}}}};
}

// ---- reading an answer body; one shape fault anywhere fails the whole body ----

using wire::as_object;
using wire::as_string;
using wire::field;
using wire::required;

// The fields are kept exactly as read; the arguments are still unparsed text here.
struct RawToolCall {
  std::string id, name, arguments;
};
// has_choice tells a body with no choices apart from a first choice whose content is empty.
struct Decoded {
  bool has_choice = false;
  std::string content;
  std::vector<RawToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<LlmUsage> usage;
};

// The wire helpers report a shape fault by throwing WireFault, which read_chat_response catches.
// Every choice is checked, although only the first is kept, so a malformed later choice fails the
// whole body.
Decoded decode_chat_response(const Json& raw) {
  Decoded d;
  as_object(raw);
  if (const Json* choices = field(raw, "choices")) {
    wire::as_array(*choices);
    for (std::size_t i = 0; i < choices->size(); ++i) {
      const Json& choice = as_object((*choices)[i]);
      const Json& message = as_object(required(choice, "message"));
      auto content = wire::opt_string(message, "content");
      auto finish = wire::opt_string(choice, "finish_reason");
      std::vector<RawToolCall> calls;
      if (const Json* tcs = field(message, "tool_calls")) {
        for (const auto& tc : wire::as_array(*tcs)) {
          const Json& call = as_object(tc);
          const Json& fn = as_object(required(call, "function"));
          calls.push_back({as_string(required(call, "id")), as_string(required(fn, "name")),
                           as_string(required(fn, "arguments"))});
        }
      }
      // Only the first choice is recorded; missing content becomes empty text.
      if (i == 0) {
        d.has_choice = true;
        d.content = content.value_or("");
        d.tool_calls = std::move(calls);
        d.finish_reason = std::move(finish);
      }
    }
  }
  // Missing token counts become 0. The cached count is read only when the details object is
  // present, and otherwise stays unset.
  if (const Json* usage = field(raw, "usage")) {
    const Json& u = as_object(*usage);
    LlmUsage& counts = d.usage.emplace();
    counts.prompt_tokens = wire::opt_u32(u, "prompt_tokens").value_or(0);
    counts.completion_tokens = wire::opt_u32(u, "completion_tokens").value_or(0);
    if (const Json* details = field(u, "prompt_tokens_details"))
      counts.cache_read_tokens = wire::opt_u32(as_object(*details), "cached_tokens");
  }
  return d;
}

// Turns a thrown shape fault into its message, for example "missing field `message`".
std::expected<Decoded, std::string> read_chat_response(const Json& raw) {
  try {
    return decode_chat_response(raw);
  } catch (const wire::WireFault& fault) {
    return std::unexpected(std::string(fault.what()));
  }
}

}  // namespace

// ---- HttpPort ----

HttpPort::HttpPort(std::expected<std::string, std::string> base_url, std::optional<std::string> api_key)
    : api_key_(std::move(api_key)), client_(std::make_shared<HttpClient>()) {
  // A bad base is stored as text rather than failing construction, so the adapter can still be
  // built and every call reports the reason.
  if (base_url)
    base_url_ = std::move(*base_url);
  else
    base_error_ = std::move(base_url.error());
}

// A base fault is reported before any fault that key_fault finds in a present key.
std::optional<std::string> HttpPort::request_fault() const {
  if (base_error_) return base_error_;
  if (api_key_) return key_fault(*api_key_);
  return std::nullopt;
}

std::string HttpPort::url() const {
  // For example, a base of "x/v1//" gives "x/v1/chat/completions".
  return trim_trailing_slashes(base_url_) + "/chat/completions";
}

std::vector<HttpHeader> HttpPort::headers() const {
  std::vector<HttpHeader> h{{"content-type", "application/json"}};
  // An empty key sends no authorization header at all.
  if (api_key_ && !api_key_->empty()) h.push_back({"authorization", "Bearer " + *api_key_});
  return h;
}

async::Task<std::expected<Json, LlmError>> HttpPort::send(Json body) {
  // The request fails here before anything is sent.
  if (auto fault = request_fault())
    co_return std::unexpected(LlmError::provider_error(core::fmt(kTexts.request_failed, *fault)));
  // The local copy of the shared pointer holds the client for the whole exchange, across the
  // suspension.
  auto client = client_;
  auto text = co_await exchange_body(*client, url(), headers(), core::to_json_text(body), kTexts);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // A body that is not JSON fails with the decode text.
  auto parsed = core::parse_json(*text);
  if (!parsed)
    co_return std::unexpected(LlmError::provider_error(core::fmt(kTexts.decode_failed, parsed.error())));
  co_return std::move(*parsed);
}

async::Task<std::expected<Json, LlmError>> HttpPort::send_stream(Json body, StreamCallback on_chunk) {
  if (auto fault = request_fault())
    co_return std::unexpected(LlmError::provider_error(core::fmt(kTexts.stream_request_failed, *fault)));
  auto client = client_;
  // The accumulator lives in the coroutine frame. The callback captures it by reference, which
  // works because exchange_events is awaited before this function returns.
  OpenAiStreamAccumulator acc;
  auto done = co_await exchange_events(
      *client, url(), headers(), core::to_json_text(body), kTexts,
      [&](const std::string& payload) -> std::expected<StreamStep, LlmError> {
        auto delta = acc.push_event(payload);
        // An error event ends the stream with a provider error; such an event carries no delta.
        if (acc.error) return std::unexpected(LlmError::provider_error(core::fmt(kStreamError, *acc.error)));
        if (delta) on_chunk(*delta);
        // End after "[DONE]" tells the exchange to stop reading.
        return acc.ended ? StreamStep::End : StreamStep::More;
      });
  if (!done) co_return std::unexpected(std::move(done.error()));
  // finish builds a body from whatever was gathered, and the adapter then decodes it with
  // to_response.
  co_return acc.finish();
}

// ---- OpenAiStreamAccumulator ----

std::optional<std::string> OpenAiStreamAccumulator::push_event(std::string_view payload) {
  // The end marker is matched after trimming whitespace.
  if (core::trim(payload) == "[DONE]") {
    ended = true;
    return std::nullopt;
  }
  auto parsed = core::parse_json(payload);
  // Unparsable or non-object events are skipped rather than failing the stream.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& event = *parsed;
  // Several compatible servers report a failure mid-stream as an event holding only an error.
  if (const Json* failure = wire::field(event, "error")) {
    error = wire::stream_error_text(*failure);
    return std::nullopt;
  }
  // Each non-null usage replaces the one before it, so the last one sent wins.
  if (auto it = event.find("usage"); it != event.end() && !it->is_null()) usage = *it;
  auto choices = event.find("choices");
  // Only the first choice of each event is read.
  if (choices == event.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json& choice = (*choices)[0];
  if (!choice.is_object()) return std::nullopt;
  // A later string finish reason overwrites an earlier one; a null reason leaves the previous
  // value in place.
  if (auto fr = choice.find("finish_reason"); fr != choice.end() && fr->is_string())
    finish_reason = fr->get<std::string>();
  auto delta = choice.find("delta");
  if (delta == choice.end() || !delta->is_object()) return std::nullopt;
  if (auto tcs = delta->find("tool_calls"); tcs != delta->end() && tcs->is_array()) {
    for (const auto& tc : *tcs) {
      if (!tc.is_object()) continue;
      // A missing or invalid index counts as 0. Indexes above kMaxStreamIndex are skipped, which
      // bounds how far the vector can grow. An index of 2 on the first fragment creates three
      // entries, and finish later drops the unnamed gaps.
      std::uint64_t index = wire::non_negative_index(tc, "index").value_or(0);
      if (index > wire::kMaxStreamIndex) continue;
      while (tool_calls.size() <= index) tool_calls.emplace_back();
      auto& entry = tool_calls[index];
      // The id and name are taken only from non-empty strings, so later fragments that repeat them
      // empty do not erase them.
      if (auto id = tc.find("id");
          id != tc.end() && id->is_string() && !id->str().empty())
        entry.id = id->get<std::string>();
      if (auto fn = tc.find("function"); fn != tc.end() && fn->is_object()) {
        if (auto name = fn->find("name");
            name != fn->end() && name->is_string() && !name->str().empty())
          entry.name = name->get<std::string>();
        // Argument pieces are appended in the order they arrive; "{\"a\"" followed by ":1}" gives
        // "{\"a\":1}".
        if (auto args = fn->find("arguments"); args != fn->end() && args->is_string())
          entry.arguments += args->str();
      }
    }
  }
  // Empty text is neither stored nor passed to the callback.
  if (auto c = delta->find("content"); c != delta->end() && c->is_string()) {
    std::string text(c->str());
    if (!text.empty()) {
      content += text;
      return text;
    }
  }
  return std::nullopt;
}

Json OpenAiStreamAccumulator::finish() const {
  Json message = Json::object();
  message["content"] = content;
  Json calls = Json::array();
  for (const auto& tc : tool_calls) {
    // Entries with neither an id nor a name are dropped, such as the gaps left by skipped indexes.
    if (tc.id.empty() && tc.name.empty()) continue;
    calls.push_back(Json{{"id", tc.id},
                         {"type", "function"},
                         {"function", Json{{"name", tc.name}, {"arguments", tc.arguments}}}});
  }
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  Json choice = Json::object();
  choice["message"] = std::move(message);
  // An absent finish reason becomes null, which the decoder reads as no reason.
  choice["finish_reason"] = finish_reason ? Json(*finish_reason) : Json(nullptr);
  Json body = Json::object();
  // There is always exactly one choice, so decoding sets has_choice even when nothing streamed.
  body["choices"] = Json::array({std::move(choice)});
  if (usage) body["usage"] = *usage;
  return body;
}

// ---- OpenAiCompatibleAdapter ----

OpenAiCompatibleAdapter::OpenAiCompatibleAdapter(LlmProvider provider, std::string default_model,
                                                 std::unique_ptr<OpenAiCompatiblePort> port)
    : provider_(provider), default_model_(std::move(default_model)), port_(std::move(port)) {}

// Gives null for a provider that is not in the table or uses another wire format. Without a given
// base, provider_base_url supplies the base, and its error text becomes the HttpPort's base fault.
std::unique_ptr<OpenAiCompatibleAdapter> OpenAiCompatibleAdapter::for_provider(
    LlmProvider provider, std::optional<std::string> api_key, std::optional<std::string> model,
    std::optional<std::string> base_url) {
  const ProviderRow* row = provider_row(provider);
  if (!row || row->wire != WireFormat::OpenAiCompatible) return nullptr;
  std::expected<std::string, std::string> base =
      base_url ? std::move(*base_url) : provider_base_url(provider);
  return std::make_unique<OpenAiCompatibleAdapter>(
      provider, model ? std::move(*model) : row->default_model,
      std::make_unique<HttpPort>(std::move(base), std::move(api_key)));
}

// "" and names starting with "claude-" give the default, as do the three mock names. Any name
// containing '/', for example "org/model", is sent as it is, and so is any other name.
std::string OpenAiCompatibleAdapter::choose_model(const std::string& m, const std::string& default_model) {
  if (m.empty()) return default_model;
  if (m.find('/') != std::string::npos) return m;
  if (m.starts_with("claude-")) return default_model;
  if (m == "mock" || m == "mock-model" || m == "react-agent") return default_model;
  return m;
}

Json OpenAiCompatibleAdapter::build_request_body(const LlmRequest& request,
                                                 const std::string& default_model) {
  Json body = Json::object();
  body["model"] = choose_model(request.model, default_model);
  Json messages = Json::array();
  // A system message is added first, and only when the system text is not empty.
  if (request.system && !request.system->empty())
    messages.push_back(Json{{"role", "system"}, {"content", *request.system}});
  for (const auto& m : request.messages) {
    Json msg = Json::object();
    msg["role"] = m.role;
    // With blocks, content is an array of parts, from which unsendable parts are left out, so the
    // array may be empty. Without blocks, content is the plain text.
    if (m.blocks) {
      Json parts = Json::array();
      for (const auto& block : *m.blocks) {
        Json part = content_part(block);
        if (!part.is_null()) parts.push_back(std::move(part));
      }
      msg["content"] = std::move(parts);
    } else {
      msg["content"] = m.content;
    }
    if (m.tool_calls) {
      Json calls = Json::array();
      for (const auto& tc : *m.tool_calls) {
        // Arguments are sent as a JSON string: the raw text verbatim when present, otherwise the
        // parsed arguments written out as text.
        Json arguments = tc.raw_arguments ? Json(*tc.raw_arguments) : Json(core::to_json_text(tc.arguments));
        calls.push_back(Json{{"id", tc.id},
                             {"type", "function"},
                             {"function", Json{{"name", tc.name}, {"arguments", std::move(arguments)}}}});
      }
      msg["tool_calls"] = std::move(calls);
    }
    // Tool-result messages name the call they answer.
    if (m.tool_call_id) msg["tool_call_id"] = *m.tool_call_id;
    messages.push_back(std::move(msg));
  }
  body["messages"] = std::move(messages);
  // Tools and tool_choice are sent only when there is at least one tool; a tool_choice without
  // tools is dropped.
  if (request.tools && !request.tools->empty()) {
    Json tools = Json::array();
    for (const auto& t : *request.tools) {
      Json fn = Json::object();
      fn["name"] = t.name;
      if (t.description) fn["description"] = *t.description;
      fn["parameters"] = t.parameters;
      tools.push_back(Json{{"type", "function"}, {"function", std::move(fn)}});
    }
    body["tools"] = std::move(tools);
    if (request.tool_choice) {
      using Mode = ToolChoice::Mode;
      const ToolChoice& choice = *request.tool_choice;
      switch (choice.mode) {
        case Mode::Auto:
          body["tool_choice"] = "auto";
          break;
        case Mode::Required:
          body["tool_choice"] = "required";
          break;
        case Mode::None:
          body["tool_choice"] = "none";
          break;
        case Mode::Tool:
          body["tool_choice"] = Json{{"type", "function"}, {"function", Json{{"name", choice.tool}}}};
          break;
      }
    }
  }
  // Temperature and max_tokens are sent only when set.
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (request.response_format) {
    const auto& f = *request.response_format;
    // The format is always sent as json_schema with its name, schema and strict flag.
    body["response_format"] =
        Json{{"type", "json_schema"},
             {"json_schema", Json{{"name", f.name}, {"schema", f.schema}, {"strict", f.strict}}}};
  }
  return body;
}

std::expected<LlmResponse, std::string> OpenAiCompatibleAdapter::read_response(LlmProvider provider,
                                                                               std::string model,
                                                                               const Json& raw) {
  auto decoded = read_chat_response(raw);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  Decoded& d = *decoded;
  LlmResponse out;
  out.model = std::move(model);
  out.provider = provider;
  out.usage = d.usage;
  // A body without choices still yields a response carrying the model, provider and usage, with no
  // content.
  if (!d.has_choice) return out;
  out.content = std::move(d.content);
  if (!d.tool_calls.empty()) {
    std::vector<LlmToolCall> calls;
    for (auto& tc : d.tool_calls) {
      LlmToolCall call;
      call.id = std::move(tc.id);
      call.name = std::move(tc.name);
      // No argument text at all is a call without arguments.
      std::expected<Json, std::string> args =
          core::trim(tc.arguments).empty() ? Json::object() : core::parse_json(tc.arguments);
      if (args && args->is_object()) {
        call.arguments = std::move(*args);
      } else {
        call.raw_arguments = std::move(tc.arguments);
      }
      calls.push_back(std::move(call));
    }
    out.tool_calls = std::move(calls);
  }
  // The stop reason is the first choice's finish_reason as sent.
  out.stop_reason = std::move(d.finish_reason);
  return out;
}

std::expected<LlmResponse, LlmError> OpenAiCompatibleAdapter::to_response(LlmProvider provider, std::string model,
                                                                         const Json& raw) {
  auto read = read_response(provider, std::move(model), raw);
  // Wraps the reader's text in the decode-failed format.
  if (!read) return std::unexpected(LlmError::provider_error(core::fmt(kTexts.decode_failed, read.error())));
  return std::move(*read);
}

async::Task<std::expected<LlmResponse, LlmError>> OpenAiCompatibleAdapter::complete(LlmRequest request) {
  Json body = build_request_body(request, default_model_);
  // The model is read back from the body, so the response names the model actually sent after
  // choose_model.
  std::string model = body["model"].get<std::string>();
  auto raw = co_await port_->send(std::move(body));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  // The response's provider comes from the request, not from provider_.
  co_return to_response(request.provider, std::move(model), *raw);
}

async::Task<std::expected<LlmResponse, LlmError>> OpenAiCompatibleAdapter::stream(LlmRequest request,
                                                                                  StreamCallback on_chunk) {
  Json body = build_request_body(request, default_model_);
  body["stream"] = true;
  // include_usage requests usage inside the stream, where the accumulator picks it up.
  body["stream_options"] = Json{{"include_usage", true}};
  std::string model = body["model"].get<std::string>();
  auto raw = co_await port_->send_stream(std::move(body), std::move(on_chunk));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  // The rebuilt body goes through the same decoder as a non-streamed answer.
  co_return to_response(request.provider, std::move(model), *raw);
}

}  // namespace velmora::llm
