#pragma once
// The gateway: the single entry point to language models. It picks the adapter registered
// for a request's provider, optionally resolves artifact media first, and returns the
// adapter's answer unchanged.
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "async/task.hpp"
#include "llm/error.hpp"
#include "llm/types.hpp"

namespace velmora::llm {

class MediaResolver;

using LlmResult = std::expected<LlmResponse, LlmError>;
// Receives streamed text deltas, in order, on the task that drives the stream; the view is
// valid for the duration of the call only.
using StreamCallback = std::function<void(std::string_view)>;

// Shared by reference among concurrent users. The tasks returned keep a pointer to the
// gateway: it must outlive them.
class LlmGateway {
 public:
  virtual ~LlmGateway() = default;
  virtual async::Task<LlmResult> complete(LlmRequest request) = 0;
  // Calls on_chunk zero or more times before completing; the response carries the full text.
  virtual async::Task<LlmResult> stream(LlmRequest request, StreamCallback on_chunk) = 0;
};

// One provider's wire protocol.
class LlmProviderAdapter {
 public:
  virtual ~LlmProviderAdapter() = default;
  // The provider served; the adapter's key in a gateway.
  virtual LlmProvider provider() const = 0;
  virtual async::Task<LlmResult> complete(LlmRequest request) = 0;
  virtual async::Task<LlmResult> stream(LlmRequest request, StreamCallback on_chunk) = 0;
};

// Dispatches on the request's provider. Filled with register_adapter before first use, then
// only read, so concurrent calls need no lock. No retry, timeout, caching or logging.
class DefaultLlmGateway : public LlmGateway {
 public:
  DefaultLlmGateway() = default;
  // With a resolver, every request's media blocks are resolved before dispatch.
  explicit DefaultLlmGateway(std::shared_ptr<MediaResolver> media_resolver)
      : media_resolver_(std::move(media_resolver)) {}

  // Stores the adapter under its provider, replacing (and destroying) any earlier one.
  void register_adapter(std::unique_ptr<LlmProviderAdapter> adapter);
  bool has_adapter(LlmProvider provider) const { return adapters_.contains(provider); }

  async::Task<LlmResult> complete(LlmRequest request) override;
  async::Task<LlmResult> stream(LlmRequest request, StreamCallback on_chunk) override;

 private:
  std::unordered_map<LlmProvider, std::unique_ptr<LlmProviderAdapter>> adapters_;
  std::shared_ptr<MediaResolver> media_resolver_;
};

}  // namespace velmora::llm
