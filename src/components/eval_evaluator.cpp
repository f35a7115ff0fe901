/*
 * Three text-similarity metrics, and a builder that picks one by name and returns a component that
 * scores two channels. build_evaluator checks every param once, in a fixed order, and keeps the
 * chosen metric as a plain function pointer. Each run reads both channels as text and writes the
 * score. When passInto is set, it also writes a boolean pass flag.
 */
#include "components/eval_evaluator.hpp"

#include <unordered_map>
#include <unordered_set>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velmora::components {

double exact_score(std::string_view expected, std::string_view actual) {
  return core::trim(expected) == core::trim(actual) ? 1.0 : 0.0;
}

// Tokens are matched as a multiset. Example: expected "the cat" against actual "the cat sat" gives
// common 2, precision 2/3 and recall 1, so F1 = 2·(2/3)·1/(5/3) = 0.8.
double token_f1(std::string_view expected, std::string_view actual) {
  auto want = tokens(expected);
  auto got = tokens(actual);
  // Only the case where both sides are empty scores 1. If just one side is empty, common stays 0
  // and the result below is 0, so the code never divides by a zero size.
  if (want.empty() && got.empty()) return 1.0;
  std::unordered_map<std::string, std::size_t> counts;
  for (const auto& t : want) ++counts[t];
  std::size_t common = 0;
  // Each actual token consumes one expected occurrence: the sum of the smaller counts.
  for (const auto& t : got) {
    auto it = counts.find(t);
    if (it != counts.end() && it->second > 0) {
      --it->second;
      ++common;
    }
  }
  if (common == 0) return 0.0;
  double precision = static_cast<double>(common) / static_cast<double>(got.size());
  double recall = static_cast<double>(common) / static_cast<double>(want.size());
  return 2 * precision * recall / (precision + recall);
}

// Duplicates collapse before the comparison. Example: "a b c" and "b c d" share 2 of 4 distinct
// tokens, giving 0.5.
double token_overlap(std::string_view expected, std::string_view actual) {
  auto a_tokens = tokens(expected);
  auto b_tokens = tokens(actual);
  std::unordered_set<std::string> a(a_tokens.begin(), a_tokens.end());
  std::unordered_set<std::string> b(b_tokens.begin(), b_tokens.end());
  std::size_t both = 0;
  for (const auto& t : b) both += a.contains(t);
  // The union size comes from inclusion-exclusion. It is zero only when neither side has any
  // tokens.
  std::size_t either = a.size() + b.size() - both;
  return either == 0 ? 0.0 : static_cast<double>(both) / static_cast<double>(either);
}

Built<ComponentFn> build_evaluator(const Json& params) {
  constexpr std::string_view c = "evaluator";
  // Params are checked in this order and the first failure is returned, so a bad metric is
  // reported before a bad threshold.
  auto expected_from = required_string(c, params, "expectedFrom");
  if (!expected_from) return std::unexpected(expected_from.error());
  auto actual_from = required_string(c, params, "actualFrom");
  if (!actual_from) return std::unexpected(actual_from.error());
  auto into = required_string(c, params, "into");
  if (!into) return std::unexpected(into.error());
  auto metric_name = optional_string(c, params, "metric");
  if (!metric_name) return std::unexpected(metric_name.error());
  std::string metric = metric_name->value_or("tokenF1");
  double (*score_fn)(std::string_view, std::string_view) = nullptr;
  if (metric == "tokenF1")
    score_fn = token_f1;
  else if (metric == "overlap")
    score_fn = token_overlap;
  else if (metric == "exact")
    score_fn = exact_score;
  else
    return std::unexpected(ComponentError::invalid(
        c, "metric", core::fmt("expected \"tokenF1\", \"overlap\" or \"exact\", got \"{}\"", metric)));
  auto pass_into = optional_string(c, params, "passInto");
  if (!pass_into) return std::unexpected(pass_into.error());
  auto threshold = optional_number(c, params, "threshold");
  if (!threshold) return std::unexpected(threshold.error());
  return [expected_from = *expected_from, actual_from = *actual_from, into = *into, score_fn,
          pass_into = *pass_into, threshold = threshold->value_or(0.5)](const graph::GraphState& s) {
    double score = score_fn(value_to_text(channel(s.channels, expected_from)),
                            value_to_text(channel(s.channels, actual_from)));
    graph::ChannelMap out{{into, score}};
    // The test is inclusive: a score equal to the threshold passes. If passInto names the same
    // channel as into, this boolean replaces the score.
    if (pass_into) out[*pass_into] = score >= threshold;
    return out;
  };
}

}  // namespace velmora::components
