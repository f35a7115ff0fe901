#pragma once
// Word-at-a-time scanning of JSON string bytes: eight bytes are tested at once for the few
// that need attention, so long runs of plain text are passed over quickly.
#include <cstdint>
#include <cstring>

namespace velmora::core::byte_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes is zero (exact as a yes/no answer).
inline std::uint64_t has_zero(std::uint64_t w) {
  return (w - kOnes) & ~w & kHighs;
}

// Whether any byte of w is '"', '\\' or below 0x20.
inline bool has_special(std::uint64_t w) {
  return (has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHighs)) != 0;
}

// Whether any byte of w is '"', '\\', below 0x20 or 0x80 and above.
inline bool has_special_or_high(std::uint64_t w) {
  return (w & kHighs) != 0 || has_special(w);
}

inline std::uint64_t load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

}  // namespace velmora::core::byte_scan
