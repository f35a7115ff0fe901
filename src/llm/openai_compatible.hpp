#pragma once
// The adapter for servers that speak the OpenAI chat-completions protocol: the hosted
// OpenAI, OpenRouter, Hugging Face, MiniMax and Mistral services and local Ollama and LM
// Studio servers. Instances differ only in base URL, default model, key and provider.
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

class OpenAiCompatiblePort {
 public:
  virtual ~OpenAiCompatiblePort() = default;
  // The provider's response body.
  virtual async::Task<std::expected<Json, LlmError>> send(Json body) = 0;
  // A body shaped like a non-streamed response, rebuilt from the event stream while every
  // text delta goes to on_chunk.
  virtual async::Task<std::expected<Json, LlmError>> send_stream(Json body, StreamCallback on_chunk) = 0;
};

// POSTs to "{base}/chat/completions", with a bearer token when a non-empty key is present.
// The base may instead be the reason it cannot be used (a bad address in the environment);
// every call then fails with that text.
class HttpPort : public OpenAiCompatiblePort {
 public:
  HttpPort(std::expected<std::string, std::string> base_url, std::optional<std::string> api_key);

  async::Task<std::expected<Json, LlmError>> send(Json body) override;
  async::Task<std::expected<Json, LlmError>> send_stream(Json body, StreamCallback on_chunk) override;

  const std::string& base_url() const { return base_url_; }
  // The endpoint: the base stripped of trailing "/" followed by "/chat/completions".
  std::string url() const;

 private:
  std::vector<HttpHeader> headers() const;

  // Why the call cannot be made before anything is sent, when it cannot.
  std::optional<std::string> request_fault() const;

  std::string base_url_;
  std::optional<std::string> base_error_;
  std::optional<std::string> api_key_;
  std::shared_ptr<HttpClient> client_;
};

// A tool call assembled from streamed fragments.
struct StreamingToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// Rebuilds one streamed answer from its event payloads.
class OpenAiStreamAccumulator {
 public:
  // Takes one event payload; returns its text delta, if any. "[DONE]" sets `ended`; an event
  // that is an error object sets `error` to its "type: message".
  std::optional<std::string> push_event(std::string_view payload);
  // A body that to_response reads like a non-streamed answer.
  Json finish() const;

  std::string content;
  std::vector<StreamingToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<Json> usage;
  bool ended = false;
  std::optional<std::string> error;
};

class OpenAiCompatibleAdapter : public LlmProviderAdapter {
 public:
  OpenAiCompatibleAdapter(LlmProvider provider, std::string default_model,
                          std::unique_ptr<OpenAiCompatiblePort> port);

  // The adapter of an OpenAI-compatible provider of the table (nothing for any other): its base
  // address is the given one, else the provider's from the environment; its default model is the
  // given one, else the provider's. A key is sent only when present and not empty.
  static std::unique_ptr<OpenAiCompatibleAdapter> for_provider(
      LlmProvider provider, std::optional<std::string> api_key,
      std::optional<std::string> model = std::nullopt, std::optional<std::string> base_url = std::nullopt);
  // The hosted services take a key; the local servers none, and perhaps a base URL.
  static std::unique_ptr<OpenAiCompatibleAdapter> openai(std::string api_key,
                                                         std::optional<std::string> model = std::nullopt) {
    return for_provider(LlmProvider::Openai, std::move(api_key), std::move(model));
  }
  static std::unique_ptr<OpenAiCompatibleAdapter> openrouter(
      std::string api_key, std::optional<std::string> model = std::nullopt) {
    return for_provider(LlmProvider::Openrouter, std::move(api_key), std::move(model));
  }
  static std::unique_ptr<OpenAiCompatibleAdapter> huggingface(
      std::string api_key, std::optional<std::string> model = std::nullopt) {
    return for_provider(LlmProvider::Huggingface, std::move(api_key), std::move(model));
  }
  static std::unique_ptr<OpenAiCompatibleAdapter> minimax(std::string api_key,
                                                          std::optional<std::string> model = std::nullopt) {
    return for_provider(LlmProvider::Minimax, std::move(api_key), std::move(model));
  }
  static std::unique_ptr<OpenAiCompatibleAdapter> mistral(std::string api_key,
                                                          std::optional<std::string> model = std::nullopt) {
    return for_provider(LlmProvider::Mistral, std::move(api_key), std::move(model));
  }
  static std::unique_ptr<OpenAiCompatibleAdapter> ollama(std::optional<std::string> model = std::nullopt,
                                                         std::optional<std::string> base_url = std::nullopt) {
    return for_provider(LlmProvider::Ollama, std::nullopt, std::move(model), std::move(base_url));
  }
  static std::unique_ptr<OpenAiCompatibleAdapter> lmstudio(
      std::optional<std::string> model = std::nullopt, std::optional<std::string> base_url = std::nullopt) {
    return for_provider(LlmProvider::Lmstudio, std::nullopt, std::move(model), std::move(base_url));
  }

  LlmProvider provider() const override { return provider_; }
  async::Task<std::expected<LlmResponse, LlmError>> complete(LlmRequest request) override;
  async::Task<std::expected<LlmResponse, LlmError>> stream(LlmRequest request,
                                                           StreamCallback on_chunk) override;

  const std::string& default_model() const { return default_model_; }
  const OpenAiCompatiblePort& port() const { return *port_; }

  // The model sent for a requested one: names meant for other providers or for the mock
  // fall back to the default.
  static std::string choose_model(const std::string& requested, const std::string& default_model);
  static Json build_request_body(const LlmRequest& request, const std::string& default_model);
  // The answer a body holds, or the reader's text ("missing field `message`", "invalid type: ...")
  // when the body has another shape.
  static std::expected<LlmResponse, std::string> read_response(LlmProvider provider, std::string model,
                                                               const Json& raw);
  // The answer, or the provider error "openai-compatible response decode failed: <why>" for a
  // body of another shape: a success status with an unreadable body is not an empty answer.
  static std::expected<LlmResponse, LlmError> to_response(LlmProvider provider, std::string model,
                                                          const Json& raw);

 private:
  LlmProvider provider_;
  std::string default_model_;
  std::unique_ptr<OpenAiCompatiblePort> port_;
};

}  // namespace velmora::llm
