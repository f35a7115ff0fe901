/*
 * Tests the model policy: the default table and preference order, how resolve picks a provider and
 * model from the available providers and optional overrides, the compact JSON of a choice, and the
 * parsing of override texts and provider lists. The environment test reads the real process
 * environment. ScopedEnv therefore saves and unsets every variable the policy reads before the
 * cases run, clears them between cases, and puts the saved values back when the test ends.
 */
#include "llm/model_policy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace velmora::llm {
namespace {

using P = LlmProvider;
using T = ModelTier;

// The loop at the end proves that every preferred provider has a model for each of the four tiers.
// A resolve over the defaults therefore finds a model as soon as any preferred provider is
// available.
TEST(ModelPolicy, DefaultTableAndPreference) {
  auto policy = ModelPolicy::defaults();
  EXPECT_EQ(policy.preference, (std::vector<P>{P::Anthropic, P::Openai, P::Google, P::Mistral, P::Openrouter,
                                               P::Minimax, P::Huggingface, P::Ollama, P::Lmstudio}));
  EXPECT_EQ(policy.model_for(P::Anthropic, T::Creative), "claude-fable-5");
  EXPECT_EQ(policy.model_for(P::Openai, T::Fast), "gpt-4o-mini");
  EXPECT_EQ(policy.model_for(P::Google, T::Frontier), "gemini-2.5-pro");
  EXPECT_EQ(policy.model_for(P::Mistral, T::Balanced), "mistral-medium-latest");
  EXPECT_EQ(policy.model_for(P::Openrouter, T::Balanced), "openai/gpt-4o-mini");
  // Mock has no table entry, so model_for gives nothing for it; that is why choices for Mock below
  // carry kFallbackModel.
  EXPECT_EQ(policy.model_for(P::Mock, T::Fast), std::nullopt);
  for (P p : policy.preference)
    for (T t : {T::Frontier, T::Balanced, T::Fast, T::Creative}) EXPECT_TRUE(policy.model_for(p, t));
}

// resolve searches in the policy's preference order, not in the order of the available list. For
// example, Fast with {Ollama, Openai} yields Openai, because Openai comes earlier in the
// preference.
TEST(ModelPolicy, Resolve) {
  auto policy = ModelPolicy::defaults();
  // A policy whose first preference has no entry for the tier.
  auto gappy = policy;
  // Removing one entry from the first preference lets a case show the search passing over an
  // available provider that has no model for the tier.
  gappy.models[P::Anthropic].erase(T::Fast);
  struct Case {
    const ModelPolicy* policy;
    T tier;
    std::vector<P> available;
    std::optional<P> provider;
    std::optional<std::string> model;
    // Empty or Mock-only availability gives Mock with the fallback model. A model override alone
    // goes with the first available provider in preference order, or with Mock when none is
    // available. An empty override model is kept as given. A provider override alone takes that
    // provider's table model, or the fallback when the table has none.
    ModelChoice expected;
  } cases[] = {
      {&policy, T::Balanced, {}, {}, {}, {P::Mock, "mock-model", false}},
      {&policy, T::Fast, {P::Ollama, P::Openai}, {}, {}, {P::Openai, "gpt-4o-mini", true}},
      {&policy, T::Creative, {P::Anthropic}, {}, {}, {P::Anthropic, "claude-fable-5", true}},
      {&policy, T::Fast, {P::Mock, P::Mock}, {}, {}, {P::Mock, "mock-model", false}},
      {&gappy, T::Fast, {P::Anthropic, P::Lmstudio}, {}, {}, {P::Lmstudio, "local-model", true}},
      // Overrides: never recommended.
      {&policy, T::Fast, {P::Mistral, P::Google}, {}, "my-model", {P::Google, "my-model", false}},
      {&policy, T::Fast, {P::Mistral}, {}, "", {P::Mistral, "", false}},
      {&policy, T::Fast, {}, {}, "x", {P::Mock, "x", false}},
      {&policy, T::Balanced, {}, P::Ollama, {}, {P::Ollama, "mistral", false}},
      {&policy, T::Balanced, {P::Openai}, P::Mock, {}, {P::Mock, "mock-model", false}},
      {&policy, T::Frontier, {P::Openai}, P::Anthropic, "m", {P::Anthropic, "m", false}},
      // With an override the first available provider is taken even without a table entry.
      {&gappy, T::Fast, {P::Anthropic, P::Openai}, {}, "z", {P::Anthropic, "z", false}},
      {&gappy, T::Fast, {P::Anthropic}, P::Anthropic, {}, {P::Anthropic, "mock-model", false}},
  };
  for (const auto& c : cases) {
    auto got = c.policy->resolve(c.tier, c.available, c.provider, c.model);
    // Printing the choice's JSON makes a failing case readable in the output.
    EXPECT_EQ(got, c.expected) << got.to_json_text();
  }
}

// Fixes the key order provider, model, recommended, and shows that a quote inside the model is
// escaped.
TEST(ModelChoice, CompactJson) {
  EXPECT_EQ((ModelChoice{P::Anthropic, "claude-sonnet-4-6", true}).to_json_text(),
            R"({"provider":"anthropic","model":"claude-sonnet-4-6","recommended":true})");
  EXPECT_EQ((ModelChoice{P::Mock, "a\"b", false}).to_json_text(),
            R"({"provider":"mock","model":"a\"b","recommended":false})");
}

