/*
 * Dispatches each request to the adapter registered under its provider. complete and stream follow
 * the same order. First they resolve media in place when a resolver is set, stopping with the
 * resolver's error if it fails. Then they look up the adapter, failing with NoAdapter when none is
 * registered. Last, they return the adapter's result untouched.
 */
#include "llm/gateway.hpp"

#include "llm/media_resolver.hpp"

namespace velmora::llm {

void DefaultLlmGateway::register_adapter(std::unique_ptr<LlmProviderAdapter> adapter) {
  // The key comes from the adapter itself, so a second adapter for the same provider replaces the
  // first.
  LlmProvider key = adapter->provider();
  adapters_[key] = std::move(adapter);
}

async::Task<LlmResult> DefaultLlmGateway::complete(LlmRequest request) {
  if (media_resolver_) {
    auto resolved = co_await resolve_request_media(request, *media_resolver_);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  }
  auto it = adapters_.find(request.provider);
  if (it == adapters_.end()) co_return std::unexpected(LlmError::no_adapter(request.provider));
  // The request, with its media already resolved, is moved into the adapter.
  auto result = co_await it->second->complete(std::move(request));
  co_return result;
}

async::Task<LlmResult> DefaultLlmGateway::stream(LlmRequest request, StreamCallback on_chunk) {
  if (media_resolver_) {
    auto resolved = co_await resolve_request_media(request, *media_resolver_);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  }
  auto it = adapters_.find(request.provider);
  if (it == adapters_.end()) co_return std::unexpected(LlmError::no_adapter(request.provider));
  auto result = co_await it->second->stream(std::move(request), std::move(on_chunk));
  co_return result;
}

}  // namespace velmora::llm
