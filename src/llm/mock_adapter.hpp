#pragma once
// The scripted adapter: answers from a fixed list, used when no real provider is configured
// and in tests.
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "llm/gateway.hpp"

namespace velmora::llm {

class MockAdapter : public LlmProviderAdapter {
 public:
  // stream_chunks[i] holds the text deltas that `stream` reports for answer i; it may be
  // shorter than responses, or empty.
  MockAdapter(std::vector<LlmResponse> responses, std::vector<std::vector<std::string>> stream_chunks = {},
              LlmProvider provider = LlmProvider::Mock)
      : responses_(std::move(responses)), stream_chunks_(std::move(stream_chunks)), provider_(provider) {}

  LlmProvider provider() const override { return provider_; }
  // The answer at min(calls so far, last index); the request is ignored. Once the script is
  // exhausted the last answer repeats.
  async::Task<LlmResult> complete(LlmRequest request) override;
  // The same answer, after reporting its deltas: its stream chunks when it has a non-empty
  // entry, else its whole content when non-empty, else nothing.
  async::Task<LlmResult> stream(LlmRequest request, StreamCallback on_chunk) override;

  // Calls served so far (complete and stream share the cursor).
  std::size_t calls() const { return cursor_.load(); }

 private:
  // Takes one cursor step and returns the index of the answer to give.
  std::expected<std::size_t, LlmError> next_index();

  std::vector<LlmResponse> responses_;
  std::vector<std::vector<std::string>> stream_chunks_;
  std::atomic<std::size_t> cursor_{0};
  LlmProvider provider_;
};

}  // namespace velmora::llm
