#pragma once
// UTF-8 decoding and encoding: the one decoder every reader of text goes through, and
// whole-buffer validation at memory speed (vectorised by the simdjson library, which picks
// the widest instructions of the running processor).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::core {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF; a sequence cut off at the end is ill-formed).
bool well_formed_utf8(const char* data, std::size_t size) noexcept;

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Step {
  // The character, or U+FFFD for ill-formed bytes.
  char32_t code_point;
  // Bytes taken: the whole character, or for ill-formed bytes their maximal subpart (the
  // longest start of a well-formed sequence found there, at least one byte), which Unicode
  // replaces by one U+FFFD.
  std::uint32_t size;
  bool well_formed;
  // Ill-formed only because the text ends inside a character that was well-formed so far
  // (more bytes could still complete it).
  bool cut_short;
};

// Decodes the character that starts at text[i] (i < text.size()). Overlong forms, surrogates,
// values past U+10FFFF, stray continuation bytes and sequences cut short are ill-formed.
inline Utf8Step decode_utf8(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const std::size_t available = text.size() - i;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true, false};
  // Well-formed two- and three-byte characters, most of the non-ASCII text, take the short way.
  if (b0 >= 0xC2 && b0 <= 0xDF && available > 1 && (p[1] & 0xC0) == 0x80) [[likely]]
    return {(char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F), 2, true, false};
  if (b0 >= 0xE1 && b0 != 0xED && b0 <= 0xEF && available > 2 && (p[1] & 0xC0) == 0x80 &&
      (p[2] & 0xC0) == 0x80) [[likely]]
    return {(char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F), 3, true, false};
  // The lead byte gives the length and the range of the second byte; the narrower ranges
  // after E0, ED, F0 and F4 are what rule out overlong forms, surrogates and values past
  // U+10FFFF. Every later byte is 80..BF.
  std::uint32_t length;
  unsigned char low = 0x80, high = 0xBF;
  char32_t cp;
  if (b0 < 0xC2) {
    return {kReplacementCharacter, 1, false, false};
  } else if (b0 < 0xE0) {
    length = 2, cp = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    length = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 < 0xF5) {
    length = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false, false};
  }
  for (std::uint32_t k = 1; k < length; ++k) {
    if (k >= available) return {kReplacementCharacter, k, false, true};
    const unsigned char b = p[k];
    if (b < low || b > high) return {kReplacementCharacter, k, false, false};
    cp = (cp << 6) | (b & 0x3F);
    low = 0x80, high = 0xBF;
  }
  return {cp, length, true, false};
}

// Decodes the character at text[i] and advances i past it. Each byte of an ill-formed
// sequence decodes as one U+FFFD, so a walk by code points never skips a byte that could
// start the next character.
inline char32_t next_code_point(std::string_view text, std::size_t& i) {
  const Utf8Step step = decode_utf8(text, i);
  i += step.well_formed ? step.size : 1;
  return step.code_point;
}

inline void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace velmora::core
