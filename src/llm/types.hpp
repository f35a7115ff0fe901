#pragma once
// The provider-neutral request and response records that every caller of the gateway speaks.
// Plain values: copying one is a deep copy.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace velmora::llm {

using core::Json;

// Model providers, in their fixed order.
enum class LlmProvider : std::uint8_t {
  Openai,
  Anthropic,
  Mistral,
  Ollama,
  Google,  // served by the Gemini adapter
  Minimax,
  Openrouter,
  Huggingface,
  Lmstudio,
  Mock,
};

inline constexpr std::array<LlmProvider, 10> kAllProviders{
    LlmProvider::Openai,   LlmProvider::Anthropic, LlmProvider::Mistral,    LlmProvider::Ollama,
    LlmProvider::Google,   LlmProvider::Minimax,   LlmProvider::Openrouter, LlmProvider::Huggingface,
    LlmProvider::Lmstudio, LlmProvider::Mock,
};

// "openai", "anthropic", ... "mock".
std::string_view provider_json_name(LlmProvider p);
// "Openai", "Anthropic", ... "Mock": the variant name, used in the no-adapter message.
std::string_view provider_display_name(LlmProvider p);
// Exactly one of the ten lowercase JSON names (case-sensitive); anything else is an
// "unknown variant" text.
std::expected<LlmProvider, std::string> parse_provider(std::string_view name);
// Reads a provider JSON string at the reader's position; faults carry the position.
LlmProvider read_provider(core::JsonReader& reader);
// A JSON value holding a provider name.
std::expected<LlmProvider, std::string> provider_from_json(const Json& value);
inline Json provider_to_json(LlmProvider p) {
  return Json(std::string(provider_json_name(p)));
}

// Where a media block's bytes are. No base64 text is decoded anywhere in the engine.
struct MediaSource {
  // Media kept in an artifact store outside the request; no adapter can send it.
  struct Artifact {
    std::string artifact_id;
    std::optional<std::uint32_t> version;
    std::string media_type;
    bool operator==(const Artifact&) const = default;
  };
  struct Url {
    std::string url;
    std::optional<std::string> media_type;
    bool operator==(const Url&) const = default;
  };
  struct Base64 {
    std::string data;
    std::string media_type;
    bool operator==(const Base64&) const = default;
  };
  std::variant<Artifact, Url, Base64> value;

  static MediaSource artifact(std::string id, std::optional<std::uint32_t> version, std::string media_type) {
    return {Artifact{std::move(id), version, std::move(media_type)}};
  }
  static MediaSource url(std::string url, std::optional<std::string> media_type = std::nullopt) {
    return {Url{std::move(url), std::move(media_type)}};
  }
  static MediaSource base64(std::string data, std::string media_type) {
    return {Base64{std::move(data), std::move(media_type)}};
  }
  bool operator==(const MediaSource&) const = default;
};

// One piece of multimodal message content.
struct ContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    MediaSource source;
    bool operator==(const Image&) const = default;
  };
  struct Audio {
    MediaSource source;
    bool operator==(const Audio&) const = default;
  };
  struct File {
    MediaSource source;
    bool operator==(const File&) const = default;
  };
  std::variant<Text, Image, Audio, File> value;

  static ContentBlock text(std::string t) { return {Text{std::move(t)}}; }
  static ContentBlock image(MediaSource s) { return {Image{std::move(s)}}; }
  static ContentBlock audio(MediaSource s) { return {Audio{std::move(s)}}; }
  static ContentBlock file(MediaSource s) { return {File{std::move(s)}}; }

  bool is_text() const { return std::holds_alternative<Text>(value); }
  // The text of a Text block, null for a media block.
  const std::string* text_value() const;
  // The source of an Image, Audio or File block, null for a Text block.
  const MediaSource* media_source() const;
  MediaSource* media_source();
  bool operator==(const ContentBlock&) const = default;
};

// Output that must follow a JSON schema.
struct ResponseFormat {
  std::string name;
  Json schema;
  bool strict = false;
  bool operator==(const ResponseFormat&) const = default;
};

// A tool offered to the model.
struct LlmToolDef {
  std::string name;
  std::optional<std::string> description;
  Json parameters;  // JSON Schema of the arguments
  bool operator==(const LlmToolDef&) const = default;
};

