/*
 * Checks the shared component helpers with table-driven cases: tokenizing, value text, dotted
 * paths, de-duplication, each parameter reader with its exact error text, the docs reader, and the
 * query, hash and clock helpers. Most tests parse literal JSON and compare against expected values
 * or whole error strings, so changing any reason text in the readers means changing it here too.
 */
#include "components/component.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace velmora::components {
namespace {

// Dereferences the parse result without a check, so every literal passed in must be valid JSON.
Json parse(std::string_view text) {
  return *core::parse_json(text);
}

TEST(Tokens, SplitAtNonAlphanumericsAndLowerCaseFully) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  // Cases cover empty and separator-only input, underscore, hyphen and dot acting as separators,
  // and digits staying inside tokens. The non-ASCII cases give their expected bytes exactly, with
  // the notes beside them.
  const Case cases[] = {
      {"", {}},
      {"  ,;  ", {}},
      {"Hello, World! hello", {"hello", "world", "hello"}},
      {"snake_case-and.dots", {"snake", "case", "and", "dots"}},
      {"abc123 4x4", {"abc123", "4x4"}},
      {"STRASSE Straße", {"strasse", "straße"}},
      {"\xC4\xB0stanbul", {"i\xCC\x87stanbul"}},  // İ lower-cases to i + U+0307
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},  // final sigma
      {"caf\xC3\xA9\xE2\x80\x94na\xC3\xAFve", {"caf\xC3\xA9", "na\xC3\xAFve"}},    // em dash splits
      {"\xE6\x9D\xB1\xE4\xBA\xAC 2024\xE5\xB9\xB4", {"\xE6\x9D\xB1\xE4\xBA\xAC", "2024\xE5\xB9\xB4"}},
      {"x\xD9\xA3y \xE2\x85\xA0", {"x\xD9\xA3y", "\xE2\x85\xB0"}},  // Arabic-Indic digit; Roman numeral
      {"\xF0\x9F\x98\x80smile\xF0\x9F\x98\x80", {"smile"}},         // emoji separate
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.tokens) << c.text;
}

// Tokens skip the full case mapping for pieces the simple mapping keeps; that is only sound
// while no such character changes under the full mapping.
TEST(Tokens, SimpleMappingFixedPointsAreFullyLowerCase) {
  // Starts above ASCII and skips surrogates, which are not scalar values and have no UTF-8 form;
  // only code points the simple mapping leaves unchanged are checked against the full lowering.
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))) != cp) continue;
    std::string text;
    core::append_code_point(text, cp);
    ASSERT_EQ(core::to_lower(text), text) << "U+" << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(ValueToText, CoversEveryShape) {
  struct Case {
    const char* value;
    const char* text;
  };
  // Strings print bare and other scalars as JSON text; objects print with sorted keys. An object
  // with a text reasoning is an agent result: structured output comes first, then a text answer,
  // then the trimmed text after the last final: marker. A null structured output or a non-string
  // answer falls through to the next choice, and a non-string reasoning makes the object plain
  // JSON.
  const Case cases[] = {
      {"null", ""},
      {R"("plain")", "plain"},
      {"12", "12"},
      {"1.5", "1.5"},
      {"true", "true"},
      {R"([1,"a"])", R"([1,"a"])"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"reasoning":"think\nfinal:  the answer \n"})", "the answer"},
      {R"({"reasoning":"a final: b final: c"})", "c"},
      {R"({"reasoning":"  no marker  "})", "no marker"},
      {R"({"reasoning":"x final: y","structuredOutput":{"k":1}})", R"({"k":1})"},
      {R"({"reasoning":"x final: y","structuredOutput":"so"})", "so"},
      {R"({"reasoning":"x final: y","structuredOutput":null})", "y"},
      {R"({"reasoning":5})", R"({"reasoning":5})"},
      // The answer the agent kept is the text; a "final:" inside it is part of it.
      {R"({"answer":"it is final: no.\nThanks!","reasoning":"final:it is final: no.\nThanks!"})",
       "it is final: no.\nThanks!"},
      {R"({"answer":"a","reasoning":"x","structuredOutput":"so"})", "so"},
      {R"({"answer":5,"reasoning":"x final: y"})", "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_text(parse(c.value)), c.text) << c.value;
}

TEST(DottedPath, WalksObjectsOnly) {
  // A null member and a missing member both read as null, as does any step through a number, an
  // array or a non-object root.
  Json v = parse(R"({"a":{"b":{"c":3},"n":null},"arr":[{"x":1}]})");
  EXPECT_EQ(dotted_path(v, "a.b.c"), Json(3));
  EXPECT_EQ(dotted_path(v, "a.b"), parse(R"({"c":3})"));
  EXPECT_TRUE(dotted_path(v, "a.n").is_null());
  EXPECT_TRUE(dotted_path(v, "a.missing.c").is_null());
  EXPECT_TRUE(dotted_path(v, "a.b.c.d").is_null());
  EXPECT_TRUE(dotted_path(v, "arr.0.x").is_null());  // arrays are not indexed
  EXPECT_TRUE(dotted_path(Json(5), "a").is_null());
}

TEST(Dedupe, FirstWinsByKeyOrWholeText) {
  // Keyed pass: the second id a is dropped, the second {"v":3} matches the first by JSON text, the
  // string "a" matches id a, and "1" matches 1 because both have the text 1. The unkeyed pass
  // compares whole texts, so both id-a objects survive but "1" still collides with 1.
  auto items = parse(R"([{"id":"a","v":1},{"id":"b"},{"id":"a","v":2},{"v":3},{"v":3},"a","a",1,"1"])");
  const auto& arr = items.get_ref<const Json::array_t&>();
  // Keyed: a missing member falls back to the item's JSON text; "a" the string and an
  // object with id "a" share the text "a".
  EXPECT_EQ(Json(dedupe_array(arr, std::string("id"))), parse(R"([{"id":"a","v":1},{"id":"b"},{"v":3},1])"));
  EXPECT_EQ(Json(dedupe_array(arr, std::nullopt)),
            parse(R"([{"id":"a","v":1},{"id":"b"},{"id":"a","v":2},{"v":3},"a",1])"));
}

TEST(Params, ReadersAndTheirReasons) {
  // big is the largest 64-bit unsigned value and must read exactly; huge is one past it and must
  // be rejected, like negatives, fractions and strings.
  Json p = parse(R"({"s":"x","n":null,"i":3,"neg":-1,"f":2.5,"big":18446744073709551615,
                     "huge":18446744073709551616,"t":true,"num":1.25,"list":["a","b"],"bad":["a",2]})");
  constexpr std::string_view c = "kind";
  EXPECT_EQ(*required_string(c, p, "s"), "x");
  // Null reads as absent for a required string, so the error is of the missing kind, not the
  // invalid kind.
  EXPECT_EQ(required_string(c, p, "n").error().text(), "component kind: missing required param `n`");
  EXPECT_EQ(required_string(c, p, "i").error().text(),
            "component kind: param `i` is invalid: expected a string");
  EXPECT_FALSE(optional_string(c, p, "n")->has_value());
  EXPECT_EQ(*required_count(c, p, "i"), 3u);
  EXPECT_EQ(*required_count(c, p, "big"), UINT64_MAX);
  for (const char* key : {"neg", "f", "huge", "s"})
    EXPECT_EQ(optional_count(c, p, key).error().reason, "expected a non-negative integer") << key;
  EXPECT_EQ(required_count(c, p, "absent").error().kind, ComponentError::Kind::MissingParam);
  EXPECT_TRUE(*optional_flag(c, p, "t", false));
  EXPECT_FALSE(*optional_flag(c, p, "n", false));
  EXPECT_EQ(optional_flag(c, p, "i", false).error().reason, "expected a boolean");
  EXPECT_EQ(**optional_number(c, p, "i"), 3.0);
  EXPECT_EQ(**optional_number(c, p, "num"), 1.25);
  EXPECT_EQ(optional_number(c, p, "s").error().reason, "expected a number");
  EXPECT_EQ(*required_string_list(c, p, "list"), (std::vector<std::string>{"a", "b"}));
  // Unlike the scalar readers, a null required list is invalid rather than missing, and a bad
  // entry is reported by its zero-based index.
  EXPECT_EQ(required_string_list(c, p, "n").error().reason, "expected an array of strings");
  EXPECT_EQ(required_string_list(c, p, "bad").error().reason, "entry 1 is not a string");
  EXPECT_EQ(required_string_list(c, p, "absent").error().kind, ComponentError::Kind::MissingParam);
  EXPECT_FALSE(optional_string_list(c, p, "n")->has_value());
  EXPECT_EQ(optional_string_list(c, p, "s").error().reason, "expected an array of strings");
  // Parameters that are not an object have no members.
  EXPECT_EQ(required_string(c, Json::array(), "s").error().kind, ComponentError::Kind::MissingParam);
}

