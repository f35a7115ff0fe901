/*
 * Tests the provider-neutral LLM records. Provider names must round-trip through parsing and JSON,
 * and every other spelling must be rejected. `with_blocks` must build `content` from text blocks
 * only, and usage counts must serialize in record order. Content-block reading is run on every
 * accepted shape and on each kind of fault. The last test checks the message each `LlmError`
 * factory produces. Each test builds its own values, so they share no state and can run in any
 * order.
 */
#include "llm/types.hpp"

#include <gtest/gtest.h>

#include "llm/error.hpp"

namespace velmora::llm {
namespace {

// Looping over `kAllProviders` checks every provider listed there, so a provider left out of that
// array is not round-tripped here.
TEST(LlmProvider, NamesRoundTripAndReadingIsCaseSensitive) {
  for (LlmProvider p : kAllProviders) {
    auto back = parse_provider(provider_json_name(p));
    ASSERT_TRUE(back.has_value()) << provider_json_name(p);
    EXPECT_EQ(*back, p);
    EXPECT_EQ(*provider_from_json(provider_to_json(p)), p);
  }
  EXPECT_EQ(provider_json_name(LlmProvider::Google), "google");
  EXPECT_EQ(provider_display_name(LlmProvider::Openai), "Openai");
  EXPECT_EQ(provider_display_name(LlmProvider::Huggingface), "Huggingface");
  // Reading is byte-exact, so each of these must fail: the display name, an upper-case spelling,
  // an alias, the empty string and a leading space.
  for (const char* bad : {"Openai", "OPENAI", "gemini", "", " openai"})
    EXPECT_FALSE(parse_provider(bad)) << bad;
  // A JSON value that is not a string fails as well, instead of being converted.
  EXPECT_FALSE(provider_from_json(Json(3)));

  // `read_provider` reports a fault by throwing `core::JsonFault`, not by returning an error, so
  // the test must catch it.
  core::JsonReader reader(R"("Mock")");
  try {
    (void)read_provider(reader);
    FAIL() << "display name accepted";
  } catch (const core::JsonFault& f) {
    // `rfind(prefix, 0) == 0` tests only the start of the message, so the list of accepted names
    // may carry on after `openai`. The input `"Mock"` is six characters long, and the reader
    // reports the position after the whole string as column 6.
    EXPECT_EQ(std::string(f.what()).rfind("unknown variant `Mock`, expected one of `openai`", 0), 0u)
        << f.what();
    EXPECT_NE(std::string(f.what()).find(" at line 1 column 6"), std::string::npos) << f.what();
  }
}

TEST(LlmMessage, WithBlocksJoinsTextBlocksOnly) {
  auto img = ContentBlock::image(MediaSource::url("https://x/y.png"));
  // The image sits between two texts yet adds no empty line, so the joined content is "a\nb".
  auto m = LlmMessage::with_blocks("user", {ContentBlock::text("a"), img, ContentBlock::text("b")});
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.content, "a\nb");
  ASSERT_TRUE(m.blocks.has_value());
  EXPECT_EQ(m.blocks->size(), 3u);
  EXPECT_EQ((*m.blocks)[1], img);
  // `with_blocks` fills only role, content and blocks; the tool fields stay absent.
  EXPECT_FALSE(m.tool_calls || m.tool_call_id || m.name);

