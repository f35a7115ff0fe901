#pragma once
// Media resolution: before dispatch, a gateway given a resolver hands every media block's
// source to it, so artifact references (which no provider can receive) become sendable.
#include <cstddef>
#include <expected>

#include "async/task.hpp"
#include "llm/error.hpp"
#include "llm/types.hpp"

namespace velmora::llm {

// Largest inline (base64) text a resolver may return, in bytes of the base64 text itself.
inline constexpr std::size_t kInlineMediaCap = 6 * 1024 * 1024;

// Shared by the gateway and usable from concurrent calls.
class MediaResolver {
 public:
  virtual ~MediaResolver() = default;
  // The source to send instead of `source`. The reference is valid until the task ends.
  virtual async::Task<std::expected<MediaSource, LlmError>> resolve(const MediaSource& source) = 0;
};

// Resolves, one at a time and in order, the source of every Image, Audio and File block of
// every message. Stops at the first error (the request may then be partly rewritten) or at a
// base64 result over the cap.
async::Task<std::expected<void, LlmError>> resolve_request_media(LlmRequest& request,
                                                                 MediaResolver& resolver);

}  // namespace velmora::llm
