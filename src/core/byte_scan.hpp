#pragma once
// Scanning of JSON string bytes for the few that need attention ('"', '\\', control bytes),
// sixteen bytes at a time where the processor has SSE2 (every x86-64) and eight otherwise, so
// long runs of plain text are passed over quickly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Index of the first '"', '\\' or control byte in p[0, n), or n; `high` is set when any byte
// before it is 0x80 or above.
inline std::size_t find_special(const char* p, std::size_t n, bool& high) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i below_space = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  unsigned highs = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Unsigned "below 0x20" as a signed comparison after flipping the top bit.
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmplt_epi8(_mm_xor_si128(v, flip), below_space));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    auto top = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask) {
      unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      highs |= top & ((1u << k) - 1);
      high = high || highs != 0;
      return i + k;
    }
    highs |= top;
  }
  high = high || highs != 0;
#else
  std::uint64_t seen = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w = load(p + i);
    if (has_special(w)) break;
    seen |= w;
  }
  high = high || (seen & kHighs) != 0;
#endif
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    high = high || c >= 0x80;
  }
  return n;
}

}  // namespace velmora::core::byte_scan
