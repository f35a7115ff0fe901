/*
 * Visits every block of each message that has blocks, awaits the resolver for each media source in
 * turn, and writes the result back into the request in place.
 */
#include "llm/media_resolver.hpp"

#include "core/text.hpp"

namespace velmora::llm {

async::Task<std::expected<void, LlmError>> resolve_request_media(LlmRequest& request,
                                                                 MediaResolver& resolver) {
  for (auto& message : request.messages) {
    if (!message.blocks) continue;
    for (auto& block : *message.blocks) {
      MediaSource* source = block.media_source();
      if (!source) continue;
      auto resolved = co_await resolver.resolve(*source);
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      const auto* inline_data = std::get_if<MediaSource::Base64>(&resolved->value);
      // The cap is checked before the write, so an oversize result leaves that block's source
      // unchanged.
      if (inline_data && inline_data->data.size() > kInlineMediaCap) {
        co_return std::unexpected(LlmError::media_resolution(
            core::fmt("inline media exceeds the {}-byte cap; reference it from the artifact store instead",
                      kInlineMediaCap)));
      }
      *source = std::move(*resolved);
    }
  }
  co_return std::expected<void, LlmError>();
}

}  // namespace velmora::llm
