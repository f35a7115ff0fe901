/*
 * Tests the HTTP client against local test servers and checks the pure helpers it relies on. Most
 * tests go through fetch, which awaits post and then reads the body either whole with read_all or
 * piece by piece with next_chunk, and through run_fetch, which runs one fetch to completion on a
 * fresh executor. The remaining tests check how VELMORA_HTTP_TIMEOUT and the CA certificate
 * variables are read, the header control-character check, path segment encoding, UTF-8 prefix
 * cutting, and the chunked UTF-8 decoder. The timeout and certificate tests set environment
 * variables through scoped EnvVar objects, so each case sees only its own values.
 */
#include "llm/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "async/executor.hpp"
#include "async/when_all.hpp"
#include "llm/http_test_server.hpp"
#include "llm/http_text.hpp"
#include "llm/http_tls_test_server.hpp"

namespace velmora::llm {
namespace {

using testing::Reply;
using testing::TestServer;

// What one fetch saw. If transport_ok is false, post itself failed and only error is set. If
// transport_ok is true and error is also set, the status line arrived but reading the body failed.
struct Outcome {
  bool transport_ok = false;
  std::string error;  // transport or read error
  int status = 0;
  std::string status_text;
  std::vector<std::string> chunks;  // raw chunks as delivered
  std::string body;
};

// The parameters are taken by value, so the URL, headers and body live in the coroutine frame
// across its suspensions. The client is built here so each call can use its own body cap.
async::Task<Outcome> fetch(std::string url, std::vector<HttpHeader> headers, std::string body, bool streamed,
                           std::size_t max_body = HttpClient::kDefaultMaxBodyBytes) {
  HttpClient client(max_body);
  Outcome out;
  // Resumes once the status line and headers have arrived, or with the transport error's text.
  auto response = co_await client.post(url, headers, std::move(body));
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  out.transport_ok = true;
  out.status = response->status();
  out.status_text = response->status_text();
  if (!streamed) {
    // A failed read_all yields only the error text. Any bytes received before the failure are not
    // kept in body.
    auto all = co_await response->read_all();
    if (all)
      out.body = *all;
    else
      out.error = all.error();
    co_return out;
  }
  // The loop has three exits: an error keeps the body gathered so far, nullopt marks the end of
  // the body, and any other result is a chunk that is both recorded and appended.
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      out.error = chunk.error();
      break;
    }
    if (!*chunk) break;
    out.chunks.push_back(**chunk);
    out.body += **chunk;
  }
  co_return out;
}

// Each call builds a new executor, and block_on runs the task until it finishes. The curl loop is
// per thread, so successive calls on the test thread share one multi handle and its connection
// cache.
Outcome run_fetch(const std::string& url, std::string body = "{}", bool streamed = false,
                  std::vector<HttpHeader> headers = {{"content-type", "application/json"}},
                  std::size_t max_body = HttpClient::kDefaultMaxBodyBytes) {
  async::Executor ex;
  return ex.block_on(fetch(url, std::move(headers), std::move(body), streamed, max_body));
}

class HttpClientTest : public ::testing::Test {};

TEST_F(HttpClientTest, PostsBodyAndHeadersAndReadsWholeBody) {
  TestServer server([](const auto&) { return Reply::json(R"({"ok":true})"); });
  // The é travels as its two UTF-8 bytes and must reach the server unchanged.
  auto out = run_fetch(server.base_url() + "/v1/chat", R"({"q":"é"})", false,
                       {{"content-type", "application/json"}, {"x-api-key", "k-123"}});
  ASSERT_TRUE(out.transport_ok) << out.error;
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.status_text, "200 OK");
  EXPECT_EQ(out.body, R"({"ok":true})");
  auto req = server.last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat");
  EXPECT_EQ(req.body, R"({"q":"é"})");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("x-api-key"), "k-123");
  // post appends an empty "Expect:" line, which stops curl from adding its 100-continue header.
  EXPECT_FALSE(req.has_header("expect"));
}

