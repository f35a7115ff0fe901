// Designated initializers leave the optional message members out on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "llm/openai_compatible.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "async/when_all.hpp"
#include "core/text.hpp"
#include "llm/http_test_server.hpp"

namespace velmora::llm {
namespace {

using testing::Reply;
using testing::run_blocking;
using testing::split_at;
using testing::TestServer;

// Parses expected JSON from a literal. A parse failure is recorded as a non-fatal failure that
// shows the text, and an empty Json comes back so the test still runs and fails at its comparison.
Json parse(const std::string& text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

// Builds the smallest request: one user message "hi" for the Openai provider. The default empty
// model leaves the choice of model to the adapter's fallback.
LlmRequest simple_request(std::string model = "") {
  LlmRequest r;
  r.provider = LlmProvider::Openai;
  r.model = std::move(model);
  r.messages.push_back({.role = "user", .content = "hi"});
  return r;
}

// Points an adapter at the local test server, with base URL = server URL + path (default "/v1")
// and fallback model "gpt-4o-mini". Passing an empty key exercises the keyless path.
std::unique_ptr<OpenAiCompatibleAdapter> adapter_for(const TestServer& server, std::string key = "sk-secret",
                                                     std::string path = "/v1") {
  return std::make_unique<OpenAiCompatibleAdapter>(LlmProvider::Openai, "gpt-4o-mini",
                                                   std::make_unique<HttpPort>(server.base_url() + path, key));
}

TEST(OpenAiCompatible, ModelChoice) {
  struct Case {
    const char* requested;
    const char* sent;
  };
  // Requested models that pass through as given: "openai/gpt-4o", "anthropic/claude-x", "gpt-4o"
  // and "mocked". Empty, "claude-opus-4-8", "react-agent", "mock" and "mock-model" are replaced by
  // the fallback "gpt-4o-mini". Note that "mocked" passes while "mock-model" does not.
  for (Case c : {Case{"", "gpt-4o-mini"}, Case{"openai/gpt-4o", "openai/gpt-4o"},
                 Case{"claude-opus-4-8", "gpt-4o-mini"}, Case{"anthropic/claude-x", "anthropic/claude-x"},
                 Case{"react-agent", "gpt-4o-mini"}, Case{"mock", "gpt-4o-mini"},
                 Case{"mock-model", "gpt-4o-mini"}, Case{"gpt-4o", "gpt-4o"}, Case{"mocked", "mocked"}}) {
    // build_request_body is static, so model choice is checked without any HTTP; its second
    // argument is the fallback model.
    auto body = OpenAiCompatibleAdapter::build_request_body(simple_request(c.requested), "gpt-4o-mini");
    EXPECT_EQ(body["model"], c.sent) << c.requested;
  }
}

TEST(OpenAiCompatible, RequestBodyCarriesEveryMember) {
  LlmRequest r;
  r.provider = LlmProvider::Openai;
  r.system = "be brief";
  r.temperature = 0.5;
  r.max_tokens = 99;
  r.messages.push_back({.role = "system", .content = "extra"});
  // Block mapping, traced in the expected body below: base64 media becomes a data URL
  // "data:<mime>;base64,<data>", and image URLs pass as given. The artifact image and the audio
  // URL produce nothing. Audio format is the part after "/" of "audio/mp3", giving "mp3", while a
  // bare "wav" passes unchanged. File blocks put either the URL or the data URL into file_data.
  r.messages.push_back(LlmMessage::with_blocks(
      "user", {ContentBlock::text("look"), ContentBlock::image(MediaSource::base64("QUJD", "image/png")),
               ContentBlock::image(MediaSource::url("http://x/y.png")),
               ContentBlock::image(MediaSource::artifact("a1", std::nullopt, "image/png")),
               ContentBlock::audio(MediaSource::base64("TVAz", "audio/mp3")),
               ContentBlock::audio(MediaSource::base64("V0FW", "wav")),
               ContentBlock::audio(MediaSource::url("http://x/a.mp3")),
               ContentBlock::file(MediaSource::url("http://x/f.pdf")),
               ContentBlock::file(MediaSource::base64("UERG", "application/pdf"))}));
  // Parsed JSON arguments are sent as compact text, so {"a":1} becomes the string "{\"a\":1}".
  r.messages.push_back({.role = "assistant",
                        .content = "",
                        .tool_calls = std::vector<LlmToolCall>{{"c1", "lookup", Json{{"a", 1}}}}});
  // The tool message keeps tool_call_id but its name is not sent.
  r.messages.push_back({.role = "tool", .content = "42", .tool_call_id = "c1", .name = "lookup"});
  // An empty tool_calls list on a user message is still sent, as "tool_calls": [].
  r.messages.push_back({.role = "user", .content = "", .tool_calls = std::vector<LlmToolCall>{}});
  // The fourth member holds raw argument text that is not valid JSON; it is sent verbatim as the
  // arguments string instead of the empty object.
  r.messages.push_back({.role = "assistant",
                        .content = "",
                        .tool_calls =
                            std::vector<LlmToolCall>{{"c2", "lookup", Json::object(), "{ \"order"}}});
  // A message whose only block is an artifact file turns into an empty content array, not a
  // dropped message.
  r.messages.push_back(
      LlmMessage::with_blocks("user", {ContentBlock::file(MediaSource::artifact("x", 1, "a/b"))}));
  // The second tool has no description, so its function object has no "description" key at all.
  r.tools = std::vector<LlmToolDef>{{"lookup", "finds things", Json{{"type", "object"}}},
                                    {"bare", std::nullopt, Json{{"type", "object"}}}};
  // Becomes response_format of type "json_schema", carrying name, schema and strict.
  r.response_format = ResponseFormat{"answer", Json{{"type", "object"}}, true};
  // scope is internal to the request and never appears in the body.
  r.scope = "run-1";

  // The request's system text comes first as its own system message, ahead of the listed system
  // message "extra". temperature and max_tokens go at the top level.
  Json expected = parse(R"({
    "model": "gpt-4o-mini",
    "messages": [
      {"role": "system", "content": "be brief"},
      {"role": "system", "content": "extra"},
      {"role": "user", "content": [
        {"type": "text", "text": "look"},
        {"type": "image_url", "image_url": {"url": "data:image/png;base64,QUJD"}},
        {"type": "image_url", "image_url": {"url": "http://x/y.png"}},
        {"type": "input_audio", "input_audio": {"data": "TVAz", "format": "mp3"}},
        {"type": "input_audio", "input_audio": {"data": "V0FW", "format": "wav"}},
        {"type": "file", "file": {"file_data": "http://x/f.pdf"}},
        {"type": "file", "file": {"file_data": "data:application/pdf;base64,UERG"}}
      ]},
      {"role": "assistant", "content": "", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "lookup", "arguments": "{\"a\":1}"}}
      ]},
      {"role": "tool", "content": "42", "tool_call_id": "c1"},
      {"role": "user", "content": "", "tool_calls": []},
      {"role": "assistant", "content": "", "tool_calls": [
        {"id": "c2", "type": "function", "function": {"name": "lookup", "arguments": "{ \"order"}}
      ]},
      {"role": "user", "content": []}
    ],
    "tools": [
      {"type": "function", "function": {"name": "lookup", "description": "finds things", "parameters": {"type": "object"}}},
      {"type": "function", "function": {"name": "bare", "parameters": {"type": "object"}}}
    ],
    "temperature": 0.5,
    "max_tokens": 99,
    "response_format": {"type": "json_schema", "json_schema": {"name": "answer", "schema": {"type": "object"}, "strict": true}}
  })");
  // The whole body is compared, so any extra key (for example a stray "scope" or "stream") would
  // fail the test.
  EXPECT_EQ(OpenAiCompatibleAdapter::build_request_body(r, "gpt-4o-mini"), expected);

  // An empty system text adds nothing, and empty tool lists are left out.
  LlmRequest bare = simple_request();
  // An empty system string must not add an empty system message.
  bare.system = "";
  // An empty tools vector is treated like no tools, so the "tools" key is omitted.
  bare.tools = std::vector<LlmToolDef>{};
  EXPECT_EQ(OpenAiCompatibleAdapter::build_request_body(bare, "m"),
            parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"));
}

