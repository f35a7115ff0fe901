#include "llm/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "async/executor.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "llm/http_text.hpp"

namespace velmora::llm {

namespace http_detail {

class CurlLoop;

struct Transfer {
  std::shared_ptr<CurlLoop> loop;
  async::Executor* executor = nullptr;  // resumes the coroutine waiting on this transfer
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string request_body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string setup_error;

  bool attached = false;  // added to the multi handle and not yet finished
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  int status = 0;
  std::string pending;  // body bytes received but not taken yet
  std::size_t max_body = SIZE_MAX;
  std::size_t received = 0;           // body bytes so far, taken or not
  bool too_large = false;             // the body passed max_body and the transfer was ended
  std::optional<double> timeout_s;    // VELMORA_HTTP_TIMEOUT when it applied to this transfer

  std::coroutine_handle<> waiter;
  bool wake_on_data = true;  // a body reader that wants the whole body waits for the end only

  ~Transfer();
  void wake();
  std::string error_text() const;
};

// One curl multi handle per thread, shared by the executors that run there: it owns the
// connection cache and is polled by an executor whenever no task of it is ready. Each
// transfer remembers the executor that started it, so a nested executor polling the same
// handle hands wake-ups back to the right queue.
class CurlLoop : public async::IoDriver {
 public:
  CurlLoop() {
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
  }
  ~CurlLoop() override { curl_multi_cleanup(multi_); }

  bool has_pending() const override { return active_ > 0; }
  void wake() override { curl_multi_wakeup(multi_); }

  void poll(std::chrono::milliseconds max_wait) override {
    int running = 0;
    // Let curl start what was added since the last round before sleeping on its sockets.
    curl_multi_perform(multi_, &running);
    collect();
    if (active_ == 0 || woke_) {
      woke_ = false;
      return;
    }
    long long ms = std::clamp<long long>(max_wait.count(), 0, INT_MAX);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(ms), nullptr);
    curl_multi_perform(multi_, &running);
    collect();
    woke_ = false;
  }

  bool attach(Transfer& t) {
    if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) return false;
    t.attached = true;
    ++active_;
    return true;
  }

  void detach(Transfer& t) {
    if (!t.attached) return;
    curl_multi_remove_handle(multi_, t.easy);
    t.attached = false;
    --active_;
  }

  void schedule(async::Executor& executor, std::coroutine_handle<> h) {
    woke_ = true;
    executor.schedule(h);
  }

 private:
  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (!t) continue;
      CURLcode code = msg->data.result;
      detach(*t);
      t->done = true;
      t->result = code;
      if (code == CURLE_OK && !t->headers_done) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->status = static_cast<int>(status);
        t->headers_done = true;
      }
      t->wake();
    }
  }

  CURLM* multi_ = nullptr;
  int active_ = 0;
  bool woke_ = false;
};

Transfer::~Transfer() {
  if (loop) loop->detach(*this);
  if (easy) curl_easy_cleanup(easy);
  if (header_list) curl_slist_free_all(header_list);
}

void Transfer::wake() {
  if (!waiter) return;
  auto h = std::exchange(waiter, {});
  loop->schedule(*executor, h);
}

namespace {

// "128 MiB", "4 KiB" or "100 bytes".
std::string size_text(std::size_t n) {
  if (n >= (std::size_t{1} << 20) && n % (std::size_t{1} << 20) == 0) return core::fmt("{} MiB", n >> 20);
  if (n >= 1024 && n % 1024 == 0) return core::fmt("{} KiB", n >> 10);
  return core::fmt("{} bytes", n);
}

std::string seconds_text(double s) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, s);
  return std::string(buf, end);
}

}  // namespace

std::string Transfer::error_text() const {
  if (!setup_error.empty()) return setup_error;
  if (too_large) return core::fmt("the answer body is larger than {}", size_text(max_body));
  if (result == CURLE_OPERATION_TIMEDOUT && timeout_s)
    return core::fmt("the request took longer than VELMORA_HTTP_TIMEOUT ({} s)", seconds_text(*timeout_s));
  if (error_buffer[0] != '\0') return std::string(error_buffer);
  return curl_easy_strerror(result);
}

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// This thread's loop, installed as the I/O driver of the given executor. The loop lives
// as long as the thread, so it outlives every executor that points at it.
std::shared_ptr<CurlLoop> loop_for(async::Executor& executor) {
  thread_local std::shared_ptr<CurlLoop> loop = std::make_shared<CurlLoop>();
  if (executor.io_driver() != loop.get()) executor.set_io_driver(loop.get());
  return loop;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (!t->headers_done && (line == "\r\n" || line == "\n")) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Interim 1xx answers are followed by the real one.
    if (status >= 200) {
      t->status = static_cast<int>(status);
      t->headers_done = true;
      t->wake();
    }
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->headers_done) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->status = static_cast<int>(status);
    t->headers_done = true;
  }
  // Returning less than was given makes curl end the transfer with a write error.
  if (n > t->max_body - t->received) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  t->pending.append(data, n);
  if (t->wake_on_data) t->wake();
  return n;
}

}  // namespace

}  // namespace http_detail

using http_detail::Transfer;

// ---- HttpResponse ----