// A tool call requested by the model.
struct LlmToolCall {
  std::string id;  // may be empty
  std::string name;
  Json arguments = Json::object();
  // The provider's argument text when it did not read as a JSON object (cut off, say);
  // `arguments` is then an empty object. Sent back as it came when the call is replayed.
  std::optional<std::string> raw_arguments;
  bool operator==(const LlmToolCall&) const = default;
};

// Which tool calls the model may or must make; sent only along with tools.
struct ToolChoice {
  enum class Mode : std::uint8_t { Auto, Required, None, Tool };
  Mode mode = Mode::Auto;
  std::string tool;  // the tool that must be called, for Mode::Tool
  bool operator==(const ToolChoice&) const = default;
};

// One conversation turn.
struct LlmMessage {
  std::string role;  // "system", "user", "assistant" or "tool", compared byte-exactly
  std::string content;
  std::optional<std::vector<LlmToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  // When present, adapters send these instead of `content`.
  std::optional<std::vector<ContentBlock>> blocks;

  // `content` becomes the texts of the Text blocks joined with a line feed.
  static LlmMessage with_blocks(std::string role, std::vector<ContentBlock> blocks);
  bool operator==(const LlmMessage&) const = default;
};

// One call to a model.
struct LlmRequest {
  std::optional<double> temperature;
  std::string model;  // may be empty: the adapter then picks its own
  std::vector<LlmMessage> messages;
  std::optional<std::string> system;
  std::optional<std::vector<LlmToolDef>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<ResponseFormat> response_format;
  // The caller's logical run scope; carried through unchanged, never sent to a provider.
  std::optional<std::string> scope;
  std::optional<std::uint32_t> max_tokens;
  // The gateway dispatches on this.
  LlmProvider provider = LlmProvider::Mock;
  bool operator==(const LlmRequest&) const = default;
};

// Token counts of one response.
struct LlmUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::optional<std::uint32_t> cache_read_tokens;
  std::optional<std::uint32_t> cache_write_tokens;
  bool operator==(const LlmUsage&) const = default;
};

// Appends {"promptTokens","completionTokens","cacheReadTokens","cacheWriteTokens"} in that
// order, leaving out absent cache counts.
void append_usage_json(std::string& out, const LlmUsage& usage);
std::string usage_to_json_text(const LlmUsage& usage);
// The same members as a generic value (whose object keeps its members sorted by name).
Json usage_to_json(const LlmUsage& usage);

// The answer of one call.
struct LlmResponse {
  std::string content;
  std::string model;  // the model the adapter actually used
  std::optional<std::vector<LlmToolCall>> tool_calls;
  std::optional<std::string> stop_reason;  // verbatim from the provider
  std::optional<std::vector<ContentBlock>> blocks;
  std::optional<LlmUsage> usage;             // absent when the provider reported none; never made-up zeros
  LlmProvider provider = LlmProvider::Mock;  // copied from the request
  bool operator==(const LlmResponse&) const = default;
};

// Whether a stop reason says the answer was cut off by the token limit: "length" from
// OpenAI-compatible servers, "max_tokens" from Anthropic, "MAX_TOKENS" from Gemini.
bool stopped_at_token_limit(const std::optional<std::string>& stop_reason);

// One streamed piece of output. Streaming hands plain text deltas to a callback, so nothing in
// the engine fills one; it exists for callers that want to record a stream.
struct LlmStreamChunk {
  std::string delta;
  std::optional<std::vector<LlmToolCall>> tool_calls;
  std::optional<std::string> stop_reason;
  std::optional<LlmUsage> usage;
  bool done = false;
  bool operator==(const LlmStreamChunk&) const = default;
};

// Reads caller-supplied content blocks:
//   {"type":"text","text":...} | {"type":"image"|"audio"|"file","source":{...}}
// with sources {"kind":"url","url",["mediaType"]} | {"kind":"base64","data","mediaType"} |
// {"kind":"artifact","artifactId",["version"],"mediaType"}. Unknown members are ignored; any
// fault fails the whole list with the reader's text.
std::expected<std::vector<ContentBlock>, std::string> read_content_blocks(const Json& list);
std::expected<ContentBlock, std::string> read_content_block(const Json& block);
// The same from JSON text (a key given twice is a fault there).
std::expected<std::vector<ContentBlock>, std::string> parse_content_blocks(std::string_view text);

}  // namespace velmora::llm
