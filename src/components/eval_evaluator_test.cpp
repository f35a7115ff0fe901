/*
 * Checks the three metrics against a table of worked cases. Then it runs the built evaluator end
 * to end on JSON channels through run_kind, and finally compares the exact messages build_error
 * returns for bad params.
 */
#include "components/eval_evaluator.hpp"

#include "components/routing_test_support.hpp"

namespace velmora::components {
namespace {

using testing::build_error;
using testing::parse;
using testing::run_kind;

TEST(Evaluator, Metrics) {
  struct Case {
    double (*metric)(std::string_view, std::string_view);
    const char* expected;
    const char* actual;
    double score;
  };
  // The accented case scores 1, so the metric is expected to compare tokens without regard to case
  // and to split at the apostrophe.
  const Case cases[] = {
      {token_f1, "the cat", "the cat sat", 0.8},
      {token_f1, "", "", 1.0},
      {token_f1, "...", "!", 1.0},  // no tokens on either side
      {token_f1, "cat", "", 0.0},
      {token_f1, "dog", "cat", 0.0},
      {token_f1, "the the cat", "the", 0.5},    // common = min counts = 1: p 1, r 1/3
      {token_f1, "a a", "a a a a", 2.0 / 3.0},  // common 2: p 1/2, r 1
      {token_f1, "ÉCOLE d'été", "école d été", 1.0},
      {token_overlap, "a b c", "b c d", 0.5},
      {token_overlap, "a a b", "b", 0.5},
      {token_overlap, "", "", 0.0},
      {token_overlap, "A", "a", 1.0},
      {exact_score, " a ", "a", 1.0},
      {exact_score,
       "\xE2\x80\x83"
       "a\n",
       "a", 1.0},
      {exact_score, "A", "a", 0.0},
      {exact_score, "", " ", 1.0},
  };
  // The streamed texts identify which case failed in the report.
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(c.metric(c.expected, c.actual), c.score) << c.expected << " | " << c.actual;
}

// The default metric tokenF1 gives 0.8, which reaches the default threshold of 0.5. So ok is true,
// and exactly two channels are written.
TEST(Evaluator, ScoreAndPass) {
  Json out =
      parse(run_kind(build_evaluator, R"({"expectedFrom":"e","actualFrom":"a","into":"s","passInto":"ok"})",
                     R"({"e":"the cat","a":"the cat sat"})"));
  EXPECT_DOUBLE_EQ(out["s"].get<double>(), 0.8);
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out.size(), 2u);

  // With the exact metric and threshold 1, " a " trims to "a", which differs from "b". The score
  // is 0 and the flag is false.
  out = parse(run_kind(
      build_evaluator,
      R"({"expectedFrom":"e","actualFrom":"a","into":"s","passInto":"ok","metric":"exact","threshold":1})",
      R"({"e":" a ","a":"b"})"));
  EXPECT_EQ(out["s"].get<double>(), 0.0);
  EXPECT_EQ(out["ok"], false);

  // Missing channels read as empty texts; without passInto only the score is written.
  out = parse(run_kind(build_evaluator,
                       R"({"expectedFrom":"e","actualFrom":"a","into":"s","metric":"overlap"})", "{}"));
  // The overlap of two empty texts is 0, not 1 as it is for tokenF1.
  EXPECT_EQ(out, parse(R"({"s":0.0})"));
  // The threshold is inclusive.
  out = parse(run_kind(build_evaluator,
                       R"({"expectedFrom":"e","actualFrom":"a","into":"s","passInto":"p","threshold":0.5})",
                       R"({"e":"a b","a":"a c"})"));
  // Under the default tokenF1, "a b" and "a c" share one token. Precision and recall are both 1/2,
  // so F1 is exactly 0.5 and passes.
  EXPECT_EQ(out["p"], true);
}

// The fourth case has both a bad metric and a bad threshold. Only the metric error appears,
// because the builder stops at the first failure.
TEST(Evaluator, BuildErrors) {
  struct Case {
    const char* params;
    const char* error;
  };
  const Case cases[] = {
      {R"({"actualFrom":"a","into":"s"})", "component evaluator: missing required param `expectedFrom`"},
      {R"({"expectedFrom":"e","actualFrom":"a","into":"s","metric":"f1"})",
       R"(component evaluator: param `metric` is invalid: expected "tokenF1", "overlap" or "exact", got "f1")"},
      {R"({"expectedFrom":"e","actualFrom":"a","into":"s","metric":3})",
       "component evaluator: param `metric` is invalid: expected a string"},
      {R"({"expectedFrom":"e","actualFrom":"a","into":"s","metric":"bad","threshold":"x"})",
       R"(component evaluator: param `metric` is invalid: expected "tokenF1", "overlap" or "exact", got "bad")"},
      {R"({"expectedFrom":"e","actualFrom":"a","into":"s","threshold":"x"})",
       "component evaluator: param `threshold` is invalid: expected a number"},
      {R"({"expectedFrom":"e","actualFrom":"a","into":"s","passInto":true})",
       "component evaluator: param `passInto` is invalid: expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error(build_evaluator, c.params), c.error) << c.params;
}

}  // namespace
}  // namespace velmora::components
