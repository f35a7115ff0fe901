#pragma once
// The HTTP transport of the provider adapters: POST of a body with headers to an absolute URL
// over libcurl's multi interface. Transfers are driven by the executor's I/O seam, so many
// requests on one thread overlap; a waiting coroutine is resumed through the executor.
//
// TLS peer and host verification stay on, with the system's root certificates; proxies come
// from the usual environment variables; no retry is applied. A request has no time limit of its
// own unless VELMORA_HTTP_TIMEOUT (seconds, read at every request) holds a positive number; then
// the whole request, connecting included, must end within it. A header whose name or value
// holds a control character is never sent: the request fails instead. An answer body past
// the client's cap ends the transfer with an error.
#include <coroutine>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::llm {

struct HttpHeader {
  std::string name;
  std::string value;
};

namespace http_detail {
struct Transfer;
}

// An answer whose status line has arrived; the body is read from it. Dropping it aborts a
// transfer that has not finished.
class HttpResponse {
 public:
  explicit HttpResponse(std::shared_ptr<http_detail::Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  // The number with its standard reason phrase, "404 Not Found".
  std::string status_text() const;
  bool success() const { return status() >= 200 && status() <= 299; }

  // Awaitable: the next piece of the body as raw bytes; nullopt once the body has ended; an
  // error text when the transfer failed while the body was read.
  struct ChunkAwaiter {
    std::shared_ptr<http_detail::Transfer> t;
    bool await_ready() const;
    void await_suspend(std::coroutine_handle<> h);
    std::expected<std::optional<std::string>, std::string> await_resume();
  };
  ChunkAwaiter next_chunk() { return ChunkAwaiter{transfer_}; }

  // Awaitable: the whole (remaining) body as raw bytes, or the read error's text.
  struct BodyAwaiter {
    std::shared_ptr<http_detail::Transfer> t;
    bool await_ready() const;
    void await_suspend(std::coroutine_handle<> h);
    std::expected<std::string, std::string> await_resume();
  };
  BodyAwaiter read_all() { return BodyAwaiter{transfer_}; }

 private:
  std::shared_ptr<http_detail::Transfer> transfer_;
};

// The time limit VELMORA_HTTP_TIMEOUT asks for, in seconds; nothing when it is unset or not a
// positive number.
std::optional<double> http_timeout_from_env();

// Where TLS peers' certificates are checked against: CURL_CA_BUNDLE or SSL_CERT_FILE (a PEM bundle) and
// SSL_CERT_DIR (a hashed directory) when set and not empty; otherwise nothing when libcurl's built-in
// bundle `built_in_file` exists, else the first CA bundle (or hashed directory, with an empty `file` for
// "no bundle") found where Linux distributions keep theirs. Read at every request.
struct CaCertificates {
  std::optional<std::string> file;
  std::optional<std::string> dir;
};
CaCertificates ca_certificates_from_env_or_machine(const char* built_in_file);

class HttpClient {
 public:
  // Generous: well above the largest answers the providers send (inline images included),
  // yet it keeps a runaway body from taking the process's memory.
  static constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{128} << 20;

  explicit HttpClient(std::size_t max_body_bytes = kDefaultMaxBodyBytes) : max_body_bytes_(max_body_bytes) {}

  std::size_t max_body_bytes() const { return max_body_bytes_; }

  // Awaitable: the answer once its status line and headers have arrived, or the transport
  // error's text (no connection, TLS failure, connection closed before an answer).
  struct PostAwaiter {
    std::shared_ptr<http_detail::Transfer> t;
    bool await_ready() const;
    bool await_suspend(std::coroutine_handle<> h);
    std::expected<HttpResponse, std::string> await_resume();
  };
  PostAwaiter post(const std::string& url, const std::vector<HttpHeader>& headers, std::string body) const;

 private:
  std::size_t max_body_bytes_;
};

}  // namespace velmora::llm
