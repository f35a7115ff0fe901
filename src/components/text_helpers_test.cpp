#include "components/text_helpers.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/unicode.hpp"

namespace velmora::components {
namespace {

using namespace std::string_view_literals;

TEST(StripHtmlTags, DropsTagsAndStrayClosers) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"a<b>c</b>d", "acd"},
      {"x > y", "x  y"},
      // A quoted ">" still ends the tag (attributes are not parsed); the real closer is then stray.
      {"<a title=\"x>y\">t</a>", "y\"t"},
      {"<<b>>x", "x"},
      {"keep<unterminated tag", "keep"},
      {"\xC3\xA9<i>\xC3\xBC</i>\xE6\x97\xA5", "\xC3\xA9\xC3\xBC\xE6\x97\xA5"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html_tags(c.in), c.out) << c.in;
}

TEST(SegmentSentences, PunctuationEndsEverySentence) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view in;
    V out;
  };
  const Case cases[] = {
      {"e.g. ok", V{"e.", "g.", "ok"}},
      {"Wait...", V{"Wait.", ".", "."}},
      {"Hi!  Is it?yes  ", V{"Hi!", "Is it?", "yes"}},
      {" \t\n ", V{}},
      {"", V{}},
      // Unicode white space is trimmed too (ideographic space, no-break space).
      {"\xE3\x80\x80Ol\xC3\xA1.\xC2\xA0Tudo bem?", V{"Ol\xC3\xA1.", "Tudo bem?"}},
  };
  for (const auto& c : cases) EXPECT_EQ(segment_sentences(c.in), c.out) << c.in;
}

TEST(AdvanceChars, StepsWholeCharacters) {
  std::string_view text = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80z";  // a é 日 😀 z
  EXPECT_EQ(advance_chars(text, 0, 1), 1u);
  EXPECT_EQ(advance_chars(text, 1, 1), 3u);
  EXPECT_EQ(advance_chars(text, 3, 2), 10u);
  EXPECT_EQ(advance_chars(text, 0, 99), text.size());
  EXPECT_EQ(advance_chars(text, 0, 0), 0u);
}

TEST(Lowercase, AgreesWithFullCaseMappingForEveryCodePoint) {
  // Each scalar value alone, then between letters (where a capital sigma is final or not).
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    core::append_code_point(one, cp);
    std::string lower = lowercase(one);
    ASSERT_EQ(lower, core::to_lower(one)) << "U+" << std::hex << static_cast<std::uint32_t>(cp);
    // The output buffer is sized on this bound.
    ASSERT_LE(lower.size() * 2, one.size() * 3) << "U+" << std::hex << static_cast<std::uint32_t>(cp);
  }
  const std::string_view contexts[] = {
      "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",                       // ΟΔΟΣ: final
      "\xCE\xA3\xCE\x9F",                                       // ΣΟ: not final
      "\xCE\x9F\xCE\xA3\xCE\x9F",                               // ΟΣΟ: inside a word
      "\xCE\x9F\xCE\xA3. x",                                    // final before punctuation
      "A\xCE\xA3'",                                             // case-ignorable after
      "A'\xCE\xA3",                                             // case-ignorable between
      "A\xCE\xA3'b",                                            // letter after the ignorable
      "\xCE\xA3",                                               // alone
      "1\xCE\xA3",                                              // after a digit
      "\xC4\xB0stanbul \xC3\x84\xC3\x96\xC3\x9C \xE1\xBA\x9E",  // İ, umlauts, capital sharp s
  };
  for (std::string_view c : contexts) EXPECT_EQ(lowercase(c), core::to_lower(c)) << c;
}

TEST(WhiteSpaceAt, MatchesTheWhiteSpacePropertyForEveryCodePoint) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    core::append_code_point(one, cp);
    ASSERT_EQ(white_space_at(one, 0), core::is_white_space(cp) ? one.size() : 0)
        << "U+" << std::hex << static_cast<std::uint32_t>(cp);
  }
  EXPECT_EQ(white_space_at("\xE2\x80", 0), 0u);  // cut short
}

TEST(CollapseWhiteSpace, JoinsPiecesWithOneSpace) {
  EXPECT_EQ(collapse_white_space("  a \t\n b\xE2\x80\x83\xE2\x80\x83"
                                 "c  "),
            "a b c");
  EXPECT_EQ(collapse_white_space("\xC2\xA0\xC2\xA0"), "");
  EXPECT_EQ(collapse_white_space("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  // Control characters (NUL too) and non-ASCII characters that share lead bytes with spaces are kept.
  EXPECT_EQ(collapse_white_space("\x01 \xE2\x80\x94\xC2\xA9\xE3\x81\x82\xE1\x9A\x80x\0y z"sv),
            "\x01 \xE2\x80\x94\xC2\xA9\xE3\x81\x82 x\0y z"sv);
}

TEST(LowercaseAndCollapse, OnePassEqualsBothSteps) {
  const std::string_view texts[] = {
      "  Hello\tW\xC3\x96RLD \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3  \xCE\xA3 ",
      "\xE3\x80\x80\xC4\xB0\xC2\xA0X\xC2\x85\xF0\x90\x90\x80 ",  // İ, NEL, a Deseret capital
      "A\xCE\xA3\xE2\x80\x83"
      "b",  // sigma before a wide space: final
      "a b  c\td e\n",
      "",
      "   ",
  };
  for (std::string_view t : texts) {
    EXPECT_EQ(lowercase_and_collapse(t, true, true), collapse_white_space(core::to_lower(t))) << t;
    EXPECT_EQ(lowercase_and_collapse(t, true, false), core::to_lower(t)) << t;
    EXPECT_EQ(lowercase_and_collapse(t, false, false), t);
  }
}

// Splits at white-space characters and joins the non-empty pieces with one space.
std::string collapse_model(std::string_view text) {
  std::string out, piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += piece;
    piece.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (core::is_white_space(core::next_code_point(text, i)))
      flush();
    else
      piece.append(text.substr(at, i - at));
  }
  flush();
  return out;
}

TEST(LowercaseAndCollapse, RandomTextsMatchTheStepByStepResult) {
  // clang-format off
  const std::string_view pieces[] = {
      "a", "Z", "K", " ", "  ", "\t", "\n", "\x01", "'", ".",
      "\xC2\xA0", "\xE2\x80\x83", "\xE3\x80\x80", "\xC2\x85",         // non-ASCII white space
      "\xCE\xA3", "\xC4\xB0", "\xC3\x89", "\xE6\x97\xA5", "\xF0\x9F\x98\x80",  // Σ İ É 日 😀
      "\xCD\x85", "\xCA\xB0", "\xC2\xAD",  // cased and case-ignorable at once; a soft hyphen
  };
  // clang-format on
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int k = static_cast<int>(rng() % 14); k > 0; --k) text += pieces[rng() % std::size(pieces)];
    std::string lower = core::to_lower(text);
    ASSERT_EQ(lowercase_and_collapse(text, true, true), collapse_model(lower)) << text;
    ASSERT_EQ(lowercase_and_collapse(text, false, true), collapse_model(text)) << text;
    ASSERT_EQ(lowercase_and_collapse(text, true, false), lower) << text;
    ASSERT_EQ(trim_white_space(text), core::trim(text)) << text;
  }
}

TEST(TrimWhiteSpace, BothEnds) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\xC2\xA0\n"), "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x83"), "");
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace velmora::components