TEST(OpenAiCompatible, ToolChoiceGoesWithTheTools) {
  using Mode = ToolChoice::Mode;
  // Modes map to the strings "auto", "required" and "none". A named tool becomes the function
  // object that names it; the empty name in the other modes goes unused.
  const std::pair<ToolChoice, const char*> cases[] = {
      {{Mode::Auto, ""}, R"("auto")"},
      {{Mode::Required, ""}, R"("required")"},
      {{Mode::None, ""}, R"("none")"},
      {{Mode::Tool, "lookup"}, R"({"type":"function","function":{"name":"lookup"}})"},
  };
  for (const auto& [choice, sent] : cases) {
    LlmRequest r = simple_request();
    r.tool_choice = choice;
    // Without tools, tool_choice is dropped even when it is set.
    EXPECT_FALSE(OpenAiCompatibleAdapter::build_request_body(r, "m").contains("tool_choice")) << sent;
    r.tools = std::vector<LlmToolDef>{{"lookup", std::nullopt, Json{{"type", "object"}}}};
    // Once one tool is present, tool_choice is sent in its mapped form.
    EXPECT_EQ(OpenAiCompatibleAdapter::build_request_body(r, "m")["tool_choice"], parse(sent));
  }
}

TEST(OpenAiCompatible, ToResponseReadsTheFirstChoice) {
  // Provider Mistral and model "m" are copied into the response as given. Only the first choice is
  // read, so the second choice's "ignored" content never shows up.
  auto read = OpenAiCompatibleAdapter::to_response(LlmProvider::Mistral, "m", parse(R"({
    "choices": [
      {"message": {"content": null, "tool_calls": [
         {"id": "a", "type": "function", "function": {"name": "f", "arguments": "{\"x\":[1,2]}"}},
         {"id": "b", "type": "function", "function": {"name": "g", "arguments": ""}},
         {"id": "c", "type": "function", "function": {"name": "h", "arguments": "{oops"}}]},
       "finish_reason": "tool_calls"},
      {"message": {"content": "ignored"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 7, "completion_tokens": 3, "prompt_tokens_details": {"cached_tokens": 2}}
  })"));
  ASSERT_TRUE(read);
  const LlmResponse& resp = *read;
  // A null content reads as an empty string.
  EXPECT_EQ(resp.content, "");
  EXPECT_EQ(resp.model, "m");
  EXPECT_EQ(resp.provider, LlmProvider::Mistral);
  EXPECT_EQ(resp.stop_reason, "tool_calls");
  ASSERT_TRUE(resp.tool_calls);
  ASSERT_EQ(resp.tool_calls->size(), 3u);
  // The argument text is parsed into JSON, so "{\"x\":[1,2]}" becomes an object holding an array.
  EXPECT_EQ((*resp.tool_calls)[0], (LlmToolCall{"a", "f", parse(R"({"x":[1,2]})")}));
  // No argument text is no arguments; a text that is not a JSON object is kept as it came.
  EXPECT_EQ((*resp.tool_calls)[1], (LlmToolCall{"b", "g", Json::object()}));
  // Here the fourth member keeps the unparsable "{oops" and the arguments are an empty object;
  // compare request member c2, which is sent back verbatim.
  EXPECT_EQ((*resp.tool_calls)[2], (LlmToolCall{"c", "h", Json::object(), "{oops"}));
  // From the usage block: prompt 7, completion 3, and cached 2 taken from
  // prompt_tokens_details.cached_tokens. The fourth member is absent.
  EXPECT_EQ(resp.usage, (LlmUsage{7, 3, 2, std::nullopt}));
  // Plain chat answers carry no content blocks.
  EXPECT_FALSE(resp.blocks);
}

TEST(OpenAiCompatible, ToResponseOfAnswerlessBodiesIsEmpty) {
  // None of these bodies is an error. A missing or empty choices list gives an empty answer, and
  // an empty tool_calls list reads as absent.
  for (const char* body : {R"({})", R"({"choices": []})",
                           R"({"choices": [{"message": {"content": "a", "tool_calls": []}}], "usage": null})"}) {
    auto resp = OpenAiCompatibleAdapter::to_response(LlmProvider::Openai, "m", parse(body));
    ASSERT_TRUE(resp) << body;
    EXPECT_FALSE(resp->tool_calls) << body;
    EXPECT_FALSE(resp->usage) << body;  // not reported: absent, not zero
    // Only the third body contains "a", so only it expects content "a"; the other two expect "".
    EXPECT_EQ(resp->content, std::string_view(body).find("\"a\"") == std::string_view::npos ? "" : "a") << body;
    // With no finish_reason in the body, stop_reason stays absent.
    EXPECT_FALSE(resp->stop_reason) << body;
  }
}

// A success status whose body has another shape fails the call, saying why: one fault anywhere
// refuses the whole body, a usable first choice too.
TEST(OpenAiCompatible, ABodyOfAnotherShapeIsADecodeError) {
  struct Case {
    const char* body;
    const char* why;
  } cases[] = {
      {R"([1,2])", "invalid type: sequence, expected a map"},
      {R"({"choices": "x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"choices": "x", "usage": {"prompt_tokens": 5}})", "invalid type: string \"x\", expected a sequence"},
      {R"({"choices": [{"finish_reason": "stop"}]})", "missing field `message`"},
      {R"({"choices": [{"message": {"content": "kept"}}, {"message": 3}]})",
       "invalid type: integer `3`, expected a map"},
      {R"({"choices": [{"message": {"content": "kept"}}], "usage": {"prompt_tokens": -1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"choices": [{"message": {"content": "kept", "tool_calls": [{"function": {"name": "f", "arguments": "{}"}}]}}]})",
       "missing field `id`"},
  };
  for (const auto& c : cases) {
    // read_response returns the bare reason string as its error.
    auto read = OpenAiCompatibleAdapter::read_response(LlmProvider::Openai, "m", parse(c.body));
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error(), c.why) << c.body;
    // to_response wraps the same reason after the prefix "openai-compatible response decode
    // failed: ".
    auto resp = OpenAiCompatibleAdapter::to_response(LlmProvider::Openai, "m", parse(c.body));
    ASSERT_FALSE(resp) << c.body;
    EXPECT_EQ(resp.error().detail, std::string("openai-compatible response decode failed: ") + c.why) << c.body;
  }
  // A body of the expected shape decodes, which shows that the failures above come from the faults
  // and not from read_response itself.
  auto good = OpenAiCompatibleAdapter::read_response(
      LlmProvider::Openai, "m", parse(R"({"choices": [{"message": {"content": "a"}}]})"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->content, "a");
}