TEST_F(HttpClientTest, ErrorStatusKeepsBodyAndUsesStandardReasonPhrase) {
  struct Case {
    int status;
    const char* expected;
  };
  // The server's own reason phrase "Server Says Hi" is ignored, because status_text builds the
  // text from the number alone. 599 has no standard phrase, so only the digits come back.
  for (Case c : {Case{404, "404 Not Found"}, Case{429, "429 Too Many Requests"},
                 Case{500, "500 Internal Server Error"}, Case{599, "599"}}) {
    TestServer server(
        [&](const auto&) { return Reply::full(c.status, "nope", "text/plain", "Server Says Hi"); });
    auto out = run_fetch(server.base_url() + "/x");
    ASSERT_TRUE(out.transport_ok) << out.error;
    EXPECT_EQ(out.status_text, c.expected);
    EXPECT_EQ(out.body, "nope");
  }
}

TEST_F(HttpClientTest, UnreachablePortIsATransportError) {
  auto out = run_fetch("http://127.0.0.1:" + std::to_string(TestServer::unused_port()) + "/x");
  EXPECT_FALSE(out.transport_ok);
  EXPECT_FALSE(out.error.empty());
}

TEST_F(HttpClientTest, LargeRequestBodyArrivesWhole) {
  TestServer server([](const auto& req) { return Reply::json(std::to_string(req.body.size())); });
  // 3 << 20 is 3145728 bytes. The server answers with the length it received, so the expected body
  // is "3145728".
  std::string big(3 << 20, 'x');
  auto out = run_fetch(server.base_url() + "/big", big);
  ASSERT_TRUE(out.transport_ok) << out.error;
  EXPECT_EQ(out.body, std::to_string(big.size()));
  EXPECT_EQ(server.last_request().body, big);
}

TEST_F(HttpClientTest, StreamDeliversChunksInOrder) {
  TestServer server([](const auto&) {
    return Reply::stream({"data: a\n\n", "data: b\n\n", "data: c\n\n"}, 100);
  });
  auto out = run_fetch(server.base_url() + "/s", "{}", true);
  ASSERT_TRUE(out.transport_ok) << out.error;
  EXPECT_TRUE(out.error.empty()) << out.error;
  EXPECT_EQ(out.body, "data: a\n\ndata: b\n\ndata: c\n\n");
  // Pieces sent 100 ms apart reach the reader as they come, not all at the end.
  EXPECT_GE(out.chunks.size(), 2u);
}

TEST_F(HttpClientTest, ConnectionClosedMidStreamIsAReadErrorAfterTheData) {
  // The reply stops after "data: partial" without finishing the body, as the test name describes.
  TestServer server([](const auto&) { return Reply::stream({"data: a\n\n", "data: partial"}, 10, true); });
  auto out = run_fetch(server.base_url() + "/s", "{}", true);
  ASSERT_TRUE(out.transport_ok) << out.error;
  // Data received before the failure is still handed out, because next_chunk returns pending bytes
  // before it reports the error.
  EXPECT_EQ(out.body, "data: a\n\ndata: partial");
  EXPECT_FALSE(out.error.empty());

  auto whole = run_fetch(server.base_url() + "/s", "{}", false);
  // The status line arrived, so transport_ok is true. read_all then returns the error and drops
  // the partial body.
  ASSERT_TRUE(whole.transport_ok);
  EXPECT_FALSE(whole.error.empty());
}

