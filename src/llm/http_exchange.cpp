#include "llm/http_exchange.hpp"

#include "core/text.hpp"
#include "llm/http_text.hpp"
#include "llm/sse.hpp"

namespace velmora::llm {

namespace {

// The error of a non-2xx answer, with the body as text (empty when it cannot be read).
async::Task<LlmError> status_error(HttpResponse& response, const ExchangeTexts& texts) {
  auto body = co_await response.read_all();
  std::string text = body ? decode_utf8_lossy(*body) : std::string();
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

async::Task<std::expected<void, LlmError>> exchange_events(
    const HttpClient& client, std::string url, std::vector<HttpHeader> headers, std::string body,
    const ExchangeTexts& texts, std::function<void(const std::string&)> on_payload) {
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
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk)
      co_return std::unexpected(LlmError::provider_error(core::fmt(texts.stream_read_failed, chunk.error())));
    std::string text = *chunk ? utf8.push(**chunk) : utf8.finish();
    if (!text.empty()) {
      for (const auto& payload : events.push(text)) on_payload(payload);
    }
    if (!*chunk) break;
  }
  if (auto last = events.finish()) on_payload(*last);
  co_return std::expected<void, LlmError>();
}

}  // namespace velmora::llm
