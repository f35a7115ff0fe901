#pragma once
#include <string>
#include <string_view>

namespace velmora::core {
// Lower-case hexadecimal SHA-256 digest of the bytes of text.
std::string sha256_hex(std::string_view text);
}  // namespace velmora::core
