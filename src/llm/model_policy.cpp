#include "llm/model_policy.hpp"

#include <algorithm>
#include <array>

#include "core/env.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace velmora::llm {

namespace {

constexpr std::array<std::string_view, 4> kTierNames{"frontier", "balanced", "fast", "creative"};

bool env_non_empty(const char* name) {
  return env_key(name).has_value();
}

bool contains(std::span<const LlmProvider> list, LlmProvider p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

std::string_view tier_json_name(ModelTier tier) {
  return kTierNames[static_cast<std::size_t>(tier)];
}

std::optional<ModelTier> parse_tier(std::string_view name) {
  for (std::size_t i = 0; i < kTierNames.size(); ++i)
    if (kTierNames[i] == name) return static_cast<ModelTier>(i);
  return std::nullopt;
}

std::string ModelChoice::to_json_text() const {
  std::string out = core::fmt(R"({"provider":"{}","model":)", provider_json_name(provider));
  core::append_json_string(out, model);
  out.append(recommended ? R"(,"recommended":true})" : R"(,"recommended":false})");
  return out;
}

ModelPolicy ModelPolicy::defaults() {
  using P = LlmProvider;
  ModelPolicy policy;
  policy.preference = {P::Anthropic, P::Openai,      P::Google, P::Mistral, P::Openrouter,
                       P::Minimax,   P::Huggingface, P::Ollama, P::Lmstudio};
  auto row = [&](P p, const char* frontier, const char* balanced, const char* fast, const char* creative) {
    policy.models[p] = {{ModelTier::Frontier, frontier},
                        {ModelTier::Balanced, balanced},
                        {ModelTier::Fast, fast},
                        {ModelTier::Creative, creative}};
  };
  row(P::Anthropic, "claude-opus-4-8", "claude-sonnet-4-6", "claude-haiku-4-5", "claude-fable-5");
  row(P::Openai, "gpt-4o", "gpt-4o", "gpt-4o-mini", "gpt-4o");
  row(P::Google, "gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash", "gemini-2.5-flash");
  row(P::Mistral, "mistral-large-latest", "mistral-medium-latest", "mistral-small-latest",
      "mistral-large-latest");
  row(P::Openrouter, "openai/gpt-4o", "openai/gpt-4o-mini", "openai/gpt-4o-mini", "openai/gpt-4o");
  row(P::Minimax, "MiniMax-Text-01", "MiniMax-Text-01", "MiniMax-Text-01", "MiniMax-Text-01");
  const char* llama = "meta-llama/Llama-3.3-70B-Instruct";
  row(P::Huggingface, llama, llama, llama, llama);
  row(P::Ollama, "mistral", "mistral", "mistral", "mistral");
  row(P::Lmstudio, "local-model", "local-model", "local-model", "local-model");
  return policy;
}

std::optional<std::string> ModelPolicy::model_for(LlmProvider provider, ModelTier tier) const {
  auto p = models.find(provider);
  if (p == models.end()) return std::nullopt;
  auto t = p->second.find(tier);
  if (t == p->second.end()) return std::nullopt;
  return t->second;
}

std::optional<std::string> env_text(const char* name) {
  auto v = core::get_env(name);
  if (!v || !core::well_formed_utf8(v->data(), v->size())) return std::nullopt;
  return v;
}

std::optional<std::string> env_key(const char* name) {
  auto v = env_text(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool env_switch_on(const char* name) {
  auto v = env_text(name);
  return v && *v == "1";
}

std::vector<LlmProvider> ModelPolicy::available_from_env() const {
  using P = LlmProvider;
  // Each variable is read once, in this order; GOOGLE_API_KEY only when GEMINI_API_KEY did
  // not qualify.
  std::vector<P> usable;
  if (env_non_empty("ANTHROPIC_API_KEY")) usable.push_back(P::Anthropic);
  if (env_non_empty("OPENAI_API_KEY")) usable.push_back(P::Openai);
  if (env_non_empty("GEMINI_API_KEY") || env_non_empty("GOOGLE_API_KEY")) usable.push_back(P::Google);
  if (env_non_empty("MISTRAL_API_KEY")) usable.push_back(P::Mistral);
  if (env_non_empty("OPENROUTER_API_KEY")) usable.push_back(P::Openrouter);
  if (env_non_empty("MINIMAX_API_KEY")) usable.push_back(P::Minimax);
  if (env_non_empty("HF_TOKEN")) usable.push_back(P::Huggingface);
  if (env_switch_on("VELMORA_USE_OLLAMA")) usable.push_back(P::Ollama);
  if (env_switch_on("VELMORA_USE_LMSTUDIO")) usable.push_back(P::Lmstudio);

  std::vector<P> out;
  for (P p : preference)
    if (contains(usable, p) && !contains(out, p)) out.push_back(p);
  return out;
}

ModelChoice ModelPolicy::resolve(ModelTier tier, std::span<const LlmProvider> available,
                                 const std::optional<LlmProvider>& override_provider,
                                 const std::optional<std::string>& override_model) const {
  if (!override_provider && !override_model) {
    for (LlmProvider p : preference) {
      if (!contains(available, p)) continue;
      if (auto m = model_for(p, tier)) return {p, std::move(*m), true};
    }
    return {LlmProvider::Mock, std::string(kFallbackModel), false};
  }
  LlmProvider provider = LlmProvider::Mock;
  if (override_provider) {
    provider = *override_provider;  // taken as is, even when not available
  } else {
    for (LlmProvider p : preference) {
      if (contains(available, p)) {
        provider = p;
        break;
      }
    }
  }
  std::string model;
  if (override_model) {
    model = *override_model;
  } else {
    model = model_for(provider, tier).value_or(std::string(kFallbackModel));
  }
  return {provider, std::move(model), false};
}

std::expected<ModelOverride, std::string> parse_override(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value) return std::unexpected(core::fmt("invalid override JSON: {}", value.error()));
  ModelOverride out;
  if (value->is_null()) return out;
  if (!value->is_object()) return std::unexpected(std::string("override must be a JSON object"));
  if (auto it = value->find("provider"); it != value->end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("override.provider must be a string"));
    const auto& name = it->str();
    auto p = parse_provider(name);
    if (!p) return std::unexpected(core::fmt("unknown provider '{}'", name));
    out.provider = *p;
  }
  if (auto it = value->find("model"); it != value->end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("override.model must be a string"));
    out.model = it->get<std::string>();
  }
  return out;
}

std::expected<std::vector<LlmProvider>, std::string> parse_provider_list(std::string_view text) {
  try {
    core::JsonReader reader(text);
    std::vector<LlmProvider> out;
    reader.begin_array();
    while (reader.next_element()) out.push_back(read_provider(reader));
    reader.finish();
    return out;
  } catch (const core::JsonFault& fault) {
    return std::unexpected(std::string(fault.what()));
  }
}

std::string provider_list_json(std::span<const LlmProvider> providers) {
  std::string out = "[";
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    out.append(provider_json_name(providers[i]));
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

}  // namespace velmora::llm
