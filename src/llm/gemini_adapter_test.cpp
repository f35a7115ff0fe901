// Designated initializers leave the optional message members out on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "llm/gemini_adapter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "llm/http_test_server.hpp"

namespace velmora::llm {
namespace {

using testing::Reply;
using testing::run_blocking;
using testing::split_at;
using testing::TestServer;

// A parse failure is recorded as a test failure, and a null Json is returned so the test can
// continue.
Json parse(const std::string& text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

// An empty model makes choose_model use the adapter's default.
LlmRequest simple_request(std::string model = "") {
  LlmRequest r;
  r.provider = LlmProvider::Google;
  r.model = std::move(model);
  r.messages.push_back({.role = "user", .content = "hi"});
  return r;
}

// The path is appended to the test server's address, so tests can pass a trailing slash and check
// that it is trimmed.
GeminiAdapter adapter_for(const TestServer& server, std::string key = "g-secret",
                          std::string path = "/v1beta") {
  return GeminiAdapter(GeminiAdapter::kDefaultModel,
                       std::make_unique<HttpGeminiPort>(std::move(key), server.base_url() + path));
}

// Decoding failures fail the test and yield an empty raw response.
GeminiRawResponse decoded(const std::string& text) {
  auto raw = decode_gemini_response(parse(text));
  EXPECT_TRUE(raw.has_value()) << text;
  return raw.value_or(GeminiRawResponse{});
}

TEST(Gemini, RequestBody) {
  LlmRequest r;
  r.provider = LlmProvider::Google;
  r.system = "S";
  r.scope = "run";
  // This system message is joined after r.system and is left out of contents.
  r.messages.push_back({.role = "system", .content = "T"});
  // The artifact-backed file has no wire form and must be dropped; the URL file without a mime
  // type sends only fileUri.
  r.messages.push_back(LlmMessage::with_blocks(
      "user", {ContentBlock::text("see"), ContentBlock::image(MediaSource::base64("QUJD", "image/png")),
               ContentBlock::audio(MediaSource::url("gs://a.mp3", "audio/mp3")),
               ContentBlock::file(MediaSource::url("gs://f")),
               ContentBlock::file(MediaSource::artifact("a", std::nullopt, "application/pdf"))}));
  // Tool calls take precedence, so the "not sent" block must not appear in the body.
  r.messages.push_back({.role = "assistant",
                        .content = "calling",
                        .tool_calls = std::vector<LlmToolCall>{{"x", "f", Json{{"k", 1}}}},
                        .blocks = std::vector<ContentBlock>{ContentBlock::text("not sent")}});
  // A tool reply with only a call id gets an empty functionResponse name.
  r.messages.push_back({.role = "tool", .content = "done", .tool_call_id = "x"});
  r.messages.push_back({.role = "tool", .content = "2", .name = "f"});
  // Empty assistant content still yields one empty text part.
  r.messages.push_back({.role = "assistant", .content = ""});
  // An empty block list yields an empty parts array, not a missing one.
  r.messages.push_back(LlmMessage::with_blocks("user", {}));
  // Tool g has no description, so its declaration must omit the key.
  r.tools =
      std::vector<LlmToolDef>{{"f", "does f", Json{{"type", "object"}}}, {"g", std::nullopt, Json::object()}};
  r.temperature = 0.25;
  r.max_tokens = 64;
  // Only the schema reaches the body; the name "ignored" does not.
  r.response_format = ResponseFormat{"ignored", parse(R"({"type":"object"})"), true};

  EXPECT_EQ(GeminiAdapter::build_request_body(r), parse(R"({
    "systemInstruction": {"parts": [{"text": "S\n\nT"}]},
    "contents": [
      {"role": "user", "parts": [
        {"text": "see"},
        {"inlineData": {"mimeType": "image/png", "data": "QUJD"}},
        {"fileData": {"fileUri": "gs://a.mp3", "mimeType": "audio/mp3"}},
        {"fileData": {"fileUri": "gs://f"}}]},
      {"role": "model", "parts": [{"text": "calling"}, {"functionCall": {"name": "f", "args": {"k": 1}}}]},
      {"role": "user", "parts": [{"functionResponse": {"name": "", "response": {"result": "done"}}}]},
      {"role": "user", "parts": [{"functionResponse": {"name": "f", "response": {"result": "2"}}}]},
      {"role": "model", "parts": [{"text": ""}]},
      {"role": "user", "parts": []}
    ],
    "tools": [{"functionDeclarations": [
      {"name": "f", "description": "does f", "parameters": {"type": "object"}},
      {"name": "g", "parameters": {}}]}],
    "generationConfig": {"temperature": 0.25, "maxOutputTokens": 64,
                         "responseMimeType": "application/json", "responseSchema": {"type": "object"}}
  })"));

  // An empty system text and an empty tools list must leave no systemInstruction, tools or
  // generationConfig.
  auto bare = simple_request();
  bare.system = "";
  bare.tools = std::vector<LlmToolDef>{};
  EXPECT_EQ(GeminiAdapter::build_request_body(bare),
            parse(R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"));

  // A tool choice goes with the tools, as the function calling mode.
  using Mode = ToolChoice::Mode;
  // Each choice is paired with the functionCallingConfig expected once tools exist; Required and
  // Tool both become ANY.
  const std::pair<ToolChoice, const char*> choices[] = {
      {{Mode::Auto, ""}, R"({"mode":"AUTO"})"},
      {{Mode::Required, ""}, R"({"mode":"ANY"})"},
      {{Mode::None, ""}, R"({"mode":"NONE"})"},
      {{Mode::Tool, "f"}, R"({"mode":"ANY","allowedFunctionNames":["f"]})"},
  };
  // Without tools no toolConfig is sent, whatever the choice; with r.tools restored, the mode
  // appears.
  for (const auto& [choice, sent] : choices) {
    bare.tool_choice = choice;
    bare.tools = std::vector<LlmToolDef>{};
    EXPECT_FALSE(GeminiAdapter::build_request_body(bare).contains("toolConfig")) << sent;
    bare.tools = r.tools;
    EXPECT_EQ(GeminiAdapter::build_request_body(bare)["toolConfig"],
              (Json{{"functionCallingConfig", parse(sent)}}));
  }
}

// The second candidate must be ignored, and the ids come from part positions 1 and 2.
TEST(Gemini, AnswerMapping) {
  auto resp = GeminiAdapter::to_response(LlmProvider::Google, "gemini-2.5-pro", decoded(R"({
    "candidates": [{"content": {"role": "model", "parts": [
        {"text": "A"}, {"functionCall": {"name": "f", "args": {"x": 1}}}, {"functionCall": {"name": "g"}},
        {"inlineData": {"mimeType": "image/png", "data": "UE5H"}}, {"text": "B"},
        {"inlineData": {"mimeType": "audio/wav", "data": "V0FW"}},
        {"inlineData": {"mimeType": "application/pdf", "data": "UERG"}}]},
      "finishReason": "STOP"},
      {"content": {"parts": [{"text": "ignored"}]}}],
    "usageMetadata": {"promptTokenCount": 8, "candidatesTokenCount": 6, "cachedContentTokenCount": 2}})"));
  // Text parts split by calls and media are still joined.
  EXPECT_EQ(resp.content, "AB");
  EXPECT_EQ(resp.tool_calls,
            (std::vector<LlmToolCall>{{"call_1_f", "f", Json{{"x", 1}}}, {"call_2_g", "g", Json::object()}}));
  // The calls override the candidate's "STOP".
  EXPECT_EQ(resp.stop_reason, "tool_use");
  EXPECT_EQ(resp.blocks,
            (std::vector<ContentBlock>{ContentBlock::image(MediaSource::base64("UE5H", "image/png")),
                                       ContentBlock::audio(MediaSource::base64("V0FW", "audio/wav")),
                                       ContentBlock::file(MediaSource::base64("UERG", "application/pdf"))}));
  EXPECT_EQ(resp.usage, (LlmUsage{8, 6, 2, std::nullopt}));
  EXPECT_EQ(resp.model, "gemini-2.5-pro");

  // Without calls, the raw finish reason passes through unchanged.
  auto plain = GeminiAdapter::to_response(
      LlmProvider::Google, "m",
      decoded(R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"MAX_TOKENS"}]})"));
  EXPECT_EQ(plain.stop_reason, "MAX_TOKENS");
  EXPECT_FALSE(plain.tool_calls);
  EXPECT_FALSE(plain.blocks);
  EXPECT_FALSE(plain.usage);  // not reported: absent, not zero

  // No candidates gives empty content and no stop reason.
  auto empty = GeminiAdapter::to_response(LlmProvider::Google, "m", decoded(R"({"other":1})"));
  EXPECT_EQ(empty.content, "");
  EXPECT_FALSE(empty.stop_reason);

  // A candidates object and a negative count must both fail decoding rather than be skipped.
  EXPECT_FALSE(decode_gemini_response(parse(R"({"candidates":{}})")));
  EXPECT_FALSE(decode_gemini_response(parse(R"({"usageMetadata":{"promptTokenCount":-1}})")));
}

// The inline-data event, the unparsable "nope" and the malformed usage event are all ignored. The
// last leaves the earlier usage of 5 and 2 in place.
TEST(GeminiStreamAccumulator, JoinsPartsAndNumbersCallsAfterTheText) {
  GeminiStreamAccumulator acc;
  std::vector<std::string> deltas;
  for (
      const char* payload : {
          R"({"candidates":[{"content":{"parts":[{"text":"Hel"},{"text":"lo"}]}}]})",
          R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":"x"}}]}}]})",
          R"(nope)",
          R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"a":1}}}]},"finishReason":"STOP"}],
               "usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2}})",
          R"({"usageMetadata":{"promptTokenCount":"bad"}})",
      }) {
    if (auto d = acc.push_event(payload)) deltas.push_back(*d);
  }
  // Only the first event yields a delta, with its two text parts merged into "Hello".
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hello"}));
  auto resp = GeminiAdapter::to_response(LlmProvider::Google, "m", acc.finish());
  EXPECT_EQ(resp.content, "Hello");
  // finish() puts the text part first, so the call sits at index 1.
  EXPECT_EQ(resp.tool_calls, (std::vector<LlmToolCall>{{"call_1_f", "f", Json{{"a", 1}}}}));
  EXPECT_EQ(resp.stop_reason, "tool_use");
  EXPECT_FALSE(resp.blocks);
  EXPECT_EQ(resp.usage, (LlmUsage{5, 2, std::nullopt, std::nullopt}));

  // With no text, the lone call sits at index 0.
  GeminiStreamAccumulator calls_only;
  calls_only.push_event(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"g"}}]}}]})");
  auto r2 = GeminiAdapter::to_response(LlmProvider::Google, "m", calls_only.finish());
  EXPECT_EQ(r2.tool_calls, (std::vector<LlmToolCall>{{"call_0_g", "g", Json::object()}}));
}

