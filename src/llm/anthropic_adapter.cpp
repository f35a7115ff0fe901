/*
 * Translates the program's provider-neutral LLM requests into the Anthropic Messages API and
 * translates its replies back. build_params folds a request into AnthropicCreateParams,
 * build_request_body renders those as the JSON body, and an AnthropicPort sends it.
 * HttpAnthropicPort posts to base_url_ + "/v1/messages" in one of two ways: once, decoding the
 * reply with decode_anthropic_response, or as an event stream fed into AnthropicStreamAccumulator,
 * whose finish produces the same raw form. to_response then turns that raw form into an
 * LlmResponse for both complete and stream.
 */
#include "llm/anthropic_adapter.hpp"

#include "core/text.hpp"
#include "llm/base_address.hpp"
#include "llm/http_exchange.hpp"
#include "llm/http_text.hpp"
#include "llm/http_wire.hpp"
#include "llm/providers.hpp"

namespace velmora::llm {

namespace {

// Format texts for each kind of exchange failure, each filled with the fault text by core::fmt.
// The same set is handed to exchange_body and exchange_events.
constexpr ExchangeTexts kTexts{
    "anthropic request failed: {}",     "anthropic stream request failed: {}",
    "anthropic returned {}: {}",        "anthropic response decode failed: {}",
    "anthropic stream read failed: {}",
};
constexpr std::string_view kStreamError = "anthropic stream error: {}";

// The description of the tool added when a response format is forced through a tool call.
constexpr const char* kFormatToolDescription =
    "Return the final result by calling this tool with arguments matching its schema.";

// The cache_control value attached to the cached system block and to the last tool.
Json cache_mark() {
  return Json{{"type", "ephemeral"}};
}

// Converts content blocks into the wire's block array. An image or file whose source
// anthropic_source cannot express is dropped, so the array may be shorter than the input, or even
// empty.
Json map_blocks(const std::vector<ContentBlock>& blocks) {
  Json out = Json::array();
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<ContentBlock::Text>(&block.value)) {
      out.push_back(Json{{"type", "text"}, {"text", text->text}});
    } else if (const auto* image = std::get_if<ContentBlock::Image>(&block.value)) {
      if (auto source = anthropic_source(image->source))
        out.push_back(Json{{"type", "image"}, {"source", *source}});
    } else if (const auto* file = std::get_if<ContentBlock::File>(&block.value)) {
      if (auto source = anthropic_source(file->source))
        out.push_back(Json{{"type", "document"}, {"source", *source}});
    }
    // Audio cannot be sent in this protocol.
  }
  return out;
}

AnthropicContentBlock decode_block(const Json& v) {
  using namespace wire;
  // Faults from the wire helpers surface through the WireFault catch in decode_anthropic_response.
  // The text, id, name and input members stay empty when absent.
  const Json& b = as_object(v);
  AnthropicContentBlock block;
  block.type = as_string(required(b, "type"));
  block.text = opt_string(b, "text");
  block.id = opt_string(b, "id");
  block.name = opt_string(b, "name");
  if (const Json* input = field(b, "input")) block.input = *input;
  return block;
}

AnthropicUsage decode_usage(const Json& v) {
  using namespace wire;
  const Json& u = as_object(v);
  AnthropicUsage usage;
  // Both token counts are required in a complete reply, while the two cache counts may be absent.
  usage.input_tokens = as_u32(required(u, "input_tokens"));
  usage.output_tokens = as_u32(required(u, "output_tokens"));
  usage.cache_read_input_tokens = opt_u32(u, "cache_read_input_tokens");
  usage.cache_creation_input_tokens = opt_u32(u, "cache_creation_input_tokens");
  return usage;
}