TEST_F(HttpClientTest, HttpsToAPlainServerFailsInsteadOfDowngrading) {
  TestServer server([](const auto&) { return Reply::json("{}"); });
  // A TLS handshake with a plain HTTP port fails, and the server never parses a request from it.
  auto out = run_fetch("https://127.0.0.1:" + std::to_string(server.port()) + "/x");
  EXPECT_FALSE(out.transport_ok);
  EXPECT_FALSE(out.error.empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, UntrustedCertificateIsRejected) {
  testing::TlsTestServer server;
  auto out = run_fetch(server.url());
  EXPECT_FALSE(out.transport_ok);
  // The check looks for the word "certificate" in the error text, which comes from curl's error
  // buffer when verification fails.
  EXPECT_NE(out.error.find("certificate"), std::string::npos) << out.error;
}

TEST(CaCertificates, NamedByTheEnvironmentElseTheMachinesWhenLibcurlsOwnIsMissing) {
  // All three variables are cleared so that the built-in bundle and machine fallbacks are reached.
  testing::EnvVar bundle("CURL_CA_BUNDLE", std::nullopt), file("SSL_CERT_FILE", std::nullopt),
      dir("SSL_CERT_DIR", std::nullopt);
  auto own = std::filesystem::temp_directory_path() / "velmora-ca-test.pem";
  { std::ofstream(own) << ""; }
  // libcurl's own bundle is there: nothing changes.
  auto kept = ca_certificates_from_env_or_machine(own.c_str());
  EXPECT_FALSE(kept.file);
  EXPECT_FALSE(kept.dir);
  // It is not: the machine's bundle wherever its distribution keeps it.
  for (const char* missing : {"/nonexistent/ca-certificates.crt", static_cast<const char*>(nullptr)}) {
    // A missing path and a null pointer both mean the built-in bundle is absent, so the function
    // searches the machine's known locations. On a machine with only a hashed directory, dir is
    // set and file is empty.
    auto found = ca_certificates_from_env_or_machine(missing);
    ASSERT_TRUE(found.file || found.dir);
    if (found.file && !found.file->empty()) EXPECT_TRUE(std::filesystem::is_regular_file(*found.file)) << *found.file;
  }
  {
    testing::EnvVar empty("SSL_CERT_FILE", "");  // empty counts as unset
    EXPECT_FALSE(ca_certificates_from_env_or_machine(own.c_str()).file);
  }
  testing::EnvVar named_file("SSL_CERT_FILE", "/a.pem");
  // With the built-in bundle present, a named variable still wins, since the environment is
  // checked first.
  EXPECT_EQ(ca_certificates_from_env_or_machine(own.c_str()).file, "/a.pem");
  testing::EnvVar named_bundle("CURL_CA_BUNDLE", "/b.pem");
  testing::EnvVar named_dir("SSL_CERT_DIR", "/certs");
  // CURL_CA_BUNDLE takes precedence over SSL_CERT_FILE. SSL_CERT_DIR is reported alongside it.
  auto named = ca_certificates_from_env_or_machine(nullptr);
  EXPECT_EQ(named.file, "/b.pem");
  EXPECT_EQ(named.dir, "/certs");
  std::filesystem::remove(own);
}

TEST_F(HttpClientTest, ConcurrentRequestsOverlapOnOneThread) {
  // The server holds every answer until all requests are in flight at once, which can only
  // happen when the one client thread keeps them all open together.
  constexpr int kRequests = 8;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  // Each server handler waits up to 5 s for all eight requests to arrive. If the client sent them
  // one after another, the first handler would time out and answer "alone".
  TestServer server([&](const auto&) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    bool all = cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= kRequests; });
    return Reply::json(all ? "together" : "alone");
  });
  std::vector<async::Task<Outcome>> tasks;
  for (int i = 0; i < kRequests; ++i)
    tasks.push_back(fetch(server.base_url() + "/slow", {{"content-type", "application/json"}}, "{}", false));
  async::Executor ex;
  // when_all runs every fetch on this single executor, so all eight transfers sit on the same
  // multi handle at once.
  auto results = ex.block_on(async::when_all(std::move(tasks)));
  for (auto& r : results) {
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "together");
  }
}

TEST_F(HttpClientTest, HeaderTextWithControlCharactersIsNeverSent) {
  TestServer server([](const auto&) { return Reply::json("{}"); });
  // The values cover CR/LF injection, a lone LF or CR, a tab, an embedded NUL (built with an
  // explicit length of 3), DEL, and the C1 control U+0085 in its UTF-8 form.
  for (const std::string& value : std::vector<std::string>{"k\r\nX-Injected: yes", "k\n", "k\r", "k\tx", std::string("k\0x", 3), "k\x7f",
                            "k\xC2\x85"}) {
    auto out = run_fetch(server.base_url() + "/x", "{}", false, {{"x-api-key", value}});
    EXPECT_FALSE(out.transport_ok);
    EXPECT_EQ(out.error, "the value of header `x-api-key` holds control characters");
  }
  auto named = run_fetch(server.base_url() + "/x", "{}", false, {{"x-a\r\nX-Injected", "v"}});
  EXPECT_EQ(named.error, "a header name holds control characters");
  // Both kinds of rejection happen inside post before the transfer is attached, so nothing reaches
  // the server.
  EXPECT_TRUE(server.requests().empty());
  // Printable non-ASCII text is not a control character.
  auto ok = run_fetch(server.base_url() + "/x", "{}", false, {{"x-note", "caf\xC3\xA9 \xC2\xA0"}});
  EXPECT_TRUE(ok.transport_ok) << ok.error;
}

