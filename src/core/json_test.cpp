/*
 * Checks the JSON reader's number typing, escape decoding, duplicate-key option, exact fault texts
 * and nesting bound, and the writer's escaping and UTF-8 repair. It also checks the record error
 * texts, fmt, the Unicode text helpers and SHA-256. Each test feeds literal inputs through the
 * public functions and compares exact results, so a changed error wording or column count fails
 * here.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velmora::core {
namespace {

// An exponent far past double range fails the whole parse, while 1e-400 underflows quietly to 0.0.
// The writer then prints members in name order and marks 1.0 and 0.0 as floats by their trailing
// ".0".
TEST(JsonReader, KeepsIntegersApartFromFloatsAndSortsMembers) {
  auto v = parse_json(R"({"b":1,"a":-2,"c":1.0,"d":18446744073709551615,"e":1e400000000000000000})");
  ASSERT_FALSE(v);  // 1e400000000000000000 overflows a double
  v = parse_json(R"({"b":1,"a":-2,"c":1.0,"d":18446744073709551615,"e":1e-400})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE((*v)["b"].is_number_unsigned());
  EXPECT_TRUE((*v)["a"].is_number_integer());
  EXPECT_TRUE((*v)["c"].is_number_float());
  EXPECT_EQ((*v)["d"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ((*v)["e"].get<double>(), 0.0);
  EXPECT_EQ(to_json_text(*v), R"({"a":-2,"b":1,"c":1.0,"d":18446744073709551615,"e":0.0})");
}

TEST(JsonReader, DecodesEscapesAndSurrogatePairs) {
  auto v = parse_json(R"(["\u00e9\ud83d\ude00\n\"\/"])");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)[0].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n\"/");
}

TEST(JsonReader, DuplicateKeysRejectedOnlyWhenAsked) {
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})", false).value()["a"], 2);
  auto v = parse_json("{\"a\":1,\n \"a\":2}", true);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "duplicate field `a` at line 2 column 6");
}

TEST(JsonReader, FaultsNameWhatAndWhere) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and name the byte where the fault was seen. For "[1 2]" that is column 4,
  // the 2 that should have been a comma or bracket.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul x", "expected ident at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      // Long texts are checked a buffer at a time; the fault is still placed exactly.
      {"[\"a plain start, caf\xC3\xA9, \xE2\x82\xAC and then \xED\xA0\x80 a surrogate\"]",
       "invalid unicode code point at line 1 column 35"},
      {"{\"key with a long name \xF0\x9F\x98\x80 \xC3\":1}", "invalid unicode code point at line 1 column 26"},
      {"[\"a long text with an escape \\n then \xC0\xAF overlong\"]", "invalid unicode code point at line 1 column 38"},
      {"[\"a long text cut inside a character \xE2\x82", "invalid unicode code point at line 1 column 38"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

TEST(JsonReader, BoundsNesting) {
  // Exactly kMaxJsonDepth nested arrays parse. In the deep text the fault comes at column 129, the
  // first bracket past the bound, so reading stops there.
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(ok));
  std::string deep(100000, '[');
  auto v = parse_json(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "nesting deeper than 128 levels at line 1 column 129");
}

TEST(JsonWriter, EscapesAndReplacesInvalidUtf8) {
  std::string out;
  append_json_string(out, std::string("a\"\\\x01\n\xFF", 6));
  EXPECT_EQ(out, "\"a\\\"\\\\\\u0001\\n\xEF\xBF\xBD\"");
}

TEST(RecordTexts, UnknownVariantListsTheAllowedSpellings) {
  // One name stands alone, two are joined by "or", and three or more take the "one of" comma list.
  EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(missing_field("id"), "missing field `id`");
  EXPECT_EQ(fmt("{} has {} of {}", "a", 3, std::string("b")), "a has 3 of b");
}

TEST(Unicode, TrimAndCaseMappingFollowUnicode) {
  EXPECT_EQ(trim("\xE2\x80\x83 a b\xC2\xA0\n"), "a b");  // EM SPACE, NO-BREAK SPACE
  EXPECT_TRUE(is_blank("   "));
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");  // U+0130 -> i + combining dot
  EXPECT_EQ(to_upper("stra\xC3\x9F"
                     "e"),
            "STRASSE");                                         // sharp s
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // final sigma
  EXPECT_EQ(char_count("h\xC3\xA9llo"), 5u);
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velmora::core
