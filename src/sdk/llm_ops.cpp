/*
 * Resolves which provider and model serve a model tier, from a tier name, an optional list of
 * available providers and an optional override. It also lists the providers the environment
 * configures. Both operations start from the default model policy and return JSON text or an
 * error.
 */
#include "core/text.hpp"
#include "llm/model_policy.hpp"
#include "sdk/operations.hpp"

namespace velmora::sdk {

OpResult resolve_model(std::string_view tier, std::optional<std::string_view> available_json,
                       std::optional<std::string_view> override_json) {
  // Checked in this order, so a bad tier is reported before anything else.
  auto parsed_tier = llm::parse_tier(tier);
  if (!parsed_tier) return std::unexpected(core::fmt("unknown model tier '{}'", tier));
  auto policy = llm::ModelPolicy::defaults();
  std::vector<llm::LlmProvider> available;
  if (available_json) {
    auto list = llm::parse_provider_list(*available_json);
    if (!list) return std::unexpected(core::fmt("invalid available providers JSON: {}", list.error()));
    available = std::move(*list);
  } else {
    // Without a given list, the providers configured in the environment are the candidates.
    available = policy.available_from_env();
  }
  llm::ModelOverride override_choice;
  if (override_json) {
    auto parsed = llm::parse_override(*override_json);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    override_choice = std::move(*parsed);
  }
  return policy.resolve(*parsed_tier, available, override_choice.provider, override_choice.model)
      .to_json_text();
}

OpResult available_providers() {
  auto policy = llm::ModelPolicy::defaults();
  return llm::provider_list_json(policy.available_from_env());
}

}  // namespace velmora::sdk