TEST(HttpTimeout, ReadFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<double> seconds;
  };
  // These cases cover surrounding blanks being trimmed, a leading '+' being accepted, and exponent
  // notation. "0.05s" fails because from_chars must consume the whole text. "nan" and "inf" fail
  // the finite check. "1e999" overflows, so from_chars reports an error.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                         {"", std::nullopt},
                                         {"2.5", 2.5},
                                         {" 3 ", 3.0},
                                         {"+1", 1.0},
                                         {"1e-3", 0.001},
                                         {"0", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"0.05s", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"nan", std::nullopt},
                                         {"inf", std::nullopt},
                                         {"1e999", std::nullopt}}) {
    testing::EnvVar env("VELMORA_HTTP_TIMEOUT", c.value);
    EXPECT_EQ(http_timeout_from_env(), c.seconds) << c.value.value_or("(unset)");
  }
}

TEST_F(HttpClientTest, TimeoutCoversTheWholeRequestWhenSet) {
  // The answer is held for 1500 ms, well past every limit set below.
  TestServer slow([](const auto&) { return Reply::json(R"({"ok":true})", 1500); });
  {
    testing::EnvVar env("VELMORA_HTTP_TIMEOUT", "0.2");
    auto out = run_fetch(slow.base_url() + "/x");
    EXPECT_FALSE(out.transport_ok);
    EXPECT_EQ(out.error, "the request took longer than VELMORA_HTTP_TIMEOUT (0.2 s)");
  }
  {
    // A tiny limit still applies (it is not rounded down to curl's "no limit").
    testing::EnvVar env("VELMORA_HTTP_TIMEOUT", "1e-9");
    // 1e-9 s is 1e-6 ms, which rounds up to 1 ms instead of 0. The text shows the shortest form
    // to_chars gives, "1e-09".
    EXPECT_EQ(run_fetch(slow.base_url() + "/x").error, "the request took longer than VELMORA_HTTP_TIMEOUT (1e-09 s)");
  }
  // A stream that stalls after its first chunk fails once the limit passes, after the data.
  TestServer stalled([](const auto&) {
    auto r = Reply::stream({"data: a\n\n", "data: b\n\n"}, 0);
    r.pieces[2].delay_ms = 1500;  // after the head and the first chunk
    return r;
  });
  {
    testing::EnvVar env("VELMORA_HTTP_TIMEOUT", "0.5");
    auto out = run_fetch(stalled.base_url() + "/x", "{}", true);
    ASSERT_TRUE(out.transport_ok) << out.error;
    EXPECT_EQ(out.body, "data: a\n\n");
    // The first chunk arrives within the limit and is returned. The timeout only surfaces on the
    // next read.
    EXPECT_EQ(out.error, "the request took longer than VELMORA_HTTP_TIMEOUT (0.5 s)");
  }
  // Values that are not a positive number are ignored: the slow answer arrives.
  TestServer late([](const auto&) { return Reply::json(R"({"ok":true})", 300); });
  // None of these values set CURLOPT_TIMEOUT_MS, so the answer that arrives after 300 ms still
  // completes.
  for (const char* ignored : {"0", "-0.05", "0.05s", "abc", "nan"}) {
    testing::EnvVar env("VELMORA_HTTP_TIMEOUT", ignored);
    auto out = run_fetch(late.base_url() + "/x");
    EXPECT_TRUE(out.transport_ok) << ignored << ": " << out.error;
    EXPECT_EQ(out.body, R"({"ok":true})") << ignored;
  }
}