// A non-gemini request falls back to the default model, and a base path with a trailing slash must
// still give a single-slash target.
TEST(GeminiHttp, GenerateUsesTheModelPathAndKeyHeader) {
  TestServer server([](const auto&) {
    return Reply::json(
        R"({"candidates":[{"content":{"parts":[{"text":"hey"}],"role":"model"},"finishReason":"STOP"}]})");
  });
  struct Case {
    const char* requested;
    const char* path_model;
  };
  // Each case pairs the requested name with the model expected in the path and in the response.
  for (Case c : {Case{"claude-opus-4-8", "gemini-2.5-flash"}, Case{"gemini-2.5-pro", "gemini-2.5-pro"}}) {
    auto adapter = adapter_for(server, "g-secret", "/v1beta/");
    auto request = simple_request(c.requested);
    auto result = run_blocking(adapter.complete(request));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->content, "hey");
    EXPECT_EQ(result->model, c.path_model);
    EXPECT_EQ(result->provider, LlmProvider::Google);
    auto sent = server.last_request();
    EXPECT_EQ(sent.target, std::string("/v1beta/models/") + c.path_model + ":generateContent");
    EXPECT_EQ(sent.header("x-goog-api-key"), "g-secret");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    // The sent body must equal what build_request_body produces for the same request.
    EXPECT_EQ(parse(sent.body), GeminiAdapter::build_request_body(request));
  }
}

