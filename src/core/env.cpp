/*
 * Reads one environment variable as an owned copy, or nothing when it is unset, and reads the
 * system clock as milliseconds since the epoch.
 */
#include "core/env.hpp"

#include <chrono>
#include <cstdlib>

namespace velmora::core {

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace velmora::core
