/*
 * Both calls draw an answer index from one shared atomic cursor and return the scripted answer at
 * that index.
 */
#include "llm/mock_adapter.hpp"

#include <algorithm>

namespace velmora::llm {

std::expected<std::size_t, LlmError> MockAdapter::next_index() {
  if (responses_.empty()) return std::unexpected(LlmError::provider_error("mock adapter has no responses"));
  std::size_t i = cursor_.fetch_add(1, std::memory_order_seq_cst);
  // The cursor keeps counting past the end: with two answers, the third call gets i = 2 and min(2,
  // 1) = 1. An empty script fails before the cursor moves.
  return std::min(i, responses_.size() - 1);
}

async::Task<LlmResult> MockAdapter::complete(LlmRequest request) {
  auto index = next_index();
  if (!index) co_return std::unexpected(std::move(index.error()));
  co_return responses_[*index];
}

async::Task<LlmResult> MockAdapter::stream(LlmRequest request, StreamCallback on_chunk) {
  auto index = next_index();
  if (!index) co_return std::unexpected(std::move(index.error()));
  const LlmResponse& answer = responses_[*index];
  if (*index < stream_chunks_.size() && !stream_chunks_[*index].empty()) {
    for (const auto& delta : stream_chunks_[*index]) on_chunk(delta);
  } else if (!answer.content.empty()) {
    on_chunk(answer.content);
  }
  co_return answer;
}

}  // namespace velmora::llm
