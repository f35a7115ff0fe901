/*
 * Maps model tiers and providers to model names and picks the provider and model for a call.
 * defaults fills the preference order and per-tier models from the provider table.
 * available_from_env narrows that order to configured providers. resolve then chooses from a given
 * available set, honoring caller overrides read by read_override. The env helpers treat a variable
 * that is not valid UTF-8 as unset.
 */
#include "llm/model_policy.hpp"

#include <algorithm>
#include <array>

#include "core/env.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/providers.hpp"

namespace velmora::llm {

namespace {

constexpr std::array<std::string_view, 4> kTierNames{"frontier", "balanced", "fast", "creative"};

bool contains(std::span<const LlmProvider> list, LlmProvider p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

std::string_view tier_json_name(ModelTier tier) {
  // The tier's enum value indexes kTierNames directly, so it must be one of the four listed.
  // parse_tier is the inverse and returns nullopt for any other spelling, case included.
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
  // The model name is escaped as a JSON string, while the provider name is inserted as given.
  out.append(recommended ? R"(,"recommended":true})" : R"(,"recommended":false})");
  return out;
}

ModelPolicy ModelPolicy::defaults() {
  ModelPolicy policy;
  for (const auto& row : provider_rows()) {
    policy.preference.push_back(row.provider);
    auto& tiers = policy.models[row.provider];
    // The row's t-th model becomes the model of the tier whose enum value is t.
    for (std::size_t t = 0; t < row.tier_models.size(); ++t)
      tiers[static_cast<ModelTier>(t)] = row.tier_models[t];
  }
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
  // An empty value counts as unset.
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool env_switch_on(const char* name) {
  auto v = env_text(name);
  // Only the exact text "1" turns a switch on; "true" or "yes" do not.
  return v && *v == "1";
}

std::vector<LlmProvider> ModelPolicy::available_from_env() const {
  std::vector<LlmProvider> configured = configured_providers();
  std::vector<LlmProvider> out;
  for (LlmProvider p : preference)
    if (contains(configured, p) && !contains(out, p)) out.push_back(p);
  return out;
}

ModelChoice ModelPolicy::resolve(ModelTier tier, std::span<const LlmProvider> available,
                                 const std::optional<LlmProvider>& override_provider,
                                 const std::optional<std::string>& override_model) const {
  if (!override_provider && !override_model) {
    // Example: with preference [A, B], only B available and B having a model for the tier, the
    // choice is B with recommended true. If no provider qualifies, the choice is Mock with the
    // fallback model, unrecommended.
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
    // With only a model override, the first available preferred provider is used; with none
    // available, provider stays Mock.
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
    // A provider without a model for this tier gets the fallback model name.
    model = model_for(provider, tier).value_or(std::string(kFallbackModel));
  }
  // Any override makes the choice unrecommended, even when it matches what the policy would have
  // picked.
  return {provider, std::move(model), false};
}

std::expected<ModelOverride, std::string> parse_override(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value) return std::unexpected(core::fmt("invalid override JSON: {}", value.error()));
  return read_override(*value);
}

std::expected<ModelOverride, std::string> read_override(const core::Json& choice) {
  const core::Json* value = &choice;
  ModelOverride out;
  // A JSON null means no override and leaves both fields empty; inside an object, absent or null
  // members are skipped the same way.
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
    // A JsonFault thrown anywhere in the read becomes the error text.
    return std::unexpected(std::string(fault.what()));
  }
}

std::string provider_list_json(std::span<const LlmProvider> providers) {
  std::string out = "[";
  for (std::size_t i = 0; i < providers.size(); ++i) {
    // A comma goes before every name but the first; an empty span gives "[]".
    if (i) out.push_back(',');
    out.push_back('"');
    out.append(provider_json_name(providers[i]));
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

}  // namespace velmora::llm
