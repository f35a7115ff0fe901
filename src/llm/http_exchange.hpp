#pragma once
// The request/answer exchange that every provider port shares: POST a JSON text, turn a
// transport failure or an error status into the provider's error text, and hand over either
// the whole success body or the data payloads of its event stream.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "llm/error.hpp"
#include "llm/http_client.hpp"

namespace velmora::llm {

// Generous caps: one streamed event (a whole inline image fits many times over) and the part of
// an error body quoted in the error text.
inline constexpr std::size_t kMaxEventBytes = std::size_t{32} << 20;
inline constexpr std::size_t kErrorQuoteBytes = 4096;

// The message templates of one provider; each "{}" takes the detail text.
struct ExchangeTexts {
  std::string_view request_failed;         // transport failure of a plain request
  std::string_view stream_request_failed;  // transport failure of a streamed request
  std::string_view returned;               // two "{}": the status line and the body text
  std::string_view decode_failed;          // the body of a plain request could not be read
  std::string_view stream_read_failed;     // the event stream broke off
};

// The raw success body (status 200 to 299), or the provider error. The error text of another
// status quotes the body up to kErrorQuoteBytes, with a mark where it was cut.
async::Task<std::expected<std::string, LlmError>> exchange_body(const HttpClient& client, std::string url,
                                                                std::vector<HttpHeader> headers,
                                                                std::string body, const ExchangeTexts& texts);

// What a payload handler tells the stream reader after each payload; an error instead ends the
// call with it. A body that closes while the latest step is More lacks its end marker: that is a
// broken stream, not an answer.
enum class StreamStep {
  More,    // the end marker has not come yet
  MayEnd,  // the stream may close here; what still comes before the close is read too
  End,     // the end marker has come: stop reading
};
using PayloadHandler = std::function<std::expected<StreamStep, LlmError>(const std::string&)>;

// Reads a success answer as an event stream: its bytes decoded as UTF-8 (split characters
// decoded whole, invalid bytes as U+FFFD), cut into events, and the data payload of every event
// passed to on_payload in order, including a last event left unterminated at the end. Reading
// stops at the end marker without waiting for the server to close; an event that grows past
// kMaxEventBytes, or a close before the end marker, ends the call with an error.
async::Task<std::expected<void, LlmError>> exchange_events(const HttpClient& client, std::string url,
                                                           std::vector<HttpHeader> headers, std::string body,
                                                           const ExchangeTexts& texts, PayloadHandler on_payload);

// The error of a key that cannot go into a header line, or nothing. The key is never quoted.
std::optional<std::string> key_fault(std::string_view key);

// A base URL without its trailing "/" characters.
std::string trim_trailing_slashes(std::string_view base);

}  // namespace velmora::llm