TEST(OpenAiStreamAccumulator, RebuildsAnAnswerFromDeltas) {
  OpenAiStreamAccumulator acc;
  std::vector<std::string> deltas;
  // push_event takes one event payload. It returns text only for a non-empty content delta, so the
  // "" delta, the unparsable "not json" line, tool-call deltas and usage all return nothing.
  for (
      const char* payload : {
          R"({"choices":[{"delta":{"role":"assistant","content":"Hel"}}]})",
          R"({"choices":[{"delta":{"content":"lo"}}]})",
          R"({"choices":[{"delta":{"content":""}}]})",
          R"(not json)",
          R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_9","function":{"name":"f","arguments":"{\"a\""}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":1}"}}]}}]})",
          R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
          R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2}})",
          "  [DONE]  ",
      }) {
    if (auto d = acc.push_event(payload)) deltas.push_back(*d);
  }
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "lo"}));
  // Both slots exist while accumulating, although only index 1 was filled.
  EXPECT_EQ(acc.tool_calls.size(), 2u);
  // finish returns a body shaped like the non-streamed answer that to_response reads. The unfilled
  // slot 0 is left out, so only call_9 remains.
  Json finished = acc.finish();
  EXPECT_EQ(finished, parse(R"({
    "choices": [{"message": {"content": "Hello", "tool_calls": [
      {"id": "call_9", "type": "function", "function": {"name": "f", "arguments": "{\"a\":1}"}}]},
      "finish_reason": "tool_calls"}],
    "usage": {"prompt_tokens": 4, "completion_tokens": 2}})"));

  OpenAiStreamAccumulator empty;
  // Even with nothing pushed, finish yields one choice with content "" and a null finish_reason,
  // and no usage or tool_calls.
  EXPECT_EQ(empty.finish(), parse(R"({"choices":[{"message":{"content":""},"finish_reason":null}]})"));
}

