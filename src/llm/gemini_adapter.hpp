#pragma once
// The adapter for the Gemini generate-content protocol. The protocol has no tool-call ids,
// so they are made up from the part position and the function name; inline media of the
// answer comes back as content blocks.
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

// Decoded answer shapes; every member is optional on the wire.
struct GeminiFunctionCall {
  std::string name;
  Json args;  // null when missing
};

struct GeminiInlineData {
  std::string mime_type;
  std::string data;
};

struct GeminiPart {
  std::optional<std::string> text;
  std::optional<GeminiFunctionCall> function_call;
  std::optional<GeminiInlineData> inline_data;
};

struct GeminiContent {
  std::vector<GeminiPart> parts;
  std::string role;
};

struct GeminiCandidate {
  GeminiContent content;
  std::optional<std::string> finish_reason;
};

struct GeminiUsageMetadata {
  std::optional<std::uint32_t> prompt_token_count;
  std::optional<std::uint32_t> candidates_token_count;
  std::optional<std::uint32_t> cached_content_token_count;
};

struct GeminiRawResponse {
  std::vector<GeminiCandidate> candidates;
  std::optional<GeminiUsageMetadata> usage_metadata;
};

std::expected<GeminiRawResponse, std::string> decode_gemini_response(const Json& body);

class GeminiPort {
 public:
  virtual ~GeminiPort() = default;
  virtual async::Task<std::expected<GeminiRawResponse, LlmError>> generate(std::string model, Json body) = 0;
  virtual async::Task<std::expected<GeminiRawResponse, LlmError>> generate_stream(
      std::string model, Json body, StreamCallback on_chunk) = 0;
};

// POSTs to "{base}/models/{model}:generateContent" (or ":streamGenerateContent?alt=sse") with
// the key in "x-goog-api-key". The model is percent-encoded as one path segment, so no model
// name can change the path or the query. The base may instead be the reason it cannot be used
// (a bad address in the environment); every call then fails with that text.
class HttpGeminiPort : public GeminiPort {
 public:
  static constexpr const char* kDefaultBaseUrl = "https://generativelanguage.googleapis.com/v1beta";

  explicit HttpGeminiPort(std::string api_key, std::expected<std::string, std::string> base_url = kDefaultBaseUrl);

  async::Task<std::expected<GeminiRawResponse, LlmError>> generate(std::string model, Json body) override;
  async::Task<std::expected<GeminiRawResponse, LlmError>> generate_stream(std::string model, Json body,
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
class GeminiStreamAccumulator {
 public:
  // Returns the event's text delta, if any. An event with a candidate sets `ended` to whether
  // that candidate carries a finish reason: this stream marks its end with a final candidate.
  std::optional<std::string> push_event(std::string_view payload);
  GeminiRawResponse finish() const;

  std::string content;
  std::vector<GeminiFunctionCall> function_calls;
  std::optional<std::string> finish_reason;
  std::optional<GeminiUsageMetadata> usage;
  bool ended = false;
};

class GeminiAdapter : public LlmProviderAdapter {
 public:
  static constexpr const char* kDefaultModel = "gemini-2.5-flash";

  GeminiAdapter(std::string default_model, std::unique_ptr<GeminiPort> port);
  // The key is GEMINI_API_KEY when it holds one, otherwise GOOGLE_API_KEY; the base address
  // comes from GEMINI_BASE_URL when set.
  static std::expected<std::unique_ptr<GeminiAdapter>, LlmError> from_env();

  LlmProvider provider() const override { return LlmProvider::Google; }
  async::Task<std::expected<LlmResponse, LlmError>> complete(LlmRequest request) override;
  async::Task<std::expected<LlmResponse, LlmError>> stream(LlmRequest request,
                                                           StreamCallback on_chunk) override;

  const std::string& default_model() const { return default_model_; }
  const GeminiPort& port() const { return *port_; }

  std::string choose_model(const std::string& requested) const;
  static Json build_request_body(const LlmRequest& request);
  static LlmResponse to_response(LlmProvider provider, std::string model, const GeminiRawResponse& raw);

 private:
  std::string default_model_;
  std::unique_ptr<GeminiPort> port_;
};

}  // namespace velmora::llm