HttpResponse::HttpResponse(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const {
  return transfer_->status;
}
std::string HttpResponse::status_text() const {
  return status_line(transfer_->status);
}

bool HttpResponse::ChunkAwaiter::await_ready() const {
  return !t->pending.empty() || t->done;
}
void HttpResponse::ChunkAwaiter::await_suspend(std::coroutine_handle<> h) {
  t->wake_on_data = true;
  t->waiter = h;
}
std::expected<std::optional<std::string>, std::string> HttpResponse::ChunkAwaiter::await_resume() {
  if (!t->pending.empty()) return std::optional<std::string>(std::exchange(t->pending, {}));
  if (t->result != CURLE_OK) return std::unexpected(t->error_text());
  return std::optional<std::string>();
}

bool HttpResponse::BodyAwaiter::await_ready() const {
  return t->done;
}
void HttpResponse::BodyAwaiter::await_suspend(std::coroutine_handle<> h) {
  t->wake_on_data = false;
  t->waiter = h;
}
std::expected<std::string, std::string> HttpResponse::BodyAwaiter::await_resume() {
  if (t->result != CURLE_OK) return std::unexpected(t->error_text());
  return std::exchange(t->pending, {});
}

// ---- HttpClient ----

std::optional<double> http_timeout_from_env() {
  auto text = core::get_env("VELMORA_HTTP_TIMEOUT");
  if (!text) return std::nullopt;
  std::string_view v = *text;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
  return seconds;
}

CaCertificates ca_certificates_from_env_or_machine(const char* built_in_file) {
  // Named by the user first, as the curl tool, Python's requests and OpenSSL read them.
  auto named = [](const char* var) -> std::optional<std::string> {
    auto v = core::get_env(var);
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  CaCertificates found;
  if (auto f = named("CURL_CA_BUNDLE")) found.file = *f;
  else if (auto f = named("SSL_CERT_FILE")) found.file = *f;
  if (auto d = named("SSL_CERT_DIR")) found.dir = *d;
  if (found.file || found.dir) return found;
  // libcurl looks only where it was built to look (Debian's bundle); a wheel carries that libcurl to
  // machines that keep the bundle elsewhere, so when it is not there take this machine's own.
  std::error_code ec;
  if (built_in_file && std::filesystem::is_regular_file(built_in_file, ec)) return found;
  static constexpr const char* kBundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7+
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/ssl/cert.pem",                                  // Alpine, macOS-like layouts
      "/etc/pki/tls/cacert.pem",
  };
  for (const char* f : kBundles) {
    if (std::filesystem::is_regular_file(f, ec)) {
      found.file = f;
      return found;
    }
  }
  for (const char* d : {"/etc/ssl/certs", "/etc/pki/tls/certs"}) {
    if (std::filesystem::is_directory(d, ec)) {
      found.file = "";  // no bundle: libcurl must not fail on its missing one
      found.dir = d;
      return found;
    }
  }
  return found;
}

HttpClient::PostAwaiter HttpClient::post(const std::string& url, const std::vector<HttpHeader>& headers,
                                         std::string body) const {
  http_detail::global_init();
  auto t = std::make_shared<Transfer>();
  t->url = url;
  t->request_body = std::move(body);
  t->easy = curl_easy_init();
  if (!t->easy) {
    t->setup_error = "could not create a transfer";
    t->done = true;
    return PostAwaiter{std::move(t)};
  }
  CURL* e = t->easy;
  t->max_body = max_body_bytes_;
  for (const auto& h : headers) {
    // A CR or LF would end the header line and start another one of the value's choosing.
    if (has_control_characters(h.name) || has_control_characters(h.value)) {
      t->setup_error = has_control_characters(h.name)
                           ? std::string("a header name holds control characters")
                           : core::fmt("the value of header `{}` holds control characters", h.name);
      t->done = true;
      return PostAwaiter{std::move(t)};
    }
    std::string line = h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip before the body.
  t->header_list = curl_slist_append(t->header_list, "Expect:");

  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  {
    char* built_in = nullptr;
    curl_easy_getinfo(e, CURLINFO_CAINFO, &built_in);
    auto ca = ca_certificates_from_env_or_machine(built_in);
    if (ca.file) curl_easy_setopt(e, CURLOPT_CAINFO, ca.file->empty() ? nullptr : ca.file->c_str());
    if (ca.dir) curl_easy_setopt(e, CURLOPT_CAPATH, ca.dir->c_str());
  }
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &http_detail::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &http_detail::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (auto seconds = http_timeout_from_env()) {
    // Rounded up, so a tiny limit never becomes 0 (which curl reads as no limit).
    double ms = std::ceil(*seconds * 1000.0);
    long limit = ms >= static_cast<double>(LONG_MAX) ? LONG_MAX : std::max(1L, static_cast<long>(ms));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit);
    t->timeout_s = seconds;
  }
  return PostAwaiter{std::move(t)};
}

bool HttpClient::PostAwaiter::await_ready() const {
  return t->done;
}

bool HttpClient::PostAwaiter::await_suspend(std::coroutine_handle<> h) {
  t->executor = async::Executor::current();
  if (!t->executor) {
    t->setup_error = "no executor is running on this thread";
    t->done = true;
    return false;
  }
  t->loop = http_detail::loop_for(*t->executor);
  if (!t->loop->attach(*t)) {
    t->setup_error = "could not start the transfer";
    t->done = true;
    return false;
  }
  t->wake_on_data = true;
  t->waiter = h;
  return true;
}

std::expected<HttpResponse, std::string> HttpClient::PostAwaiter::await_resume() {
  if (!t->headers_done) {
    if (t->result == CURLE_OK && t->setup_error.empty()) t->result = CURLE_GOT_NOTHING;
    return std::unexpected(t->error_text());
  }
  return HttpResponse(std::move(t));
}

}  // namespace velmora::llm