TEST(OpenAiCompatibleHttp, CompletePostsTheBodyAndMapsTheAnswer) {
  TestServer server([](const auto&) {
    return Reply::json(R"({"choices":[{"message":{"content":"hello"},"finish_reason":"stop"}],
                           "usage":{"prompt_tokens":3,"completion_tokens":1}})");
  });
  auto adapter = adapter_for(server);
  // The requested model "gpt-4o" is one that passes through, so the response reports it rather
  // than the fallback.
  LlmRequest request = simple_request("gpt-4o");
  auto result = run_blocking(adapter->complete(request));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->content, "hello");
  EXPECT_EQ(result->model, "gpt-4o");
  EXPECT_EQ(result->stop_reason, "stop");
  EXPECT_EQ(result->usage, (LlmUsage{3, 1, std::nullopt, std::nullopt}));

  auto sent = server.last_request();
  // The endpoint is the base URL's path followed by "/chat/completions".
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-secret");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // The posted body is exactly what build_request_body produces; the complete path adds no
  // streaming keys.
  EXPECT_EQ(parse(sent.body), OpenAiCompatibleAdapter::build_request_body(request, "gpt-4o-mini"));
}

TEST(OpenAiCompatibleHttp, LocalServersAndEmptyKeysSendNoAuthorization) {
  TestServer server([](const auto&) { return Reply::json(R"({"choices":[{"message":{"content":"ok"}}]})"); });
  auto lmstudio = OpenAiCompatibleAdapter::lmstudio(std::nullopt, server.base_url() + "/v1///");
  EXPECT_EQ(lmstudio->provider(), LlmProvider::Lmstudio);
  auto request = simple_request();
  request.provider = LlmProvider::Lmstudio;
  auto result = run_blocking(lmstudio->complete(request));
  ASSERT_TRUE(result) << result.error().message();
  // With no model requested, the preset's default "local-model" is reported.
  EXPECT_EQ(result->model, "local-model");
  EXPECT_EQ(result->provider, LlmProvider::Lmstudio);
  auto sent = server.last_request();
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_FALSE(sent.has_header("authorization"));

  // An empty key is treated like no key: no Authorization header is sent.
  auto keyless = adapter_for(server, "");
  ASSERT_TRUE(run_blocking(keyless->complete(simple_request())));
  EXPECT_FALSE(server.last_request().has_header("authorization"));
}

