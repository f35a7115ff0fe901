// Designated initializers leave the optional message members out on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "llm/anthropic_adapter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "llm/http_test_server.hpp"

namespace velmora::llm {
namespace {

using testing::Reply;
using testing::run_blocking;
using testing::split_at;
using testing::TestServer;

// Parses the expected JSON and records a non-fatal failure carrying the text when it does not
// parse. It then hands back a default Json, so the comparison that follows fails instead of the
// test crashing.
Json parse(const std::string& text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

// One user message "hi" with an empty model by default. ModelAndTokenLimit shows that the adapter
// swaps an empty model for its default one.
LlmRequest simple_request(std::string model = "") {
  LlmRequest r;
  r.provider = LlmProvider::Anthropic;
  r.model = std::move(model);
  r.messages.push_back({.role = "user", .content = "hi"});
  return r;
}

// The adapter's HTTP port points at the local test server. The key is a parameter so tests can
// check which header carries it and that no error text repeats it.
AnthropicAdapter adapter_for(const TestServer& server, std::string key = "ak-secret") {
  return AnthropicAdapter(AnthropicAdapter::kDefaultModel,
                          std::make_unique<HttpAnthropicPort>(std::move(key), server.base_url()));
}

// The body the port would send, minus the "stream" flag that only the streaming call adds. Wire
// bodies in the HTTP tests are compared against this.
Json body_of(const AnthropicAdapter& adapter, const LlmRequest& request) {
  return AnthropicAdapter::build_request_body(adapter.build_params(request));
}

// A port on the default base address, used only to build params and bodies; no test here sends a
// request through it.
AnthropicAdapter offline() {
  return AnthropicAdapter(AnthropicAdapter::kDefaultModel, std::make_unique<HttpAnthropicPort>("k"));
}

// Covers both how the model is chosen and where max_tokens comes from.
TEST(Anthropic, ModelAndTokenLimit) {
  auto a = offline();
  struct Case {
    const char* requested;
    const char* sent;
  };
  // A non-Anthropic name, an empty name and the bare "claude" all fall back to the default model.
  // "claude-sonnet-4-6" is kept as given.
  for (Case c : {Case{"gpt-4o", "claude-opus-4-8"}, Case{"", "claude-opus-4-8"},
                 Case{"claude-sonnet-4-6", "claude-sonnet-4-6"}, Case{"claude", "claude-opus-4-8"}}) {
    EXPECT_EQ(a.build_params(simple_request(c.requested)).model, c.sent) << c.requested;
  }
  // With no limit in the request, 16000 is sent; an explicit limit of 50 passes through unchanged.
  EXPECT_EQ(a.build_params(simple_request()).max_tokens, 16000u);
  auto limited = simple_request();
  limited.max_tokens = 50;
  EXPECT_EQ(a.build_params(limited).max_tokens, 50u);
}

TEST(Anthropic, RequestBodyLiftsSystemTextAndMapsTheConversation) {
  LlmRequest r = simple_request("claude-sonnet-4-6");
  r.messages.clear();
  // The request's system text "A" and the system-role message "B" are joined with a blank line
  // into a single system block carrying the ephemeral cache mark.
  r.system = "A";
  r.temperature = 0.3;  // not sent
  r.scope = "run-7";    // not sent
  r.messages.push_back({.role = "system", .content = "B"});
  // Text, URL image and base64 image are kept. The base64 PDF becomes a "document" block, while
  // the audio block and the artifact file are dropped from the user message.
  r.messages.push_back(LlmMessage::with_blocks(
      "user", {ContentBlock::text("see"), ContentBlock::image(MediaSource::url("http://x/i.png")),
               ContentBlock::image(MediaSource::base64("QUJD", "image/png")),
               ContentBlock::audio(MediaSource::base64("TVAz", "audio/mp3")),
               ContentBlock::file(MediaSource::base64("UERG", "application/pdf")),
               ContentBlock::file(MediaSource::artifact("a", std::nullopt, "application/pdf"))}));
  // Empty content with one tool call yields only a tool_use block, with no empty text block before
  // it.
  r.messages.push_back({.role = "assistant",
                        .content = "",
                        .tool_calls = std::vector<LlmToolCall>{{"tu1", "lookup", Json{{"q", "x"}}}}});
  // A tool message travels as a user message holding a tool_result. This message sets no call id,
  // so tool_use_id goes out empty.
  r.messages.push_back({.role = "tool", .content = "found"});
  // With tool calls present, the content string becomes the text block and the message's own
  // blocks are not sent.
  r.messages.push_back({.role = "assistant",
                        .content = "thinking",
                        // Arguments that are no object (a body's input may be anything) go as an empty one.
                        .tool_calls = std::vector<LlmToolCall>{{"tu2", "f", Json::array({1})}},
                        .blocks = std::vector<ContentBlock>{ContentBlock::text("not sent")}});
  // An unknown role is sent as "user", carrying its string content unchanged.
  r.messages.push_back({.role = "critic", .content = ""});
  // A message with an empty block list keeps an empty array rather than being dropped.
  r.messages.push_back(LlmMessage::with_blocks("user", {}));

  // The expected body has no temperature or scope member; Json equality means member order does
  // not matter.
  EXPECT_EQ(body_of(offline(), r), parse(R"({
    "model": "claude-sonnet-4-6",
    "max_tokens": 16000,
    "system": [{"type": "text", "text": "A\n\nB", "cache_control": {"type": "ephemeral"}}],
    "messages": [
      {"role": "user", "content": [
        {"type": "text", "text": "see"},
        {"type": "image", "source": {"type": "url", "url": "http://x/i.png"}},
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "QUJD"}},
        {"type": "document", "source": {"type": "base64", "media_type": "application/pdf", "data": "UERG"}}]},
      {"role": "assistant", "content": [{"type": "tool_use", "id": "tu1", "name": "lookup", "input": {"q": "x"}}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "", "content": "found"}]},
      {"role": "assistant", "content": [{"type": "text", "text": "thinking"},
                                        {"type": "tool_use", "id": "tu2", "name": "f", "input": {}}]},
      {"role": "user", "content": ""},
      {"role": "user", "content": []}
    ]})"));

