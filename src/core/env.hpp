#pragma once
// Process environment and wall clock, read anew at every call.
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::core {
// The variable's value, or nothing when it is unset.
std::optional<std::string> get_env(const char* name);
// Milliseconds since the Unix epoch.
std::int64_t now_millis();
}  // namespace velmora::core