TEST(OpenAiCompatible, PresetsReportTheirProviderAndDefaults) {
  struct Case {
    std::unique_ptr<OpenAiCompatibleAdapter> adapter;
    LlmProvider provider;
    const char* model;
    const char* path;
  };
  std::vector<Case> cases;
  cases.push_back({OpenAiCompatibleAdapter::openai("k"), LlmProvider::Openai, "gpt-4o-mini", "/v1"});
  cases.push_back(
      {OpenAiCompatibleAdapter::openrouter("k"), LlmProvider::Openrouter, "openai/gpt-4o-mini", "/api/v1"});
  cases.push_back({OpenAiCompatibleAdapter::huggingface("k"), LlmProvider::Huggingface,
                   "meta-llama/Llama-3.3-70B-Instruct", "/v1"});
  cases.push_back({OpenAiCompatibleAdapter::minimax("k"), LlmProvider::Minimax, "MiniMax-Text-01", "/v1"});
  // The model argument replaces the preset default, so the adapter reports "m-x".
  cases.push_back({OpenAiCompatibleAdapter::mistral("k", "m-x"), LlmProvider::Mistral, "m-x", "/v1"});
  // The local presets are checked only for their port and path suffix; the scheme check below
  // skips them.
  cases.push_back({OpenAiCompatibleAdapter::ollama(), LlmProvider::Ollama, "mistral", ":11434/v1"});
  cases.push_back({OpenAiCompatibleAdapter::lmstudio(), LlmProvider::Lmstudio, "local-model", ":1234/v1"});
  for (const auto& c : cases) {
    EXPECT_EQ(c.adapter->provider(), c.provider);
    EXPECT_EQ(c.adapter->default_model(), c.model);
    // port() is read through HttpPort to reach the base URL the preset built.
    const auto& url = static_cast<const HttpPort&>(c.adapter->port()).base_url();
    EXPECT_TRUE(url.ends_with(c.path)) << url;
    // Hosted services are reached over TLS only.
    if (c.provider != LlmProvider::Ollama && c.provider != LlmProvider::Lmstudio) {
      EXPECT_TRUE(url.starts_with("https://")) << url;
    }
  }
}

TEST(OpenAiCompatibleHttp, ConcurrentCallsOfOneAdapterOverlap) {
  // Every answer is held until all calls are in flight together.
  constexpr int kCalls = 4;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  TestServer server([&](const auto&) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    bool all = cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= kCalls; });
    return Reply::json(
        core::fmt(R"({"choices":[{"message":{"content":"{}"}}]})", all ? "together" : "alone"));
  });
  auto adapter = adapter_for(server);
  std::vector<async::Task<LlmResult>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(adapter->complete(simple_request()));
  // when_all keeps the four tasks in flight together; all four results must say "together".
  auto results = run_blocking(async::when_all(std::move(calls)));
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content, "together");
  }
}

