/*
 * Tests DefaultLlmGateway's dispatch, adapter replacement and media resolution, plus MockAdapter's
 * scripted answers. RecordingAdapter keeps every request it is given and answers with one fixed
 * result, so a test can check exactly what reached the adapter. ScriptedResolver returns one
 * preset outcome per call, so tests can check the order and count of media resolutions. Each test
 * drives its tasks to completion with Executor::block_on.
 */
#include "llm/gateway.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "async/executor.hpp"
#include "async/when_all.hpp"
#include "core/text.hpp"
#include "llm/media_resolver.hpp"
#include "llm/mock_adapter.hpp"

namespace velmora::llm {
namespace {

using async::Executor;
using async::Task;

// A response whose model is "scripted" and whose provider defaults to Mock, so a stored answer can
// be told apart from one built from the request.
LlmResponse answer(std::string content, LlmProvider provider = LlmProvider::Mock) {
  LlmResponse r;
  r.content = std::move(content);
  r.model = "scripted";
  r.provider = provider;
  return r;
}

// One user message "hi" with provider and model set; equal requests compare equal, which tests use
// to check pass-through.
LlmRequest request_for(LlmProvider provider) {
  LlmRequest r;
  r.provider = provider;
  r.model = "requested";
  r.messages.push_back({"user", "hi"});
  return r;
}

// Records what it was given; answers with a fixed result.
class RecordingAdapter : public LlmProviderAdapter {
 public:
  // When given, destroyed is set to true by the destructor, so a test can see when the gateway
  // frees an adapter.
  RecordingAdapter(LlmProvider p, LlmResult result, bool* destroyed = nullptr)
      : provider_(p), result_(std::move(result)), destroyed_(destroyed) {}
  ~RecordingAdapter() override {
    if (destroyed_) *destroyed_ = true;
  }
  LlmProvider provider() const override { return provider_; }
  Task<LlmResult> complete(LlmRequest request) override {
    seen.push_back(std::move(request));
    co_return result_;
  }
  Task<LlmResult> stream(LlmRequest request, StreamCallback on_chunk) override {
    seen.push_back(std::move(request));
    // Emits exactly one delta before completing.
    on_chunk("delta");
    co_return result_;
  }
  // Requests in the order received.
  std::vector<LlmRequest> seen;

 private:
  LlmProvider provider_;
  LlmResult result_;
  bool* destroyed_;
};

TEST(DefaultLlmGateway, DispatchesOnProviderAndPassesResultsThrough) {
  DefaultLlmGateway gw;
  auto openai =
      std::make_unique<RecordingAdapter>(LlmProvider::Openai, answer("from openai", LlmProvider::Openai));
  // A raw pointer is kept before ownership moves to the gateway, which keeps the adapter alive for
  // the rest of the test.
  auto* openai_seen = openai.get();
  gw.register_adapter(std::move(openai));
  gw.register_adapter(std::make_unique<RecordingAdapter>(
      LlmProvider::Anthropic, std::unexpected(LlmError::provider_error("Anthropic API error (529): busy"))));
  Executor ex;

  auto ok = ex.block_on(gw.complete(request_for(LlmProvider::Openai)));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->content, "from openai");
  ASSERT_EQ(openai_seen->seen.size(), 1u);
  // The adapter receives the request unchanged.
  EXPECT_EQ(openai_seen->seen[0], request_for(LlmProvider::Openai));

  // Adapter errors are not wrapped.
  auto err = ex.block_on(gw.complete(request_for(LlmProvider::Anthropic)));
  ASSERT_FALSE(err.has_value());
  // The adapter's error comes back exactly as raised, not wrapped in another kind.
  EXPECT_EQ(err.error(), LlmError::provider_error("Anthropic API error (529): busy"));

  std::vector<std::string> deltas;
  auto streamed = ex.block_on(
      gw.stream(request_for(LlmProvider::Openai), [&](std::string_view d) { deltas.emplace_back(d); }));
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(deltas, std::vector<std::string>{"delta"});

  // Neither Mock nor Google has a registered adapter, so both complete and stream give NoAdapter
  // carrying the missing provider.
  for (LlmProvider missing : {LlmProvider::Mock, LlmProvider::Google}) {
    auto none = ex.block_on(gw.complete(request_for(missing)));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), LlmError::no_adapter(missing));
    auto none_stream = ex.block_on(gw.stream(request_for(missing), [](std::string_view) {}));
    ASSERT_FALSE(none_stream.has_value());
    EXPECT_EQ(none_stream.error().message(),
              core::fmt("no adapter registered for provider '{}'", provider_display_name(missing)));
  }
}

