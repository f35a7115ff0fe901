/*
 * Builds the display text of an LlmError: NoAdapter names the provider by its display name, and
 * every other kind puts a fixed prefix before detail.
 */
#include "llm/error.hpp"

#include "core/text.hpp"

namespace velmora::llm {

std::string LlmError::message() const {
  switch (kind) {
    case Kind::NoAdapter:
      return core::fmt("no adapter registered for provider '{}'", provider_display_name(provider));
    case Kind::Provider:
      return core::fmt("provider error: {}", detail);
    case Kind::BlockedByPii:
      return core::fmt("blocked by PII policy: {}", detail);
    case Kind::StructuredOutput:
      return core::fmt("structured output did not match the schema: {}", detail);
    case Kind::MediaResolution:
      return core::fmt("media resolution failed: {}", detail);
    case Kind::BlockedBySecrets:
      return core::fmt("blocked by secrets policy: {}", detail);
    case Kind::ReplayMissing:
      return core::fmt("replay journal has no recorded response for this request: {}", detail);
  }
  // Reached only for a kind value outside the listed enumerators, in which case the bare detail is
  // returned.
  return detail;
}

}  // namespace velmora::llm
