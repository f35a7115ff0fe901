/*
 * Tests the UTF-8 decoder at every boundary of sequence length and range. It also checks that the
 * whole-buffer check agrees with it, that walking by code points replaces ill-formed bytes one at
 * a time, and that encoding then decoding gives back each boundary code point.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::core {
namespace {

struct StepCase {
  const char* label;
  // Only the character at offset 0 is decoded; any bytes after it are context that must not be
  // consumed.
  std::string bytes;  // decoded from the start
  char32_t code_point;
  // Bytes the step must take. For ill-formed input this is the maximal subpart, such as 2 for E2
  // 82 followed by "A".
  std::uint32_t size;
  bool well_formed;
  bool cut_short;
};

TEST(Utf8Decode, EdgeCases) {
  // For each lead byte, the cases sit on both sides of the allowed ranges. E0 needs A0..BF, ED
  // needs 80..9F, F0 needs 90..BF and F4 needs 80..8F. C0, C1 and F5..FF are never allowed.
  const StepCase cases[] = {
      {"ASCII", "A", U'A', 1, true, false},
      {"last one-byte", "\x7F", 0x7F, 1, true, false},
      {"first two-byte", "\xC2\x80", 0x80, 2, true, false},
      {"last two-byte", "\xDF\xBF", 0x7FF, 2, true, false},
      {"first three-byte", "\xE0\xA0\x80", 0x800, 3, true, false},
      {"last before surrogates", "\xED\x9F\xBF", 0xD7FF, 3, true, false},
      {"first after surrogates", "\xEE\x80\x80", 0xE000, 3, true, false},
      {"U+FFFD itself", "\xEF\xBF\xBD", 0xFFFD, 3, true, false},
      {"first four-byte", "\xF0\x90\x80\x80", 0x10000, 4, true, false},
      {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true, false},
      {"overlong two-byte", "\xC0\xAF", 0xFFFD, 1, false, false},
      {"overlong two-byte C1", "\xC1\xBF", 0xFFFD, 1, false, false},
      {"overlong three-byte", "\xE0\x80\xAF", 0xFFFD, 1, false, false},
      {"overlong three-byte, top", "\xE0\x9F\xBF", 0xFFFD, 1, false, false},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0xFFFD, 1, false, false},
      {"first surrogate", "\xED\xA0\x80", 0xFFFD, 1, false, false},
      {"last surrogate", "\xED\xBF\xBF", 0xFFFD, 1, false, false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false, false},
      {"lead F5", "\xF5\x80\x80\x80", 0xFFFD, 1, false, false},
      {"lead FF", "\xFF", 0xFFFD, 1, false, false},
      {"stray continuation", "\x80", 0xFFFD, 1, false, false},
      {"two-byte cut short", "\xC3", 0xFFFD, 1, false, true},
      {"three-byte cut short", "\xE2\x82", 0xFFFD, 2, false, true},
      {"four-byte cut short", "\xF0\x9F\x98", 0xFFFD, 3, false, true},
      {"three-byte broken by ASCII", std::string("\xE2\x82") + "A", 0xFFFD, 2, false, false},
      {"four-byte broken by a lead", "\xF0\x9F\xC3\xA9", 0xFFFD, 2, false, false},
      {"decoding stops at the character", "\xC3\xA9\xC3\xA9", 0xE9, 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case decodes from offset 0 only.
    const Utf8Step step = decode_utf8(c.bytes, 0);
    EXPECT_EQ(std::uint32_t{step.code_point}, std::uint32_t{c.code_point});
    EXPECT_EQ(step.size, c.size);
    EXPECT_EQ(step.well_formed, c.well_formed);
    EXPECT_EQ(step.cut_short, c.cut_short);
    // The whole-buffer check agrees on every text that is one character or one fault.
    if (step.size == c.bytes.size()) {
      EXPECT_EQ(well_formed_utf8(c.bytes.data(), c.bytes.size()), c.well_formed);
    }
  }
}

std::vector<std::uint32_t> code_points(std::string_view text) {
  std::vector<std::uint32_t> out;
  // Collects every code point by walking with next_code_point.
  for (std::size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
  return out;
}

// In the surrogate ED A0 80, ED is rejected with a step of 1. A0 and 80 are then stray
// continuation bytes, which gives three U+FFFD. The final C3 is cut short and adds a fourth.
TEST(Utf8Decode, NextCodePointReplacesEachIllFormedByte) {
  // A broken three-byte sequence is two replacements, and the byte that broke it is read again.
  EXPECT_EQ(code_points(std::string("a\xE2\x82") + "b\xF0\x9F\x98\x80\xED\xA0\x80\xC3"),
            (std::vector<std::uint32_t>{'a', 0xFFFD, 0xFFFD, 'b', 0x1F600, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}));
  // Empty text yields no code points.
  EXPECT_TRUE(code_points("").empty());
}

TEST(Utf8Encode, RoundTripsEveryLengthBoundary) {
  // The ends of each encoded length (1 to 4 bytes) and both sides of the surrogate gap. Each must
  // decode back to itself, well-formed, taking exactly the bytes that were written.
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string text;
    append_code_point(text, cp);
    const Utf8Step step = decode_utf8(text, 0);
    EXPECT_TRUE(step.well_formed) << std::hex << std::uint32_t{cp};
    EXPECT_EQ(std::uint32_t{step.code_point}, std::uint32_t{cp});
    EXPECT_EQ(step.size, text.size());
  }
}

}  // namespace
}  // namespace velmora::core