TEST(GeminiHttp, StreamsThroughAwkwardCuts) {
  std::string sse =
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"na\xC3\xAFve \"}]}}]}\r\n\r\n"
      "data: "
      "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"caf\xC3\xA9\"}]},\"finishReason\":\"STOP\"}],"
      "\"usageMetadata\":{\"promptTokenCount\":2,\"candidatesTokenCount\":3}}\r\n";
  // The cuts land after the first of two escaped bytes, between "\r" and "\n", and inside the
  // "finishReason" key, so the reader must buffer across each cut.
  auto pieces = split_at(sse, {sse.find("\xC3\xAF") + 1, sse.find("\r\n") + 1, sse.find("finishReason") + 6});
  TestServer server([&](const auto&) { return Reply::stream(pieces); });
  auto adapter = adapter_for(server);
  std::vector<std::string> deltas;
  auto request = simple_request();
  // Each event's text delta is collected in order.
  auto result = run_blocking(adapter.stream(request, [&](std::string_view d) { deltas.emplace_back(d); }));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(deltas, (std::vector<std::string>{"na\xC3\xAFve ", "caf\xC3\xA9"}));
  EXPECT_EQ(result->content, "na\xC3\xAFve caf\xC3\xA9");
  // The stop reason is "STOP" because no call arrived.
  EXPECT_EQ(result->stop_reason, "STOP");
  EXPECT_EQ(result->usage, (LlmUsage{2, 3, std::nullopt, std::nullopt}));
  auto sent = server.last_request();
  EXPECT_EQ(sent.target, "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
  EXPECT_EQ(parse(sent.body), GeminiAdapter::build_request_body(request));  // no stream flag in the body
}

TEST(GeminiHttp, ErrorTexts) {
  const std::string key = "g-do-not-leak";
  struct Case {
    std::string name;
    Reply reply;
    bool streamed;
    // The helper wording is checked for every failure kind, on both the plain and the streaming
    // path.
    std::string expected;  // whole text, or a prefix when it ends with ": "
  };
  std::vector<Case> cases = {
      {"status", Reply::full(400, "bad request body", "text/plain", "Oops"), false,
       "provider error: gemini returned 400 Bad Request: bad request body"},
      {"stream status", Reply::full(500, "", "text/plain"), true,
       "provider error: gemini returned 500 Internal Server Error: "},
      {"not json", Reply::full(200, "plain words", "text/plain"), false,
       "provider error: gemini response decode failed: "},
      {"wrong type", Reply::json(R"({"candidates":"x"})"), false,
       "provider error: gemini response decode failed: "},
      {"cut stream", Reply::stream({"data: {\"candidates\":[]}\n\n", "data: {"}, 5, true), true,
       "provider error: gemini stream read failed: "},
  };
  for (auto& c : cases) {
    TestServer server([&](const auto&) { return c.reply; });
    auto adapter = adapter_for(server, key);
    auto result = c.streamed ? run_blocking(adapter.stream(simple_request(), [](std::string_view) {}))
                             : run_blocking(adapter.complete(simple_request()));
    ASSERT_FALSE(result) << c.name;
    auto text = result.error().message();
    // "stream status" is compared whole because its body is empty; other texts ending in ": " are
    // prefixes that must be followed by detail.
    if (c.expected.ends_with(": ") && c.name != "stream status")
      EXPECT_TRUE(text.starts_with(c.expected) && text.size() > c.expected.size()) << c.name << ": " << text;
    else
      EXPECT_EQ(text, c.expected) << c.name;
    // The key must never show up in an error message.
    EXPECT_EQ(text.find(key), std::string::npos) << c.name;
    // The key travels in its header only, never in the address.
    EXPECT_EQ(server.last_request().target.find(key), std::string::npos);
  }

  // Nothing listens on the unused port, so the connection fails and the two entry points must
  // report their own request-failed prefixes.
  GeminiAdapter dead(GeminiAdapter::kDefaultModel,
                     std::make_unique<HttpGeminiPort>(
                         key, "http://127.0.0.1:" + std::to_string(TestServer::unused_port()) + "/v1beta"));
  auto plain = run_blocking(dead.complete(simple_request()));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("provider error: gemini request failed: "));
  auto streamed = run_blocking(dead.stream(simple_request(), [](std::string_view) {}));
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(streamed.error().message().starts_with("provider error: gemini stream request failed: "));
}