// A count that is a non-negative integer fitting 32 bits.
std::optional<std::uint32_t> stream_count(const Json& object, const char* name) {
  // A value above the u32 range, such as 4294967296, yields none, so merge_usage leaves that count
  // unchanged.
  auto n = wire::non_negative_index(object, name);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

// Decodes a complete reply body: content is required and each of its blocks is decoded in order,
// stop_reason is optional, and usage is required. The first structural fault ends decoding and
// becomes the error text.
std::expected<AnthropicRawResponse, std::string> decode_anthropic_response(const Json& body) {
  try {
    const Json& b = wire::as_object(body);
    AnthropicRawResponse raw;
    for (const auto& block : wire::as_array(wire::required(b, "content")))
      raw.content.push_back(decode_block(block));
    raw.stop_reason = wire::opt_string(b, "stop_reason");
    raw.usage = decode_usage(wire::required(b, "usage"));
    return raw;
  } catch (const wire::WireFault& fault) {
    return std::unexpected(std::string(fault.what()));
  }
}

// Only URL and base64 sources have a wire form. Any other kind yields nullopt, and map_blocks then
// drops the block.
std::optional<Json> anthropic_source(const MediaSource& source) {
  if (const auto* url = std::get_if<MediaSource::Url>(&source.value))
    return Json{{"type", "url"}, {"url", url->url}};
  if (const auto* b = std::get_if<MediaSource::Base64>(&source.value))
    return Json{{"type", "base64"}, {"media_type", b->media_type}, {"data", b->data}};
  return std::nullopt;
}

// ---- HttpAnthropicPort ----

HttpAnthropicPort::HttpAnthropicPort(std::string api_key, std::expected<std::string, std::string> base_url)
    : api_key_(std::move(api_key)), client_(std::make_shared<HttpClient>()) {
  // A bad base URL is stored as an error instead of failing construction; request_fault reports it
  // on each request before anything is sent.
  if (base_url)
    base_url_ = std::move(*base_url);
  else
    base_error_ = std::move(base_url.error());
}

std::optional<std::string> HttpAnthropicPort::request_fault() const {
  // A base URL fault takes precedence over a key fault.
  if (base_error_) return base_error_;
  return key_fault(api_key_);
}

std::vector<HttpHeader> HttpAnthropicPort::headers() const {
  return {{"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
}

async::Task<std::expected<AnthropicRawResponse, LlmError>> HttpAnthropicPort::create(
    AnthropicCreateParams params) {
  // A setup fault is reported through the request-failed text, and no exchange is attempted.
  if (auto fault = request_fault())
    co_return std::unexpected(LlmError::provider_error(core::fmt(kTexts.request_failed, *fault)));
  // The copied shared_ptr keeps the client alive across the await independently of the port.
  auto client = client_;
  std::string body = core::to_json_text(AnthropicAdapter::build_request_body(params));
  auto text = co_await exchange_body(*client, base_url_ + "/v1/messages", headers(), std::move(body), kTexts);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Decoding has two stages, JSON text then structure, and a fault in either is reported with the
  // decode-failed text.
  auto parsed = core::parse_json(*text);
  if (!parsed)
    co_return std::unexpected(LlmError::provider_error(core::fmt(kTexts.decode_failed, parsed.error())));
  auto raw = decode_anthropic_response(*parsed);
  if (!raw) co_return std::unexpected(LlmError::provider_error(core::fmt(kTexts.decode_failed, raw.error())));
  co_return std::move(*raw);
}

async::Task<std::expected<AnthropicRawResponse, LlmError>> HttpAnthropicPort::create_stream(
    AnthropicCreateParams params, StreamCallback on_chunk) {
  if (auto fault = request_fault())
    co_return std::unexpected(LlmError::provider_error(core::fmt(kTexts.stream_request_failed, *fault)));
  auto client = client_;
  Json body = AnthropicAdapter::build_request_body(params);
  // Streaming sends the same body as create with stream set to true.
  body["stream"] = true;
  // The accumulator lives in the coroutine frame, and the callback captures it by reference, so
  // every event payload updates this one instance.
  AnthropicStreamAccumulator acc;
  auto done = co_await exchange_events(
      *client, base_url_ + "/v1/messages", headers(), core::to_json_text(body), kTexts,
      [&](const std::string& payload) -> std::expected<StreamStep, LlmError> {
        auto delta = acc.push_event(payload);
        // push_event records an error event in acc.error, so checking after every push turns it
        // into a provider error as soon as it arrives.
        if (acc.error) return std::unexpected(LlmError::provider_error(core::fmt(kStreamError, *acc.error)));
        if (delta) on_chunk(*delta);
        // Once message_stop has set ended, the callback returns End; until then it returns More.
        return acc.ended ? StreamStep::End : StreamStep::More;
      });
  if (!done) co_return std::unexpected(std::move(done.error()));
  // finish runs whenever exchange_events succeeded, whether or not a message_stop arrived.
  co_return acc.finish();
}

// ---- AnthropicStreamAccumulator ----

void AnthropicStreamAccumulator::ensure_block(std::size_t index) {
  // Grows blocks and partial_inputs together, so that index i names the same block in both, which
  // finish relies on. A first event at index 2 creates three entries, and the two unfilled ones
  // have an empty type.
  while (blocks.size() <= index) {
    blocks.emplace_back();
    partial_inputs.emplace_back();
  }
}

void AnthropicStreamAccumulator::merge_usage(const Json& u) {
  // usage is created on the first object seen, and only counts that are present and valid are
  // overwritten. A later event can therefore update output_tokens and keep input_tokens from an
  // earlier one.
  if (!u.is_object()) return;
  AnthropicUsage& total = usage ? *usage : usage.emplace();
  if (auto n = stream_count(u, "input_tokens")) total.input_tokens = *n;
  if (auto n = stream_count(u, "output_tokens")) total.output_tokens = *n;
  if (auto n = stream_count(u, "cache_read_input_tokens")) total.cache_read_input_tokens = *n;
  if (auto n = stream_count(u, "cache_creation_input_tokens")) total.cache_creation_input_tokens = *n;
}

// Returns the text of a text delta so the caller can forward it as a chunk. Every other event
// updates state and returns nullopt, and malformed events are ignored rather than reported.
std::optional<std::string> AnthropicStreamAccumulator::push_event(std::string_view payload) {
  auto parsed = core::parse_json(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& event = *parsed;
  auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string()) return std::nullopt;
  const auto& type = type_it->str();

  if (type == "content_block_start") {
    auto index = wire::non_negative_index(event, "index");
    // Indices above wire::kMaxStreamIndex are ignored, which bounds how far ensure_block can grow
    // the vectors.
    if (!index || *index > wire::kMaxStreamIndex) return std::nullopt;
    ensure_block(*index);
    // A start event overwrites the block's type, id and name. A missing or non-string type becomes
    // the empty string, which finish and to_response treat as neither text nor tool_use.
    if (auto cb = event.find("content_block"); cb != event.end()) {
      auto& block = blocks[*index];
      auto str = [&](const char* name) -> std::optional<std::string> {
        if (!cb->is_object()) return std::nullopt;
        auto it = cb->find(name);
        if (it == cb->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      block.type = str("type").value_or("");
      block.id = str("id");
      block.name = str("name");
    }
  } else if (type == "content_block_delta") {
    auto index = wire::non_negative_index(event, "index");
    if (!index || *index > wire::kMaxStreamIndex) return std::nullopt;
    ensure_block(*index);
    auto delta = event.find("delta");
    if (delta == event.end() || !delta->is_object()) return std::nullopt;
    auto dtype = delta->find("type");
    if (dtype == delta->end() || !dtype->is_string()) return std::nullopt;
    if (*dtype == "text_delta") {
      auto text = delta->find("text");
      if (text == delta->end() || !text->is_string()) return std::nullopt;
      std::string piece(text->str());
      auto& block = blocks[*index];
      // The text starts empty on the first delta, so a block with no text deltas keeps its text
      // absent.
      if (!block.text) block.text.emplace();
      *block.text += piece;
      return piece;
    }
    // Tool arguments arrive as JSON fragments that are only joined here and parsed once, in
    // finish.
    if (*dtype == "input_json_delta") {
      auto partial = delta->find("partial_json");
      if (partial != delta->end() && partial->is_string())
        partial_inputs[*index] += partial->str();
    }
  } else if (type == "message_start") {
    if (const Json* u = wire::at_path(event, "message", "usage")) merge_usage(*u);
  } else if (type == "message_stop") {
    ended = true;
  } else if (type == "error") {
    auto failure = event.find("error");
    // The error event's error member is passed to wire::stream_error_text, or null when it is
    // missing; the streaming callback then fails on the stored text.
    error = wire::stream_error_text(failure == event.end() ? Json(nullptr) : *failure);
  } else if (type == "message_delta") {
    // A later message_delta with a stop_reason replaces an earlier one.
    if (const Json* reason = wire::at_path(event, "delta", "stop_reason"); reason && reason->is_string())
      stop_reason = reason->get<std::string>();
    if (auto u = event.find("usage"); u != event.end()) merge_usage(*u);
  }
  return std::nullopt;
}

// Copies the blocks, then parses the joined fragments of each tool_use block. A parsed object
// becomes the input; anything else leaves the input as an empty object and keeps the text in
// raw_input. For example, the fragments {"a": and 1} give input {"a":1}, while [1] gives {} with
// raw_input [1].
AnthropicRawResponse AnthropicStreamAccumulator::finish() const {
  AnthropicRawResponse raw;
  raw.content = blocks;
  for (std::size_t i = 0; i < raw.content.size(); ++i) {
    auto& block = raw.content[i];
    if (block.type != "tool_use") continue;
    block.input = Json::object();
    if (partial_inputs[i].empty()) continue;  // a call without arguments
    auto input = core::parse_json(partial_inputs[i]);
    if (input && input->is_object()) {
      block.input = std::move(*input);
    } else {
      block.raw_input = partial_inputs[i];
    }
  }
  raw.stop_reason = stop_reason;
  raw.usage = usage;
  return raw;
}

// ---- AnthropicAdapter ----

AnthropicAdapter::AnthropicAdapter(std::string default_model, std::unique_ptr<AnthropicPort> port)
    : default_model_(std::move(default_model)), port_(std::move(port)) {}

std::expected<std::unique_ptr<AnthropicAdapter>, LlmError> AnthropicAdapter::from_env() {
  // No key for the provider is an error here, whereas a base URL fault is carried into the port
  // and reported per request.
  auto key = provider_key(LlmProvider::Anthropic);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::make_unique<AnthropicAdapter>(
      kDefaultModel, std::make_unique<HttpAnthropicPort>(std::move(*key), provider_base_url(LlmProvider::Anthropic)));
}

AnthropicCreateParams AnthropicAdapter::build_params(const LlmRequest& request) const {
  AnthropicCreateParams params;
  // request.system comes first, then every system-role message in order, joined by blank lines and
  // sent as one cached block. For example, system "A" plus a system message "B" gives "A\n\nB".
  std::vector<std::string> system_parts;
  if (request.system && !request.system->empty()) system_parts.push_back(*request.system);
  for (const auto& m : request.messages)
    if (m.role == "system") system_parts.push_back(m.content);
  std::string system_text;
  for (std::size_t i = 0; i < system_parts.size(); ++i) {
    if (i) system_text += "\n\n";
    system_text += system_parts[i];
  }
  if (!system_text.empty()) params.system = std::vector<SystemBlock>{{system_text, true}};

  for (const auto& m : request.messages) {
    if (m.role == "system") continue;
    AnthropicMessage out;
    // A tool message becomes a user message holding one tool_result block, with an empty
    // tool_use_id when tool_call_id is absent.
    if (m.role == "tool") {
      out.role = AnthropicMessage::Role::User;
      out.content = Json::array({Json{
          {"type", "tool_result"}, {"tool_use_id", m.tool_call_id.value_or("")}, {"content", m.content}}});
    } else {
      // Any role other than system, tool and assistant is sent as user.
      out.role = m.role == "assistant" ? AnthropicMessage::Role::Assistant : AnthropicMessage::Role::User;
      // Tool calls take precedence over blocks. Non-empty text goes first, followed by one
      // tool_use block per call.
      if (m.tool_calls) {
        Json content = Json::array();
        if (!m.content.empty()) content.push_back(Json{{"type", "text"}, {"text", m.content}});
        for (const auto& tc : *m.tool_calls)
          content.push_back(
              Json{{"type", "tool_use"},
                   {"id", tc.id},
                   {"name", tc.name},
                   // The wire takes only an object here; the tool's answer told the model what was wrong.
                   {"input", tc.arguments.is_object() ? tc.arguments : Json::object()}});
        out.content = std::move(content);
      } else if (m.blocks) {
        out.content = map_blocks(*m.blocks);
      } else {
        out.content = m.content;
      }
    }
    params.messages.push_back(std::move(out));
  }

  std::vector<ToolParam> tools;
  if (request.tools) {
    // Only the last request tool carries the cache mark.
    for (const auto& t : *request.tools) tools.push_back({t.name, t.description, t.parameters, false});
    if (!tools.empty()) tools.back().cache = true;
  }
  // A response format adds a tool built from its schema and forces the model to call it,
  // overriding any requested tool_choice. That tool gets the cache mark only when it is the only
  // tool.
  if (request.response_format) {
    const auto& f = *request.response_format;
    tools.push_back({f.name, std::string(kFormatToolDescription), f.schema, tools.empty()});
    params.tool_choice = Json{{"type", "tool"}, {"name", f.name}};
  } else if (request.tool_choice && !tools.empty()) {
    using Mode = ToolChoice::Mode;
    const ToolChoice& choice = *request.tool_choice;
    // tool_choice is sent only when there are tools. Required maps to any, and any mode other than
    // Auto, Required and Tool maps to none.
    if (choice.mode == Mode::Tool) {
      params.tool_choice = Json{{"type", "tool"}, {"name", choice.tool}};
    } else {
      const char* type = choice.mode == Mode::Auto ? "auto" : choice.mode == Mode::Required ? "any" : "none";
      params.tool_choice = Json{{"type", type}};
    }
  }
  if (!tools.empty()) params.tools = std::move(tools);

  // Only a model name starting with claude- is passed through; any other name, the empty one
  // included, falls back to the adapter's default.
  params.model = request.model.starts_with("claude-") ? request.model : default_model_;
  // The limit defaults to 16000 tokens when the request sets none.
  params.max_tokens = request.max_tokens.value_or(16000);
  return params;
}

Json AnthropicAdapter::build_request_body(const AnthropicCreateParams& params) {
  Json body = Json::object();
  body["model"] = params.model;
  body["max_tokens"] = params.max_tokens;
  Json messages = Json::array();
  for (const auto& m : params.messages)
    messages.push_back(Json{{"role", m.role == AnthropicMessage::Role::Assistant ? "assistant" : "user"},
                            {"content", m.content}});
  body["messages"] = std::move(messages);
  // The system and tools keys are added only when present in params, so a plain request sends just
  // model, max_tokens and messages.
  if (params.system) {
    Json system = Json::array();
    for (const auto& s : *params.system) {
      Json block{{"type", "text"}, {"text", s.text}};
      if (s.cache) block["cache_control"] = cache_mark();
      system.push_back(std::move(block));
    }
    body["system"] = std::move(system);
  }
  if (params.tools) {
    Json tools = Json::array();
    for (const auto& t : *params.tools) {
      // Each schema starts as {"type":"object"} and is overlaid with every member of the tool's
      // own schema, so the tool's own type wins. A non-object schema yields just
      // {"type":"object"}.
      Json schema{{"type", "object"}};
      if (t.input_schema.is_object())
        for (const auto& [k, v] : t.input_schema.items()) schema[k] = v;
      Json tool = Json::object();
      tool["name"] = t.name;
      if (t.description) tool["description"] = *t.description;
      tool["input_schema"] = std::move(schema);
      if (t.cache) tool["cache_control"] = cache_mark();
      tools.push_back(std::move(tool));
    }
    body["tools"] = std::move(tools);
  }
  if (params.tool_choice) body["tool_choice"] = *params.tool_choice;
  return body;
}

LlmResponse AnthropicAdapter::to_response(LlmProvider provider, std::string model,
                                          const AnthropicRawResponse& raw) {
  LlmResponse out;
  std::vector<LlmToolCall> calls;
  // All text blocks are concatenated into one content string. A tool_use block becomes a call with
  // an empty id or name when missing and an empty object input when absent. Blocks of any other
  // type are skipped.
  for (const auto& block : raw.content) {
    if (block.type == "text") {
      if (block.text) out.content += *block.text;
    } else if (block.type == "tool_use") {
      calls.push_back({block.id.value_or(""), block.name.value_or(""), block.input.value_or(Json::object()),
                       block.raw_input});
    }
  }
  if (!calls.empty()) out.tool_calls = std::move(calls);
  out.stop_reason = raw.stop_reason;
  out.model = std::move(model);
  out.provider = provider;
  // Usage is reported only when the raw reply has it, and absent cache counts become zero.
  if (const auto& u = raw.usage)
    out.usage = LlmUsage{u->input_tokens, u->output_tokens, u->cache_read_input_tokens.value_or(0),
                         u->cache_creation_input_tokens.value_or(0)};
  return out;
}

async::Task<std::expected<LlmResponse, LlmError>> AnthropicAdapter::complete(LlmRequest request) {
  AnthropicCreateParams params = build_params(request);
  // The model is copied before params moves into the port, because the response reports the model
  // chosen by build_params, which may be the default rather than request.model.
  std::string model = params.model;
  auto raw = co_await port_->create(std::move(params));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return to_response(request.provider, std::move(model), *raw);
}

async::Task<std::expected<LlmResponse, LlmError>> AnthropicAdapter::stream(LlmRequest request,
                                                                           StreamCallback on_chunk) {
  AnthropicCreateParams params = build_params(request);
  std::string model = params.model;
  // The callback moves into the port, which calls it once per text delta before the final response
  // is built.
  auto raw = co_await port_->create_stream(std::move(params), std::move(on_chunk));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return to_response(request.provider, std::move(model), *raw);
}

}  // namespace velmora::llm