  // No system text at all: no system member; an empty system message still counts as a part.
  auto plain = simple_request();
  // Empty system text and no system messages: the body has no system member at all.
  plain.system = "";
  EXPECT_FALSE(body_of(offline(), plain).contains("system"));
  // The empty system message still adds a part, so "S" joined with "" gives "S\n\n".
  auto empty_part = simple_request();
  empty_part.system = "S";
  empty_part.messages.push_back({.role = "system", .content = ""});
  EXPECT_EQ(body_of(offline(), empty_part)["system"][0]["text"], "S\n\n");
}

TEST(Anthropic, ToolsCacheMarksAndForcedFormatTool) {
  // The fixed description given to the tool built from a response format.
  const std::string forced =
      "Return the final result by calling this tool with arguments matching its schema.";
  auto with_tools = simple_request();
  // Tool "two" has no description, so that member is omitted. Its schema is not an object, so it
  // is sent as {"type":"object"}. As the last tool from the request, it carries the cache mark.
  with_tools.tools = std::vector<LlmToolDef>{
      {"one", "first", parse(R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})")},
      {"two", std::nullopt, Json("not a schema")}};
  // The format becomes a tool appended after the request's tools and named after the format. Its
  // schema goes out as given, with no "type" added. It carries no cache mark because a request
  // tool already holds it.
  with_tools.response_format =
      ResponseFormat{"result", parse(R"({"properties":{"ok":{"type":"boolean"}}})"), true};
  Json body = body_of(offline(), with_tools);
  EXPECT_EQ(body["tools"], parse(R"([
    {"name": "one", "description": "first",
     "input_schema": {"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]}},
    {"name": "two", "input_schema": {"type": "object"}, "cache_control": {"type": "ephemeral"}},
    {"name": "result", "description": ")" +
                                 forced + R"(",
     "input_schema": {"type": "object", "properties": {"ok": {"type": "boolean"}}}}
  ])"));
  // A response format forces tool_choice onto its own tool by name.
  EXPECT_EQ(body["tool_choice"], parse(R"({"type":"tool","name":"result"})"));

  // With no request tools, the format tool is the only tool and takes the cache mark itself.
  auto format_only = simple_request();
  format_only.tools = std::vector<LlmToolDef>{};
  format_only.response_format = ResponseFormat{"out", parse(R"({"type":"array"})"), false};
  Json body2 = body_of(offline(), format_only);
  EXPECT_EQ(body2["tools"],
            parse(R"([{"name":"out","description":")" + forced +
                  R"(","input_schema":{"type":"array"},"cache_control":{"type":"ephemeral"}}])"));

  // An empty tool list without a format sends neither tools nor tool_choice.
  auto none = simple_request();
  none.tools = std::vector<LlmToolDef>{};
  Json body3 = body_of(offline(), none);
  EXPECT_FALSE(body3.contains("tools"));
  EXPECT_FALSE(body3.contains("tool_choice"));

  // A tool choice goes with the tools; a forced format tool takes precedence over it.
  using Mode = ToolChoice::Mode;
  // Required maps to "any"; Tool sends the chosen name along.
  const std::pair<ToolChoice, const char*> choices[] = {
      {{Mode::Auto, ""}, R"({"type":"auto"})"},
      {{Mode::Required, ""}, R"({"type":"any"})"},
      {{Mode::None, ""}, R"({"type":"none"})"},
      {{Mode::Tool, "one"}, R"({"type":"tool","name":"one"})"},
  };
  // Each choice is dropped when there are no tools and mapped once tools exist. On with_tools,
  // which also has a format, the forced format tool wins every time.
  for (const auto& [choice, sent] : choices) {
    auto chosen = simple_request();
    chosen.tool_choice = choice;
    EXPECT_FALSE(body_of(offline(), chosen).contains("tool_choice")) << sent;
    chosen.tools = with_tools.tools;
    EXPECT_EQ(body_of(offline(), chosen)["tool_choice"], parse(sent));
    with_tools.tool_choice = choice;
    EXPECT_EQ(body_of(offline(), with_tools)["tool_choice"], parse(R"({"type":"tool","name":"result"})"));
  }
}

