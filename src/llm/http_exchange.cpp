/*
 * Implements the POST exchange that the provider ports share. exchange_body and exchange_events
 * both post through the HttpClient and turn a transport failure into the provider's template text.
 * On a status outside 2xx they hand the response to status_error, which quotes the start of its
 * body. exchange_body then reads the whole body. exchange_events instead feeds each chunk through
 * a UTF-8 decoder and then an SSE decoder, passes every payload to the handler, and keeps the
 * handler's latest StreamStep so that a finished stream can be told apart from one that was cut
 * off.
 */
#include "llm/http_exchange.hpp"

#include "core/text.hpp"
#include "llm/http_text.hpp"
#include "llm/sse.hpp"

namespace velmora::llm {

namespace {

// The error of a non-2xx answer, with the body as text (empty when it cannot be read). Only the
// start of a long body is read and quoted; the rest is never taken from the connection.
async::Task<LlmError> status_error(HttpResponse& response, const ExchangeTexts& texts) {
  std::string bytes;
  bool failed = false;
  // Reading goes on while at most kErrorQuoteBytes are held, so it stops as soon as the body is
  // known to be longer: with the 4096 cap, any chunk that brings the total to 4097 or more ends
  // the loop and later triggers the cut mark.
  while (bytes.size() <= kErrorQuoteBytes) {
    auto chunk = co_await response.next_chunk();
    // A failed read leaves the quoted text empty rather than quoting a partial body.
    if (!chunk) {
      failed = true;
      break;
    }
    // An empty optional in a successful result marks the end of the body.
    if (!*chunk) break;
    bytes += **chunk;
  }
  std::string text;
  if (!failed) {
    text = decode_utf8_lossy(utf8_prefix(bytes, kErrorQuoteBytes));
    // The mark is added only when more bytes arrived than were quoted.
    if (bytes.size() > kErrorQuoteBytes) text += core::fmt("... [cut after {} bytes]", kErrorQuoteBytes);
  }
  co_return LlmError::provider_error(core::fmt(texts.returned, response.status_text(), text));
}

}  // namespace

std::string trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

async::Task<std::expected<std::string, LlmError>> exchange_body(const HttpClient& client, std::string url,
                                                                std::vector<HttpHeader> headers,
                                                                std::string body,
                                                                const ExchangeTexts& texts) {
  auto response = co_await client.post(url, headers, std::move(body));
  if (!response)
    co_return std::unexpected(LlmError::provider_error(core::fmt(texts.request_failed, response.error())));
  if (!response->success()) {
    LlmError error = co_await status_error(*response, texts);
    co_return std::unexpected(std::move(error));
  }
  auto all = co_await response->read_all();
  if (!all) co_return std::unexpected(LlmError::provider_error(core::fmt(texts.decode_failed, all.error())));
  co_return std::move(*all);
}

std::optional<std::string> key_fault(std::string_view key) {
  if (has_control_characters(key)) return std::string("the API key holds control characters");
  return std::nullopt;
}

async::Task<std::expected<void, LlmError>> exchange_events(const HttpClient& client, std::string url,
                                                           std::vector<HttpHeader> headers, std::string body,
                                                           const ExchangeTexts& texts, PayloadHandler on_payload) {
  auto response = co_await client.post(url, headers, std::move(body));
  if (!response)
    co_return std::unexpected(
        LlmError::provider_error(core::fmt(texts.stream_request_failed, response.error())));
  if (!response->success()) {
    LlmError error = co_await status_error(*response, texts);
    co_return std::unexpected(std::move(error));
  }
  Utf8ChunkDecoder utf8;
  SseDecoder events;
  std::vector<std::string> payloads;
  // Starting at More means a body that yields no payload at all fails as a stream without its end
  // marker.
  StreamStep latest = StreamStep::More;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk)
      co_return std::unexpected(LlmError::provider_error(core::fmt(texts.stream_read_failed, chunk.error())));
    // At the end of the body, finish() drains what the UTF-8 decoder still holds, so trailing
    // bytes get one last pass through the event decoder.
    std::string text = *chunk ? utf8.push(**chunk) : utf8.finish();
    if (!text.empty()) {
      // The payload vector is reused across chunks and emptied before each decode round.
      payloads.clear();
      events.push_into(text, payloads);
      for (const auto& payload : payloads) {
        auto step = on_payload(payload);
        if (!step) co_return std::unexpected(std::move(step.error()));
        // Dropping the response ends the transfer; the server may keep its end open.
        if (*step == StreamStep::End) co_return std::expected<void, LlmError>();
        latest = *step;
      }
      // The size check runs after the finished events are handed over, so it only measures the
      // event still being collected.
      if (events.buffered() > kMaxEventBytes)
        co_return std::unexpected(LlmError::provider_error(core::fmt(
            texts.stream_read_failed, core::fmt("an event is larger than {} MiB", kMaxEventBytes >> 20))));
    }
    // The end of the body breaks only after its finish() text was processed above.
    if (!*chunk) break;
  }
  // An event still open when the body ends is handed over too, and its step counts like any other.
  if (auto last = events.finish()) {
    auto step = on_payload(*last);
    if (!step) co_return std::unexpected(std::move(step.error()));
    latest = *step;
  }
  // Only More fails here; MayEnd or a late End from the last event both count as a finished
  // stream.
  if (latest == StreamStep::More)
    co_return std::unexpected(LlmError::provider_error(
        core::fmt(texts.stream_read_failed, "the stream ended before its end marker")));
  co_return std::expected<void, LlmError>();
}

}  // namespace velmora::llm