// An event stream cut at awkward places: inside a UTF-8 character, between CR and LF,
// inside a JSON payload; the last event has no blank line after it.
TEST(OpenAiCompatibleHttp, StreamsDeltasThroughAwkwardCuts) {
  // The first events end lines with CRLF and the later ones with LF. The ": keep-alive" comment
  // line carries no data, and the final "data: [DONE]" has no blank line after it, so the end of
  // the stream must close the last event.
  std::string sse =
      "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9 \"}}]}\r\n\r\n"
      ": keep-alive\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\xE2\x82\xAC"
      "5\"}}]}\r\n\r\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"t1\",\"function\":{\"name\":\"pay\","
      "\"arguments\":\"{\\\"n\\\":\"}}]}}]}\n\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"5}\"}}]},"
      "\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":4}}\n\n"
      "data: [DONE]";
  // One byte into the first two-byte UTF-8 sequence.
  std::size_t in_e_acute = sse.find("\xC3\xA9") + 1;
  // Between the CR and LF of the first event's line end.
  std::size_t between_cr_lf = sse.find("\r\n") + 1;
  // Two bytes into the three-byte UTF-8 sequence.
  std::size_t in_euro = sse.find("\xE2\x82\xAC") + 2;
  // Four bytes into "\"name\":\"pay\"", just after "\"nam".
  std::size_t in_json = sse.find("\"name\":\"pay\"") + 4;
  auto pieces = split_at(sse, {in_e_acute, between_cr_lf, in_euro, in_json});
  // The server sends the five pieces in order, so the client sees the stream cut at these four
  // offsets.
  TestServer server([&](const auto&) { return Reply::stream(pieces); });
  auto adapter = adapter_for(server);
  std::vector<std::string> deltas;
  auto result =
      run_blocking(adapter->stream(simple_request(), [&](std::string_view d) { deltas.emplace_back(d); }));
  ASSERT_TRUE(result) << result.error().message();
  // Each delta is one whole event's content. Despite the cuts, no callback receives a partial
  // UTF-8 character.
  EXPECT_EQ(deltas, (std::vector<std::string>{"caf\xC3\xA9 ",
                                              "\xE2\x82\xAC"
                                              "5"}));
  EXPECT_EQ(result->content,
            "caf\xC3\xA9 \xE2\x82\xAC"
            "5");
  ASSERT_TRUE(result->tool_calls);
  // The argument text "{\"n\":" + "5}" joins across events and parses to {"n":5}.
  EXPECT_EQ(*result->tool_calls, (std::vector<LlmToolCall>{{"t1", "pay", Json{{"n", 5}}}}));
  EXPECT_EQ(result->stop_reason, "tool_calls");
  EXPECT_EQ(result->usage, (LlmUsage{9, 4, std::nullopt, std::nullopt}));

  Json sent = parse(server.last_request().body);
  // Streaming requests add "stream": true and ask for usage in the final chunk; that chunk
  // supplies the 9 and 4 checked above.
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["stream_options"], parse(R"({"include_usage":true})"));
}

TEST(OpenAiCompatibleHttp, ErrorTexts) {
  const std::string key = "sk-do-not-leak";
  struct Case {
    std::string name;
    Reply reply;
    bool streamed;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"status", Reply::full(404, R"({"error":"no such model"})", "application/json", "Nope"), false,
       R"(provider error: openai-compatible returned 404 Not Found: {"error":"no such model"})"},
      {"stream status", Reply::full(503, "busy", "text/plain"), true,
       "provider error: openai-compatible returned 503 Service Unavailable: busy"},
      {"not json", Reply::full(200, "<html>", "text/html"), false,
       "provider error: openai-compatible response decode failed: "},
      {"cut body", Reply::stream({"{\"choices\":"}, 5, true), false,
       "provider error: openai-compatible response decode failed: "},
      {"cut stream",
       Reply::stream({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", "data: {"}, 5, true), true,
       "provider error: openai-compatible stream read failed: "},
  };
  for (auto& c : cases) {
    TestServer server([&](const auto&) { return c.reply; });
    auto adapter = adapter_for(server, key);
    auto result = c.streamed ? run_blocking(adapter->stream(simple_request(), [](std::string_view) {}))
                             : run_blocking(adapter->complete(simple_request()));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, LlmError::Kind::Provider);
    auto text = result.error().message();
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.name << ": " << text;
    // Prefixes not ending in ": " are complete messages; the others only require some reason text
    // after them.
    if (!c.prefix.ends_with(": "))
      EXPECT_EQ(text, c.prefix);
    else
      EXPECT_GT(text.size(), c.prefix.size()) << c.name;
    // No message may contain the API key.
    EXPECT_EQ(text.find(key), std::string::npos) << c.name;
  }

  // Nothing listens on this port, so the connection itself fails. The plain and streamed paths
  // report this under different prefixes.
  std::string dead = "http://127.0.0.1:" + std::to_string(TestServer::unused_port()) + "/v1";
  OpenAiCompatibleAdapter adapter(LlmProvider::Openai, "m", std::make_unique<HttpPort>(dead, key));
  auto plain = run_blocking(adapter.complete(simple_request()));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("provider error: openai-compatible request failed: "))
      << plain.error().message();
  auto streamed = run_blocking(adapter.stream(simple_request(), [](std::string_view) {}));
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(
      streamed.error().message().starts_with("provider error: openai-compatible stream request failed: "))
      << streamed.error().message();
  EXPECT_EQ(streamed.error().message().find(key), std::string::npos);
}