TEST(Anthropic, SourcesAndAnswerMapping) {
  // A URL source drops its media type, and a base64 source carries both media_type and data.
  EXPECT_EQ(anthropic_source(MediaSource::url("u", "image/png")), parse(R"({"type":"url","url":"u"})"));
  EXPECT_EQ(anthropic_source(MediaSource::base64("d", "image/gif")),
            parse(R"({"type":"base64","media_type":"image/gif","data":"d"})"));
  // An artifact reference has no wire form, so the optional is empty.
  EXPECT_FALSE(anthropic_source(MediaSource::artifact("a", 2, "image/png")));

  // Only text blocks feed the content, so "Hel" and "lo" give "Hello". The thinking block and the
  // text block without text add nothing. A tool_use without id or input yields an empty id and an
  // empty object.
  auto raw = decode_anthropic_response(parse(R"({
    "content": [{"type": "text", "text": "Hel"}, {"type": "thinking", "text": "hmm"},
                {"type": "tool_use", "id": "t", "name": "f", "input": {"x": 1}}, {"type": "text"},
                {"type": "text", "text": "lo"}, {"type": "tool_use", "name": "g"}],
    "stop_reason": "tool_use",
    "usage": {"input_tokens": 10, "output_tokens": 5}})"));
  ASSERT_TRUE(raw) << raw.error();
  auto resp = AnthropicAdapter::to_response(LlmProvider::Anthropic, "claude-x", *raw);
  EXPECT_EQ(resp.content, "Hello");
  EXPECT_EQ(resp.tool_calls,
            (std::vector<LlmToolCall>{{"t", "f", Json{{"x", 1}}}, {"", "g", Json::object()}}));
  EXPECT_EQ(resp.stop_reason, "tool_use");
  // Cache counts absent from the body map to 0 in LlmUsage.
  EXPECT_EQ(resp.usage, (LlmUsage{10, 5, 0, 0}));
  EXPECT_EQ(resp.model, "claude-x");

  // Rejected in turn: no content, no usage, usage without output_tokens, a block without type, and
  // content that is a string rather than an array.
  for (const char* bad : {R"({"usage":{"input_tokens":1,"output_tokens":1}})", R"({"content":[]})",
                          R"({"content":[],"usage":{"input_tokens":1}})", R"({"content":[{"text":"x"}],
                             "usage":{"input_tokens":1,"output_tokens":1}})",
                          R"({"content":"x","usage":{"input_tokens":1,"output_tokens":1}})"}) {
    EXPECT_FALSE(decode_anthropic_response(parse(bad))) << bad;
  }
  // Both cache counts carry through as the third and fourth usage fields, giving {1, 2, 3, 4}.
  auto cached = decode_anthropic_response(parse(
      R"({"content":[],"usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4}})"));
  ASSERT_TRUE(cached);
  EXPECT_EQ(AnthropicAdapter::to_response(LlmProvider::Anthropic, "m", *cached).usage,
            (LlmUsage{1, 2, 3, 4}));
}