TEST_F(HttpClientTest, BodyPastTheCapEndsTheTransfer) {
  // The cap is 1048576 bytes. A body of exactly that size passes, because on_body rejects a piece
  // only when it exceeds the room that is left.
  constexpr std::size_t cap = std::size_t{1} << 20;
  TestServer exact([&](const auto&) { return Reply::json(std::string(cap, 'x')); });
  auto fits = run_fetch(exact.base_url() + "/x", "{}", false, {}, cap);
  ASSERT_TRUE(fits.transport_ok) << fits.error;
  EXPECT_EQ(fits.body.size(), cap);
  EXPECT_TRUE(fits.error.empty()) << fits.error;

  // A body that would go on for 1 GiB is cut off at the cap, whole or streamed.
  TestServer endless([](const auto&) { return Reply::endless({"x"}, std::string(65536, 'x'), std::size_t{1} << 30); });
  for (bool streamed : {false, true}) {
    auto out = run_fetch(endless.base_url() + "/x", "{}", streamed, {}, cap);
    ASSERT_TRUE(out.transport_ok) << out.error;
    EXPECT_EQ(out.error, "the answer body is larger than 1 MiB");
    // The piece that would pass the cap is refused before it is appended, so the body never goes
    // beyond it.
    EXPECT_LE(out.body.size(), cap);
  }
}

TEST(HttpText, ControlCharactersAndPathSegments) {
  // Plain ASCII, é and the no-break space pass. The C0 controls, DEL and the C1 range U+0080 to
  // U+009F (encoded as C2 80 to C2 9F) are all flagged.
  EXPECT_FALSE(has_control_characters("sk-abc_DEF.123 caf\xC3\xA9 \xC2\xA0"));
  for (const std::string& bad : std::vector<std::string>{"a\r", "a\n", "\t", std::string("\0", 1), "\x1F", "\x7F", "\xC2\x80", "\xC2\x9F"})
    EXPECT_TRUE(has_control_characters(bad)) << bad;

  struct Case {
    const char* in;
    const char* out;
  };
  // Letters, digits, '-', '.', '_' and '~' are kept. '/', '?', '%', '#', ':', '@', spaces and
  // non-ASCII bytes are percent-encoded. A segment that is only "." or ".." has its dots encoded
  // too.
  for (Case c : {Case{"gemini-2.5-flash", "gemini-2.5-flash"}, Case{"a_b~c", "a_b~c"},
                 Case{"gemini-x?alt=json&q=", "gemini-x%3Falt%3Djson%26q%3D"},
                 Case{"gemini/../../v1/secret", "gemini%2F..%2F..%2Fv1%2Fsecret"},
                 Case{"g#f%20 é", "g%23f%2520%20%C3%A9"}, Case{"..", "%2E%2E"}, Case{".", "%2E"},
                 Case{"a:b@c", "a%3Ab%40c"}, Case{"", ""}}) {
    EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
  }

  // utf8_prefix cuts at the byte limit but backs off to a character boundary. "ab\xC3\xA9" cut at
  // 3 drops the half of é that would be left, giving "ab".
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  EXPECT_EQ(utf8_prefix("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(utf8_prefix("a\xE2\x82\xAC", 3), "a");
  EXPECT_EQ(utf8_prefix("a\xE2\x82\xAC", 4), "a\xE2\x82\xAC");
}

TEST(Utf8ChunkDecoder, SplitCharactersAndInvalidBytes) {
  struct Case {
    std::vector<std::string> chunks;
    std::string expected;
  };
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80",
                    bad = "\xEF\xBF\xBD";
  // push holds back an incomplete sequence until the next chunk completes it. Invalid bytes become
  // U+FFFD (EF BF BD). finish turns a sequence left unfinished at the end into one replacement.
  std::vector<Case> cases = {
      {{"a\xC3", "\xA9z"}, "a" + e_acute + "z"},
      {{"\xE2", "\x82", "\xAC"}, euro},
      {{"\xF0\x9F", "\x98\x80!"}, emoji + "!"},
      {{"a\xFFz"}, "a" + bad + "z"},
      {{"\xE2\x82z"}, bad + "z"},           // truncated sequence: one replacement
      {{"\xE2\x82", "z"}, bad + "z"},       // ...also across a chunk boundary
      {{"\xED\xA0\x80"}, bad + bad + bad},  // surrogate: every byte replaced
      {{"\xC0\xAF"}, bad + bad},            // overlong
      {{"ok\xF0\x9F\x98"}, "ok" + bad},     // unfinished at the end of the body
  };
  for (const auto& c : cases) {
    Utf8ChunkDecoder d;
    std::string out;
    for (const auto& chunk : c.chunks) out += d.push(chunk);
    out += d.finish();
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
}  // namespace velmora::llm
