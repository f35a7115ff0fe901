/*
 * The constructor builds the key, certificate and server context, binds a listening socket and
 * starts one thread running serve, which handles one connection at a time until stopping_ is set.
 * The destructor sets stopping_ and shuts the socket down so a blocked accept returns. It then
 * joins the thread, and only after that frees the OpenSSL objects the thread used.
 */
#pragma once
// A TLS server on 127.0.0.1 with a freshly made self-signed certificate, for checking that
// the transport verifies the peer. It counts finished handshakes and answers any request
// with a small JSON body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace velmora::llm::testing {

class TlsTestServer {
 public:
  TlsTestServer() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // The certificate is valid from an hour before creation to an hour after, and names itself as
    // issuer.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!key_ || !ctx_ || SSL_CTX_use_certificate(ctx_, cert_) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, key_) != 1)
      throw std::runtime_error("TLS setup failed");

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from value-initialization, so the system picks a free one, which
    // getsockname reads back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TlsTestServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int handshakes() const { return handshakes_; }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      // A failed accept goes back to the loop test, which ends the thread once stopping_ is set.
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // Only handshakes that complete are counted. One read of up to 4096 bytes is taken, and the
      // fixed reply is sent whatever it asked for.
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        char buf[4096];
        SSL_read(ssl, buf, sizeof buf);
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

}  // namespace velmora::llm::testing
