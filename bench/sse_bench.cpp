// Event-stream decoding throughput: a 10 MB body of small streamed-delta events, fed to the
// decoder in 1 KB pieces as a network read would deliver them.
#include <benchmark/benchmark.h>

#include <string>

#include "llm/sse.hpp"

namespace {

// Each event is one data line followed by a blank line; after events 0, 50, 100 and so on comes a
// keep-alive comment. The extra 256 bytes cover the overshoot of the final event.
std::string make_stream(std::size_t target, bool crlf) {
  const char* eol = crlf ? "\r\n" : "\n";
  std::string out;
  out.reserve(target + 256);
  for (std::size_t i = 0; out.size() < target; ++i) {
    out += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok";
    out += std::to_string(i % 1000);
    out += "\"}}]}";
    out += eol;
    out += eol;
    if (i % 50 == 0) {
      out += ": keep-alive";
      out += eol;
      out += eol;
    }
  }
  return out;
}

void decode_stream(benchmark::State& state, bool crlf) {
  const std::string body = make_stream(10 * 1024 * 1024, crlf);
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0;
  // A fresh decoder for each iteration; the payload vector is cleared and reused for each piece,
  // and events counts what every piece yields.
  for (auto _ : state) {
    velmora::llm::SseDecoder decoder;
    std::vector<std::string> payloads;
    events = 0;
    for (std::size_t pos = 0; pos < body.size(); pos += chunk) {
      payloads.clear();
      decoder.push_into(std::string_view(body).substr(pos, chunk), payloads);
      events += payloads.size();
    }
    // finish returns whatever event the final piece left incomplete.
    auto last = decoder.finish();
    benchmark::DoNotOptimize(last);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["events"] = static_cast<double>(events);
}

void BM_SseDecodeLf(benchmark::State& state) {
  decode_stream(state, false);
}
void BM_SseDecodeCrLf(benchmark::State& state) {
  decode_stream(state, true);
}

BENCHMARK(BM_SseDecodeLf)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseDecodeCrLf)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
