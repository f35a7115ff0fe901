/*
 * Holds the table of reachable providers and answers every environment question from it: whether a
 * row is configured, which key it carries, what a user must set, and which adapter to build.
 * provider_access is the one test of configuration. It reads a row's credential variables in
 * order, then a local server's switch. configured_providers, provider_key and adapter_from_env all
 * go through it, so the provider list and adapter construction cannot disagree. Rows are found by
 * a linear scan, and the mock has no row, so every lookup for it yields null.
 */
#include "llm/providers.hpp"

#include "core/text.hpp"
#include "llm/anthropic_adapter.hpp"
#include "llm/gemini_adapter.hpp"
#include "llm/model_policy.hpp"
#include "llm/openai_compatible.hpp"

namespace velmora::llm {

namespace {

using P = LlmProvider;
using W = WireFormat;

// Named once because the HF_TOKEN row uses the same model as its default and for all four tiers.
constexpr const char* kLlama = "meta-llama/Llama-3.3-70B-Instruct";

// clang-format off
constexpr ProviderRow kProviders[] = {
    {P::Anthropic, {"ANTHROPIC_API_KEY", nullptr}, nullptr, nullptr,
     "ANTHROPIC_BASE_URL", HttpAnthropicPort::kDefaultBaseUrl, W::Anthropic, AnthropicAdapter::kDefaultModel,
     {"claude-opus-4-8", "claude-sonnet-4-6", "claude-haiku-4-5", "claude-fable-5"}},
    {P::Openai, {"OPENAI_API_KEY", nullptr}, nullptr, nullptr,
     "OPENAI_BASE_URL", "https://api.openai.com/v1", W::OpenAiCompatible, "gpt-4o-mini",
     {"gpt-4o", "gpt-4o", "gpt-4o-mini", "gpt-4o"}},
    {P::Google, {"GEMINI_API_KEY", "GOOGLE_API_KEY"}, nullptr, nullptr,
     "GEMINI_BASE_URL", HttpGeminiPort::kDefaultBaseUrl, W::Gemini, GeminiAdapter::kDefaultModel,
     {"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash", "gemini-2.5-flash"}},
    {P::Mistral, {"MISTRAL_API_KEY", nullptr}, nullptr, nullptr,
     "MISTRAL_BASE_URL", "https://api.mistral.ai/v1", W::OpenAiCompatible, "mistral-small-latest",
     {"mistral-large-latest", "mistral-medium-latest", "mistral-small-latest", "mistral-large-latest"}},
    {P::Openrouter, {"OPENROUTER_API_KEY", nullptr}, nullptr, nullptr,
     "OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1", W::OpenAiCompatible, "openai/gpt-4o-mini",
     {"openai/gpt-4o", "openai/gpt-4o-mini", "openai/gpt-4o-mini", "openai/gpt-4o"}},
    {P::Minimax, {"MINIMAX_API_KEY", nullptr}, nullptr, nullptr,
     "MINIMAX_BASE_URL", "https://api.minimax.io/v1", W::OpenAiCompatible, "MiniMax-Text-01",
     {"MiniMax-Text-01", "MiniMax-Text-01", "MiniMax-Text-01", "MiniMax-Text-01"}},
    {P::Huggingface, {"HF_TOKEN", nullptr}, nullptr, nullptr,
     "HF_BASE_URL", "https://router.huggingface.co/v1", W::OpenAiCompatible, kLlama,
     {kLlama, kLlama, kLlama, kLlama}},
    // OLLAMA_HOST follows Ollama's own convention (a host and port, or a URL): see base_address.
    {P::Ollama, {nullptr, nullptr}, "VELMORA_USE_OLLAMA", "OLLAMA_API_KEY",
     "OLLAMA_HOST", "http://localhost:11434/v1", W::OpenAiCompatible, "mistral",
     {"mistral", "mistral", "mistral", "mistral"}},
    {P::Lmstudio, {nullptr, nullptr}, "VELMORA_USE_LMSTUDIO", "LMSTUDIO_API_KEY",
     "LMSTUDIO_BASE_URL", "http://localhost:1234/v1", W::OpenAiCompatible, "local-model",
     {"local-model", "local-model", "local-model", "local-model"}},
};
// clang-format on

template <typename A>
std::unique_ptr<LlmProviderAdapter> built(std::expected<std::unique_ptr<A>, LlmError> adapter) {
  // Turns a protocol adapter's factory result into the common base pointer. A failed construction
  // becomes null and its LlmError is dropped, so adapter_from_env reports only whether a provider
  // is usable.
  if (!adapter) return nullptr;
  return std::move(*adapter);
}

}  // namespace

std::span<const ProviderRow> provider_rows() {
  return kProviders;
}

// Linear search of the table. Any provider without a row, which in this table is only the mock,
// gives null, so every caller checks for it.
const ProviderRow* provider_row(LlmProvider provider) {
  for (const auto& row : kProviders)
    if (row.provider == provider) return &row;
  return nullptr;
}

std::optional<ProviderAccess> provider_access(const ProviderRow& row) {
  // Keys come before the switch. The first key variable for which env_key yields a key returns at
  // once, so a row's second key is read only when the first gives nothing.
  for (const char* name : row.keys)
    if (name)
      if (auto key = env_key(name)) return ProviderAccess{std::move(key)};
  // A switched-on local server counts as configured even without a key, giving a ProviderAccess
  // with an empty key. switch_key is read only after the switch is on, so a key alone never
  // configures the row.
  if (row.switch_variable && env_switch_on(row.switch_variable))
    return ProviderAccess{row.switch_key ? env_key(row.switch_key) : std::nullopt};
  return std::nullopt;
}

std::expected<std::string, LlmError> provider_key(LlmProvider provider) {
  const ProviderRow* row = provider_row(provider);
  // Only a configured row holding an actual key succeeds. A switched-on local server with no
  // switch_key value, an unconfigured row and the mock all fall through to the error, whose text
  // comes from provider_setting, e.g. "GEMINI_API_KEY (or GOOGLE_API_KEY) is not set".
  if (row)
    if (auto access = provider_access(*row); access && access->key) return std::move(*access->key);
  return std::unexpected(LlmError::provider_error(core::fmt("{} is not set", provider_setting(provider))));
}

std::vector<LlmProvider> configured_providers() {
  std::vector<LlmProvider> out;
  // Runs provider_access once per row in table order, so the result reflects the environment at
  // the moment of the call.
  for (const auto& row : kProviders)
    if (provider_access(row)) out.push_back(row.provider);
  return out;
}

std::string provider_setting(LlmProvider provider) {
  const ProviderRow* row = provider_row(provider);
  if (!row) return "nothing";
  // A row with a switch is described by the switch alone. The rows in this table that have a
  // switch have no keys.
  if (row->switch_variable) return core::fmt("{}=1", row->switch_variable);
  // Two keys give "GEMINI_API_KEY (or GOOGLE_API_KEY)"; one key gives its bare name.
  if (row->keys[1]) return core::fmt("{} (or {})", row->keys[0], row->keys[1]);
  return row->keys[0];
}

std::unique_ptr<LlmProviderAdapter> adapter_from_env(LlmProvider provider, std::optional<std::string> model) {
  const ProviderRow* row = provider_row(provider);
  if (!row) return nullptr;
  // The Anthropic and Gemini adapters read the environment themselves and keep their own default
  // model, so `model` reaches only OpenAI-compatible rows.
  switch (row->wire) {
    case WireFormat::Anthropic:
      return built(AnthropicAdapter::from_env());
    case WireFormat::Gemini:
      return built(GeminiAdapter::from_env());
    case WireFormat::OpenAiCompatible:
      // Configuration is checked before building, so an unconfigured row yields null. For a
      // switched-on local server the key may be empty, and the adapter is then built without one.
      if (auto access = provider_access(*row))
        return OpenAiCompatibleAdapter::for_provider(provider, std::move(access->key), std::move(model));
      return nullptr;
  }
  // Reached only when row->wire holds a value outside the three enumerators.
  return nullptr;
}

}  // namespace velmora::llm