TEST(Params, DocumentList) {
  constexpr std::string_view c = "retriever";
  auto reason = [&](const char* params) {
    auto r = read_docs(c, parse(params));
    // Reduces each result to ok or its full error text, so every case checks the whole message.
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(reason("{}"), "component retriever: missing required param `docs`");
  EXPECT_EQ(reason(R"({"docs":null})"),
            "component retriever: param `docs` is invalid: expected an array of { id, content }");
  // The first bad entry is reported by its index; a non-object entry and a non-string id give the
  // same missing-id reason.
  EXPECT_EQ(reason(R"({"docs":[{"id":"a","content":"x"},"b"]})"),
            "component retriever: param `docs` is invalid: doc 1 is missing a string `id`");
  EXPECT_EQ(reason(R"({"docs":[{"id":1,"content":"x"}]})"),
            "component retriever: param `docs` is invalid: doc 0 is missing a string `id`");
  EXPECT_EQ(reason(R"({"docs":[{"id":"a"}]})"),
            "component retriever: param `docs` is invalid: doc 0 is missing a string `content`");
  auto docs = read_docs(c, parse(R"({"docs":[{"id":"a","content":"x","extra":1}]})"));
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->at(0).id, "a");
  EXPECT_EQ(docs->at(0).content, "x");
}

TEST(Helpers, QueryTextShaAndClock) {
  // The empty channel exists but holds empty text, so query_text falls back to the name itself; a
  // non-text channel comes back as compact JSON.
  graph::ChannelMap ch{{"q", "from channel"}, {"empty", ""}, {"obj", parse(R"({"a":1})")}};
  EXPECT_EQ(query_text(ch, "q"), "from channel");
  EXPECT_EQ(query_text(ch, "empty"), "empty");
  EXPECT_EQ(query_text(ch, "literal words"), "literal words");
  EXPECT_EQ(query_text(ch, "obj"), R"({"a":1})");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string ms = now_millis_string();
  // At least 13 characters, all decimal digits: the clock text is a plain count with no sign,
  // point or separator.
  EXPECT_GE(ms.size(), 13u);
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace velmora::components