// Each case expects either an exact override or an exact error text. Null members and unknown keys
// are ignored, and provider names are case-sensitive. A wrong provider type is reported before a
// wrong model type, whatever their order in the text.
TEST(ParseOverride, ValuesAndErrors) {
  struct Case {
    const char* text;
    std::optional<ModelOverride> ok;
    const char* error;
  } cases[] = {
      {"null", ModelOverride{}, nullptr},
      {"{}", ModelOverride{}, nullptr},
      {R"({"provider":null,"model":null,"extra":[1]})", ModelOverride{}, nullptr},
      {R"({"provider":"ollama"})", ModelOverride{P::Ollama, {}}, nullptr},
      {R"({"model":" Any Model "})", ModelOverride{{}, " Any Model "}, nullptr},
      {R"({"provider":"mock","model":""})", ModelOverride{P::Mock, ""}, nullptr},
      {"[]", {}, "override must be a JSON object"},
      {"\"openai\"", {}, "override must be a JSON object"},
      {R"({"provider":"Openai"})", {}, "unknown provider 'Openai'"},
      {R"({"provider":"it's"})", {}, "unknown provider 'it's'"},
      {R"({"provider":1})", {}, "override.provider must be a string"},
      {R"({"provider":"openai","model":2})", {}, "override.model must be a string"},
      // The provider is checked first.
      {R"({"model":2,"provider":true})", {}, "override.provider must be a string"},
  };
  for (const auto& c : cases) {
    auto r = parse_override(c.text);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.ok) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  auto bad = parse_override("{");
  ASSERT_FALSE(bad);
  // rfind with position 0 only checks that the error starts with this text; anything the reader
  // adds after it may vary.
  EXPECT_EQ(bad.error().rfind("invalid override JSON: EOF while parsing an object at line 1 column 1", 0), 0u)
      << bad.error();
}

TEST(ParseProviderList, ReadsNamesAndReportsFaults) {
  // Duplicates are kept in their original order; whitespace around items is accepted.
  EXPECT_EQ(*parse_provider_list(R"([ "openai" , "ollama","openai"])"),
            (std::vector<P>{P::Openai, P::Ollama, P::Openai}));
  EXPECT_EQ(*parse_provider_list("[]"), std::vector<P>{});
  // Empty text, non-arrays, non-string items, wrong case, a trailing comma, trailing text and null
  // all fail.
  for (const char* bad : {"", "{}", "[1]", R"(["Openai"])", R"(["openai",])", R"(["openai"] x)", "null"})
    EXPECT_FALSE(parse_provider_list(bad)) << bad;
  EXPECT_EQ(provider_list_json(std::vector<P>{P::Anthropic, P::Google}), R"(["anthropic","google"])");
  // An empty list renders as "[]".
  EXPECT_EQ(provider_list_json({}), "[]");
}

// Sets and restores a group of environment variables for one test.
class ScopedEnv {
 public:
  // Every variable that decides availability; two of them, GEMINI_API_KEY and GOOGLE_API_KEY, both
  // enable the same provider.
  static constexpr const char* kNames[] = {"ANTHROPIC_API_KEY",   "OPENAI_API_KEY",  "GEMINI_API_KEY",
                                           "GOOGLE_API_KEY",      "MISTRAL_API_KEY", "OPENROUTER_API_KEY",
                                           "MINIMAX_API_KEY",     "HF_TOKEN",        "VELMORA_USE_OLLAMA",
                                           "VELMORA_USE_LMSTUDIO"};
  // Records only the variables that were set, then unsets all of them, so each test starts with
  // none.
  ScopedEnv() {
    for (const char* n : kNames) {
      if (const char* v = getenv(n)) saved_.emplace_back(n, v);
      unsetenv(n);
    }
  }
  // Unsets all the names first, so variables that were set only by the test disappear, then
  // restores the saved values.
  ~ScopedEnv() {
    for (const char* n : kNames) unsetenv(n);
    for (auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }
  void set(const char* n, const char* v) { setenv(n, v, 1); }
  // Unlike the destructor, this leaves saved_ untouched, so the originals can still be restored at
  // the end.
  void clear() {
    for (const char* n : kNames) unsetenv(n);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Switches count only for the exact value "1". Empty keys and invalid UTF-8 count as unset. Either
// Google variable alone is enough. The result follows the preference order, not the order in which
// the variables were set.
TEST(AvailableFromEnv, KeysAndSwitches) {
  ScopedEnv env;
  auto policy = ModelPolicy::defaults();
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    std::vector<P> expected;
  } cases[] = {
      {{}, {}},
      {{{"VELMORA_USE_OLLAMA", "true"}, {"VELMORA_USE_LMSTUDIO", "1 "}}, {}},
      {{{"VELMORA_USE_OLLAMA", "1"}, {"VELMORA_USE_LMSTUDIO", "1"}}, {P::Ollama, P::Lmstudio}},
      {{{"GEMINI_API_KEY", ""}, {"GOOGLE_API_KEY", "g"}}, {P::Google}},
      {{{"GEMINI_API_KEY", "g"}, {"GOOGLE_API_KEY", "g"}}, {P::Google}},
      {{{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", ""}}, {}},
      {{{"VELMORA_USE_OLLAMA", "1"}, {"HF_TOKEN", "h"}, {"OPENAI_API_KEY", "o"}, {"ANTHROPIC_API_KEY", "a"}},
       {P::Anthropic, P::Openai, P::Huggingface, P::Ollama}},
      {{{"MINIMAX_API_KEY", "m"}, {"OPENROUTER_API_KEY", "r"}, {"MISTRAL_API_KEY", "s"}},
       {P::Mistral, P::Openrouter, P::Minimax}},
      // Not valid UTF-8: counts as unset.
      {{{"OPENAI_API_KEY", "\xff\xfe"}, {"MISTRAL_API_KEY", "caf\xc3\xa9"}}, {P::Mistral}},
      {{{"VELMORA_USE_OLLAMA", "1\xc3"}}, {}},
  };
  for (const auto& c : cases) {
    // Clearing before each case keeps variables from earlier cases from leaking into later ones.
    env.clear();
    for (auto [n, v] : c.vars) env.set(n, v);
    // The variable count is printed only to tell the failing case apart.
    EXPECT_EQ(policy.available_from_env(), c.expected) << c.vars.size();
  }
  // The environment is read anew at every call.
  env.clear();
  EXPECT_TRUE(policy.available_from_env().empty());
  // Setting a key after an empty result changes the next call, which shows that no earlier reading
  // is cached.
  env.set("OPENAI_API_KEY", "k");
  EXPECT_EQ(policy.available_from_env(), std::vector<P>{P::Openai});
}

}  // namespace
}  // namespace velmora::llm
