#pragma once
// The providers the engine can reach, one row each: what configures a provider, where its API
// lives, which protocol it speaks and which models it offers. The list of available providers,
// the model policy, adapter construction and the texts that tell a user what to set all read
// this one table, so they cannot disagree.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "llm/error.hpp"
#include "llm/gateway.hpp"
#include "llm/types.hpp"

namespace velmora::llm {

enum class WireFormat : std::uint8_t { OpenAiCompatible, Anthropic, Gemini };

struct ProviderRow {
  LlmProvider provider;
  // Credential variables, tried in order; the first holding a non-empty key configures the
  // provider. Null entries are unused.
  std::array<const char*, 2> keys;
  // A local server has no key: this variable turns it on, counted only when exactly "1".
  const char* switch_variable;
  // A local server started with an API key asks for it: this variable's value, when set and not
  // empty, is sent as its bearer token. It never turns the server on.
  const char* switch_key;
  // The variable that replaces the built-in base address, and that address.
  const char* base_variable;
  const char* default_base;
  WireFormat wire;
  // The model an adapter sends when the request names none meant for it.
  const char* default_model;
  // The model policy's choice for each tier: frontier, balanced, fast, creative.
  std::array<const char*, 4> tier_models;
};

// Every provider but the mock, in the order of preference.
std::span<const ProviderRow> provider_rows();
// The provider's row; nothing for the mock.
const ProviderRow* provider_row(LlmProvider provider);

// What the environment holds for a provider right now: its key, or for a switched-on local
// server the key it is started with, if any. Nothing when it is not configured.
struct ProviderAccess {
  std::optional<std::string> key;
};
std::optional<ProviderAccess> provider_access(const ProviderRow& row);

// The key of a provider that takes one, or the error naming what to set ("... is not set").
std::expected<std::string, LlmError> provider_key(LlmProvider provider);

// The configured providers in table order; each variable is read once, and an alternative key
// only when the ones before it did not qualify.
std::vector<LlmProvider> configured_providers();

// What a user sets to configure the provider: "OPENAI_API_KEY", "GEMINI_API_KEY (or
// GOOGLE_API_KEY)", "VELMORA_USE_OLLAMA=1"; "nothing" for the mock.
std::string provider_setting(LlmProvider provider);

// The adapter of a configured provider, nothing otherwise. `model` becomes the default model of
// an OpenAI-compatible adapter; the other protocols keep their own.
std::unique_ptr<LlmProviderAdapter> adapter_from_env(LlmProvider provider, std::optional<std::string> model);

}  // namespace velmora::llm