// Waits (bounded) until the server saw the client close a connection it was holding open.
bool client_closed(const TestServer& server) {
  // Polls every 20 ms for up to 250 rounds, about 5 s, before giving up.
  for (int i = 0; i < 250 && server.closed_by_client() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return server.closed_by_client() > 0;
}

TEST(OpenAiCompatibleHttp, KeyWithControlCharactersNeverReachesTheServer) {
  TestServer server([](const auto&) { return Reply::json(R"({"choices":[]})"); });
  // A CR/LF pair, a trailing LF and a tab each count as control characters in a key.
  for (std::string key : {"sk-1\r\nX-Injected: yes", "sk-1\n", "sk\t1"}) {
    auto adapter = adapter_for(server, key);
    auto plain = run_blocking(adapter->complete(simple_request()));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(),
              "provider error: openai-compatible request failed: the API key holds control characters");
    auto streamed = run_blocking(adapter->stream(simple_request(), [](std::string_view) {}));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(),
              "provider error: openai-compatible stream request failed: the API key holds control characters");
  }
  // The key is refused before any connection is made, so the server records no request on either
  // path.
  EXPECT_TRUE(server.requests().empty());
}

TEST(OpenAiCompatibleHttp, StreamEndsAtDoneWhileTheServerKeepsTheConnection) {
  TestServer server([](const auto&) {
    // The event after the done marker must never be read. The cut option and the 10 s hold keep
    // the connection open, so the call can end only at the marker.
    auto r = Reply::stream({"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n", "data: [DONE]\n\n",
                            "data: {\"choices\":[{\"delta\":{\"content\":\" after\"}}]}\n\n"},
                           5, /*cut=*/true);
    r.hold_ms = 10000;
    return r;
  });
  auto adapter = adapter_for(server);
  std::string seen;
  auto result = run_blocking(adapter->stream(simple_request(), [&](std::string_view d) { seen += d; }));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->content, "Hi");
  EXPECT_EQ(seen, "Hi");
  // The client, not the server, closes the held connection once it reaches the marker.
  EXPECT_TRUE(client_closed(server));
}

