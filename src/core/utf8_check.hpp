#pragma once
// Whole-buffer UTF-8 validation at memory speed (vectorised by the simdjson library, which
// picks the widest instructions of the running processor).
#include <cstddef>

namespace velmora::core {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF; a sequence cut off at the end is ill-formed).
bool well_formed_utf8(const char* data, std::size_t size) noexcept;

}  // namespace velmora::core
