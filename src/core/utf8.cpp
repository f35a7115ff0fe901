/*
 * Forwards whole-buffer UTF-8 validation to simdjson's validate_utf8.
 */
#include "core/utf8.hpp"

#include <simdjson.h>

namespace velmora::core {

bool well_formed_utf8(const char* data, std::size_t size) noexcept {
  return simdjson::validate_utf8(data, size);
}

}  // namespace velmora::core
