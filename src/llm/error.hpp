#pragma once
// The one error kind of every gateway, adapter and media operation.
#include <cstdint>
#include <string>

#include "llm/types.hpp"

namespace velmora::llm {

struct LlmError {
  enum class Kind : std::uint8_t {
    NoAdapter,         // no adapter registered for the request's provider
    Provider,          // raised by adapters and adapter construction
    BlockedByPii,      // reserved for agent middleware
    StructuredOutput,  // a middleware hook may return it
    MediaResolution,   // the media resolver
    BlockedBySecrets,  // reserved for agent middleware
    ReplayMissing,     // never raised by the engine itself
  };

  Kind kind = Kind::Provider;
  // The payload of NoAdapter.
  LlmProvider provider = LlmProvider::Mock;
  // The payload text of every other kind.
  std::string detail;

  static LlmError no_adapter(LlmProvider p) { return {Kind::NoAdapter, p, {}}; }
  static LlmError provider_error(std::string text) {
    return {Kind::Provider, LlmProvider::Mock, std::move(text)};
  }
  static LlmError blocked_by_pii(std::string text) {
    return {Kind::BlockedByPii, LlmProvider::Mock, std::move(text)};
  }
  static LlmError structured_output(std::string text) {
    return {Kind::StructuredOutput, LlmProvider::Mock, std::move(text)};
  }
  static LlmError media_resolution(std::string text) {
    return {Kind::MediaResolution, LlmProvider::Mock, std::move(text)};
  }
  static LlmError blocked_by_secrets(std::string text) {
    return {Kind::BlockedBySecrets, LlmProvider::Mock, std::move(text)};
  }
  static LlmError replay_missing(std::string text) {
    return {Kind::ReplayMissing, LlmProvider::Mock, std::move(text)};
  }

  // The display text, e.g. "provider error: ..." or "no adapter registered for provider 'Openai'".
  std::string message() const;
  bool operator==(const LlmError&) const = default;
};

}  // namespace velmora::llm
