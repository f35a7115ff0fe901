/*
 * Tests that every consumer of the provider table agrees with it. For each configuring variable,
 * the model policy's available list, the Fast-tier choice, the setting text and the adapter built
 * from the environment must all point to that one row, and values that do not count must configure
 * nothing. Further tests compare the list with adapter construction over many combinations of
 * configured rows, check the bearer token local servers send, and pin the exact setting texts.
 * Each test starts from CleanEnvironment, so variables already set in the process cannot leak in.
 */
#include "llm/providers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>

#include "llm/anthropic_adapter.hpp"
#include "llm/gemini_adapter.hpp"
#include "llm/http_test_server.hpp"
#include "llm/model_policy.hpp"
#include "llm/openai_compatible.hpp"

namespace velmora::llm {
namespace {

using testing::EnvVar;

// Every variable the table names, unset for the test's lifetime and restored after it.
class CleanEnvironment {
 public:
  // Clears every key, switch, switch key and base variable of every row. Without this, a real key
  // in the process environment would make available_from_env non-empty and break the exact-list
  // expectations below.
  CleanEnvironment() {
    for (const auto& row : provider_rows()) {
      for (const char* key : row.keys)
        if (key) unset(key);
      if (row.switch_variable) unset(row.switch_variable);
      if (row.switch_key) unset(row.switch_key);
      unset(row.base_variable);
    }
  }

