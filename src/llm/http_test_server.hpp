#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the tests and benchmarks of the HTTP transport and
// the provider adapters. Each connection is served on its own thread; the handler picks a
// scripted reply, and every request (target, headers, body) is recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/executor.hpp"
#include "async/task.hpp"

namespace velmora::llm::testing {

// Runs one task to its end on a fresh executor.
template <typename T>
T run_blocking(async::Task<T> task) {
  async::Executor executor;
  return executor.block_on(std::move(task));
}

// Cuts text into pieces at the given byte offsets (ascending).
inline std::vector<std::string> split_at(const std::string& text, std::vector<std::size_t> cuts) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (auto cut : cuts) {
    out.push_back(text.substr(from, cut - from));
    from = cut;
  }
  out.push_back(text.substr(from));
  return out;
}

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.contains(name); }
};

// Sets one environment variable (or unsets it, given nothing) for a scope, then restores it.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A scripted answer: pieces of raw bytes written one by one, with a pause before each.
struct Reply {
  struct Piece {
    int delay_ms = 0;
    std::string bytes;
  };
  std::vector<Piece> pieces;
  bool keep_alive = false;
  // After the pieces: raw bytes from `more` until it gives nothing or the client goes away.
  std::function<std::optional<std::string>()> more;
  // Then: the connection stays open, sending nothing, until the client closes it or this many
  // milliseconds pass.
  int hold_ms = 0;

  // A chunked event stream whose pieces go out as chunks, then `filler` as one chunk after
  // another until `limit` bytes of it were sent or the client hangs up. The server never ends
  // the stream on its own before the limit.
  static Reply endless(std::vector<std::string> parts, std::string filler, std::size_t limit) {
    Reply r = stream(std::move(parts), 0, true);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", filler.size());
    std::string chunk = std::string(size) + filler + "\r\n";
    auto sent = std::make_shared<std::size_t>(0);
    r.more = [chunk, sent, step = filler.size(), limit]() -> std::optional<std::string> {
      if (*sent >= limit) return std::nullopt;
      *sent += step;
      return chunk;
    };
    return r;
  }

  // A complete answer with a Content-Length. `reason` is the server's own status text.
  static Reply full(int status, std::string body, std::string content_type = "application/json",
                    std::string reason = "Whatever", int delay_ms = 0, bool keep_alive = false) {
    Reply r;
    r.keep_alive = keep_alive;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    head += "Content-Type: " + content_type + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    r.pieces.push_back({delay_ms, head + body});
    return r;
  }
  static Reply json(std::string body, int delay_ms = 0, bool keep_alive = false) {
    return full(200, std::move(body), "application/json", "OK", delay_ms, keep_alive);
  }

  // A chunked event stream; each piece goes out as its own chunk after `gap_ms`. With
  // `cut` the connection closes without the closing chunk.
  static Reply stream(std::vector<std::string> parts, int gap_ms = 15, bool cut = false, int status = 200) {
    Reply r;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " OK\r\n";
    head += "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    r.pieces.push_back({0, head});
    for (auto& p : parts) {
      if (p.empty()) continue;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", p.size());
      r.pieces.push_back({gap_ms, std::string(size) + p + "\r\n"});
    }
    if (!cut) r.pieces.push_back({gap_ms, "0\r\n\r\n"});
    return r;
  }
};

class TestServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    // Loopback traffic must never go through a proxy named by the environment.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // Connections held open after their answer that the client closed first.
  int closed_by_client() const { return closed_by_client_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  RecordedRequest last_request() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) throw std::runtime_error("no request recorded");
    return requests_.back();
  }

  // A port on 127.0.0.1 that nothing listens on.
  static int unused_port() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Appends what the peer sends next; false when it closed, stalled or the server stops.
  bool read_more(int fd, std::string& buf) {
    pollfd p{fd, POLLIN, 0};
    int waited = 0;
    for (;;) {
      int r = ::poll(&p, 1, 50);
      if (r < 0) return false;
      if (r > 0) break;
      waited += 50;
      if (stopping_ || waited >= 10000) return false;
    }
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd) {
    std::string buf;
    while (!stopping_) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // Not HTTP (a TLS handshake, say): hang up at once.
        if (!buf.empty() && !std::isupper(static_cast<unsigned char>(buf[0]))) break;
        if (!read_more(fd, buf)) {
          ::close(fd);
          return;
        }
      }
      if (end == std::string::npos) break;
      RecordedRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.find(' ', sp1 + 1);
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        pos = next + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      std::size_t length = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end())
        length = std::strtoull(it->second.c_str(), nullptr, 10);
      while (buf.size() < length) {
        if (!read_more(fd, buf)) {
          ::close(fd);
          return;
        }
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      Reply reply = handler_(req);
      bool sent = true;
      for (auto& piece : reply.pieces) {
        if (piece.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(piece.delay_ms));
        if (!send_all(fd, piece.bytes)) {
          sent = false;
          break;
        }
      }
      if (sent && reply.more) {
        while (!stopping_) {
          auto bytes = reply.more();
          if (!bytes) break;
          if (!send_all(fd, *bytes)) {
            sent = false;
            break;
          }
        }
      }
      if (sent && reply.hold_ms > 0) hold(fd, reply.hold_ms);
      if (!sent || !reply.keep_alive) break;
    }
    ::close(fd);
  }

  // Waits for the client to close the connection, for at most `ms`.
  void hold(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    for (int waited = 0; waited < ms && !stopping_; waited += 20) {
      if (::poll(&p, 1, 20) > 0) {
        char tmp[256];
        if (::recv(fd, tmp, sizeof tmp, 0) <= 0) {
          ++closed_by_client_;
          return;
        }
      }
    }
  }

  static bool send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> closed_by_client_{0};
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace velmora::llm::testing
