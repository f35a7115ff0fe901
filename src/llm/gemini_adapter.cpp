/*
 * Turns a generic LLM request into a Gemini generate-content JSON body, sends it through a
 * GeminiPort, and maps the decoded answer back into an LlmResponse. GeminiAdapter picks the model
 * and builds the body. HttpGeminiPort checks its base address and key, posts to the plain or SSE
 * endpoint, and decodes the reply into GeminiRawResponse. On the streaming path each SSE payload
 * goes into a GeminiStreamAccumulator, whose finish() yields a raw response of the same shape, so
 * both paths end in to_response. Wire shape errors surface as wire::WireFault and become provider
 * errors carrying the kTexts wording.
 */
#include "llm/gemini_adapter.hpp"

#include "core/text.hpp"
#include "llm/base_address.hpp"
#include "llm/http_exchange.hpp"
#include "llm/http_text.hpp"
#include "llm/http_wire.hpp"
#include "llm/providers.hpp"

namespace velmora::llm {

namespace {

// The order must match the ExchangeTexts fields. The exchange helpers fill in the status and
// transport texts; a 400 reply, for example, becomes "gemini returned 400 Bad Request: bad request
// body".
constexpr ExchangeTexts kTexts{
    "gemini request failed: {}",         "gemini stream request failed: {}", "gemini returned {}: {}",
    "gemini response decode failed: {}", "gemini stream read failed: {}",
};

// A missing name becomes an empty string. Missing args stay a null Json, which to_response later
// turns into an empty object.
GeminiFunctionCall decode_function_call(const Json& v) {
  const Json& o = wire::as_object(v);
  GeminiFunctionCall call;
  call.name = wire::opt_string(o, "name").value_or("");
  if (const Json* args = wire::field(o, "args")) call.args = *args;
  return call;
}

// Each of the three fields is decoded on its own, so one part may carry text, a call and inline
// data at once. Missing inlineData members become empty strings.
GeminiPart decode_part(const Json& v) {
  const Json& o = wire::as_object(v);
  GeminiPart part;
  part.text = wire::opt_string(o, "text");
  if (const Json* fc = wire::field(o, "functionCall")) part.function_call = decode_function_call(*fc);
  if (const Json* inline_data = wire::field(o, "inlineData")) {
    const Json& d = wire::as_object(*inline_data);
    part.inline_data = GeminiInlineData{wire::opt_string(d, "mimeType").value_or(""),
                                        wire::opt_string(d, "data").value_or("")};
  }
  return part;
}

// Each count stays optional, so an unreported count is nullopt, not zero. A value opt_u32 rejects,
// such as -1, makes the whole decode fail.
GeminiUsageMetadata decode_usage(const Json& v) {
  const Json& o = wire::as_object(v);
  return {wire::opt_u32(o, "promptTokenCount"), wire::opt_u32(o, "candidatesTokenCount"),
          wire::opt_u32(o, "cachedContentTokenCount")};
}

// A candidate without content keeps an empty parts list and an empty role. The finish reason is
// copied as the raw wire string.
GeminiCandidate decode_candidate(const Json& v) {
  const Json& o = wire::as_object(v);
  GeminiCandidate c;
  if (const Json* content = wire::field(o, "content")) {
    const Json& co = wire::as_object(*content);
    if (const Json* parts = wire::field(co, "parts"))
      for (const auto& p : wire::as_array(*parts)) c.content.parts.push_back(decode_part(p));
    c.content.role = wire::opt_string(co, "role").value_or("");
  }
  c.finish_reason = wire::opt_string(o, "finishReason");
  return c;
}

// One request part for a block, or null when the block cannot be sent.
Json block_part(const ContentBlock& block) {
  // Text wins first; any other block is read as media. Base64 sources go inline, while URL sources
  // go as fileData.
  if (const auto* text = block.text_value()) return Json{{"text", *text}};
  const MediaSource& source = *block.media_source();
  if (const auto* b = std::get_if<MediaSource::Base64>(&source.value))
    return Json{{"inlineData", Json{{"mimeType", b->media_type}, {"data", b->data}}}};
  if (const auto* u = std::get_if<MediaSource::Url>(&source.value)) {
    Json file = Json::object();
    file["fileUri"] = u->url;
    if (u->media_type) file["mimeType"] = *u->media_type;
    return Json{{"fileData", std::move(file)}};
  }
  // Other source kinds, such as an artifact, produce null, and build_request_body drops them from
  // the parts.
  return nullptr;
}

}  // namespace

// Absent candidates or usageMetadata are allowed and leave an empty vector or nullopt. A field of
// the wrong shape, such as {"candidates":{}}, raises WireFault and becomes the error string.
std::expected<GeminiRawResponse, std::string> decode_gemini_response(const Json& body) {
  try {
    const Json& o = wire::as_object(body);
    GeminiRawResponse raw;
    if (const Json* candidates = wire::field(o, "candidates"))
      for (const auto& c : wire::as_array(*candidates)) raw.candidates.push_back(decode_candidate(c));
    if (const Json* usage = wire::field(o, "usageMetadata")) raw.usage_metadata = decode_usage(*usage);
    return raw;
  } catch (const wire::WireFault& fault) {
    return std::unexpected(std::string(fault.what()));
  }
}

// ---- HttpGeminiPort ----

HttpGeminiPort::HttpGeminiPort(std::string api_key, std::expected<std::string, std::string> base_url)
    : api_key_(std::move(api_key)), client_(std::make_shared<HttpClient>()) {
  // A bad base address does not fail construction; it is kept and reported by request_fault on
  // every call.
  if (base_url)
    base_url_ = std::move(*base_url);
  else
    base_error_ = std::move(base_url.error());
}

// A base-address error takes precedence over a key fault; nullopt means the request may be sent.
std::optional<std::string> HttpGeminiPort::request_fault() const {
  if (base_error_) return base_error_;
  return key_fault(api_key_);
}

// The key travels only in this header, never in the URL, so it cannot appear in request targets or
// logged addresses.
std::vector<HttpHeader> HttpGeminiPort::headers() const {
  return {{"x-goog-api-key", api_key_}, {"content-type", "application/json"}};
}

async::Task<std::expected<GeminiRawResponse, LlmError>> HttpGeminiPort::generate(std::string model,
                                                                                 Json body) {
  // This check runs before any network I/O, so a rejected key, for example one holding control
  // characters, sends no request at all.
  if (auto fault = request_fault())
    co_return std::unexpected(LlmError::provider_error(core::fmt(kTexts.request_failed, *fault)));
  // The coroutine keeps its own reference to the client across the suspension at the co_await.
  auto client = client_;
  // Trailing slashes are trimmed, so a base of ".../v1beta/" still gives "/v1beta/models/..."; the
  // model is encoded as a single path segment.
  std::string url = core::fmt("{}/models/{}:generateContent", trim_trailing_slashes(base_url_),
                              encode_path_segment(model));
  // On failure exchange_body already returns an LlmError formatted with kTexts, so it is passed
  // through unchanged.
  auto text = co_await exchange_body(*client, std::move(url), headers(), core::to_json_text(body), kTexts);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Both a JSON parse failure and a shape failure use the decode_failed wording.
  auto parsed = core::parse_json(*text);
  if (!parsed)
    co_return std::unexpected(LlmError::provider_error(core::fmt(kTexts.decode_failed, parsed.error())));
  auto raw = decode_gemini_response(*parsed);
  if (!raw) co_return std::unexpected(LlmError::provider_error(core::fmt(kTexts.decode_failed, raw.error())));
  co_return std::move(*raw);
}

async::Task<std::expected<GeminiRawResponse, LlmError>> HttpGeminiPort::generate_stream(
    std::string model, Json body, StreamCallback on_chunk) {
  if (auto fault = request_fault())
    co_return std::unexpected(LlmError::provider_error(core::fmt(kTexts.stream_request_failed, *fault)));
  auto client = client_;
  // alt=sse makes the endpoint reply as server-sent events; nothing in the body marks the request
  // as streaming.
  std::string url = core::fmt("{}/models/{}:streamGenerateContent?alt=sse", trim_trailing_slashes(base_url_),
                              encode_path_segment(model));
  // The accumulator lives in the coroutine frame, and the lambda captures it by reference; that is
  // valid because exchange_events is awaited right here.
  GeminiStreamAccumulator acc;
  auto done = co_await exchange_events(*client, std::move(url), headers(), core::to_json_text(body), kTexts,
                                       [&](const std::string& payload) -> std::expected<StreamStep, LlmError> {
                                         // on_chunk fires only for events that carry non-empty
                                         // text.
                                         auto delta = acc.push_event(payload);
                                         if (delta) on_chunk(*delta);
                                         // Usage may still follow the final candidate.
                                         return acc.ended ? StreamStep::MayEnd : StreamStep::More;
                                       });
  // On success the accumulated state, not any single event, becomes the response.
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return acc.finish();
}

// ---- GeminiStreamAccumulator ----

std::optional<std::string> GeminiStreamAccumulator::push_event(std::string_view payload) {
  // A payload that is not a JSON object is skipped rather than failing the stream.
  auto parsed = core::parse_json(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& event = *parsed;
  // Usage may come in any event, and the last well-formed one wins. A malformed one is swallowed,
  // and the earlier value stays.
  if (const Json* u = wire::field(event, "usageMetadata")) {
    try {
      usage = decode_usage(*u);
    } catch (const wire::WireFault&) {
    }
  }
  auto candidates = event.find("candidates");
  // Only the first candidate of an event is read.
  if (candidates == event.end() || !candidates->is_array() || candidates->empty()) return std::nullopt;
  const Json& first = (*candidates)[0];
  if (!first.is_object()) return std::nullopt;
  auto fr = first.find("finishReason");
  // ended is recomputed for every event with a candidate, so a later candidate without
  // finishReason resets it. finish_reason is only overwritten when one is present.
  ended = fr != first.end() && fr->is_string();
  if (ended) finish_reason = fr->get<std::string>();
  const Json* parts = wire::at_path(first, "content", "parts");
  if (!parts || !parts->is_array()) return std::nullopt;
  std::string delta;
  // Text is appended both to the running content and to this event's delta. Inline data is not
  // collected when streaming.
  for (const auto& part : *parts) {
    if (!part.is_object()) continue;
    if (auto text = part.find("text"); text != part.end() && text->is_string()) {
      content += text->str();
      delta += text->str();
    }
    // Calls are kept in arrival order; a malformed call is dropped without failing the event.
    if (const Json* fc = wire::field(part, "functionCall")) {
      try {
        function_calls.push_back(decode_function_call(*fc));
      } catch (const wire::WireFault&) {
      }
    }
  }
  if (delta.empty()) return std::nullopt;
  return delta;
}

// All text is joined into one part placed before every function call. That is why call ids start
// at 1 when text exists (text then f gives call_1_f) and at 0 for calls only. The result always
// has exactly one candidate, even when nothing arrived.
GeminiRawResponse GeminiStreamAccumulator::finish() const {
  GeminiCandidate candidate;
  if (!content.empty()) candidate.content.parts.push_back(GeminiPart{content, std::nullopt, std::nullopt});
  for (const auto& call : function_calls)
    candidate.content.parts.push_back(GeminiPart{std::nullopt, call, std::nullopt});
  candidate.content.role = "model";
  candidate.finish_reason = finish_reason;
  GeminiRawResponse raw;
  raw.candidates.push_back(std::move(candidate));
  raw.usage_metadata = usage;
  return raw;
}

// ---- GeminiAdapter ----

GeminiAdapter::GeminiAdapter(std::string default_model, std::unique_ptr<GeminiPort> port)
    : default_model_(std::move(default_model)), port_(std::move(port)) {}

// A missing key fails here. A bad base address is passed on as the unexpected side and only fails
// at the first call.
std::expected<std::unique_ptr<GeminiAdapter>, LlmError> GeminiAdapter::from_env() {
  auto key = provider_key(LlmProvider::Google);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::make_unique<GeminiAdapter>(
      kDefaultModel, std::make_unique<HttpGeminiPort>(std::move(*key), provider_base_url(LlmProvider::Google)));
}

// Names not starting with "gemini" fall back to the default, so "claude-opus-4-8" sends the
// default model. Prefixed names with odd characters pass through and are encoded later.
std::string GeminiAdapter::choose_model(const std::string& requested) const {
  return requested.starts_with("gemini") ? requested : default_model_;
}

Json GeminiAdapter::build_request_body(const LlmRequest& request) {
  Json body = Json::object();
  std::string system;
  // first tracks whether a separator is needed, so request.system "S" and a system message "T"
  // join as "S\n\nT" with no leading blank line.
  bool first = true;
  auto add_system = [&](const std::string& text) {
    if (!first) system += "\n\n";
    system += text;
    first = false;
  };
  if (request.system && !request.system->empty()) add_system(*request.system);
  for (const auto& m : request.messages)
    if (m.role == "system") add_system(m.content);
  // systemInstruction is omitted entirely when every system text is empty.
  if (!system.empty()) body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", system}}})}};

  Json contents = Json::array();
  for (const auto& m : request.messages) {
    // System messages were already folded into systemInstruction and are not sent as contents.
    if (m.role == "system") continue;
    // A tool result is sent as a user functionResponse whose result holds the content. The name is
    // empty when absent, and tool_call_id is not sent.
    if (m.role == "tool") {
      Json response{{"name", m.name.value_or("")}, {"response", Json{{"result", m.content}}}};
      contents.push_back(
          Json{{"role", "user"}, {"parts", Json::array({Json{{"functionResponse", response}}})}});
      continue;
    }
    Json parts = Json::array();
    // When tool calls are present, blocks are ignored. The text part is added only when content is
    // non-empty.
    if (m.tool_calls) {
      if (!m.content.empty()) parts.push_back(Json{{"text", m.content}});
      for (const auto& tc : *m.tool_calls)
        parts.push_back(Json{{"functionCall", Json{{"name", tc.name}, {"args", tc.arguments}}}});
    } else if (m.blocks) {
      for (const auto& block : *m.blocks) {
        Json part = block_part(block);
        if (!part.is_null()) parts.push_back(std::move(part));
      }
    } else {
      // A plain message always gets one text part, even when its content is empty.
      parts.push_back(Json{{"text", m.content}});
    }
    // Only "assistant" maps to "model"; every other remaining role is sent as "user".
    contents.push_back(Json{{"role", m.role == "assistant" ? "model" : "user"}, {"parts", std::move(parts)}});
  }
  body["contents"] = std::move(contents);

  // An empty tools vector is treated like none. A tool choice is sent only together with tools.
  if (request.tools && !request.tools->empty()) {
    Json declarations = Json::array();
    for (const auto& t : *request.tools) {
      Json d = Json::object();
      d["name"] = t.name;
      if (t.description) d["description"] = *t.description;
      d["parameters"] = t.parameters;
      declarations.push_back(std::move(d));
    }
    body["tools"] = Json::array({Json{{"functionDeclarations", std::move(declarations)}}});
    if (request.tool_choice) {
      using Mode = ToolChoice::Mode;
      const ToolChoice& choice = *request.tool_choice;
      // Required falls to the last branch and becomes ANY, as does Tool; Tool additionally
      // restricts the allowed names to choice.tool.
      Json config{{"mode", choice.mode == Mode::Auto ? "AUTO" : choice.mode == Mode::None ? "NONE" : "ANY"}};
      if (choice.mode == Mode::Tool) config["allowedFunctionNames"] = Json::array({Json(choice.tool)});
      body["toolConfig"] = Json{{"functionCallingConfig", std::move(config)}};
    }
  }

  // Only the schema of response_format is sent, paired with a JSON mime type; its other members do
  // not reach the body.
  Json config = Json::object();
  if (request.temperature) config["temperature"] = *request.temperature;
  if (request.max_tokens) config["maxOutputTokens"] = *request.max_tokens;
  if (request.response_format) {
    config["responseMimeType"] = "application/json";
    config["responseSchema"] = request.response_format->schema;
  }
  // generationConfig is omitted when no setting was given.
  if (!config.empty()) body["generationConfig"] = std::move(config);
  return body;
}

// Only the first candidate is read. Text parts are concatenated, and each call id comes from its
// index k in the full parts list; for parts [text, call f, call g], that gives call_1_f and
// call_2_g.
LlmResponse GeminiAdapter::to_response(LlmProvider provider, std::string model,
                                       const GeminiRawResponse& raw) {
  LlmResponse out;
  std::vector<LlmToolCall> calls;
  std::vector<ContentBlock> blocks;
  std::optional<std::string> finish_reason;
  if (!raw.candidates.empty()) {
    const auto& candidate = raw.candidates.front();
    finish_reason = candidate.finish_reason;
    const auto& parts = candidate.content.parts;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const auto& part = parts[k];
      if (part.text) out.content += *part.text;
      if (part.function_call) {
        const auto& fc = *part.function_call;
        calls.push_back(
            {core::fmt("call_{}_{}", k, fc.name), fc.name, fc.args.is_null() ? Json::object() : fc.args});
      }
      if (part.inline_data) {
        const auto& d = *part.inline_data;
        auto source = MediaSource::base64(d.data, d.mime_type);
        // The media kind is chosen by mime prefix: image/ and audio/ map to their kinds, and
        // anything else becomes a file block.
        if (d.mime_type.starts_with("image/"))
          blocks.push_back(ContentBlock::image(std::move(source)));
        else if (d.mime_type.starts_with("audio/"))
          blocks.push_back(ContentBlock::audio(std::move(source)));
        else
          blocks.push_back(ContentBlock::file(std::move(source)));
      }
    }
  }
  // Any call makes the stop reason "tool_use", overriding the candidate's finishReason.
  out.stop_reason = calls.empty() ? finish_reason : std::optional<std::string>("tool_use");
  // Tool calls and blocks stay unset, not empty, when nothing was found.
  if (!calls.empty()) out.tool_calls = std::move(calls);
  if (!blocks.empty()) out.blocks = std::move(blocks);
  // Usage is filled only when reported. Missing prompt or candidate counts become 0, while the
  // cached count stays optional.
  if (raw.usage_metadata) {
    const auto& u = *raw.usage_metadata;
    out.usage = LlmUsage{u.prompt_token_count.value_or(0), u.candidates_token_count.value_or(0),
                         u.cached_content_token_count, std::nullopt};
  }
  out.model = std::move(model);
  out.provider = provider;
  return out;
}

// The chosen model, not the requested one, is reported in the response.
async::Task<std::expected<LlmResponse, LlmError>> GeminiAdapter::complete(LlmRequest request) {
  std::string model = choose_model(request.model);
  Json body = build_request_body(request);
  auto raw = co_await port_->generate(model, std::move(body));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return to_response(request.provider, std::move(model), *raw);
}

// Same flow as complete, except that deltas reach on_chunk while the stream runs.
async::Task<std::expected<LlmResponse, LlmError>> GeminiAdapter::stream(LlmRequest request,
                                                                        StreamCallback on_chunk) {
  std::string model = choose_model(request.model);
  Json body = build_request_body(request);
  auto raw = co_await port_->generate_stream(model, std::move(body), std::move(on_chunk));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return to_response(request.provider, std::move(model), *raw);
}

}  // namespace velmora::llm