 private:
  // Stores an EnvVar with no value for the name. A std::list never relocates its elements as more
  // are added, so each stored EnvVar stays where it was built.
  void unset(const char* name) { saved_.emplace_back(name, std::nullopt); }
  std::list<EnvVar> saved_;
};

// The ways a row can be configured: each of its keys alone, or its switch.
std::vector<const char*> configuring_variables(const ProviderRow& row) {
  // For a two-key row this gives both names, and each is tested alone. For a local server it gives
  // only the switch, since switch_key never configures a row.
  std::vector<const char*> out;
  for (const char* key : row.keys)
    if (key) out.push_back(key);
  if (row.switch_variable) out.push_back(row.switch_variable);
  return out;
}

const char* configured_value(const ProviderRow& row) {
  // A switch counts only as exactly "1", while any non-empty text serves as a key.
  return row.switch_variable ? "1" : "k";
}

// The base address and default model of an adapter, when it speaks the row's protocol.
std::optional<std::pair<std::string, std::string>> speaks(const LlmProviderAdapter& adapter,
                                                          WireFormat wire) {
  // Returns nothing when the adapter is not the class that the row's wire format implies, so
  // ASSERT_TRUE on the result also checks that adapter_from_env picked the right protocol. The
  // port casts assume each adapter holds the HTTP port of its protocol.
  switch (wire) {
    case WireFormat::OpenAiCompatible:
      if (auto* a = dynamic_cast<const OpenAiCompatibleAdapter*>(&adapter))
        return std::pair{static_cast<const HttpPort&>(a->port()).base_url(), a->default_model()};
      break;
    case WireFormat::Anthropic:
      if (auto* a = dynamic_cast<const AnthropicAdapter*>(&adapter))
        return std::pair{static_cast<const HttpAnthropicPort&>(a->port()).base_url(), a->default_model()};
      break;
    case WireFormat::Gemini:
      if (auto* a = dynamic_cast<const GeminiAdapter*>(&adapter))
        return std::pair{static_cast<const HttpGeminiPort&>(a->port()).base_url(), a->default_model()};
      break;
  }
  return std::nullopt;
}

TEST(ProviderTable, EveryRowRoundTripsThroughItsVariables) {
  CleanEnvironment clean;
  auto policy = ModelPolicy::defaults();
  // With a clean environment nothing is available, so each single variable set below must make
  // exactly its own row available.
  ASSERT_TRUE(policy.available_from_env().empty());
  for (const auto& row : provider_rows()) {
    std::string name(provider_json_name(row.provider));
    // A key or a switch, never both: the setting text could name only one.
    ASSERT_NE(row.keys[0] != nullptr, row.switch_variable != nullptr) << name;
    for (const char* variable : configuring_variables(row)) {
      SCOPED_TRACE(variable);
      EXPECT_NE(provider_setting(row.provider).find(variable), std::string::npos);
      {
        EnvVar on(variable, configured_value(row));
        auto available = policy.available_from_env();
        EXPECT_EQ(available, std::vector<LlmProvider>{row.provider});
        // tier_models[2] is the Fast entry in frontier, balanced, fast, creative order. With no
        // provider or model named, resolve must pick that row's Fast entry.
        EXPECT_EQ(policy.resolve(ModelTier::Fast, available, std::nullopt, std::nullopt),
                  (ModelChoice{row.provider, row.tier_models[2], true}));
        auto adapter = adapter_from_env(row.provider, "chosen-model");
        ASSERT_TRUE(adapter);
        EXPECT_EQ(adapter->provider(), row.provider);
        auto built = speaks(*adapter, row.wire);
        ASSERT_TRUE(built);
        // No base variable is set, so every adapter must use the row's default_base.
        EXPECT_EQ(built->first, row.default_base);
        // Only OpenAI-compatible adapters take the chosen model as their default.
        EXPECT_EQ(built->second,
                  row.wire == WireFormat::OpenAiCompatible ? "chosen-model" : row.default_model);
        auto unnamed = adapter_from_env(row.provider, std::nullopt);
        ASSERT_TRUE(unnamed);
        auto unnamed_built = speaks(*unnamed, row.wire);
        ASSERT_TRUE(unnamed_built);
        // With no model named, every protocol falls back to the row's default_model.
        EXPECT_EQ(unnamed_built->second, row.default_model);
      }
      // Empty or not UTF-8 is no key; a switch counts only as exactly "1".
      std::vector<const char*> offs{"", "\xff"};
      // Values close to "1", such as a leading space, a trailing newline or another spelling, must
      // not turn a switch on.
      if (row.switch_variable) offs.insert(offs.end(), {"0", "true", " 1", "1\n"});
      for (const char* off : offs) {
        // Each value that does not count must both empty the list and make adapter_from_env return
        // null, so the two fail together.
        EnvVar unset(variable, off);
        EXPECT_TRUE(policy.available_from_env().empty()) << '"' << off << '"';
        EXPECT_FALSE(adapter_from_env(row.provider, std::nullopt)) << '"' << off << '"';
      }
    }
  }
}

TEST(ProviderTable, AdapterConstructionAgreesWithTheList) {
  CleanEnvironment clean;
  const auto rows = provider_rows();
  // A bitmask over row indices in which bit i set means row i is configured. With the table's nine
  // rows, all is 0x1FF.
  const std::uint32_t all = (1u << rows.size()) - 1;
  // Besides none and all, 0x155 configures rows 0, 2, 4, 6 and 8, and 0x0AA configures rows 1, 3,
  // 5 and 7. The loop below adds every set with exactly one row missing.
  std::vector<std::uint32_t> masks{0, all, 0x155 & all, 0x0AA & all};
  for (std::size_t i = 0; i < rows.size(); ++i) masks.push_back(all & ~(1u << i));
  for (std::uint32_t mask : masks) {
    std::list<EnvVar> env;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (mask & (1u << i))
        env.emplace_back(configuring_variables(rows[i]).back(), configured_value(rows[i]));
    auto listed = ModelPolicy::defaults().available_from_env();
    EXPECT_EQ(listed, configured_providers()) << mask;
    // kAllProviders includes the mock, which gets no adapter and therefore must never be listed
    // either.
    for (LlmProvider p : kAllProviders) {
      bool in_list = std::find(listed.begin(), listed.end(), p) != listed.end();
      EXPECT_EQ(adapter_from_env(p, std::nullopt) != nullptr, in_list)
          << provider_json_name(p) << " " << mask;
    }
  }
}

TEST(ProviderTable, LocalServersSendTheKeyTheyAreStartedWith) {
  CleanEnvironment clean;
  // The stub answers every request with a minimal completion, so the test only inspects the
  // headers it received.
  testing::TestServer server(
      [](const auto&) { return testing::Reply::json(R"({"choices":[{"message":{"content":"ok"}}]})"); });
  // What the server sees for each value of the key variable; unset and empty send nothing.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"sk-local", "Bearer sk-local"}};
  int local_rows = 0;
  for (const auto& row : provider_rows()) {
    if (!row.switch_key) continue;
    ++local_rows;
    SCOPED_TRACE(row.switch_key);
    // Pointing the base variable at the stub makes the local adapter send its request there.
    EnvVar base(row.base_variable, server.base_url());
    for (const auto& [key, header] : cases) {
      // The key is set before the switch, so the block below can check that the key alone
      // configures nothing.
      EnvVar set_key(row.switch_key, key);
      {
        // The key alone never turns the server on.
        EXPECT_TRUE(configured_providers().empty());
        EXPECT_FALSE(adapter_from_env(row.provider, std::nullopt));
      }
      EnvVar on(row.switch_variable, "1");
      EXPECT_EQ(configured_providers(), std::vector<LlmProvider>{row.provider});
      auto adapter = adapter_from_env(row.provider, std::nullopt);
      ASSERT_TRUE(adapter);
      LlmRequest request;
      request.provider = row.provider;
      request.messages.push_back({.role = "user", .content = "hi"});
      auto answer = testing::run_blocking(adapter->complete(request));
      ASSERT_TRUE(answer) << answer.error().message();
      auto sent = server.last_request();
      // An unset or empty key sends no header. A non-empty key arrives as "Bearer " followed by
      // the key, e.g. "Bearer sk-local".
      EXPECT_EQ(sent.has_header("authorization"), header.has_value());
      if (header) EXPECT_EQ(sent.header("authorization"), *header);
    }
  }
  // Exactly two rows have a switch_key. This keeps the loop from passing while testing nothing.
  EXPECT_EQ(local_rows, 2);
}

TEST(ProviderTable, SettingTexts) {
  using P = LlmProvider;
  std::pair<P, const char*> cases[] = {
      {P::Openai, "OPENAI_API_KEY"},
      {P::Anthropic, "ANTHROPIC_API_KEY"},
      {P::Mistral, "MISTRAL_API_KEY"},
      {P::Ollama, "VELMORA_USE_OLLAMA=1"},
      {P::Google, "GEMINI_API_KEY (or GOOGLE_API_KEY)"},
      {P::Minimax, "MINIMAX_API_KEY"},
      {P::Openrouter, "OPENROUTER_API_KEY"},
      {P::Huggingface, "HF_TOKEN"},
      {P::Lmstudio, "VELMORA_USE_LMSTUDIO=1"},
      {P::Mock, "nothing"},
  };
  for (auto [p, text] : cases) EXPECT_EQ(provider_setting(p), text);
  EXPECT_FALSE(provider_row(P::Mock));
  EXPECT_FALSE(adapter_from_env(P::Mock, std::nullopt));
  // for_provider must refuse a provider whose row does not speak the OpenAI-compatible format,
  // even when given a key.
  EXPECT_FALSE(OpenAiCompatibleAdapter::for_provider(P::Anthropic, "k"));
}

}  // namespace
}  // namespace velmora::llm
