/*
 * Exercises read_yaml end to end through two helpers: read_ok expects a value and read_err expects
 * an error string. Table cases pin resolution under the core schema, tags, duplicate and
 * non-scalar keys, values with no JSON form, UTF-8 checks and exact error positions. Other tests
 * push the limits on nesting, alias expansion and text size. Randomly mutated documents must fail
 * with a position rather than crash, parallel reads must match serial ones, and inputs for the
 * leak and tab cases must be handled without leaking or crashing.
 */
#include "dsl/yaml_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velmora::dsl {
namespace {

using core::Json;

Json read_ok(const std::string& text) {
  auto v = read_yaml(text);
  // The streamed message is built only when the expectation fails, so error() is read only when
  // there is no value. A failed read returns an empty Json, so the caller's comparison fails too.
  EXPECT_TRUE(v) << text << " -> " << v.error();
  return v ? *v : Json();
}

std::string read_err(const std::string& text, const YamlLimits& limits = {}) {
  auto v = read_yaml(text, limits);
  // As above, *v is evaluated only when the expectation fails, which means a value was returned.
  // An unexpected success yields an empty string, which no expected message equals.
  EXPECT_FALSE(v) << text << " read as " << core::to_json_text(*v);
  return v ? std::string() : v.error();
}

TEST(YamlScalars, PlainScalarsResolveByTheCoreSchema) {
  struct Case {
    const char* text;
    Json want;
  };
  const Case cases[] = {
      {"~", nullptr},
      {"null", nullptr},
      {"NULL", nullptr},
      {"true", true},
      {"False", false},
      {"TRUE", true},
      {"yes", "yes"},
      {"on", "on"},
      {"no", "no"},
      {"y", "y"},
      {"42", 42u},
      {"-42", -42},
      {"+7", 7u},
      {"007", 7u},
      {"0o17", 15u},
      {"0x1F", 31u},
      {"0xff", 255u},
      {"0o8", "0o8"},
      {"0x", "0x"},
      {"-0x1", "-0x1"},
      {"1_000", "1_000"},
      {"0b101", "0b101"},
      {"1.5", 1.5},
      {"-2.5e3", -2500.0},
      {"1e5", 100000.0},
      {"1.", 1.0},
      {".5", 0.5},
      {".", "."},
      {"1e", "1e"},
      {"1.2.3", "1.2.3"},
      {"nan", "nan"},
      {"inf", "inf"},
      {"-9223372036854775808", std::int64_t(-9223372036854775807LL - 1)},
      {"18446744073709551615", std::uint64_t(18446744073709551615ull)},
  };
  for (const auto& c : cases) {
    Json got = resolve_plain_scalar(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    // The type is compared as well as the value, so a signed result where unsigned is wanted, or a
    // float for an integer, counts as a mismatch.
    EXPECT_EQ(got.type(), c.want.type()) << c.text;
  }
  // 2^64 is one past the uint64 range, so digits_to_number falls back to summing a double.
  EXPECT_TRUE(resolve_plain_scalar("18446744073709551616").is_number_float());
  EXPECT_EQ(resolve_plain_scalar(".inf").get<double>(), INFINITY);
  EXPECT_EQ(resolve_plain_scalar("-.Inf").get<double>(), -INFINITY);
  EXPECT_EQ(resolve_plain_scalar("1e999").get<double>(), INFINITY);
  EXPECT_TRUE(std::isnan(resolve_plain_scalar(".NaN").get<double>()));
  // A sign applies only to .inf, so "-.nan" stays text.
  EXPECT_TRUE(resolve_plain_scalar("-.nan").is_string());
}

TEST(YamlScalars, QuotedBlockAndStrTaggedScalarsStayText) {
  Json v =
      read_ok("a: '42'\nb: \"true\"\nc: !!str null\nd: |\n  1.5\ne: \"\"\nf: !!int 0x10\ng: !!float 2\nh:\n");
  EXPECT_EQ(v, Json::parse(R"({"a":"42","b":"true","c":"null","d":"1.5\n","e":"","f":16,"g":2.0,"h":null})"));
  // Positions point at the start of the scalar, which is column 4 after "a: ".
  EXPECT_EQ(read_err("a: !!int abc"), "`abc` is not a valid !!int value at line 1 column 4");
  EXPECT_EQ(read_err("a: !thing 1"), "unsupported tag `!thing` at line 1 column 4");
  EXPECT_EQ(read_err("!!set {a}"), "unsupported tag `!!set` at line 1 column 1");
}

TEST(YamlStructure, DocumentsAndKeys) {
  EXPECT_EQ(read_ok(""), Json(nullptr));
  EXPECT_EQ(read_ok("# only a comment\n"), Json(nullptr));
  EXPECT_EQ(read_ok("---\n"), Json(nullptr));
  EXPECT_EQ(read_ok("--- [1]\n...\n"), Json::parse("[1]"));
  EXPECT_EQ(read_ok("1: a\ntrue: b"), Json::parse(R"({"1":"a","true":"b"})"));
  // A tab after the colon separates key from value, and inside double quotes it is kept.
  EXPECT_EQ(read_ok("a:\tb\nc: \"x\ty\""), Json::parse(R"({"a":"b","c":"x\ty"})"));

  EXPECT_EQ(read_err("a: 1\n---\nb: 2"), "the text holds more than one document at line 2 column 1");
  EXPECT_EQ(read_err("a: 1\n...\nb: 2"), "the text holds more than one document at line 3 column 1");
  EXPECT_EQ(read_err("a: 1\nb: 2\na: 3"), "duplicate mapping key `a` at line 3 column 1");
  EXPECT_EQ(read_err("{x: 1, x: 2}"), "duplicate mapping key `x` at line 1 column 8");
  // Keys are compared as the text they become.
  EXPECT_EQ(read_err("1: a\n'1': b"), "duplicate mapping key `1` at line 2 column 1");
  EXPECT_EQ(read_err("? [a]\n: 1"), "a mapping key must be a scalar, not a collection at line 1 column 3");
  EXPECT_EQ(read_err("~: 1"), "a mapping key must not be null at line 1 column 1");
  // Keys out of order: the repeat is still found where it stands, behind an alias too.
  EXPECT_EQ(read_err("c: 1\na: 2\nb: 3\na: 4"), "duplicate mapping key `a` at line 4 column 1");
  // Column 23 is where *n stands; the alias expands to the key a, which repeats the first key.
  EXPECT_EQ(read_err("{a: 1, k: &n a, c: 2, *n : 3}"), "duplicate mapping key `a` at line 1 column 23");
}

TEST(YamlStructure, MappingsInAnyKeyOrderReadTheSame) {
  std::string block, flow = "{", reversed;
  Json expected = Json::object();
  // Keys run from k1000 to k1299, so all have four digits and sort as text in the same order as by
  // number.
  for (int i = 0; i < 300; ++i) {
    std::string key = "k" + std::to_string(1000 + i);
    expected[key] = i;
  }
  // The documents are written in descending order, with the flow mapping closed after i reaches 0.
  // Both must still equal the ascending object.
  for (int i = 299; i >= 0; --i) {
    std::string key = "k" + std::to_string(1000 + i);
    block += key + ": " + std::to_string(i) + "\n";
    flow += key + ": " + std::to_string(i) + (i ? ", " : "}");
  }
  EXPECT_EQ(read_ok(block), expected);
  EXPECT_EQ(read_ok(flow), expected);
  // An anchored mapping given out of order is copied sorted by its aliases.
  EXPECT_EQ(read_ok("a: &m {z: 1, b: 2, m: 3}\nc: *m"), Json::parse(R"({"a":{"b":2,"m":3,"z":1},"c":{"b":2,"m":3,"z":1}})"));
}

TEST(YamlStructure, SyntaxErrorsCarryTheirPosition) {
  const char* cases[] = {"a: [1, 2",      "a: 'open", "a:\n\tb: 1", "a: b: c",
                         "key: *nowhere", "[1, 2]]",  "a: \"\\q\""};
  for (const char* text : cases) {
    std::string e = read_err(text);
    EXPECT_NE(e.find(" at line "), std::string::npos) << e;
    EXPECT_NE(e.find(" column "), std::string::npos) << e;
  }
  // The full message for a tab indent carries an extra explanation after the position.
  EXPECT_EQ(read_err("a:\n\tb: 1"),
            "tab character may not be used as indentation at line 2 column 1 (a tab cannot indent YAML)");
}

// Each document is read exactly as YAML 1.2 reads it, or refused with the fault's position.
TEST(YamlConformance, SmallDocumentsReadExactlyOrFailWithAPosition) {
  struct Case {
    std::string text;
    const char* json;   // the value read, or nullptr when the text is refused
    const char* error;  // the exact error text when refused
  };
  // 200 brackets is above the 128-level nesting limit, so any bracket counted inside text or
  // comments would make the read fail.
  const std::string brackets(200, '[');
  const Case cases[] = {
      // Faults a lenient parser reads silently wrong.
      {"id: g\nentryNodeId: a\ninvalid\n", nullptr, "invalid value after mapping at line 3 column 1"},
      {"a: \"open\nb: 1\n", nullptr, "wrongly indented double-quoted scalar at line 1 column 4"},
      {"a: \"open", nullptr, "double-quoted scalar without closing quote at line 1 column 5"},
      {"[a, , b]", nullptr, "flow sequence with invalid extra comma at line 1 column 5"},
      {"{a: 1,, b: 2}", nullptr, "did not find expected node content at line 1 column 7"},
      {"- a\nb: 1", nullptr, "invalid scalar at the end of block sequence at line 2 column 1"},
      // Lines of white space with a tab are separation, not indentation.
      {"a: 1\n \t\nb: 2\n", R"({"a":1,"b":2})", nullptr},
      {"- a\n \t\n- b\n", R"(["a","b"])", nullptr},
      {"a:\n \t\n  c: 2\n", R"({"a":{"c":2}})", nullptr},
      {"a:\n  b: x\n  \t\n  c: 2\n", R"({"a":{"b":"x","c":2}})", nullptr},
      {"a:\n  b: 1\n \t\n  c: 2\n", R"({"a":{"b":1,"c":2}})", nullptr},
      {"a:\n  b: x\n\t\n \t \n  c: 2\n", R"({"a":{"b":"x","c":2}})", nullptr},
      {"a:\n  b: x\n \t# note [\n  c: 2\n", R"({"a":{"b":"x","c":2}})", nullptr},
      {"- - x\n \t\n  - y\n", R"([["x","y"]])", nullptr},
      {"a: |\n  x\n  \t\n  y\n", R"({"a":"x\n\t\ny\n"})", nullptr},
      // Such a line ends a plain scalar, and inside a quoted scalar the tab indents.
      {"a:\n  b: x\n \t\n    y\n", nullptr, "invalid value after mapping at line 4 column 5"},
      {"a:\n  b: \"x\n \t\n   y\"\n", nullptr,
       "invalid tab used as indentation at line 3 column 2 (a tab cannot indent YAML)"},
      // Core schema: only the YAML 1.2 forms resolve.
      {"a: yes\nb: on\nc: 'true'\nd: 0o10\ne: 010\nf: ~\ng: !!str 5",
       R"({"a":"yes","b":"on","c":"true","d":8,"e":10,"f":null,"g":"5"})", nullptr},
      {"a: |\n  x\n\n  y\nb: >-\n  p\n  q\n", R"({"a":"x\n\ny\n","b":"p q"})", nullptr},
      {"a: \"\\u00e9\\t\\x41\"\nb: 'it''s'\n", R"({"a":"\u00e9\tA","b":"it's"})", nullptr},
      // What the graph language has no JSON form for.
      {"? [a]\n: 1", nullptr, "a mapping key must be a scalar, not a collection at line 1 column 3"},
      {"{[a]: 1}", nullptr, "a mapping key must be a scalar, not a collection at line 1 column 2"},
      {"? {a: 1}\n: 1", nullptr, "a mapping key must be a scalar, not a collection at line 1 column 3"},
      {"~: 1", nullptr, "a mapping key must not be null at line 1 column 1"},
      {"null: 1", nullptr, "a mapping key must not be null at line 1 column 1"},
      {": 1", nullptr, "a mapping key must not be null at line 1 column 1"},
      {"a: 1\n? \n: 2", nullptr, "a mapping key must not be null at line 1 column 4"},
      {"!!str [a]", nullptr, "unsupported tag `!!str` at line 1 column 1"},
      {"a: !!binary aGk=", nullptr, "unsupported tag `!!binary` at line 1 column 4"},
      {"a: !!timestamp 2001-12-14", nullptr, "unsupported tag `!!timestamp` at line 1 column 4"},
      {"%TAG !e! tag:example.com,2000:\n---\na: !e!x 1", nullptr,
       "unsupported tag `tag:example.com,2000:x` at line 3 column 4"},
      {"a: !<tag:yaml.org,2002:int> 7\nb: ! 7", R"({"a":7,"b":"7"})", nullptr},
      {"a: *x", nullptr, "the alias `*x` names no anchor at line 1 column 4"},
      {"&a [*a]", nullptr, "an alias may not refer to a node that contains it at line 1 column 5"},
      {"a: 1\n---\nb: 2", nullptr, "the text holds more than one document at line 2 column 1"},
      {"%YAML 1.2\n--- {a: 1}\n...\n", R"({"a":1})", nullptr},
  };
  for (const auto& c : cases) {
    auto v = read_yaml(c.text);
    if (c.error) {
      // An unexpected success is compared as the word "read", so the failure output shows it next
      // to the wanted error.
      EXPECT_EQ(v ? std::string("read") : v.error(), c.error) << c.text;
    } else if (!v) {
      ADD_FAILURE() << c.text << " -> " << v.error();
    } else if (c.json) {
      EXPECT_EQ(*v, Json::parse(c.json)) << c.text;
    }
  }
  // Brackets inside text, comments and block scalars open nothing, however many there are.
  Json text = read_ok("a: '" + brackets + "'\nb: \"" + brackets + "\"\nc: x" + brackets + "\n# " + brackets +
                      "\nd: |\n  " + brackets + "\n");
  EXPECT_EQ(text, Json({{"a", brackets}, {"b", brackets}, {"c", "x" + brackets}, {"d", brackets + "\n"}}));
  Json flow = read_ok("[\"" + brackets + "\", '" + brackets + "', {k: '[['}, [[x]]]");
  Json nested = Json::array();
  nested.push_back(Json::array({"x"}));
  EXPECT_EQ(flow, Json::array({Json(brackets), Json(brackets), Json::parse(R"({"k":"[["})"), nested}));
}

// A value JSON cannot hold is refused where it stands, never replaced; quoted, or as a key, it is text.
TEST(YamlStructure, ValuesWithoutJsonFormAreRefused) {
  struct Case {
    std::string yaml, error;
  };
  for (const Case& c : std::vector<Case>{
           {"a: .inf", "`.inf` has no JSON form: JSON numbers are finite at line 1 column 4"},
           {"a:\n  - 1\n  - -.INF", "`-.INF` has no JSON form: JSON numbers are finite at line 3 column 5"},
           {"{x: {op: lt, value: .NaN}}", "`.NaN` has no JSON form: JSON numbers are finite at line 1 column 21"},
           {"a: !!float .inf", "`.inf` has no JSON form: JSON numbers are finite at line 1 column 4"},
           {"a: 1e400", "`1e400` has no JSON form: JSON numbers are finite at line 1 column 4"},
       })
    EXPECT_EQ(read_err(c.yaml), c.error) << c.yaml;
  // A quoted '.inf' and the key .nan are text. 1e-400 underflows to a finite 0.0 and is read,
  // while 1e400 becomes infinite and is refused.
  EXPECT_EQ(read_ok("a: '.inf'\n.nan: 1\nb: 1e-400"), Json::parse(R"({".nan":1,"a":".inf","b":0.0})"));
}

TEST(YamlStructure, OnlyPrintableUtf8IsRead) {
  // A CRLF line break and a no-break space in a plain scalar are both accepted.
  EXPECT_EQ(read_ok("a: \"\xC3\xA9\xF0\x9F\x98\x80\"\r\nb: \xC2\xA0x\n"),
            Json::parse(R"({"a":"\u00e9\ud83d\ude00","b":"\u00a0x"})"));
  // The length is given because the literal holds a NUL; the fault is the fifth byte, at column 5.
  EXPECT_EQ(read_err(std::string("a: b\0c", 6)),
            "the character U+0000 is not allowed in YAML at line 1 column 5");
  EXPECT_EQ(read_err("a: 1\nb: \x7F"), "the character U+007F is not allowed in YAML at line 2 column 4");
  EXPECT_EQ(read_err("a: \xC2\x80"), "the character U+0080 is not allowed in YAML at line 1 column 4");
  EXPECT_EQ(read_err("a: \xEF\xBF\xBF"), "the character U+FFFF is not allowed in YAML at line 1 column 4");
  EXPECT_EQ(read_err("\xC3\xA9: \xff"), "the text is not valid UTF-8 at line 1 column 4");
  EXPECT_EQ(read_err("a: \xED\xA0\x80"), "the text is not valid UTF-8 at line 1 column 4");
}

TEST(YamlLimits, NestingIsBoundedBeforeTheParserRecursesFurther) {
  // Exactly 128 levels is the deepest accepted; the 129th bracket, at column 129, is the one
  // refused.
  EXPECT_TRUE(read_yaml(std::string(128, '[') + std::string(128, ']')));
  EXPECT_EQ(read_err(std::string(129, '[') + std::string(129, ']')),
            "nesting deeper than 128 levels at line 1 column 129");
  std::string block;
  for (int i = 0; i < 129; ++i) block += "- ";
  // Each "- " takes two columns, so the 129th dash is at column 2·128 + 1 = 257.
  EXPECT_EQ(read_err(block + "x"), "nesting deeper than 128 levels at line 1 column 257");

  // Very deep input fails quickly with the same message instead of exhausting the stack.
  const std::string deep[] = {
      std::string(100000, '[') + std::string(100000, ']'),
      [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "{a: ";
        return s + std::string(100000, '}');
      }(),
      [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "- ";
        return s + "x";
      }(),
  };
  for (const auto& text : deep)
    EXPECT_NE(read_err(text).find("nesting deeper than 128 levels"), std::string::npos);
}

TEST(YamlLimits, AliasesCopyTheirValueWithinABudget) {
  // &n 3 followed by *n gives a second 3, and *b copies the whole mapping into both places.
  EXPECT_EQ(read_ok("base: &b {type: string}\nx: *b\ny: [*b, &n 3, *n]"),
            Json::parse(R"({"base":{"type":"string"},"x":{"type":"string"},"y":[{"type":"string"},3,3]})"));
  // Aliases of nested anchors, and of a collection whose parent keeps growing after it.
  std::string grown = "list: [&first [1, {k: v}]";
  // The anchored list is the first of 1001 items; the alias must copy just that list, not the
  // items added after it.
  for (int i = 0; i < 1000; ++i) grown += ", " + std::to_string(i);
  grown += "]\nagain: *first\n";
  Json g = read_ok(grown);
  EXPECT_EQ(g["again"], Json::parse(R"([1,{"k":"v"}])"));
  EXPECT_EQ(g["list"].size(), 1001u);
  // The anchor &re is given twice, and *re takes the later one, so i is 2.
  EXPECT_EQ(
      read_ok("a: &outer\n  - &inner [1, 2]\n  - *inner\n  - &m {k: &s v}\nb: *outer\nc: *inner\nd: *m\n"
              "e: *s\nf: [&late x, *late]\ng: &re 1\nh: &re 2\ni: *re\n"),
      Json::parse(R"({"a":[[1,2],[1,2],{"k":"v"}],"b":[[1,2],[1,2],{"k":"v"}],"c":[1,2],"d":{"k":"v"},)"
                  R"("e":"v","f":["x","x"],"g":1,"h":2,"i":2})"));
  // Column 11 is the alias *a, which stands inside the sequence it names.
  EXPECT_EQ(read_err("a: &a [1, *a]"),
            "an alias may not refer to a node that contains it at line 1 column 11");

  // Nine levels of nine aliases each would expand to 9^9 values.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string n = std::to_string(i);
    bomb.append("a").append(n).append(": &a").append(n).append(" [");
    for (int k = 0; k < 9; ++k) {
      bomb += k ? ", *a" : "*a";
      bomb += std::to_string(i - 1);
    }
    bomb += "]\n";
  }
  // Only the start of the message is checked, not the position where the budget runs out.
  EXPECT_NE(read_err(bomb).find("aliases expand to more than 100000 values at line "), std::string::npos);

  // Few values but much text.
  std::string wide = "a: &a \"" + std::string(1 << 20, 'x') + "\"\nb: [";
  // "b: [" takes four columns and each "*a, " four more, so the alias at column 69 is the 17th (5
  // + 4·16). Seventeen copies of 1048576 bytes pass 16777216, while sixteen only equal it.
  for (int k = 0; k < 20; ++k) wide += "*a, ";
  wide += "]";
  EXPECT_EQ(read_err(wide), "aliases expand to more than 16777216 bytes of text at line 2 column 69");
}

TEST(YamlLimits, TextSizeIsBounded) {
  YamlLimits small;
  small.max_bytes = 10;
  // "a: 12345678" is 11 bytes. The 10-byte "a: 1234567" is read, so the limit is inclusive.
  EXPECT_EQ(read_err("a: 12345678", small), "the text is 11 bytes long, more than the limit of 10 bytes");
  EXPECT_TRUE(read_yaml("a: 1234567", small));
}

TEST(YamlHostileInput, MutatedDocumentsNeverCrash) {
  const std::string seed =
      "id: g\nchannels:\n  c: &c {type: string, default: [1, 'x', ~]}\nnodes:\n  - {id: a, type: agent}\n"
      "  - id: b\n    graph: \"flows@1.2.3\"\n    extra: *c\nedges:\n  - {id: e, from: a, to: b}\n"
      "text: |\n  block\n? k\n: v\nentryNodeId: a\n";
  // The seed must read on its own, so that each failure below comes from a mutation.
  ASSERT_TRUE(read_yaml(seed));
  const char alphabet[] = "[]{}:-?&*!|>'\"#%@`,\n\t \\0x.~e1a";
  // A fixed seed makes every run apply the same 3000 mutated documents.
  std::mt19937 rng(7);
  int failures = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s = seed;
    // Each document gets one to six edits. Each edit picks a character from the alphabet two times
    // in three, without its closing NUL, and any byte otherwise. It replaces or inserts with equal
    // odds, and always inserts at the end.
    for (int k = 1 + rng() % 6; k > 0; --k) {
      std::size_t pos = rng() % (s.size() + 1);
      char c = rng() % 3 ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>(rng() % 256);
      if (rng() % 2 && pos < s.size())
        s[pos] = c;
      else
        s.insert(pos, 1, c);
    }
    auto v = read_yaml(s);
    if (!v) {
      ++failures;
      EXPECT_NE(v.error().find(" at line "), std::string::npos) << v.error();
    }
  }
  // At least one failure shows the mutations actually reached the error paths.
  EXPECT_GT(failures, 0);
}

// Each read has its own parser and diagnostics; the library keeps no state between them,
// so documents read on several threads at once come out as they do alone, errors included.
TEST(YamlThreads, SeparateReadsRunInParallel) {
  std::vector<std::string> docs;
  for (int k = 0; k < 8; ++k) {
    std::string n = std::to_string(k);
    docs.push_back("id: g" + n + "\nnodes:\n  - {id: a" + n + ", weight: " + n + ".5}\nref: &r [" + n +
                   "]\nagain: *r\n");
    // The odd-numbered documents fail, each with a different indent before "stray", so errors are
    // compared across threads as well as values.
    docs.push_back("id: g" + n + "\nentryNodeId: a\n" + std::string(k + 1, ' ') + "stray: [1, , 2]\n");
  }
  std::vector<std::string> expected;
  for (const auto& d : docs) {
    auto v = read_yaml(d);
    expected.push_back(v ? core::to_json_text(*v) : v.error());
  }
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int iter = 0; iter < 300; ++iter) {
        // Stepping by 7 and offsetting by 3·t makes the four threads read all 16 documents in
        // different orders at once.
        std::size_t i = (iter * 7 + t * 3) % docs.size();
        auto v = read_yaml(docs[i]);
        if ((v ? core::to_json_text(*v) : v.error()) != expected[i]) ++mismatches;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
  // expected[1] is the failing document for k = 0; pinning its message shows the serial reference
  // really holds an error.
  EXPECT_EQ(expected[1], "invalid multiline plain key at line 2 column 14");
}

}  // namespace
}  // namespace velmora::dsl

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace velmora::dsl {
namespace {

// Each pair of hex digits becomes one byte; an odd last digit is dropped, and a non-hex pair makes
// stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A document found by fuzzing after which the parser's text of a quoted scalar with many escaped
// quotes was never freed. Under the sanitizers the test asks LeakSanitizer right away.
TEST(YamlLeaks, QuotedScalarWithManyEscapesLeavesNothingBehind) {
  const std::string text = from_hex(
      "76657273696f6e3a2027312a2e35545255456c73653a205b7b69643a6e6f6465"
      "733a205b7b69643a20617d20202d207b69643a207b69643a2a2e35270a66616c"
      "73653a205b7b69643a6e6f3a65733a205b7b69643a20617d2c207b69643a6564"
      "6765733a205b7b6765733a205b7b69733a0a2020272727272727272727272727"
      "27272727272769642c207b69643a6564677b6765733a205b7b69733a0a20202d"
      "207b6964382a2e35270a66616c73653a205b7b69643a6e6f6465733a205b7b69"
      "643a20617d2c207b69643a65646765733a205b7b6765733a205b7b69733a0a20"
      "202d207b69643a2065323a205b7b69733a0a2020643a49643a204e6f61640a");
  // The decoded length is checked so that an edit to the hex shows up here rather than as a
  // changed result.
  ASSERT_EQ(text.size(), 255u);
  EXPECT_FALSE(read_yaml(text));
  // The same escapes in a document that reads: the text comes out whole.
  EXPECT_EQ(read_ok("a: '" + std::string(36, '\'') + "x\n  y'"), Json({{"a", std::string(18, '\'') + "x y"}}));
  // Single-quoted scalars: runs of escaped quotes and the folding of lines.
  EXPECT_EQ(read_ok("a: '''''x'")["a"], "''x");
  EXPECT_EQ(read_ok("a: 'it''s\n  here'")["a"], "it's here");
  // Spaces at the start and end are kept and those around a break are dropped. The whitespace-only
  // line and the empty line each give a newline.
  EXPECT_EQ(read_ok("a: '  lead  \n   \t\n\n    trail  '")["a"], "  lead\n\ntrail  ");
  // A break next to either quote folds to one space, and the indentation of the following lines is
  // dropped.
  EXPECT_EQ(read_ok("a: '\n  x\n  '")["a"], " x ");
  EXPECT_EQ(read_ok("a: 'p \r\n  q'")["a"], "p q");
  EXPECT_EQ(read_ok("[ 'ab\n  cd''''ef' , x]"), Json::array({"ab cd''ef", "x"}));
#if defined(__SANITIZE_ADDRESS__)
  // The recoverable check returns nonzero when leaks are found, so the test fails without ending
  // the process.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// After such a fault libfyaml frees its indentation stack twice and crashes when the parser goes;
// the text is refused before the parser sees it, in the parser's own words.
TEST(YamlLeaks, TabBeforeABlockIndicatorIsRefusedBeforeParsing) {
  struct Case {
    std::string yaml, error;
  };
  for (const Case& c : std::vector<Case>{
           {"?\n  g:\t?\n?- ", "cannot use tab for indentation of block entry at line 2 column 5"},
           {"a:\t|\n  x", "cannot use tab for indentation of block entry at line 1 column 3"},
           {"- \t- x", "cannot use tab for indentation of block entry at line 1 column 3"},
           {"? k\n: \t?", "cannot use tab for indentation of block entry at line 2 column 3"},
           // After a key that is a plain scalar (from fuzzing: the "-" in "?-" is text, not an entry).
           {"?\n ?- !g:\t ?--", "cannot use tab for indentation of block entry at line 2 column 8"},
       })
    EXPECT_EQ(read_err(c.yaml), c.error) << c.yaml;
  // A tab before a plain value, or inside quotes, flow collections and comments, is fine.
  EXPECT_EQ(read_ok("a:\tb\nc: '\t?'\nd: [x,\t?y]\ne: 1 #\t?"),
            Json::parse(R"({"a":"b","c":"\t?","d":["x","?y"],"e":1})"));
  // Inside a plain scalar "- " and "? " are text, and so is what follows them.
  EXPECT_EQ(read_ok("a: b -\t?\nc: d ?\t-"), Json::parse(R"({"a":"b -\t?","c":"d ?\t-"})"));
  // In a plain scalar "-" followed by a tab is text, so the sequence has one item.
  EXPECT_EQ(read_ok("- a -\t- b"), Json::parse(R"(["a -\t- b"])"));
}

}  // namespace
}  // namespace velmora::dsl