TEST(DefaultLlmGateway, RegisteringTheSameProviderReplacesTheAdapter) {
  DefaultLlmGateway gw;
  bool first_destroyed = false;
  gw.register_adapter(
      std::make_unique<RecordingAdapter>(LlmProvider::Mock, answer("first"), &first_destroyed));
  // Built with only a script, this MockAdapter takes the Mock key, replacing the RecordingAdapter.
  gw.register_adapter(std::make_unique<MockAdapter>(std::vector<LlmResponse>{answer("second")}));
  // The first adapter is destroyed as soon as the second takes its key.
  EXPECT_TRUE(first_destroyed);
  Executor ex;
  auto r = ex.block_on(gw.complete(request_for(LlmProvider::Mock)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->content, "second");
}

TEST(MockAdapter, ScriptRepeatsItsLastAnswerAndStreamSharesTheCursor) {
  // The provider is a constructor argument; the provider on incoming requests does not select an
  // answer.
  MockAdapter mock({answer("A"), answer("B")}, {}, LlmProvider::Openai);
  EXPECT_EQ(mock.provider(), LlmProvider::Openai);
  Executor ex;
  std::vector<std::string> got;
  auto take = [&](Task<LlmResult> t) { got.push_back(ex.block_on(std::move(t)).value().content); };
  take(mock.complete(request_for(LlmProvider::Google)));
  take(mock.stream(request_for(LlmProvider::Google), [](std::string_view) {}));
  take(mock.complete({}));
  take(mock.complete({}));
  // complete and stream advance the same cursor, and once it passes the end the last answer
  // repeats.
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "B", "B"}));
  // Every run counts as a call, repeats included.
  EXPECT_EQ(mock.calls(), 4u);

  // Answers come back as stored: provider and model are not taken from the request.
  auto r = ex.block_on(mock.complete(request_for(LlmProvider::Google)));
  EXPECT_EQ(r->provider, LlmProvider::Mock);
  EXPECT_EQ(r->model, "scripted");
}

TEST(MockAdapter, EmptyScriptFails) {
  MockAdapter mock({});
  Executor ex;
  auto r = ex.block_on(mock.complete({}));
  ASSERT_FALSE(r.has_value());
  // An empty script fails every call with a provider error.
  EXPECT_EQ(r.error().message(), "provider error: mock adapter has no responses");
  int calls = 0;
  auto s = ex.block_on(mock.stream({}, [&](std::string_view) { ++calls; }));
  EXPECT_FALSE(s.has_value());
  // A failing stream never calls the callback.
  EXPECT_EQ(calls, 0);
}

TEST(MockAdapter, StreamDeltas) {
  // Answer 0 has chunks, 1 has an empty chunk list (falls back to content), 2 has no entry
  // and empty content; the last answer repeats with its own (absent) chunks.
  MockAdapter mock({answer("ab"), answer("whole"), answer("")}, {{"a", "b"}, {}});
  Executor ex;
  std::vector<std::vector<std::string>> deltas;
  for (int i = 0; i < 4; ++i) {
    deltas.emplace_back();
    auto r = ex.block_on(mock.stream({}, [&](std::string_view d) { deltas.back().emplace_back(d); }));
    ASSERT_TRUE(r.has_value());
  }
  // The fourth call repeats answer 2, which has no chunk entry and empty content, so it emits no
  // delta.
  EXPECT_EQ(deltas, (std::vector<std::vector<std::string>>{{"a", "b"}, {"whole"}, {}, {}}));
}

TEST(MockAdapter, TasksAreLazyAndConcurrentCallersGetDistinctAnswers) {
  constexpr int kThreads = 4, kCalls = 200;
  std::vector<LlmResponse> script;
  // One distinct answer per call across all threads: 0 to 799.
  for (int i = 0; i < kThreads * kCalls; ++i) script.push_back(answer(std::to_string(i)));
  MockAdapter mock(script);

  // Creating a task takes no cursor step; only running it does.
  { auto unused = mock.complete({}); }
  // A task destroyed without running does not advance the cursor.
  EXPECT_EQ(mock.calls(), 0u);

  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread runs its own executor, so calls to the shared mock overlap across threads.
      Executor ex;
      std::vector<Task<LlmResult>> tasks;
      for (int i = 0; i < kCalls; ++i) tasks.push_back(mock.complete({}));
      auto results = ex.block_on(async::when_all(std::move(tasks)));
      for (auto& r : results) seen[t].push_back(std::stoi(r.value().content));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> all;
  for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  // After sorting, every index appears exactly once, so no two calls got the same answer and none
  // was skipped.
  for (int i = 0; i < kThreads * kCalls; ++i) ASSERT_EQ(all[i], i);
}

// Resolves by a table of outcomes, in call order, suspending once per call.
class ScriptedResolver : public MediaResolver {
 public:
  explicit ScriptedResolver(std::vector<std::expected<MediaSource, LlmError>> outcomes)
      : outcomes_(std::move(outcomes)) {}
  Task<std::expected<MediaSource, LlmError>> resolve(const MediaSource& source) override {
    asked.push_back(source);
    // Suspends once, so resolution goes through a real suspension rather than finishing
    // synchronously.
    co_await async::yield_now();
    // The n-th call gets the n-th outcome; vector::at throws if more calls arrive than outcomes
    // were given.
    co_return outcomes_.at(asked.size() - 1);
  }
  std::vector<MediaSource> asked;

 private:
  std::vector<std::expected<MediaSource, LlmError>> outcomes_;
};