// Each case sets or clears both variables. An empty GEMINI_API_KEY falls back to GOOGLE_API_KEY,
// and so does one holding the escaped byte value; with no usable fallback, both fail.
TEST(Gemini, FromEnv) {
  struct Case {
    const char* gemini;
    const char* google;
    bool ok;
  };
  for (Case c : {Case{nullptr, nullptr, false}, Case{nullptr, "g", true}, Case{"", "g", true},
                 Case{"\xFF", "g", true}, Case{"\xFF", nullptr, false}, Case{"k", nullptr, true},
                 Case{"", nullptr, false}, Case{"", "", false}}) {
    if (c.gemini)
      ::setenv("GEMINI_API_KEY", c.gemini, 1);
    else
      ::unsetenv("GEMINI_API_KEY");
    if (c.google)
      ::setenv("GOOGLE_API_KEY", c.google, 1);
    else
      ::unsetenv("GOOGLE_API_KEY");
    auto adapter = GeminiAdapter::from_env();
    EXPECT_EQ(adapter.has_value(), c.ok);
    // Every failing case must produce the same message, naming both variables.
    if (!adapter) {
      EXPECT_EQ(adapter.error().message(), "provider error: GEMINI_API_KEY (or GOOGLE_API_KEY) is not set");
    } else {
      EXPECT_EQ((*adapter)->default_model(), "gemini-2.5-flash");
      // No base variable is set, so the default base ending in "/v1beta" must be used.
      EXPECT_TRUE(static_cast<const HttpGeminiPort&>((*adapter)->port()).base_url().ends_with("/v1beta"));
    }
  }
  ::unsetenv("GEMINI_API_KEY");
  ::unsetenv("GOOGLE_API_KEY");
}

