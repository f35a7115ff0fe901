// Designated initializers leave the optional message members out on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "llm/http_exchange.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm/anthropic_adapter.hpp"
#include "llm/gemini_adapter.hpp"
#include "llm/http_test_server.hpp"
#include "llm/openai_compatible.hpp"

namespace velmora::llm {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::run_blocking;
using testing::TestServer;

// One wire format: the answer "Hello" with usage, as events and as a plain body.
struct Format {
  // Used inside the expected error texts, as in "provider error: anthropic stream read failed:
  // ...".
  const char* name;  // as its error texts name it
  LlmProvider provider;
  std::function<std::unique_ptr<LlmProviderAdapter>(const TestServer&)> adapter;
  std::vector<std::string> deltas;  // the opening events, up to the last text delta
  std::vector<std::string> rest;    // what follows, the end marker included
  // For OpenAI this is "[DONE]" at index 2; for Gemini it is 0, the candidate with a finish
  // reason, which comes before the usage event.
  std::size_t marker;               // the end marker's place in `rest`
  // A non-streamed JSON body that carries the same answer and usage, so complete() can be compared
  // with stream().
  std::string plain;
};

// Builds the formats fresh on each call; each adapter factory points at the given server, and the
// OpenAI-compatible one uses the "/v1" path under it.
std::vector<Format> formats() {
  return {
      {"openai-compatible",
       LlmProvider::Openai,
       [](const TestServer& s) {
         return std::make_unique<OpenAiCompatibleAdapter>(
             LlmProvider::Openai, "gpt-4o-mini", std::make_unique<HttpPort>(s.base_url() + "/v1", "sk"));
       },
       {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"}}]}\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"},
       {"data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,"
        "\"prompt_tokens_details\":{\"cached_tokens\":1}}}\n\n",
        "data: [DONE]\n\n"},
       2,
       R"({"choices":[{"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],
           "usage":{"prompt_tokens":5,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":1}}})"},
      {"anthropic",
       LlmProvider::Anthropic,
       [](const TestServer& s) {
         return std::make_unique<AnthropicAdapter>(AnthropicAdapter::kDefaultModel,
                                                   std::make_unique<HttpAnthropicPort>("ak", s.base_url()));
       },
       {"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":5,"
        "\"output_tokens\":1,\"cache_read_input_tokens\":1}}}\n\n"
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
        "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n",
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n"},
       {"event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
        "\"usage\":{\"output_tokens\":2}}\n\n",
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
       2,
       R"({"content":[{"type":"text","text":"Hello"}],"stop_reason":"end_turn",
           "usage":{"input_tokens":5,"output_tokens":2,"cache_read_input_tokens":1}})"},
      {"gemini",
       LlmProvider::Google,
       [](const TestServer& s) {
         return std::make_unique<GeminiAdapter>(GeminiAdapter::kDefaultModel,
                                                std::make_unique<HttpGeminiPort>("g", s.base_url()));
       },
       {"data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"Hel\"}]}}]}\n\n",
        "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"lo\"}]}}]}\n\n"},
       // The usage comes after the final candidate: it is read up to the close.
       {"data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"\"}]},"
        "\"finishReason\":\"STOP\"}]}\n\n",
        "data: {\"usageMetadata\":{\"promptTokenCount\":5,\"candidatesTokenCount\":2,"
        "\"cachedContentTokenCount\":1}}\n\n"},
       0,
       R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hello"}]},"finishReason":"STOP"}],
           "usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"cachedContentTokenCount":1}})"},
  };
}

// A single user message, enough for every adapter to build a request body.
LlmRequest request_for(LlmProvider provider) {
  LlmRequest r;
  r.provider = provider;
  r.messages.push_back({.role = "user", .content = "hi"});
  return r;
}

// Takes the first vector by value, so the caller's vector stays as it was and a copy comes back
// with b appended.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A server can answer 200 with an event stream and close it without a word (an over-long request
// to a local server does): every format needs its end marker, or the call fails.
TEST(StreamEnd, ABodyThatClosesBeforeItsEndMarkerFailsTheCall) {
  for (const auto& f : formats()) {
    std::vector<std::string> unmarked = f.rest;
    // Removing only the marker keeps every other closing event; for OpenAI this drops "data:
    // [DONE]" and keeps the finish and usage events.
    unmarked.erase(unmarked.begin() + static_cast<std::ptrdiff_t>(f.marker));
    // Every case except "empty body" ends the HTTP body with a proper closing chunk, so the body
    // ends cleanly and the failure can only come from the missing end marker.
    struct Case {
      const char* name;
      Reply reply;
    } cases[] = {
        {"no event", Reply::stream({})},
        {"empty body", Reply::full(200, "", "text/event-stream", "OK")},
        {"only a comment", Reply::stream({": keep-alive\n\n"})},
        {"cut after the deltas", Reply::stream(f.deltas, 0)},
        {"all but the end marker", Reply::stream(joined(f.deltas, unmarked), 0)},
    };
    for (auto& c : cases) {
      // The handler captures the case by reference, and each case gets a fresh server.
      TestServer server([&](const auto&) { return c.reply; });
      auto adapter = f.adapter(server);
      // The delta callback ignores text; only the final result is checked.
      auto result = run_blocking(adapter->stream(request_for(f.provider), [](std::string_view) {}));
      ASSERT_FALSE(result) << f.name << ", " << c.name;
      EXPECT_EQ(result.error().message(), std::string("provider error: ") + f.name +
                                              " stream read failed: the stream ended before its end marker")
          << f.name << ", " << c.name;
    }
  }
}

TEST(StreamEnd, AWholeStreamGivesWhatThePlainCallGives) {
  for (const auto& f : formats()) {
    // A single server answers both calls: a request counts as streamed when its target contains
    // "stream" or its body sets "stream":true.
    TestServer server([&](const RecordedRequest& request) {
      bool streamed = request.target.find("stream") != std::string::npos ||
                      request.body.find("\"stream\":true") != std::string::npos;
      return streamed ? Reply::stream(joined(f.deltas, f.rest), 0) : Reply::json(f.plain);
    });
    auto adapter = f.adapter(server);
    // The plain call goes first and sets the expected result for the streamed one.
    auto plain = run_blocking(adapter->complete(request_for(f.provider)));
    ASSERT_TRUE(plain) << f.name << ": " << plain.error().message();
    std::string seen;
    auto streamed =
        run_blocking(adapter->stream(request_for(f.provider), [&](std::string_view d) { seen += d; }));
    ASSERT_TRUE(streamed) << f.name << ": " << streamed.error().message();
    // Comparing the whole results shows that assembling the stream gives the same content, stop
    // reason and usage as the plain body.
    EXPECT_EQ(*streamed, *plain) << f.name;
    // The callback receives the deltas "Hel" and "lo", which join to the full answer.
    EXPECT_EQ(seen, "Hello") << f.name;
    ASSERT_TRUE(streamed->usage) << f.name;
    EXPECT_EQ(streamed->usage->prompt_tokens, 5u) << f.name;
    EXPECT_EQ(streamed->usage->completion_tokens, 2u) << f.name;
    EXPECT_EQ(streamed->usage->cache_read_tokens, 1u) << f.name;
  }
}

// Gemini marks its end with a candidate that has a finish reason: the last candidate must have one.
TEST(StreamEnd, GeminiEndsWithItsFinalCandidate) {
  // Index 2 is the Gemini entry in formats().
  const Format gemini = formats()[2];
  // The last text delta has no finish reason, so it can stand for a candidate that does not
  // finish.
  const std::string& unfinished = gemini.deltas.back();
  struct Case {
    const char* name;
    std::vector<std::string> events;
    bool whole;
  } cases[] = {
      {"a candidate after the final one", joined(gemini.deltas, {gemini.rest[0], unfinished}), false},
      {"the final candidate last", joined(gemini.deltas, {gemini.rest[0]}), true},
  };
  for (auto& c : cases) {
    TestServer server([&](const auto&) { return Reply::stream(c.events, 0); });
    auto adapter = gemini.adapter(server);
    auto result = run_blocking(adapter->stream(request_for(LlmProvider::Google), [](std::string_view) {}));
    if (!c.whole) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(),
                "provider error: gemini stream read failed: the stream ended before its end marker");
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    // The content is "Hel" plus "lo"; the final candidate's empty text adds nothing.
    EXPECT_EQ(result->content, "Hello");
    EXPECT_EQ(result->stop_reason, "STOP");
    EXPECT_FALSE(result->usage);  // never reported, so absent rather than zero
  }
}

}  // namespace
}  // namespace velmora::llm
