// The provider wire readers: what the OpenAI-compatible, Anthropic and Gemini adapters make of
// a response body or of an event stream, taken apart the way the HTTP exchange does it.
// The first byte picks the reader (by its value modulo 6: a body of each protocol, then a stream
// of each); for a stream the second byte seeds how the bytes are cut into arriving pieces.
// Besides the sanitizers' checks: cutting a stream differently must not change what is decoded,
// and every text handed on is well-formed UTF-8.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "llm/anthropic_adapter.hpp"
#include "llm/gemini_adapter.hpp"
#include "llm/http_text.hpp"
#include "llm/openai_compatible.hpp"
#include "llm/sse.hpp"

namespace llm = velmora::llm;
using velmora::fuzz::check;

namespace {

void check_response(const llm::LlmResponse& r) {
  check(llm::is_valid_utf8(r.content), "response content is not UTF-8", r.content);
  if (r.tool_calls)
    for (const auto& call : *r.tool_calls)
      check(llm::is_valid_utf8(call.name) && llm::is_valid_utf8(call.id),
            "a tool call name or id is not UTF-8");
}

// Piece lengths from 1 to 64 bytes drawn from a small generator, so one seed byte gives many cuts.
std::vector<std::string_view> cut(std::string_view bytes, std::uint8_t seed) {
  std::vector<std::string_view> pieces;
  std::uint32_t state = seed * 2654435761u + 1;
  while (!bytes.empty()) {
    state = state * 1103515245u + 12345u;
    std::size_t n = 1 + (state >> 16) % 64;
    if (n > bytes.size()) n = bytes.size();
    pieces.push_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return pieces;
}

// The body as the exchange hands it on: decoded as UTF-8 piece by piece, then cut into events.
std::vector<std::string> payloads(std::string_view body, std::uint8_t seed) {
  llm::Utf8ChunkDecoder utf8;
  llm::SseDecoder events;
  std::vector<std::string> out;
  std::string text;
  for (auto piece : cut(body, seed)) {
    std::string decoded = utf8.push(piece);
    text += decoded;
    events.push_into(decoded, out);
  }
  std::string rest = utf8.finish();
  text += rest;
  events.push_into(rest, out);
  if (auto last = events.finish()) out.push_back(std::move(*last));

  std::string whole = llm::decode_utf8_lossy(body);
  check(llm::is_valid_utf8(whole), "lossy decoding gave ill-formed UTF-8", whole);
  check(text == whole, "decoding in pieces differs from decoding the whole body", body);
  llm::SseDecoder at_once;
  std::vector<std::string> expected = at_once.push(whole);
  if (auto last = at_once.finish()) expected.push_back(std::move(*last));
  check(out == expected, "cutting the stream differently changed its events", body);
  return out;
}

void openai_stream(const std::vector<std::string>& events) {
  llm::OpenAiStreamAccumulator acc;
  for (const auto& payload : events) {
    auto delta = acc.push_event(payload);
    if (delta) check(llm::is_valid_utf8(*delta), "a text delta is not UTF-8", *delta);
    if (acc.error) return;
    if (acc.ended) break;
  }
  if (auto read = llm::OpenAiCompatibleAdapter::to_response(llm::LlmProvider::Openai, "m", acc.finish()))
    check_response(*read);
}

void anthropic_stream(const std::vector<std::string>& events) {
  llm::AnthropicStreamAccumulator acc;
  for (const auto& payload : events) {
    auto delta = acc.push_event(payload);
    if (delta) check(llm::is_valid_utf8(*delta), "a text delta is not UTF-8", *delta);
    if (acc.error) return;
    if (acc.ended) break;
  }
  check_response(llm::AnthropicAdapter::to_response(llm::LlmProvider::Anthropic, "m", acc.finish()));
}

void gemini_stream(const std::vector<std::string>& events) {
  llm::GeminiStreamAccumulator acc;
  for (const auto& payload : events) {
    auto delta = acc.push_event(payload);
    if (delta) check(llm::is_valid_utf8(*delta), "a text delta is not UTF-8", *delta);
  }
  check_response(llm::GeminiAdapter::to_response(llm::LlmProvider::Google, "m", acc.finish()));
}

void read(std::string_view data) {
  if (data.empty()) return;
  unsigned form = static_cast<std::uint8_t>(data.front()) % 6;
  data.remove_prefix(1);
  if (form < 3) {
    auto body = velmora::core::parse_json(data);
    if (!body) return;
    if (form == 0) {
      if (auto read = llm::OpenAiCompatibleAdapter::to_response(llm::LlmProvider::Openai, "m", *body))
        check_response(*read);
    } else if (form == 1) {
      if (auto raw = llm::decode_anthropic_response(*body))
        check_response(llm::AnthropicAdapter::to_response(llm::LlmProvider::Anthropic, "m", *raw));
    } else {
      if (auto raw = llm::decode_gemini_response(*body))
        check_response(llm::GeminiAdapter::to_response(llm::LlmProvider::Google, "m", *raw));
    }
    return;
  }
  if (data.empty()) return;
  auto seed = static_cast<std::uint8_t>(data.front());
  data.remove_prefix(1);
  auto events = payloads(data, seed);
  if (form == 3)
    openai_stream(events);
  else if (form == 4)
    anthropic_stream(events);
  else
    gemini_stream(events);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    read(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& e) {
    velmora::fuzz::fail("an exception left a wire reader", e.what());
  }
  return 0;
}