// The server picks a stream or JSON reply by the target's query, so both entry points succeed for
// each name.
TEST(GeminiHttp, ModelNameCannotChangeThePathOrTheQuery) {
  TestServer server([](const testing::RecordedRequest& request) {
    return request.target.ends_with("?alt=sse")
               ? Reply::stream({"data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n"})
               : Reply::json(R"({"candidates":[]})");
  });
  struct Case {
    const char* model;
    const char* segment;
  };
  // The cases cover query characters, path traversal, and space, hash and percent (the percent
  // itself is re-encoded); a plain name stays unchanged.
  for (Case c : {Case{"gemini-x?alt=json&q=", "gemini-x%3Falt%3Djson%26q%3D"},
                 Case{"gemini/../../v1/secret", "gemini%2F..%2F..%2Fv1%2Fsecret"},
                 Case{"gemini x#frag%2F", "gemini%20x%23frag%252F"}, Case{"gemini-2.5-pro", "gemini-2.5-pro"}}) {
    auto adapter = adapter_for(server);
    ASSERT_TRUE(run_blocking(adapter.complete(simple_request(c.model))));
    EXPECT_EQ(server.last_request().target, std::string("/v1beta/models/") + c.segment + ":generateContent");
    ASSERT_TRUE(run_blocking(adapter.stream(simple_request(c.model), [](std::string_view) {})));
    EXPECT_EQ(server.last_request().target,
              std::string("/v1beta/models/") + c.segment + ":streamGenerateContent?alt=sse");
  }
}

// A key with CR and LF must be refused before any request, on both entry points.
TEST(GeminiHttp, KeyWithControlCharactersNeverReachesTheServer) {
  TestServer server([](const auto&) { return Reply::json("{}"); });
  auto adapter = adapter_for(server, "g\r\nX-Injected: yes");
  auto plain = run_blocking(adapter.complete(simple_request()));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "provider error: gemini request failed: the API key holds control characters");
  auto streamed = run_blocking(adapter.stream(simple_request(), [](std::string_view) {}));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(),
            "provider error: gemini stream request failed: the API key holds control characters");
  // The server must have received nothing at all.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace velmora::llm