TEST(OpenAiCompatibleHttp, ErrorObjectInTheStreamEndsTheCall) {
  TestServer server([](const auto&) {
    // An error object in the stream ends the call with "type: message", here "server_error:
    // overloaded".
    auto r = Reply::stream({"data: {\"choices\":[{\"delta\":{\"content\":\"part\"}}]}\n\n",
                            "data: {\"error\":{\"type\":\"server_error\",\"message\":\"overloaded\"}}\n\n"},
                           5, true);
    r.hold_ms = 10000;
    return r;
  });
  auto adapter = adapter_for(server);
  std::string seen;
  auto result = run_blocking(adapter->stream(simple_request(), [&](std::string_view d) { seen += d; }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "provider error: openai-compatible stream error: server_error: overloaded");
  // Deltas that came before the error still reached the callback.
  EXPECT_EQ(seen, "part");
  EXPECT_TRUE(client_closed(server));

  // The shapes compatible servers use for the error object.
  struct Case {
    const char* event;
    const char* text;
  };
  // A numeric code is formatted like a string code. A null type is skipped in favour of the code.
  // Without type or code only the message is used, a plain string error is used as it is, and an
  // object without a message is quoted as compact JSON.
  for (Case c : {Case{R"({"error":{"message":"busy","code":503}})", "503: busy"},
                 Case{R"({"error":{"message":"busy","code":"rate_limited","type":null}})", "rate_limited: busy"},
                 Case{R"({"error":{"message":"only a message"}})", "only a message"},
                 Case{R"({"error":"a plain text"})", "a plain text"},
                 Case{R"({"error":{"detail":1}})", R"({"detail":1})"}}) {
    OpenAiStreamAccumulator acc;
    acc.push_event(c.event);
    EXPECT_EQ(acc.error, std::optional<std::string>(c.text)) << c.event;
  }
  OpenAiStreamAccumulator normal;
  // A null error is not an error, and the rest of the event is still read.
  normal.push_event(R"({"error":null,"choices":[{"delta":{"content":"x"}}]})");
  EXPECT_FALSE(normal.error);
  EXPECT_EQ(normal.content, "x");
}

TEST(OpenAiCompatibleHttp, TimeoutEndsAStalledStreamAsData) {
  TestServer server([](const auto&) {
    auto r = Reply::stream({"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"}, 0, true);
    r.hold_ms = 3000;
    return r;
  });
  // Sets the HTTP timeout to 0.3 s while the server holds the stream for 3 s after its first
  // event.
  testing::EnvVar timeout("VELMORA_HTTP_TIMEOUT", "0.3");
  auto adapter = adapter_for(server);
  std::string seen;
  auto result = run_blocking(adapter->stream(simple_request(), [&](std::string_view d) { seen += d; }));
  ASSERT_FALSE(result);
  // The timeout counts as a stream read failure, and the message names the variable with its
  // value.
  EXPECT_EQ(result.error().message(),
            "provider error: openai-compatible stream read failed: the request took longer than "
            "VELMORA_HTTP_TIMEOUT (0.3 s)");
  // Text received before the stall was already delivered.
  EXPECT_EQ(seen, "Hi");
}

TEST(OpenAiCompatibleHttp, NeverEndingEventIsCutAtTheCap) {
  // One event that never ends: "data: {" followed by filler until the client gives up.
  TestServer server([](const auto&) {
    // Keeps sending 65536-byte filler without ever ending the event, up to 1 << 30 bytes (1 GiB),
    // far past the client's limit.
    return Reply::endless({"data: {\"choices\":"}, std::string(65536, 'x'), std::size_t{1} << 30);
  });
  auto adapter = adapter_for(server);
  auto result = run_blocking(adapter->stream(simple_request(), [](std::string_view) {}));
  ASSERT_FALSE(result);
  // The client stops at 32 MiB for a single event instead of buffering without bound.
  EXPECT_EQ(result.error().message(),
            "provider error: openai-compatible stream read failed: an event is larger than 32 MiB");
}

TEST(OpenAiCompatibleHttp, ErrorBodyIsQuotedOnlyUpToItsStart) {
  // "a" then two-byte characters: the cut at 4096 bytes falls inside one and steps back before it.
  std::string long_body = "a";
  while (long_body.size() < 40000) long_body += "\xC3\xA9";
  // 'a' sits at byte 0 and each two-byte pair starts at an odd offset. Byte 4095 therefore starts
  // a pair that a 4096-byte cut would split, so the quote steps back to 4095 bytes. The note still
  // says 4096, the limit that was applied.
  std::string quoted_start = long_body.substr(0, 4095);
  struct Case {
    std::string body;
    std::string quoted;
  };
  std::vector<Case> cases = {
      {std::string(4096, 'e'), std::string(4096, 'e')},
      {std::string(4097, 'e'), std::string(4096, 'e') + "... [cut after 4096 bytes]"},
      {long_body, quoted_start + "... [cut after 4096 bytes]"},
      {std::string(32u << 20, 'e'), std::string(4096, 'e') + "... [cut after 4096 bytes]"},
  };
  for (const auto& c : cases) {
    TestServer server([&](const auto&) { return Reply::full(500, c.body, "text/plain"); });
    auto adapter = adapter_for(server);
    auto plain = run_blocking(adapter->complete(simple_request()));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(),
              "provider error: openai-compatible returned 500 Internal Server Error: " + c.quoted)
        << c.body.size();
    auto streamed = run_blocking(adapter->stream(simple_request(), [](std::string_view) {}));
    ASSERT_FALSE(streamed);
    // The streamed path quotes error bodies the same way, giving the identical message.
    EXPECT_EQ(streamed.error().message(), plain.error().message());
  }
}

}  // namespace
}  // namespace velmora::llm