TEST(AnthropicStreamAccumulator, RebuildsBlocksUsageAndStopReason) {
  AnthropicStreamAccumulator acc;
  std::vector<std::string> deltas;
  // The index-2 delta comes before any start for that block. The index-1 input arrives as two
  // fragments that join into valid JSON, while the index-3 fragment never completes. The error
  // event and the unparsable payload do not stop later events from being applied.
  for (
      const char* payload : {
          R"({"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1}}})",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":" orphan"}})",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu","name":"f","input":{}}})",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"[1]}"}})",
          R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"tv","name":"g"}})",
          R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"b\""}})",
          R"({"type":"error","error":{"type":"overloaded_error"}})",
          R"({broken)",
          R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":30,"cache_read_input_tokens":5}})",
          R"({"type":"message_stop"})",
      }) {
    if (auto d = acc.push_event(payload)) deltas.push_back(*d);
  }
  // The orphan delta's text is still returned to the caller even though its block never started.
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hi", " orphan"}));
  auto resp = AnthropicAdapter::to_response(LlmProvider::Anthropic, "m", acc.finish());
  EXPECT_EQ(resp.content, "Hi");  // the block that never started keeps an empty type
  // The cut-off input is kept verbatim as the fourth field, and its arguments fall back to an
  // empty object.
  EXPECT_EQ(resp.tool_calls,
            (std::vector<LlmToolCall>{{"tu", "f", parse(R"({"a":[1]})")}, {"tv", "g", Json::object(), R"({"b")"}}));
  EXPECT_EQ(resp.stop_reason, "tool_use");
  // Input 12 comes from message_start. The message_delta's output 30 replaces the earlier 1 and
  // adds cache read 5, while cache creation defaults to 0.
  EXPECT_EQ(resp.usage, (LlmUsage{12, 30, 5, 0}));

  // A stream that never reports usage leaves it absent, not zero.
  AnthropicStreamAccumulator silent;
  // A message_start without usage and a stop leave usage empty, so the answer cannot report
  // invented zeros.
  silent.push_event(R"({"type":"message_start","message":{}})");
  silent.push_event(R"({"type":"message_stop"})");
  EXPECT_FALSE(AnthropicAdapter::to_response(LlmProvider::Anthropic, "m", silent.finish()).usage);
}

TEST(AnthropicHttp, CompleteSendsKeyVersionAndBody) {
  TestServer server([](const auto&) {
    // The reply body names no model. The answer's model therefore has to come from the request,
    // and the cache read count of 2 becomes the third usage field.
    return Reply::json(R"({"id":"msg","content":[{"type":"text","text":"pong"}],"stop_reason":"end_turn",
                           "usage":{"input_tokens":4,"output_tokens":1,"cache_read_input_tokens":2}})");
  });
  auto adapter = adapter_for(server);
  auto request = simple_request("claude-haiku-4-5");
  auto result = run_blocking(adapter.complete(request));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->content, "pong");
  EXPECT_EQ(result->model, "claude-haiku-4-5");
  EXPECT_EQ(result->provider, LlmProvider::Anthropic);
  EXPECT_EQ(result->stop_reason, "end_turn");
  EXPECT_EQ(result->usage, (LlmUsage{4, 1, 2, 0}));
  // The key goes only in x-api-key, never as an authorization header. The body must match exactly
  // what build_request_body produces for the same request.
  auto sent = server.last_request();
  EXPECT_EQ(sent.target, "/v1/messages");
  EXPECT_EQ(sent.header("x-api-key"), "ak-secret");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_FALSE(sent.has_header("authorization"));
  EXPECT_EQ(parse(sent.body), body_of(adapter, request));
}

