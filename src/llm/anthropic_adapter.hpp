#pragma once
// The adapter for the Anthropic Messages protocol. System text is lifted into one cached
// system block, the last tool carries a cache mark, and a requested output schema becomes a
// forced tool call.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "core/json.hpp"
#include "llm/error.hpp"
#include "llm/gateway.hpp"
#include "llm/http_client.hpp"
#include "llm/types.hpp"

namespace velmora::llm {

struct AnthropicMessage {
  enum class Role { User, Assistant };
  Role role = Role::User;
  Json content;  // a string or an array of content blocks
};

struct SystemBlock {
  std::string text;
  bool cache = false;
};

struct ToolParam {
  std::string name;
  std::optional<std::string> description;
  Json input_schema;
  bool cache = false;
};

struct AnthropicCreateParams {
  std::string model;
  std::vector<AnthropicMessage> messages;
  std::optional<std::vector<SystemBlock>> system;
  std::optional<std::vector<ToolParam>> tools;
  std::optional<Json> tool_choice;
  std::uint32_t max_tokens = 0;
};

struct AnthropicContentBlock {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<Json> input;
  // A streamed tool input whose text did not read as a JSON object (cut off, say): kept as it
  // came, and `input` is then an empty object.
  std::optional<std::string> raw_input;
};

struct AnthropicUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_read_input_tokens;
  std::optional<std::uint32_t> cache_creation_input_tokens;
};

struct AnthropicRawResponse {
  std::vector<AnthropicContentBlock> content;
  std::optional<std::string> stop_reason;
  std::optional<AnthropicUsage> usage;  // a body always has it; a stream may not report it
};

// Decodes a success body; "content" and "usage" (with both token counts) are required.
std::expected<AnthropicRawResponse, std::string> decode_anthropic_response(const Json& body);

class AnthropicPort {
 public:
  virtual ~AnthropicPort() = default;
  virtual async::Task<std::expected<AnthropicRawResponse, LlmError>> create(AnthropicCreateParams params) = 0;
  virtual async::Task<std::expected<AnthropicRawResponse, LlmError>> create_stream(
      AnthropicCreateParams params, StreamCallback on_chunk) = 0;
};

// POSTs to "{base}/v1/messages" with the key in "x-api-key". The base may instead be the reason
// it cannot be used (a bad address in the environment); every call then fails with that text.
class HttpAnthropicPort : public AnthropicPort {
 public:
  static constexpr const char* kDefaultBaseUrl = "https://api.anthropic.com";

  explicit HttpAnthropicPort(std::string api_key,
                             std::expected<std::string, std::string> base_url = kDefaultBaseUrl);

  async::Task<std::expected<AnthropicRawResponse, LlmError>> create(AnthropicCreateParams params) override;
  async::Task<std::expected<AnthropicRawResponse, LlmError>> create_stream(AnthropicCreateParams params,
                                                                           StreamCallback on_chunk) override;

  const std::string& base_url() const { return base_url_; }

 private:
  std::vector<HttpHeader> headers() const;
  std::optional<std::string> request_fault() const;

  std::string api_key_;
  std::string base_url_;
  std::optional<std::string> base_error_;
  std::shared_ptr<HttpClient> client_;
};

// Rebuilds one streamed answer from its event payloads.
class AnthropicStreamAccumulator {
 public:
  // Returns the event's text delta, if any. "message_stop" sets `ended`; an "error" event sets
  // `error` to its "type: message".
  std::optional<std::string> push_event(std::string_view payload);
  void ensure_block(std::size_t index);
  void merge_usage(const Json& usage);
  AnthropicRawResponse finish() const;

  std::vector<AnthropicContentBlock> blocks;
  std::vector<std::string> partial_inputs;
  std::optional<std::string> stop_reason;
  std::optional<AnthropicUsage> usage;
  bool ended = false;
  std::optional<std::string> error;
};

class AnthropicAdapter : public LlmProviderAdapter {
 public:
  static constexpr const char* kDefaultModel = "claude-opus-4-8";

  AnthropicAdapter(std::string default_model, std::unique_ptr<AnthropicPort> port);
  // Reads the key (ANTHROPIC_API_KEY, not empty) and the base address (ANTHROPIC_BASE_URL).
  static std::expected<std::unique_ptr<AnthropicAdapter>, LlmError> from_env();

  LlmProvider provider() const override { return LlmProvider::Anthropic; }
  async::Task<std::expected<LlmResponse, LlmError>> complete(LlmRequest request) override;
  async::Task<std::expected<LlmResponse, LlmError>> stream(LlmRequest request,
                                                           StreamCallback on_chunk) override;

  const std::string& default_model() const { return default_model_; }
  const AnthropicPort& port() const { return *port_; }

  AnthropicCreateParams build_params(const LlmRequest& request) const;
  static Json build_request_body(const AnthropicCreateParams& params);
  static LlmResponse to_response(LlmProvider provider, std::string model, const AnthropicRawResponse& raw);

 private:
  std::string default_model_;
  std::unique_ptr<AnthropicPort> port_;
};

// The wire form of a media source; nothing for an artifact reference.
std::optional<Json> anthropic_source(const MediaSource& source);

}  // namespace velmora::llm
