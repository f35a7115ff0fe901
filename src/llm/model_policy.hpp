#pragma once
// Model policy: turns a capability tier into a concrete provider and model, from a fixed
// table, a fixed preference order and the providers the environment makes usable.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.hpp"

namespace velmora::llm {

enum class ModelTier : std::uint8_t { Frontier, Balanced, Fast, Creative };

// "frontier", "balanced", "fast", "creative".
std::string_view tier_json_name(ModelTier tier);
// Exactly one of the four names (case-sensitive).
std::optional<ModelTier> parse_tier(std::string_view name);

struct ModelChoice {
  LlmProvider provider = LlmProvider::Mock;
  std::string model;
  // True only for a choice found by the policy's own search, without any override.
  bool recommended = false;

  // {"provider":...,"model":...,"recommended":...}, compact.
  std::string to_json_text() const;
  bool operator==(const ModelChoice&) const = default;
};

// The model used whenever no table entry applies.
inline constexpr std::string_view kFallbackModel = "mock-model";

struct ModelPolicy {
  std::vector<LlmProvider> preference;
  std::map<LlmProvider, std::map<ModelTier, std::string>> models;

  // The built-in table and preference order (Mock is in neither).
  static ModelPolicy defaults();

  std::optional<std::string> model_for(LlmProvider provider, ModelTier tier) const;
  // Providers usable in the current process environment, in preference order. Reads the
  // environment anew at every call.
  std::vector<LlmProvider> available_from_env() const;
  // Never fails; see the override rules in the implementation.
  ModelChoice resolve(ModelTier tier, std::span<const LlmProvider> available,
                      const std::optional<LlmProvider>& override_provider,
                      const std::optional<std::string>& override_model) const;
};

struct ModelOverride {
  std::optional<LlmProvider> provider;
  std::optional<std::string> model;
  bool operator==(const ModelOverride&) const = default;
};

// Reads an override text: null, or an object with optional "provider" and "model" strings.
std::expected<ModelOverride, std::string> parse_override(std::string_view text);
// The same from a JSON value already read.
std::expected<ModelOverride, std::string> read_override(const core::Json& choice);

// Reads a JSON array of provider names, e.g. ["openai","ollama"]; the error is the reader's text.
std::expected<std::vector<LlmProvider>, std::string> parse_provider_list(std::string_view text);
// Compact JSON array of provider names.
std::string provider_list_json(std::span<const LlmProvider> providers);

// The value of an environment variable when it is set and valid UTF-8; anything else counts
// as unset.
std::optional<std::string> env_text(const char* name);
// A credential: an env_text that is not empty. An empty key counts as no key everywhere, so that
// no request ever leaves without one.
std::optional<std::string> env_key(const char* name);
// A switch variable counts only when its value is exactly "1".
bool env_switch_on(const char* name);

}  // namespace velmora::llm
