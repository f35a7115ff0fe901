/*
 * Checks that each provider's base-address variable sends requests from real adapters, built as
 * the engine builds them, to a local TestServer under the right path. Unset or empty values must
 * keep the built-in address. Bad values must fail every call with a provider error that names the
 * variable. Each adapter is built after its variable is set, because the variable is read when the
 * adapter is built. OLLAMA_HOST shorthand is checked directly against ollama_base_from_host.
 */
#include "llm/base_address.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "llm/anthropic_adapter.hpp"
#include "llm/gemini_adapter.hpp"
#include "llm/http_test_server.hpp"
#include "llm/openai_compatible.hpp"

namespace velmora::llm {
namespace {

using testing::EnvVar;
using testing::Reply;
using testing::run_blocking;
using testing::TestServer;

// A minimal request: one user message "hi" for the given provider.
LlmRequest simple_request(LlmProvider provider) {
  LlmRequest r;
  r.provider = provider;
  LlmMessage m;
  m.role = "user";
  m.content = "hi";
  r.messages.push_back(std::move(m));
  return r;
}

struct Preset {
  LlmProvider provider;
  // The adapter as the engine builds it from the environment.
  std::function<std::unique_ptr<LlmProviderAdapter>()> build;
  // The request path below the base address.
  std::string path;
};

std::vector<Preset> presets() {
  using A = OpenAiCompatibleAdapter;
  // Turns the possibly empty result of a from_env factory into a pointer, null when it holds
  // nothing, so a failed build trips ASSERT_TRUE(adapter).
  auto from_env = [](auto adapter) -> std::unique_ptr<LlmProviderAdapter> {
    return adapter ? std::move(*adapter) : nullptr;
  };
  return {
      {LlmProvider::Openai, [] { return A::openai("k"); }, "/chat/completions"},
      {LlmProvider::Mistral, [] { return A::mistral("k"); }, "/chat/completions"},
      {LlmProvider::Minimax, [] { return A::minimax("k"); }, "/chat/completions"},
      {LlmProvider::Openrouter, [] { return A::openrouter("k"); }, "/chat/completions"},
      {LlmProvider::Huggingface, [] { return A::huggingface("k"); }, "/chat/completions"},
      {LlmProvider::Lmstudio, [] { return A::lmstudio(); }, "/chat/completions"},
      {LlmProvider::Anthropic, [=] { return from_env(AnthropicAdapter::from_env()); }, "/v1/messages"},
      {LlmProvider::Google, [=] { return from_env(GeminiAdapter::from_env()); },
       "/models/gemini-2.5-flash:generateContent"},
  };
}

TEST(BaseAddress, EachVariableSendsTheRequestToItsServerAndPath) {
  TestServer server([](const auto&) { return Reply::json("{}"); });
  // Placeholder keys so the Anthropic and Gemini adapters can be built from the environment at
  // all.
  EnvVar anthropic_key("ANTHROPIC_API_KEY", "k");
  EnvVar gemini_key("GEMINI_API_KEY", "k");
  for (const auto& p : presets()) {
    std::string variable(base_address_variable(p.provider));
    // Trailing "/" of the value are dropped before the path is added.
    EnvVar base(variable.c_str(), server.base_url() + "/gw/" + variable + "//");
    auto adapter = p.build();
    ASSERT_TRUE(adapter) << variable;
    std::size_t before = server.requests().size();
    (void)run_blocking(adapter->complete(simple_request(p.provider)));
    // The reply's content does not matter; the check is only that exactly one request arrived, and
    // at which target.
    ASSERT_EQ(server.requests().size(), before + 1) << variable;
    EXPECT_EQ(server.last_request().target, "/gw/" + variable + p.path) << variable;
  }

  // OLLAMA_HOST follows Ollama's own convention: a host and port, the server's API under /v1.
  EnvVar host("OLLAMA_HOST", "127.0.0.1:" + std::to_string(server.port()));
  (void)run_blocking(OpenAiCompatibleAdapter::ollama()->complete(simple_request(LlmProvider::Ollama)));
  EXPECT_EQ(server.last_request().target, "/v1/chat/completions");
  // A base URL the caller gives wins over the environment.
  EnvVar other("LMSTUDIO_BASE_URL", "http://127.0.0.1:1/v1");
  (void)run_blocking(OpenAiCompatibleAdapter::lmstudio(std::nullopt, server.base_url() + "/mine")
                         ->complete(simple_request(LlmProvider::Lmstudio)));
  // LMSTUDIO_BASE_URL points at port 1, so a request arriving at "/mine" on the test server shows
  // the explicit base was used.
  EXPECT_EQ(server.last_request().target, "/mine/chat/completions");
}

TEST(BaseAddress, UnsetOrEmptyKeepsTheBuiltInAddress) {
  for (auto p : {LlmProvider::Openai, LlmProvider::Anthropic, LlmProvider::Mistral, LlmProvider::Google,
                 LlmProvider::Minimax, LlmProvider::Openrouter, LlmProvider::Huggingface, LlmProvider::Lmstudio,
                 LlmProvider::Ollama}) {
    std::string variable(base_address_variable(p));
    ASSERT_FALSE(variable.empty());
    // Covers both an unset variable (nullopt) and an empty one.
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
      EnvVar env(variable.c_str(), value);
      EXPECT_EQ(provider_base_url(p), std::string(builtin_base_address(p))) << variable;
    }
  }
  EXPECT_EQ(builtin_base_address(LlmProvider::Anthropic), "https://api.anthropic.com");
  EXPECT_EQ(builtin_base_address(LlmProvider::Google), "https://generativelanguage.googleapis.com/v1beta");
  // The mock provider has no row, so asking for its base address fails.
  EXPECT_FALSE(provider_base_url(LlmProvider::Mock));
}

TEST(BaseAddress, AnythingElseFailsEveryCallAsData) {
  TestServer server([](const auto&) { return Reply::json("{}"); });
  EnvVar anthropic_key("ANTHROPIC_API_KEY", "k");
  EnvVar gemini_key("GEMINI_API_KEY", "k");
  auto prefix_of = [](LlmProvider p) -> std::pair<std::string, std::string> {
    if (p == LlmProvider::Anthropic) return {"anthropic request failed: ", "anthropic stream request failed: "};
    if (p == LlmProvider::Google) return {"gemini request failed: ", "gemini stream request failed: "};
    return {"openai-compatible request failed: ", "openai-compatible stream request failed: "};
  };
  // Each value breaks a different rule: no scheme, wrong scheme, nothing after "//", empty
  // authority, a space, a query, a fragment, a space in the host, CR LF, and a leading space.
  for (const char* bad : {"api.example.com/v1", "ftp://example.com/v1", "http://", "http:///v1", "not a url",
                          "http://example.com/v1?key=1", "http://example.com/v1#x", "http://exa mple.com",
                          "http://example.com/v1\r\nX-Injected: yes", " http://example.com"}) {
    for (const auto& p : presets()) {
      std::string variable(base_address_variable(p.provider));
      EnvVar base(variable.c_str(), bad);
      auto adapter = p.build();
      // Building the adapter succeeds even with a bad value; the failure only shows up on each
      // call, as an error value.
      ASSERT_TRUE(adapter) << variable;
      auto [plain_prefix, stream_prefix] = prefix_of(p.provider);
      std::string why = variable + " is not an absolute http(s) URL";
      auto plain = run_blocking(adapter->complete(simple_request(p.provider)));
      ASSERT_FALSE(plain) << variable << " = " << bad;
      EXPECT_EQ(plain.error().message(), "provider error: " + plain_prefix + why);
      auto streamed = run_blocking(adapter->stream(simple_request(p.provider), [](std::string_view) {}));
      ASSERT_FALSE(streamed);
      // Streaming fails the same way, with the stream prefix in front of the same reason.
      EXPECT_EQ(streamed.error().message(), "provider error: " + stream_prefix + why);
    }
  }
  // Failures specific to OLLAMA_HOST: a wrong scheme, a non-numeric port, nothing after "//", a
  // query after the path, and a space.
  for (const char* bad : {"ftp://example.com", "example.com:port", "http://", "example.com:1/v1?x=1", "a b"}) {
    EnvVar host("OLLAMA_HOST", bad);
    auto result = run_blocking(OpenAiCompatibleAdapter::ollama()->complete(simple_request(LlmProvider::Ollama)));
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message(),
              "provider error: openai-compatible request failed: OLLAMA_HOST is neither a host with an optional "
              "port nor an absolute http(s) URL");
  }
  // None of the bad values ever produced a request.
  EXPECT_TRUE(server.requests().empty());
}

TEST(BaseAddress, OllamaHostForms) {
  struct Case {
    const char* host;
    const char* base;
  };
  // Covers the default port, an explicit port, an empty host, surrounding spaces, bare and
  // bracketed IPv6, full URLs with a trailing slash trimmed, and a path after the port.
  for (Case c : {Case{"example.com", "http://example.com:11434/v1"},
                 Case{"example.com:8080", "http://example.com:8080/v1"}, Case{":5000", "http://127.0.0.1:5000/v1"},
                 Case{"0.0.0.0", "http://0.0.0.0:11434/v1"}, Case{" example.com ", "http://example.com:11434/v1"},
                 Case{"::1", "http://[::1]:11434/v1"}, Case{"[::1]:7", "http://[::1]:7/v1"},
                 Case{"https://ollama.example.com", "https://ollama.example.com/v1"},
                 Case{"http://proxy:3000/ollama/", "http://proxy:3000/ollama/v1"},
                 Case{"example.com:8080/sub", "http://example.com:8080/sub/v1"}}) {
    EXPECT_EQ(ollama_base_from_host(c.host), std::optional<std::string>(c.base)) << c.host;
  }
}

}  // namespace
}  // namespace velmora::llm
