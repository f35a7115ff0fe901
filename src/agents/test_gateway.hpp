#pragma once
// Test helpers: a gateway that records every request and passes it on to a default
// gateway holding a scripted mock adapter, and builders for scripted answers.
#include <memory>
#include <string>
#include <vector>

#include "llm/gateway.hpp"
#include "llm/mock_adapter.hpp"

namespace velmora::agents::testing {

struct RecordingGateway : llm::LlmGateway {
  std::shared_ptr<llm::DefaultLlmGateway> inner = std::make_shared<llm::DefaultLlmGateway>();
  std::vector<llm::LlmRequest> requests;

  // Scripts a mock adapter under the provider agents use by default.
  explicit RecordingGateway(std::vector<llm::LlmResponse> script,
                            std::vector<std::vector<std::string>> chunks = {},
                            llm::LlmProvider provider = llm::LlmProvider::Anthropic) {
    inner->register_adapter(
        std::make_unique<llm::MockAdapter>(std::move(script), std::move(chunks), provider));
  }

  async::Task<llm::LlmResult> complete(llm::LlmRequest request) override {
    requests.push_back(request);
    return inner->complete(std::move(request));
  }
  async::Task<llm::LlmResult> stream(llm::LlmRequest request, llm::StreamCallback on_chunk) override {
    requests.push_back(request);
    return inner->stream(std::move(request), std::move(on_chunk));
  }
};

inline llm::LlmResponse reply(std::string content, std::vector<llm::LlmToolCall> calls = {},
                              llm::LlmUsage usage = {}) {
  llm::LlmResponse r;
  r.content = std::move(content);
  r.model = "mock";
  if (!calls.empty()) r.tool_calls = std::move(calls);
  r.usage = usage;
  return r;
}

inline llm::LlmToolCall call(std::string id, std::string name, core::Json arguments = core::Json::object()) {
  return llm::LlmToolCall{std::move(id), std::move(name), std::move(arguments)};
}

}  // namespace velmora::agents::testing