// Message 0 is text only, message 1 holds a text block and an artifact image, message 2 is plain,
// and message 3 holds a file URL: two media sources, resolved in that order.
LlmRequest media_request() {
  LlmRequest r = request_for(LlmProvider::Mock);
  r.messages.push_back(LlmMessage::with_blocks(
      "user",
      {ContentBlock::text("look"), ContentBlock::image(MediaSource::artifact("img", 2, "image/png"))}));
  r.messages.push_back({"assistant", "ok"});
  r.messages.push_back(LlmMessage::with_blocks("user", {ContentBlock::file(MediaSource::url("https://f"))}));
  return r;
}

TEST(MediaResolution, ReplacesMediaSourcesInOrder) {
  // Exactly kInlineMediaCap bytes, which is accepted; one byte more fails in the next test.
  auto inline_img = MediaSource::base64(std::string(kInlineMediaCap, 'A'), "image/png");
  auto resolver = std::make_shared<ScriptedResolver>(std::vector<std::expected<MediaSource, LlmError>>{
      inline_img, MediaSource::artifact("kept", {}, "x/y")});
  DefaultLlmGateway gw(resolver);
  auto adapter = std::make_unique<RecordingAdapter>(LlmProvider::Mock, answer("done"));
  auto* seen = adapter.get();
  gw.register_adapter(std::move(adapter));
  Executor ex;
  auto r = ex.block_on(gw.complete(media_request()));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(resolver->asked.size(), 2u);
  EXPECT_EQ(resolver->asked[0], MediaSource::artifact("img", 2, "image/png"));
  EXPECT_EQ(resolver->asked[1], MediaSource::url("https://f"));

  // Only the two media blocks differ from the original request.
  LlmRequest expected = media_request();
  *(*expected.messages[1].blocks)[1].media_source() = inline_img;
  *(*expected.messages[3].blocks)[0].media_source() = MediaSource::artifact("kept", {}, "x/y");
  ASSERT_EQ(seen->seen.size(), 1u);
  EXPECT_EQ(seen->seen[0], expected);
}

TEST(MediaResolution, FailuresStopBeforeAnyAdapterRuns) {
  struct Case {
    std::vector<std::expected<MediaSource, LlmError>> outcomes;
    std::size_t calls;
    std::string message;
  } cases[] = {
      {{std::unexpected(LlmError::media_resolution("artifact img not found"))},
       1,
       "media resolution failed: artifact img not found"},
      {{std::unexpected(LlmError::provider_error("store offline"))}, 1, "provider error: store offline"},
      {{MediaSource::base64(std::string(kInlineMediaCap + 1, 'A'), "image/png")},
       1,
       "media resolution failed: inline media exceeds the 6291456-byte cap; reference it from the artifact "
       "store instead"},
      {{MediaSource::url("https://ok"), std::unexpected(LlmError::media_resolution("second"))},
       2,
       "media resolution failed: second"},
  };
  // The cases are: the resolver's own media error; a provider error from the resolver, passed
  // through unwrapped; an over-cap inline result, rejected after the resolver answered; and a
  // failure on the second source after the first succeeded.
  for (auto& c : cases) {
    auto resolver = std::make_shared<ScriptedResolver>(c.outcomes);
    DefaultLlmGateway gw(resolver);
    auto adapter = std::make_unique<RecordingAdapter>(LlmProvider::Mock, answer("done"));
    auto* seen = adapter.get();
    gw.register_adapter(std::move(adapter));
    Executor ex;
    // The stream path is checked here; the previous test checks complete.
    auto r = ex.block_on(gw.stream(media_request(), [](std::string_view) {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(resolver->asked.size(), c.calls);
    // On any failure the adapter never sees the request.
    EXPECT_TRUE(seen->seen.empty());
  }
}

TEST(MediaResolution, UntouchedWithoutMediaOrWithoutResolver) {
  // With an empty outcome table any resolver call would throw, so the text-only request must pass
  // without resolution.
  auto resolver = std::make_shared<ScriptedResolver>(std::vector<std::expected<MediaSource, LlmError>>{});
  DefaultLlmGateway with(resolver);
  with.register_adapter(std::make_unique<MockAdapter>(std::vector<LlmResponse>{answer("x")}));
  LlmRequest plain = request_for(LlmProvider::Mock);
  plain.messages.push_back(LlmMessage::with_blocks("user", {ContentBlock::text("only text")}));
  Executor ex;
  EXPECT_TRUE(ex.block_on(with.complete(plain)).has_value());
  EXPECT_TRUE(resolver->asked.empty());

  // Without a resolver artifact blocks reach the adapter as they are.
  DefaultLlmGateway without;
  auto adapter = std::make_unique<RecordingAdapter>(LlmProvider::Mock, answer("done"));
  auto* seen = adapter.get();
  without.register_adapter(std::move(adapter));
  EXPECT_TRUE(ex.block_on(without.complete(media_request())).has_value());
  ASSERT_EQ(seen->seen.size(), 1u);
  // Without a resolver the request reaches the adapter unchanged, artifact blocks included.
  EXPECT_EQ(seen->seen[0], media_request());
}

}  // namespace
}  // namespace velmora::llm