TEST(AnthropicHttp, StreamsThroughAwkwardCuts) {
  // Uses CRLF line endings and includes a ping event, which must yield no delta and no change.
  std::string sse =
      "event: message_start\r\ndata: "
      "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3,\"output_tokens\":0}}}\r\n\r\n"
      "event: content_block_start\r\ndata: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\"}}\r\n\r\n"
      "event: content_block_delta\r\ndata: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"\xF0\x9F\x98\x80 ok\"}}\r\n\r\n"
      "event: ping\r\ndata: {\"type\":\"ping\"}\r\n\r\n"
      "event: message_delta\r\ndata: "
      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":2}}"
      "\r\n\r\n"
      "event: message_stop\r\ndata: {\"type\":\"message_stop\"}\r\n\r\n";
  // Cuts fall between a \r and its \n, two bytes into the multi-byte sequence, and three bytes
  // into "text_delta". The reader must buffer across each cut before splitting events.
  auto pieces =
      split_at(sse, {sse.find("\r\n") + 1, sse.find("\xF0\x9F\x98\x80") + 2, sse.find("text_delta") + 3});
  TestServer server([&](const auto&) { return Reply::stream(pieces); });
  auto adapter = adapter_for(server);
  std::vector<std::string> deltas;
  auto result =
      run_blocking(adapter.stream(simple_request(), [&](std::string_view d) { deltas.emplace_back(d); }));
  ASSERT_TRUE(result) << result.error().message();
  // The split character arrives as one whole delta, not as broken halves.
  EXPECT_EQ(deltas, (std::vector<std::string>{"\xF0\x9F\x98\x80 ok"}));
  EXPECT_EQ(result->content, "\xF0\x9F\x98\x80 ok");
  EXPECT_EQ(result->stop_reason, "end_turn");
  // Input 3 comes from message_start and output 2 from message_delta, which replaces the starting
  // 0.
  EXPECT_EQ(result->usage, (LlmUsage{3, 2, 0, 0}));
  Json sent = parse(server.last_request().body);
  // The streamed body is the plain body plus "stream": true and nothing else.
  EXPECT_EQ(sent["stream"], true);
  sent.erase("stream");
  EXPECT_EQ(sent, body_of(adapter, simple_request()));
}

TEST(AnthropicHttp, ErrorTexts) {
  const std::string key = "ak-do-not-leak";
  struct Case {
    std::string name;
    Reply reply;
    bool streamed;
    std::string expected;  // whole text, or a prefix when it ends with ": "
  };
  // The status text comes from the code, not the server's own reason phrase, and the body follows.
  // A body that is not JSON or lacks usage is a decode failure, and the latter names the missing
  // field. A stream cut mid-event is a read failure.
  std::vector<Case> cases = {
      {"status", Reply::full(429, R"({"type":"error"})", "application/json", "Slow Down"), false,
       R"(provider error: anthropic returned 429 Too Many Requests: {"type":"error"})"},
      {"stream status", Reply::full(401, "bad key", "text/plain"), true,
       "provider error: anthropic returned 401 Unauthorized: bad key"},
      {"not json", Reply::full(200, "hello", "text/plain"), false,
       "provider error: anthropic response decode failed: "},
      {"no usage", Reply::json(R"({"content":[]})"), false,
       "provider error: anthropic response decode failed: missing field `usage`"},
      {"cut stream", Reply::stream({"data: {\"type\":\"ping\"}\n\n", "data: {\"ty"}, 5, true), true,
       "provider error: anthropic stream read failed: "},
  };
  for (auto& c : cases) {
    TestServer server([&](const auto&) { return c.reply; });
    auto adapter = adapter_for(server, key);
    auto result = c.streamed ? run_blocking(adapter.stream(simple_request(), [](std::string_view) {}))
                             : run_blocking(adapter.complete(simple_request()));
    ASSERT_FALSE(result) << c.name;
    auto text = result.error().message();
    // A prefix match also demands some detail after it, so a bare prefix alone fails.
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(text.starts_with(c.expected) && text.size() > c.expected.size()) << c.name << ": " << text;
    else
      EXPECT_EQ(text, c.expected) << c.name;
    // No error text may echo the key, whichever path produced it.
    EXPECT_EQ(text.find(key), std::string::npos) << c.name;
  }

  // Nothing listens on this port, so connecting fails; the plain and streamed paths report it with
  // different prefixes.
  AnthropicAdapter dead(AnthropicAdapter::kDefaultModel,
                        std::make_unique<HttpAnthropicPort>(
                            key, "http://127.0.0.1:" + std::to_string(TestServer::unused_port())));
  auto plain = run_blocking(dead.complete(simple_request()));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("provider error: anthropic request failed: "));
  auto streamed = run_blocking(dead.stream(simple_request(), [](std::string_view) {}));
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(streamed.error().message().starts_with("provider error: anthropic stream request failed: "));
}

