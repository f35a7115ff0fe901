// The HTTP transport under load on one thread, through the OpenAI-compatible adapter.
//
//   Overlapped16x200ms  16 concurrent completions against a loopback server that answers
//                       each after 200 ms; on one thread they should take about 200 ms in all
//                       ("overlap" = 16 x 200 ms / wall time, 16 at best).
//   AdapterNoDelay      one completion at a time against a server that answers at once: the
//                       per-request cost of adapter, executor and transport.
//   PeerCurlEasyNoDelay the same exchange with a plain blocking curl easy handle, the peer.
// Designated initializers leave the optional message members out on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>

#include "async/executor.hpp"
#include "async/when_all.hpp"
#include "llm/http_test_server.hpp"
#include "llm/openai_compatible.hpp"

namespace {

using velmora::llm::HttpPort;
using velmora::llm::LlmProvider;
using velmora::llm::LlmRequest;
using velmora::llm::LlmResult;
using velmora::llm::OpenAiCompatibleAdapter;
using velmora::llm::testing::Reply;
using velmora::llm::testing::TestServer;
namespace async = velmora::async;

constexpr const char* kAnswer =
    R"({"choices":[{"message":{"content":"hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})";

LlmRequest request() {
  LlmRequest r;
  r.provider = LlmProvider::Openai;
  r.model = "gpt-4o";
  r.messages.push_back({.role = "user", .content = "hi"});
  return r;
}

OpenAiCompatibleAdapter adapter_for(const TestServer& server) {
  return OpenAiCompatibleAdapter(LlmProvider::Openai, "gpt-4o-mini",
                                 std::make_unique<HttpPort>(server.base_url() + "/v1", "sk-bench"));
}

void Overlapped16x200ms(benchmark::State& state) {
  TestServer server([](const auto&) { return Reply::json(kAnswer, 200, true); });
  auto adapter = adapter_for(server);
  std::int64_t failures = 0;
  double wall_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<async::Task<LlmResult>> calls;
    for (int i = 0; i < 16; ++i) calls.push_back(adapter.complete(request()));
    async::Executor executor;
    auto results = executor.block_on(async::when_all(std::move(calls)));
    for (auto& r : results) failures += r ? 0 : 1;
    wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["failures"] = static_cast<double>(failures);
  // Serial time over wall time: 16 when the calls overlap completely.
  state.counters["overlap"] = 16 * 0.2 * static_cast<double>(state.iterations()) / wall_seconds;
}
BENCHMARK(Overlapped16x200ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void AdapterNoDelay(benchmark::State& state) {
  TestServer server([](const auto&) { return Reply::json(kAnswer, 0, true); });
  auto adapter = adapter_for(server);
  async::Executor executor;
  for (auto _ : state) {
    auto r = executor.block_on(adapter.complete(request()));
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(AdapterNoDelay)->Unit(benchmark::kMicrosecond)->UseRealTime();

size_t sink(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, 'x');
  return size * n;
}

void PeerCurlEasyNoDelay(benchmark::State& state) {
  TestServer server([](const auto&) { return Reply::json(kAnswer, 0, true); });
  std::string url = server.base_url() + "/v1/chat/completions";
  std::string body = R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o"})";
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  headers = curl_slist_append(headers, "authorization: Bearer sk-bench");
  headers = curl_slist_append(headers, "Expect:");
  std::string out;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  for (auto _ : state) {
    out.clear();
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl_easy_perform failed");
    benchmark::DoNotOptimize(out);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(PeerCurlEasyNoDelay)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
