// The JSON core on a generated 10 MB document of small records and on one 10 MB multilingual
// text: the engine's reader (which builds shared values) and writer, next to simdjson's DOM
// parser (which only indexes the text, building no values) and its UTF-8 validator.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <random>
#include <string>

#include "core/json.hpp"
#include "core/json_write.hpp"

namespace {

using velmora::core::Json;

// The words mix plain ASCII, accented Latin, Greek, CJK, a four-byte emoji and strings with a tab,
// a quote and a backslash, so the writer has to escape some of them and the reader has to decode
// multi-byte UTF-8; every pick uses rng() % 13, which matches the thirteen entries.
const char* const kWords[] = {"the", "quick", "brown", "fox", "café", "naïve", "Straße", "日本語", "Ωμέγα",
                              "😀",  "tab\there", "quote \"q\"", "back\\slash"};

// Records are appended until the text reaches 10,000,000 bytes, so the last record carries it
// slightly past that size; the fixed seed gives the same document on every run.
std::string record_document() {
  std::mt19937_64 rng(5);
  std::string out = "{\"records\":[";
  for (int i = 0; out.size() < 10'000'000; ++i) {
    if (i) out += ',';
    Json rec = Json::object();
    std::string name;
    // A name of 1 to 6 words (1 + rng() % 6) separated by single spaces.
    for (int w = 0, n = 1 + static_cast<int>(rng() % 6); w < n; ++w) name += std::string(w ? " " : "") + kWords[rng() % 13];
    rec["name"] = name;
    rec["id"] = i;
    rec["score"] = static_cast<double>(rng() % 1'000'000) / 997.0;
    rec["ok"] = rng() % 2 == 0;
    rec["none"] = nullptr;
    Json tags = Json::array();
    // Between 0 and 5 tags, so some records carry an empty array.
    for (int t = 0, n = static_cast<int>(rng() % 6); t < n; ++t) tags.push_back(kWords[rng() % 13]);
    rec["tags"] = std::move(tags);
    rec["nested"] = Json{{"depth", Json{{"x", static_cast<int>(rng() % 100)}, {"y", Json::array({0.25, 7})}}}};
    out += velmora::core::write_json(rec);
  }
  return out + "]}";
}

// One JSON string of about 10 MB: words joined by spaces, with ".\n" in place of the space when
// rng() % 9 is 0, so the writer must escape every newline.
std::string text_document() {
  std::mt19937_64 rng(11);
  std::string text;
  while (text.size() < 10'000'000) text += std::string(kWords[rng() % 13]) + (rng() % 9 ? " " : ".\n");
  return velmora::core::write_json(Json{{"in", text}});
}

// Function-local statics build both documents once, on the first call, whichever one is asked for,
// so no timed loop pays for generating them.
const std::string& document(int which) {
  static const std::string records = record_document();
  static const std::string text = text_document();
  return which == 0 ? records : text;
}

void Read(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = velmora::core::parse_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Write(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  // The value is read once, outside the loop; the throughput is given in input bytes so it can be
  // set beside Read's.
  Json value = *velmora::core::parse_json(text);
  for (auto _ : state) benchmark::DoNotOptimize(velmora::core::write_json(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void SimdjsonDom(benchmark::State& state) {
  // padded_string copies the text with the padding simdjson requires, and the parser is reused so
  // its buffers are allocated only once, outside the timing.
  simdjson::padded_string text(document(static_cast<int>(state.range(0))));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void SimdjsonUtf8(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(simdjson::validate_utf8(text.data(), text.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Argument 0: the record document; 1: the text document.
BENCHMARK(Read)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Write)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SimdjsonDom)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SimdjsonUtf8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