  auto only_media = LlmMessage::with_blocks("user", {img});
  EXPECT_EQ(only_media.content, "");
  // An empty list still leaves `blocks` present (empty, not absent), so adapters would send the
  // blocks instead of `content`.
  auto empty = LlmMessage::with_blocks("user", {});
  EXPECT_EQ(empty.content, "");
  ASSERT_TRUE(empty.blocks.has_value());
  EXPECT_TRUE(empty.blocks->empty());
  // An empty text block still counts as a text: two of them join to one line feed.
  EXPECT_EQ(LlmMessage::with_blocks("user", {ContentBlock::text(""), ContentBlock::text("")}).content, "\n");
}

// The cases cover both cache counts absent, a cache count of zero (present, so it is written),
// only a write count, and the u32 maximum, which must print in full.
TEST(LlmUsage, WritesKeysInRecordOrderAndOmitsOnlyAbsentCacheCounts) {
  struct Case {
    LlmUsage usage;
    const char* json;
  } cases[] = {
      {{0, 0, std::nullopt, std::nullopt}, R"({"promptTokens":0,"completionTokens":0})"},
      {{12, 3, 0, std::nullopt}, R"({"promptTokens":12,"completionTokens":3,"cacheReadTokens":0})"},
      {{1, 2, std::nullopt, 7}, R"({"promptTokens":1,"completionTokens":2,"cacheWriteTokens":7})"},
      {{4294967295u, 1, 5, 6},
       R"({"promptTokens":4294967295,"completionTokens":1,"cacheReadTokens":5,"cacheWriteTokens":6})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usage_to_json_text(c.usage), c.json);
    // Both sides are generic values with members kept sorted, so this compares contents whatever
    // order the text form writes.
    EXPECT_EQ(usage_to_json(c.usage), Json::parse(c.json));
  }
}

TEST(ContentBlocks, ReadsEveryShape) {
  // The cases check that the unknown "extra" member is ignored, that a null `mediaType` reads as
  // absent, and that 4294967295, the largest u32, is accepted as a version.
  auto blocks = parse_content_blocks(R"([
    {"type":"text","text":"what is this?","extra":1},
    {"type":"image","source":{"kind":"base64","mediaType":"image/png","data":"iVBO"}},
    {"type":"audio","source":{"kind":"url","url":"https://a/b.wav"}},
    {"type":"file","source":{"kind":"url","url":"u","mediaType":null}},
    {"type":"file","source":{"kind":"artifact","artifactId":"doc-1","mediaType":"application/pdf"}},
    {"type":"image","source":{"kind":"artifact","artifactId":"p","version":4294967295,"mediaType":"image/jpeg"}}
  ])");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  std::vector<ContentBlock> expected{
      ContentBlock::text("what is this?"),
      ContentBlock::image(MediaSource::base64("iVBO", "image/png")),
      ContentBlock::audio(MediaSource::url("https://a/b.wav")),
      ContentBlock::file(MediaSource::url("u")),
      ContentBlock::file(MediaSource::artifact("doc-1", std::nullopt, "application/pdf")),
      ContentBlock::image(MediaSource::artifact("p", 4294967295u, "image/jpeg")),
  };
  EXPECT_EQ(*blocks, expected);
}

TEST(ContentBlocks, AnyFaultFailsTheWholeList) {
  struct Case {
    const char* json;
    const char* error_start;
  } cases[] = {
      {R"([{"type":"image","source":{"url":"u"}}])", "missing field `kind`"},
      {R"([{"text":"a"}])", "missing field `type`"},
      {R"([{"type":"Text","text":"a"}])", "unknown variant `Text`, expected one of `text`, `image`"},
      {R"([{"type":"text"}])", "missing field `text`"},
      {R"([{"type":"text","text":5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"type":"image"}])", "missing field `source`"},
      {R"([{"type":"image","source":"u"}])", "invalid type: string \"u\""},
      {R"([{"type":"image","source":{"kind":"video","url":"u"}}])", "unknown variant `video`"},
      {R"([{"type":"image","source":{"kind":"base64","data":"d"}}])", "missing field `mediaType`"},
      {R"([{"type":"file","source":{"kind":"artifact","mediaType":"m"}}])", "missing field `artifactId`"},
      {R"([{"type":"file","source":{"kind":"artifact","artifactId":"a","mediaType":"m","version":-1}}])",
       "invalid value: integer `-1`, expected u32"},
      {R"([{"type":"file","source":{"kind":"artifact","artifactId":"a","mediaType":"m","version":4294967296}}])",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([{"type":"file","source":{"kind":"artifact","artifactId":"a","mediaType":"m","version":1.5}}])",
       "invalid type: floating point"},
      {R"([{"type":"text","text":"ok"}, 7])", "invalid type: integer `7`"},
      {R"({"type":"text","text":"ok"})", "invalid type: map, expected a sequence"},
      {R"([{"type":"text","text":"a","text":"b"}])", "duplicate field `text`"},
      {R"([{"type":"text","text":"a"})", "EOF while parsing a list"},
  };
  // Any single fault fails the whole list. This includes a bad element after a good one, a
  // top-level object, and truncated text. A repeated key counts as a fault only when reading from
  // text.
  for (const auto& c : cases) {
    auto r = parse_content_blocks(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.json << " -> " << r.error();
  }
}

// `no_adapter` names the provider by its display name, not its JSON name.
TEST(LlmError, DisplayTexts) {
  struct Case {
    LlmError error;
    const char* text;
  } cases[] = {
      {LlmError::no_adapter(LlmProvider::Anthropic), "no adapter registered for provider 'Anthropic'"},
      {LlmError::no_adapter(LlmProvider::Mock), "no adapter registered for provider 'Mock'"},
      {LlmError::provider_error("mock adapter has no responses"),
       "provider error: mock adapter has no responses"},
      {LlmError::blocked_by_pii("email"), "blocked by PII policy: email"},
      {LlmError::structured_output("x"), "structured output did not match the schema: x"},
      {LlmError::media_resolution("y"), "media resolution failed: y"},
      {LlmError::blocked_by_secrets("key"), "blocked by secrets policy: key"},
      {LlmError::replay_missing("r"), "replay journal has no recorded response for this request: r"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace velmora::llm
