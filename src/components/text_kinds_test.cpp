/*
 * Tests each text component kind end to end: a builder turns a JSON param object into a function,
 * which then runs over a graph state whose channels come from JSON, and the test compares the full
 * update map it returns. Build errors are checked by their complete message text, so wording and
 * the order in which params are checked are both part of what is tested. Most tests are tables of
 * cases looped over, with the input streamed into the failure message.
 */
#include <gtest/gtest.h>

#include "components/text_builders.hpp"

namespace velmora::components {
namespace {

// Builds the kind and runs it over the given channels; the whole update map comes back.
Json run(Builder build, const Json& params, const Json& channels = Json::object()) {
  // A falsy build result carries the build error; the helper records a failure and returns null,
  // so one bad case in a table does not stop the rest.
  auto fn = build(params);
  if (!fn) {
    ADD_FAILURE() << "build failed: " << fn.error().text();
    return nullptr;
  }
  graph::GraphState state;
  // The state holds only the given channels, so anything a component reads from a channel not
  // listed here sees it as missing; channels must be a JSON object.
  state.channels = channels.get<Json::object_t>();
  // A run error is streamed as is, while a build error needs text(), so the two results carry
  // different error types.
  auto written = (*fn)(state);
  if (!written) {
    ADD_FAILURE() << "run failed: " << written.error();
    return nullptr;
  }
  // Comparing the whole update map also checks that a component writes no channel beyond the
  // expected ones.
  return Json(std::move(*written));
}

std::string build_error(Builder build, const Json& params) {
  auto fn = build(params);
  // Success yields the literal "built", so a test can assert that params are accepted with the
  // same string comparison used for errors.
  return fn ? std::string("built") : fn.error().text();
}

Json text_in(std::string_view text) {
  // Most tests name this channel "in" as their `from` param.
  return Json{{"in", text}};
}

TEST(TextCleaner, FlagsRunInFixedOrder) {
  struct Case {
    Json flags;
    Json input;
    Json out;
  };
  // Stripping joins ΑΣ and Β in the third case, so the sigma has a cased letter after it and
  // lowers to medial σ (CF 83); in the fourth, ΟΔΟΣ ends the word and gets final ς (CF 82). With
  // no flags an object becomes its compact dump with keys sorted, and a missing channel becomes
  // the empty string.
  const Case cases[] = {
      {{{"lowercase", true}, {"stripHtml", true}, {"collapseWhitespace", true}, {"trim", true}},
       "  <b>Hello</b>   WORLD  ",
       "hello world"},
      // Stripping comes before collapsing, so the gap left by a tag is collapsed too.
      {{{"collapseWhitespace", true}, {"stripHtml", true}}, "a <br> b", "a b"},
      // Lower-casing sees the stripped text: this sigma is inside a word, not final.
      {{{"lowercase", true}, {"stripHtml", true}},
       "\xCE\x91\xCE\xA3<br>\xCE\x92",
       "\xCE\xB1\xCF\x83\xCE\xB2"},
      {{{"lowercase", true}},
       "\xC3\x80\xC3\x89 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "\xC3\xA0\xC3\xA9 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {{{"trim", true}}, "\xE3\x80\x80 x y\xC2\xA0", "x y"},
      // With no flag the text of the value passes unchanged.
      {Json::object(), {{"b", 1}, {"a", true}}, R"({"a":true,"b":1})"},
      {Json::object(), nullptr, ""},
  };
  for (const auto& c : cases) {
    Json params = c.flags;
    params["from"] = "in";
    params["into"] = "out";
    // A null input leaves the "in" channel out entirely instead of storing a JSON null.
    Json channels = c.input.is_null() ? Json::object() : Json{{"in", c.input}};
    EXPECT_EQ(run(build_text_cleaner, params, channels), (Json{{"out", c.out}})) << c.flags.dump();
  }
  // A flag that is not a boolean fails at build time, before any text is seen.
  EXPECT_EQ(build_error(build_text_cleaner, {{"from", "in"}, {"into", "o"}, {"trim", "yes"}}),
            "component textCleaner: param `trim` is invalid: expected a boolean");
}

TEST(HtmlToText, DecodesFourEntitiesAmpLast) {
  Json p = {{"from", "in"}, {"into", "out"}};
  // "&amp;lt;" comes out as "&lt;", not "<", so &amp; is decoded after &lt;; in the next check
  // only &lt;, &gt;, &quot; and &amp; are decoded, while &nbsp; and &#39; stay as written.
  EXPECT_EQ(run(build_html_to_text, p, text_in("<p>a &amp;lt; b</p>")), (Json{{"out", "a &lt; b"}}));
  EXPECT_EQ(run(build_html_to_text, p, text_in("&lt;x&gt; &quot;q&quot; &amp; &nbsp; &#39; \xC3\xA9")),
            (Json{{"out", "<x> \"q\" & &nbsp; &#39; \xC3\xA9"}}));
}

TEST(DocumentSplitter, CharWindowsCountCharacters) {
  // Windows start every size minus overlap characters, 4 - 2 = 2 here, and none starts after a
  // window that already reaches the end of the text.
  Json p = {{"from", "in"}, {"into", "out"}, {"by", "chars"}, {"size", 4}, {"overlap", 2}};
  // Ten two-byte Greek letters: windows at 0-4, 2-6, 4-8, 6-10 and nothing shorter after.
  EXPECT_EQ(run(build_document_splitter, p,
                text_in("\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4\xCE\xB5\xCE\xB6\xCE\xB7\xCE\xB8\xCE\xB9\xCE\xBA")),
            (Json{{"out",
                   {"\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4", "\xCE\xB3\xCE\xB4\xCE\xB5\xCE\xB6",
                    "\xCE\xB5\xCE\xB6\xCE\xB7\xCE\xB8", "\xCE\xB7\xCE\xB8\xCE\xB9\xCE\xBA"}}}));
  // Mixed widths; 5 characters, size 2, no overlap: the last window is short.
  p["size"] = 2;
  p["overlap"] = 0;
  // Starts at characters 0, 2 and 4: the windows are a+😀 (5 bytes), 日+é (5 bytes) and z alone,
  // since the text has five characters.
  EXPECT_EQ(run(build_document_splitter, p, text_in("a\xF0\x9F\x98\x80\xE6\x97\xA5\xC3\xA9z")),
            (Json{{"out", {"a\xF0\x9F\x98\x80", "\xE6\x97\xA5\xC3\xA9", "z"}}}));
  p["size"] = 100;
  // A size above the length yields the whole text as one window; empty text yields an empty array
  // rather than one empty window.
  EXPECT_EQ(run(build_document_splitter, p, text_in("short")), (Json{{"out", {"short"}}}));
  EXPECT_EQ(run(build_document_splitter, p, text_in("")), (Json{{"out", Json::array()}}));
  p["size"] = std::numeric_limits<std::uint64_t>::max();
  // The largest uint64 size is accepted and still gives the whole text as one window.
  EXPECT_EQ(run(build_document_splitter, p, text_in("abc")), (Json{{"out", {"abc"}}}));
}

TEST(DocumentSplitter, SentenceWindowsJoinWithOneSpace) {
  Json p = {{"from", "in"}, {"into", "out"}, {"by", "sentences"}, {"size", 2}, {"overlap", 1}};
  // Sentences A., B., C. with window 2 and step 1 give two windows joined by one space; the step
  // from B. would start a window at C., but the window from B. already reaches the end.
  EXPECT_EQ(run(build_document_splitter, p, text_in("A. B. C.")), (Json{{"out", {"A. B.", "B. C."}}}));
  // A lone "?" is a sentence of its own once trimmed; text of only spaces has no sentences and so
  // no windows.
  EXPECT_EQ(run(build_document_splitter, p, text_in(" ? ")), (Json{{"out", {"?"}}}));
  EXPECT_EQ(run(build_document_splitter, p, text_in("  ")), (Json{{"out", Json::array()}}));
}

TEST(DocumentSplitter, BuildChecks) {
  struct Case {
    Json params;
    std::string error;
  };
  // The cases fix the check order: `by` before `size`, a missing `size` before anything else, a
  // zero `size` before the malformed `overlap` in the same params, then overlap against size; a
  // fractional size is refused as not an integer.
  const Case cases[] = {
      {{{"from", "i"}, {"into", "o"}, {"by", "words"}, {"size", 0}},
       R"(component documentSplitter: param `by` is invalid: expected "chars" or "sentences", got "words")"},
      {{{"from", "i"}, {"into", "o"}, {"by", "chars"}},
       "component documentSplitter: missing required param `size`"},
      {{{"from", "i"}, {"into", "o"}, {"by", "chars"}, {"size", 0}, {"overlap", "x"}},
       "component documentSplitter: param `size` is invalid: must be greater than zero"},
      {{{"from", "i"}, {"into", "o"}, {"by", "chars"}, {"size", 3}, {"overlap", 3}},
       "component documentSplitter: param `overlap` is invalid: must be smaller than `size`"},
      {{{"from", "i"}, {"into", "o"}, {"by", "chars"}, {"size", 2.5}},
       "component documentSplitter: param `size` is invalid: expected a non-negative integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error(build_document_splitter, c.params), c.error);
}

TEST(SentenceWindowSplitter, WindowsAndChecks) {
  Json p = {{"from", "in"}, {"into", "out"}};
  // With the default window of three, a text of one sentence still gives one window holding just
  // that sentence.
  EXPECT_EQ(run(build_sentence_window_splitter, p, text_in("Only one sentence")),
            (Json{{"out", {"Only one sentence"}}}));
  EXPECT_EQ(run(build_sentence_window_splitter, p, text_in("")), (Json{{"out", Json::array()}}));
  p["windowSize"] = 2;
  p["stride"] = 2;
  // Five sentences Á., B!, C?, D., E with window 2 and stride 2 give [Á. B!], [C? D.] and a short
  // last window [E]; the last one need not end in punctuation.
  EXPECT_EQ(run(build_sentence_window_splitter, p, text_in("\xC3\x81. B! C? D. E")),
            (Json{{"out", {"\xC3\x81. B!", "C? D.", "E"}}}));
  // Defaults: window 3, stride 1.
  EXPECT_EQ(run(build_sentence_window_splitter, {{"from", "in"}, {"into", "out"}}, text_in("a. b. c. d.")),
            (Json{{"out", {"a. b. c.", "b. c. d."}}}));

  const std::string stride_error =
      "component sentenceWindowSplitter: param `stride` is invalid: must be between 1 and `windowSize`";
  // A zero windowSize gets its own message, checked before the stride.
  EXPECT_EQ(build_error(build_sentence_window_splitter, {{"from", "i"}, {"into", "o"}, {"windowSize", 0}}),
            "component sentenceWindowSplitter: param `windowSize` is invalid: must be greater than zero");
  EXPECT_EQ(build_error(build_sentence_window_splitter, {{"from", "i"}, {"into", "o"}, {"stride", 0}}),
            stride_error);
  // With the default windowSize 3, a stride of 4 is out of range; the next check shows a stride
  // equal to windowSize is allowed.
  EXPECT_EQ(build_error(build_sentence_window_splitter, {{"from", "i"}, {"into", "o"}, {"stride", 4}}),
            stride_error);
  EXPECT_EQ(build_error(build_sentence_window_splitter,
                        {{"from", "i"}, {"into", "o"}, {"windowSize", 4}, {"stride", 4}}),
            "built");
}

TEST(Truncator, CountsCharactersNotBytes) {
  struct Case {
    std::uint64_t max;
    Json ellipsis;  // null: the default
    std::string_view in, out;
  };
  // The ellipsis counts toward maxChars: longer text keeps maxChars minus the ellipsis length in
  // characters, then the ellipsis, as 5 gives "abcd…". When the ellipsis leaves no room (max 1
  // with the one-character default, max 3 with "..."), the text is cut to maxChars with no
  // ellipsis; text within the limit is unchanged.
  const Case cases[] = {
      {5, nullptr, "abcdefgh", "abcd\xE2\x80\xA6"},
      {1, nullptr, "abcdefgh", "a"},
      {0, nullptr, "abc", ""},
      {8, nullptr, "abcdefgh", "abcdefgh"},
      // Four three-byte characters over a limit of three: two kept, then the ellipsis.
      {3, nullptr, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE2\x80\xA6"},
      {4, nullptr, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86"},
      {3, "...", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82\xF0\x9F\x98\x83",
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82"},
      {4, "...", "abcdef", "a..."},
      {2, "", "abc", "ab"},
  };
  for (const auto& c : cases) {
    Json p = {{"from", "in"}, {"into", "out"}, {"maxChars", c.max}};
    // Leaving the param out, rather than setting it to null, is what selects the default ellipsis.
    if (!c.ellipsis.is_null()) p["ellipsis"] = c.ellipsis;
    EXPECT_EQ(run(build_truncator, p, text_in(c.in)), (Json{{"out", c.out}})) << c.in << " max " << c.max;
  }
  // A negative limit is refused at build time.
  EXPECT_EQ(build_error(build_truncator, {{"from", "i"}, {"into", "o"}, {"maxChars", -1}}),
            "component truncator: param `maxChars` is invalid: expected a non-negative integer");
}

TEST(CsvParser, RowsWithAndWithoutHeader) {
  Json p = {{"from", "in"}, {"into", "out"}};
  // The header row names the fields: a short row fills missing fields with "", a blank line is
  // skipped, and extra fields past the header, like the 4, are dropped.
  EXPECT_EQ(run(build_csv_parser, p, text_in("a,b\n1\n\n2,3,4")),
            (Json{{"out", {{{"a", "1"}, {"b", ""}}, {{"a", "2"}, {"b", "3"}}}}}));
  // Carriage returns and spaces are trimmed; quotes do not protect a delimiter.
  EXPECT_EQ(run(build_csv_parser, p, text_in("n\xC3\xA4me , x\r\n \"a,b\" , \xC3\xA9\r\n  \r\n")),
            (Json{{"out", {{{"n\xC3\xA4me", "\"a"}, {"x", "b\""}}}}}));
  // A repeated column keeps the later field.
  EXPECT_EQ(run(build_csv_parser, p, text_in("k,k\n1,2")), (Json{{"out", {{{"k", "2"}}}}}));
  // A header with no data rows gives an empty array.
  EXPECT_EQ(run(build_csv_parser, p, text_in("only,header\n")), (Json{{"out", Json::array()}}));

  Json raw = {{"from", "in"}, {"into", "out"}, {"header", false}, {"delimiter", "\xC2\xA7"}};
  // Without a header each row is an array of strings; the two-byte § counts as one character, a
  // trailing delimiter adds an empty field, and " b" is trimmed.
  EXPECT_EQ(run(build_csv_parser, raw, text_in("a\xC2\xA7 b\xC2\xA7\n\nc")),
            (Json{{"out", {{"a", "b", ""}, {"c"}}}}));
  EXPECT_EQ(run(build_csv_parser, raw, text_in("")), (Json{{"out", Json::array()}}));

  // Both an empty delimiter and a two-character one fail the single-character check.
  for (const char* bad : {"", ";;"})
    EXPECT_EQ(build_error(build_csv_parser, {{"from", "i"}, {"into", "o"}, {"delimiter", bad}}),
              "component csvParser: param `delimiter` is invalid: expected a single character");
}

TEST(RegexExtractor, LiteralWithAnchors) {
  struct Case {
    std::string_view pattern;
    bool all;
    std::string_view text;
    Json out;
  };
  // In literal syntax, one leading ^ and one trailing $ act as anchors and the rest is plain text:
  // "^^" keeps a literal ^, "a.c" needs a real dot, and a pattern that is all anchors has nothing
  // left to match, so "^", "$" and "^$" find nothing. An anchored pattern can match at most once,
  // so "^ab" with all finds one "ab" in "abab".
  const Case cases[] = {
      {"ab", true, "abab ab", {"ab", "ab", "ab"}},
      {"ab", false, "xxab", "ab"},
      {"aa", true, "aaa", {"aa"}},  // occurrences do not overlap
      {"^ab", false, "xab", nullptr},
      {"^ab", true, "abab", {"ab"}},
      {"ab$", false, "xab", "ab"},
      {"ab$", true, "abx", Json::array()},
      {"^ab$", false, "ab", "ab"},
      {"^ab$", false, "abab", nullptr},
      {"^", false, "", nullptr},
      {"^$", true, "", Json::array()},
      {"$", false, "$", nullptr},
      {"a.c", false, "abc", nullptr},  // no pattern syntax beyond the anchors
      {"^^", false, "^x", "^"},
      {"\xC3\xA9t\xC3\xA9",
       true,
       "\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9",
       {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    // Without `all` the output is the first match or null; with `all` it is an array of every
    // non-overlapping match, empty when none.
    Json p = {{"from", "in"}, {"into", "out"}, {"pattern", c.pattern}, {"all", c.all}};
    EXPECT_EQ(run(build_regex_extractor, p, text_in(c.text)), (Json{{"out", c.out}}))
        << c.pattern << " / " << c.text;
  }
}

TEST(RegexExtractor, GroupAndChecks) {
  Json p = {{"from", "in"}, {"into", "out"}, {"pattern", "ab"}, {"group", 0}};
  EXPECT_EQ(run(build_regex_extractor, p, text_in("ab")), (Json{{"out", "ab"}}));
  p["group"] = 1;
  // Literal syntax has no capture groups, so group 1 reads as null (or an empty array with `all`)
  // instead of failing the build as it does with regex syntax.
  EXPECT_EQ(run(build_regex_extractor, p, text_in("ab")), (Json{{"out", nullptr}}));
  p["all"] = true;
  EXPECT_EQ(run(build_regex_extractor, p, text_in("ab")), (Json{{"out", Json::array()}}));

  // The empty pattern is reported only after the other parameters are read.
  EXPECT_EQ(build_error(build_regex_extractor, {{"from", "i"}, {"into", "o"}, {"pattern", ""}, {"all", 1}}),
            "component regexExtractor: param `all` is invalid: expected a boolean");
  // On its own, the empty pattern gives its own message.
  EXPECT_EQ(build_error(build_regex_extractor, {{"from", "i"}, {"into", "o"}, {"pattern", ""}}),
            "component regexExtractor: param `pattern` is invalid: must not be empty");
}

TEST(RegexExtractor, RegularExpressionsWithGroups) {
  struct Case {
    const char* pattern;
    std::uint64_t group;
    bool all;
    const char* text;
    Json out;
  };
  // The (a)|b case keeps a null for the match where group 1 took no part, so the output keeps one
  // entry per match; the "x*" case on "ab" gives three empty matches, at offsets 0, 1 and 2. The
  // (?i) case expects ß to match "SS".
  const Case cases[] = {
      {"[A-Z]-\\d+", 0, true, "tickets A-17, B-2 and c-3", {"A-17", "B-2"}},
      {"[A-Z]-\\d+", 0, false, "tickets A-17, B-2", "A-17"},
      {"[A-Z]-\\d+", 0, false, "no ticket", nullptr},
      {"[A-Z]-\\d+", 0, true, "no ticket", Json::array()},
      {"(\\w+)@(\\w+)\\.com", 2, true, "ann@acme.com, bo@zeta.com", {"acme", "zeta"}},
      // A group that takes no part in a match reads as null, so the list keeps one entry per match.
      {"(a)|b", 1, true, "ab", {"a", nullptr}},
      // UTF-16 inside ICU: letters past the BMP and before a match do not shift what comes out.
      {"\\p{L}+", 0, true, "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC x",
       {"\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "x"}},
      {"\xF0\x9F\x98\x80(\\w)", 1, false, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xC3\xA9!", "\xC3\xA9"},
      {"(?i)stra\xC3\x9F" "e", 0, false, "STRASSE", "STRASSE"},
      {"^\\d+$", 0, false, "a123", nullptr},
      // Empty matches still move the search on: one at each position, and the search ends.
      {"x*", 0, true, "ab", {"", "", ""}},
  };
  for (const auto& c : cases) {
    // The same cases run with `syntax` set to "regex"; without that param the pattern is literal,
    // as the checks after the loop show.
    Json p = {{"from", "in"}, {"into", "out"}, {"pattern", c.pattern}, {"syntax", "regex"},
              {"group", c.group}, {"all", c.all}};
    EXPECT_EQ(run(build_regex_extractor, p, text_in(c.text)), (Json{{"out", c.out}}))
        << c.pattern << " / " << c.text;
  }
  // The same pattern as literal text (the default) finds nothing in that text.
  Json literal = {{"from", "in"}, {"into", "out"}, {"pattern", "a.c"}};
  EXPECT_EQ(run(build_regex_extractor, literal, text_in("abc")), (Json{{"out", nullptr}}));
  literal["syntax"] = "regex";
  // Switching only `syntax` turns the same "a.c" into a pattern whose dot matches b.
  EXPECT_EQ(run(build_regex_extractor, literal, text_in("abc")), (Json{{"out", "abc"}}));
}

TEST(RegexExtractor, PatternsThatDoNotCompileAreBuildErrors) {
  struct Case {
    Json params;
    const char* error;
  };
  const Case cases[] = {
      {{{"syntax", "perl"}, {"pattern", "a"}},
       "param `syntax` is invalid: expected \"literal\" or \"regex\", got \"perl\""},
      {{{"syntax", 1}, {"pattern", "a"}}, "param `syntax` is invalid: expected a string"},
      {{{"syntax", "regex"}, {"pattern", ""}}, "param `pattern` is invalid: must not be empty"},
      {{{"syntax", "regex"}, {"pattern", "(ab"}},
       "param `pattern` is invalid: does not compile: unbalanced parentheses at line 1 column 3"},
      // The column counts characters, not bytes or UTF-16 units.
      {{{"syntax", "regex"}, {"pattern", "\xC3\xA9\xF0\x9F\x98\x80[z-a]"}},
       "param `pattern` is invalid: does not compile: a range [x-y] whose x comes after y at line 1 "
       "column 6"},
      {{{"syntax", "regex"}, {"pattern", "a\n\\y"}},
       "param `pattern` is invalid: does not compile: an unknown backslash escape at line 2 column 2"},
      {{{"syntax", "regex"}, {"pattern", "a{3,2}"}},
       "param `pattern` is invalid: does not compile: an interval {min,max} whose max is below its min at "
       "line 1 column 6"},
      {{{"syntax", "regex"}, {"pattern", "(a)(b)"}, {"group", 3}},
       "param `group` is invalid: the pattern has no capture group 3 (it has 2)"},
  };
  for (const auto& c : cases) {
    Json p = c.params;
    p["from"] = "in";
    p["into"] = "out";
    // Every message carries the same component prefix, added here rather than in each case.
    EXPECT_EQ(build_error(build_regex_extractor, p), std::string("component regexExtractor: ") + c.error)
        << p;
  }
}

TEST(RegexExtractor, CatastrophicBacktrackingEndsAsAnError) {
  // Nested repetition before a failing end tries every split of the a's: 2^32 ways.
  auto fn = build_regex_extractor(
      {{"from", "in"}, {"into", "out"}, {"pattern", "(a+)+$"}, {"syntax", "regex"}, {"all", true}});
  // A pattern prone to backtracking still builds; the limit only applies while matching.
  ASSERT_TRUE(fn);
  graph::GraphState state;
  // Thirty-two a's followed by "!" make the trailing $ fail after every split, which runs past
  // ICU's step limit and becomes a run error rather than an empty result.
  state.channels = {{"in", std::string(32, 'a') + "!"}};
  auto written = (*fn)(state);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            "component regexExtractor: matching the pattern `(a+)+$` took too long (past ICU's limit of 1000 "
            "match steps)");
  // Short enough input finishes within the limit.
  state.channels = {{"in", "aaaa!"}};
  // With four a's the same search finishes and, since "!" blocks $, finds no match, giving an
  // empty array.
  EXPECT_EQ(Json((*fn)(state).value()), (Json{{"out", Json::array()}}));
}

TEST(FieldExtractor, PathAndFinalAnswer) {
  Json p = {{"from", "in"}, {"into", "out"}, {"finalOnly", true}};
  // The text after the last "final:" marker is returned, trimmed, so " 42 " becomes "42".
  EXPECT_EQ(run(build_field_extractor, p, text_in("thought... final: a final: 42 ")), (Json{{"out", "42"}}));
  EXPECT_EQ(run(build_field_extractor, p, Json{{"in", {1, 2}}}), (Json{{"out", {1, 2}}}));
  // Non-string values pass through whole; text with no marker comes back untouched, spaces
  // included; a missing channel gives null.
  EXPECT_EQ(run(build_field_extractor, p, text_in(" no marker ")), (Json{{"out", " no marker "}}));
  EXPECT_EQ(run(build_field_extractor, p), (Json{{"out", nullptr}}));
  // An agent result gives the answer its agent kept, whatever its trace holds.
  Json result = {{"answer", "it is final: no.\nThanks!"}, {"reasoning", "final:it is final: no.\nThanks!"}};
  // The answer member wins even though the reasoning trace also holds a "final:" marker.
  EXPECT_EQ(run(build_field_extractor, p, Json{{"in", result}}),
            (Json{{"out", "it is final: no.\nThanks!"}}));

  Json q = {{"from", "in"}, {"into", "out"}, {"path", "a.b"}, {"finalOnly", true}};
  // The path is followed first; the em space after the marker is trimmed like ASCII space.
  EXPECT_EQ(run(build_field_extractor, q, Json{{"in", {{"a", {{"b", "final:\xE2\x80\x83ok"}}}}}}),
            (Json{{"out", "ok"}}));
  // A path step into an array does not resolve, giving null rather than an error.
  EXPECT_EQ(run(build_field_extractor, q, Json{{"in", {{"a", {1}}}}}), (Json{{"out", nullptr}}));
  q.erase("finalOnly");
  // Without finalOnly the value at the path is returned as is, even an object.
  EXPECT_EQ(run(build_field_extractor, q, Json{{"in", {{"a", {{"b", {{"c", 1}}}}}}}}),
            (Json{{"out", {{"c", 1}}}}));
}

TEST(FieldMapper, EveryKeyPresent) {
  Json p = {{"from", "in"}, {"into", "out"}, {"mapping", {{"x", "a.b"}, {"y", "missing"}, {"z", "a"}}}};
  // Every mapping key is written: a path that does not resolve gives null, and a path to an object
  // copies the object.
  EXPECT_EQ(run(build_field_mapper, p, Json{{"in", {{"a", {{"b", 7}}}}}}),
            (Json{{"out", {{"x", 7}, {"y", nullptr}, {"z", {{"b", 7}}}}}}));
  // A missing channel still writes every key, each null.
  EXPECT_EQ(run(build_field_mapper, p), (Json{{"out", {{"x", nullptr}, {"y", nullptr}, {"z", nullptr}}}}));

  EXPECT_EQ(build_error(build_field_mapper, {{"from", "i"}, {"into", "o"}}),
            "component fieldMapper: missing required param `mapping`");
  // An array mapping and a non-string path each fail with their own message.
  EXPECT_EQ(build_error(build_field_mapper, {{"from", "i"}, {"into", "o"}, {"mapping", {"a"}}}),
            "component fieldMapper: param `mapping` is invalid: expected an object of { outKey: inKeyPath }");
  EXPECT_EQ(build_error(build_field_mapper, {{"from", "i"}, {"into", "o"}, {"mapping", {{"k", 1}}}}),
            "component fieldMapper: param `mapping` is invalid: value for `k` must be a string path");
}

TEST(JsonValidator, ErrorsInOrder) {
  Json p = {{"from", "in"},
            {"okInto", "ok"},
            {"errorsInto", "errs"},
            {"expectType", "object"},
            {"requiredKeys", {"a", "b"}}};
  // Errors accumulate instead of stopping: a string fails the type check and then the
  // required-keys check, and both messages are written in that order with ok false.
  EXPECT_EQ(
      run(build_json_validator, p, text_in("x")),
      (Json{{"ok", false},
            {"errs",
             {"expected type `object` but got `string`", "expected an object to check required keys"}}}));
  // A key holding null counts as present, so only `a` is missing.
  EXPECT_EQ(run(build_json_validator, p, Json{{"in", {{"b", nullptr}}}}),
            (Json{{"ok", false}, {"errs", {"missing required key `a`"}}}));
  EXPECT_EQ(run(build_json_validator, p, Json{{"in", {{"a", 1}, {"b", 2}}}}),
            (Json{{"ok", true}, {"errs", Json::array()}}));
  // A missing channel is null; an unknown type name never matches.
  Json q = {{"from", "in"}, {"okInto", "ok"}, {"errorsInto", "errs"}, {"expectType", "integer"}};
  // The number 3 reports its type as "number", so "integer" never matches.
  EXPECT_EQ(run(build_json_validator, q, Json{{"in", 3}}),
            (Json{{"ok", false}, {"errs", {"expected type `integer` but got `number`"}}}));
  q["expectType"] = "null";
  q["requiredKeys"] = nullptr;
  // A missing channel is null and passes "null"; a null requiredKeys checks no keys.
  EXPECT_EQ(run(build_json_validator, q), (Json{{"ok", true}, {"errs", Json::array()}}));

  for (const Json& bad : {Json("a"), Json{"a", 1}})
    EXPECT_EQ(build_error(build_json_validator,
                          {{"from", "i"}, {"okInto", "o"}, {"errorsInto", "e"}, {"requiredKeys", bad}}),
              "component jsonValidator: param `requiredKeys` is invalid: expected an array of strings");
}

TEST(OutputParser, FirstCandidateOnly) {
  struct Case {
    std::string_view text;
    Json out;
  };
  // Only the first candidate starting at a brace or bracket is tried: brackets inside strings,
  // escaped quotes included, do not end it, and if that slice fails to parse or never closes the
  // result is null even when a valid value follows, as in "{bad} {"a":1}".
  const Case cases[] = {
      {R"(Answer: {"a": "}"} trailing)", {{"a", "}"}}},
      {"[1, 2", nullptr},
      {R"({bad} {"a":1})", nullptr},
      {R"(x [1, {"k": [2]}, "]"] y)", Json::parse(R"([1, {"k": [2]}, "]"])")},
      {R"({"q": "say \"}\" \\", "n": "\u00e9\u65e5"})",
       {{"q", "say \"}\" \\"}, {"n", "\xC3\xA9\xE6\x97\xA5"}}},
      {"{\"a\": [}", nullptr},  // a slice that is not JSON reads as null
      {"no json here", nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(build_output_parser, {{"from", "in"}, {"into", "out"}}, text_in(c.text)),
              (Json{{"out", c.out}}))
        << c.text;
}

TEST(LanguageDetector, StopWordCounts) {
  Json p = {{"from", "in"}, {"into", "lang"}, {"confidenceInto", "conf"}};
  EXPECT_EQ(run(build_language_detector, p, text_in("la casa es un sue\xC3\xB1o")),
            (Json{{"lang", "es"}, {"conf", 3.0 / 7.0}}));
  // Text with no recognised stop words gives "und" with confidence 0.
  EXPECT_EQ(run(build_language_detector, p, text_in("\xE6\x97\xA5\xE6\x9C\xAC")),
            (Json{{"lang", "und"}, {"conf", 0.0}}));
  // Tokens are lower-cased; a tie goes to the earlier language.
  EXPECT_EQ(run(build_language_detector, p, text_in("THE|Der")), (Json{{"lang", "en"}, {"conf", 0.5}}));
  // Without confidenceInto only the language channel is written.
  EXPECT_EQ(run(build_language_detector, {{"from", "in"}, {"into", "lang"}}, text_in("Das ist nicht gut")),
            (Json{{"lang", "de"}}));
}

TEST(ListJoiner, Modes) {
  Json channels = {{"x", {1, 2, 3}}, {"y", {"a"}}, {"z", {"1", 2, {{"k", 1}}}}, {"s", "not a list"}};
  struct Case {
    const char* mode;
    std::vector<std::string> from;
    Json out;
  };
  // Interleave takes one item from each list in turn until all are used; concat skips missing
  // channels and values that are not lists; union keeps the first of items with equal text, so the
  // string "1" is dropped after the number 1 and the repeated 2 once.
  const Case cases[] = {
      {"interleave", {"x", "y"}, {1, "a", 2, 3}},
      {"concat", {"y", "missing", "s", "x"}, {"a", 1, 2, 3}},
      {"union", {"x", "z"}, {1, 2, 3, {{"k", 1}}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(build_list_joiner, {{"into", "out"}, {"mode", c.mode}, {"fromChannels", c.from}}, channels),
              (Json{{"out", c.out}}))
        << c.mode;
  // Without a mode, naming a channel twice keeps both copies.
  EXPECT_EQ(run(build_list_joiner, {{"into", "out"}, {"fromChannels", {"y", "y"}}}, channels),
            (Json{{"out", {"a", "a"}}}));
  // The mode is checked before the channel list is read.
  EXPECT_EQ(
      build_error(build_list_joiner, {{"into", "o"}, {"mode", "zip"}}),
      R"(component listJoiner: param `mode` is invalid: expected "concat", "union" or "interleave", got "zip")");
}

TEST(Deduplicator, ByTextOrKey) {
  Json items = {"1", 1, {{"id", "a"}, {"v", 1}}, {{"id", "a"}, {"v", 2}}, {{"v", 3}}, {{"v", 3}}, "a"};
  // Items are compared by their text, so the number 1 is dropped after the string "1"; the two
  // objects with different v stay, the repeated {"v":3} goes, and the first of each kept item
  // keeps its place.
  EXPECT_EQ(run(build_deduplicator, {{"from", "in"}, {"into", "out"}}, Json{{"in", items}}),
            (Json{{"out", {"1", {{"id", "a"}, {"v", 1}}, {{"id", "a"}, {"v", 2}}, {{"v", 3}}, "a"}}}));
  // With a key, an object is compared by that member, so {"id":"a"} and "a" collide.
  EXPECT_EQ(run(build_deduplicator, {{"from", "in"}, {"into", "out"}, {"key", "id"}}, Json{{"in", items}}),
            (Json{{"out", {"1", {{"id", "a"}, {"v", 1}}, {{"v", 3}}}}}));
  // Input that is not a list gives an empty array.
  EXPECT_EQ(run(build_deduplicator, {{"from", "in"}, {"into", "out"}}, text_in("x")),
            (Json{{"out", Json::array()}}));
}

}  // namespace
}  // namespace velmora::components
