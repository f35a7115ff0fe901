#pragma once
// The fixed catalogue of prebuilt micro-agents: data only, built afresh on every request.
#include <optional>
#include <string>
#include <vector>

#include "llm/model_policy.hpp"

namespace velmora::sdk {

struct PrebuiltAgent {
  std::string name;
  std::string description;
  llm::ModelTier tier;
  std::string system_prompt;
  std::vector<std::string> tool_names;
  bool suspend_for_approval;
  std::string output_channel;
};

// The sixteen entries in catalogue order.
std::vector<PrebuiltAgent> all_prebuilt();
// The entry whose name is byte-for-byte equal, if any.
std::optional<PrebuiltAgent> prebuilt(std::string_view name);
// The catalogue as a compact JSON array, keys in declaration order.
std::string prebuilt_catalogue_json();

}  // namespace velmora::sdk