TEST(Anthropic, FromEnv) {
  ::unsetenv("ANTHROPIC_API_KEY");
  auto missing = AnthropicAdapter::from_env();
  ASSERT_FALSE(missing);
  // An unset key reports the exact text tested here.
  EXPECT_EQ(missing.error().message(), "provider error: ANTHROPIC_API_KEY is not set");

  ::setenv("ANTHROPIC_API_KEY", "\xFF\xFE", 1);
  // These raw bytes as a key are also rejected; only the failure is checked, not its text.
  EXPECT_FALSE(AnthropicAdapter::from_env());

  // An empty key is no key: nothing may be sent without one.
  ::setenv("ANTHROPIC_API_KEY", "", 1);
  auto empty = AnthropicAdapter::from_env();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "provider error: ANTHROPIC_API_KEY is not set");

  ::setenv("ANTHROPIC_API_KEY", "k", 1);
  // The default base URL is expected, so this relies on ANTHROPIC_BASE_URL being unset where the
  // tests run.
  auto set = AnthropicAdapter::from_env();
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)->default_model(), "claude-opus-4-8");
  EXPECT_EQ((*set)->provider(), LlmProvider::Anthropic);
  EXPECT_EQ(static_cast<const HttpAnthropicPort&>((*set)->port()).base_url(), "https://api.anthropic.com");
  ::unsetenv("ANTHROPIC_API_KEY");
}

// Polls up to 250 times, 20 ms apart (about 5 s), until the server has seen the client close a
// connection.
bool client_closed(const TestServer& server) {
  for (int i = 0; i < 250 && server.closed_by_client() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return server.closed_by_client() > 0;
}

// Three LF-terminated events ending in the text delta "Hel"; both tests below begin their streams
// with it.
const std::string kStart =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3,"
    "\"output_tokens\":0}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{"
    "\"type\":\"text\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
    "\"text_delta\",\"text\":\"Hel\"}}\n\n";

// Keys holding CR or LF fail on both paths with the same reason. The server's empty request log
// shows that nothing was sent.
TEST(AnthropicHttp, KeyWithControlCharactersNeverReachesTheServer) {
  TestServer server([](const auto&) { return Reply::json("{}"); });
  for (std::string key : {"ak\r\nX-Injected: yes", "ak\n"}) {
    auto adapter = adapter_for(server, key);
    auto plain = run_blocking(adapter.complete(simple_request()));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(),
              "provider error: anthropic request failed: the API key holds control characters");
    auto streamed = run_blocking(adapter.stream(simple_request(), [](std::string_view) {}));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(),
              "provider error: anthropic stream request failed: the API key holds control characters");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(AnthropicHttp, StreamEndsAtMessageStopWhileTheServerKeepsTheConnection) {
  // The server holds the connection for 10 s after the last piece. The stream must end at
  // message_stop and close the socket itself, well before the 5 s polling limit runs out.
  TestServer server([](const auto&) {
    auto r = Reply::stream({kStart,
                            "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
                            "\"end_turn\"},\"usage\":{\"output_tokens\":1}}\n\n",
                            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
                           5, /*cut=*/true);
    r.hold_ms = 10000;
    return r;
  });
  auto adapter = adapter_for(server);
  auto result = run_blocking(adapter.stream(simple_request(), [](std::string_view) {}));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->content, "Hel");
  EXPECT_EQ(result->stop_reason, "end_turn");
  EXPECT_TRUE(client_closed(server));
}

TEST(AnthropicHttp, ErrorEventEndsTheCallInsteadOfAPartialAnswer) {
  // The error event turns the call into a failure with "type: message" text, even though "Hel"
  // already reached the callback. The client must also close the held connection.
  TestServer server([](const auto&) {
    auto r = Reply::stream({kStart,
                            "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
                            "\"message\":\"Overloaded\"}}\n\n"},
                           5, true);
    r.hold_ms = 10000;
    return r;
  });
  auto adapter = adapter_for(server);
  std::string seen;
  auto result = run_blocking(adapter.stream(simple_request(), [&](std::string_view d) { seen += d; }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "provider error: anthropic stream error: overloaded_error: Overloaded");
  EXPECT_EQ(seen, "Hel");
  EXPECT_TRUE(client_closed(server));

  // An error event with no error member still sets error, to "null", so the failure is never lost.
  AnthropicStreamAccumulator odd;
  odd.push_event(R"({"type":"error"})");
  EXPECT_EQ(odd.error, std::optional<std::string>("null"));
}

}  // namespace
}  // namespace velmora::llm
