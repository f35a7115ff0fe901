/*
 * Checks both router kinds end to end: each case builds a component from JSON parameters, runs it
 * on JSON channels and compares the single channel it writes, or builds it from faulty parameters
 * and compares the exact error text. The router cases pin that rules are tried in list order and
 * that the first full match wins. The conditional router cases pin dotted channel paths, the
 * predicate ops and the order in which the build checks report faults.
 */
#include "components/routing_router.hpp"

#include "components/routing_test_support.hpp"

namespace velmora::components {
namespace {

using testing::build_error;
using testing::run_kind;

TEST(Router, FirstMatchingRuleWins) {
  // All of a rule's conditions must hold: "both" needs equals x and contains y together. "never",
  // with neither condition, matches no text, since {"t":"a"} falls through to the default instead
  // of taking it.
  const char* params = R"({"from":"t","into":"r","defaultRoute":"none","rules":[
      {"route":"both","equals":"x","contains":"y"},
      {"route":"exact","equals":"x"},
      {"route":"has-y","contains":"y"},
      {"route":"never"},
      {"route":"second-y","contains":"y"}]})";
  struct Case {
    const char* channels;
    const char* route;
  };
  const Case cases[] = {
      {R"({"t":"x"})", "exact"},  // equals and contains together need both
      {R"({"t":"xy"})", "has-y"},    {R"({"t":"a"})", "none"}, {"{}", "none"},
      {R"({"t":{"y":1}})", "has-y"},  // the text of an object is its JSON
  };
  // Trace for {"t":"xy"}: "both" fails on equals and "exact" fails, so "has-y" matches and
  // "second-y" is never reached.
  for (const auto& c : cases)
    EXPECT_EQ(run_kind(build_router, params, c.channels), std::string(R"({"r":")") + c.route + "\"}")
        << c.channels;
  // An absent `from` channel still counts as text that holds the empty string, so this rule
  // matches on empty channels.
  EXPECT_EQ(
      run_kind(build_router,
               R"({"from":"t","into":"r","defaultRoute":"d","rules":[{"route":"e","contains":""}]})", "{}"),
      R"({"r":"e"})");
}

TEST(Router, BuildErrors) {
  struct Case {
    const char* params;
    const char* error;
  };
  // Required params are checked in the order from, defaultRoute, rules, and rule numbers in the
  // reasons count from zero. A rule that is not an object, like "b", reports a missing `route`.
  const Case cases[] = {
      {R"({"into":"r","defaultRoute":"d","rules":[]})", "component router: missing required param `from`"},
      {R"({"from":"t","into":"r","rules":[]})", "component router: missing required param `defaultRoute`"},
      {R"({"from":"t","into":"r","defaultRoute":"d"})", "component router: missing required param `rules`"},
      {R"({"from":"t","into":"r","defaultRoute":"d","rules":{}})",
       "component router: param `rules` is invalid: expected an array of rules"},
      {R"({"from":"t","into":"r","defaultRoute":"d","rules":[{"route":"a"},"b"]})",
       "component router: param `rules` is invalid: rule 1 is missing a string `route`"},
      {R"({"from":"t","into":"r","defaultRoute":"d","rules":[{"route":"a","equals":1}]})",
       "component router: param `rules` is invalid: rule 0 `equals` must be a string"},
      {R"({"from":"t","into":"r","defaultRoute":"d","rules":[{"route":"a","equals":"x","contains":[]}]})",
       "component router: param `rules` is invalid: rule 0 `contains` must be a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error(build_router, c.params), c.error) << c.params;
}

TEST(ConditionalRouter, BranchesOverChannelPaths) {
  const char* params = R"({"into":"route","defaultRoute":"review","branches":[
      {"when":{"field":"review.score","op":"gte","value":0.8},"route":"accept"},
      {"when":{"field":"review.flag","op":"exists"},"route":"flagged"},
      {"when":{"field":"lang","op":"equals","value":"de"},"route":"german"},
      {"when":{"field":"note","op":"equals"},"route":"blank-note"}]})";
  struct Case {
    const char* channels;
    const char* route;
  };
  // A score of 0.9 passes gte 0.8 and takes the first branch; 0.5 fails it, so `exists` on a
  // present null field decides. A missing `note` fails `equals`, while a null `note` passes it.
  const Case cases[] = {
      {R"({"review":{"score":0.9}})", "accept"},
      {R"({"review":{"score":"0.9"}})", "review"},  // a string is not a number
      {R"({"review":{"score":0.5,"flag":null}})", "flagged"},
      {R"({"lang":"de"})", "german"},
      {R"({"note":null})", "blank-note"},  // no value compares with the empty text
      {R"({"note":"x"})", "review"},
      {"{}", "review"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_kind(build_conditional_router, params, c.channels),
              std::string(R"({"route":")") + c.route + "\"}")
        << c.channels;
}

TEST(ConditionalRouter, BuildErrorsInCheckOrder) {
  struct Case {
    const char* branches;
    const char* reason;
  };
  // An explicit null and an object for `branches` both give the array reason, not a missing param.
  // In branch 1 the `route` check comes before the malformed `when`; within `when` the field is
  // checked first, then the op's type, then its name.
  const Case cases[] = {
      {"{}", "expected an array of { when, route }"},
      {"null", "expected an array of { when, route }"},
      {R"([{"route":"a","when":{"field":"f","op":"exists"}},{"when":5}])",
       "branch 1 is missing a string `route`"},
      {R"([{"route":"a","when":"f"}])", "branch 0 is missing a `when` predicate"},
      {R"([{"route":"a","when":{"op":"exists"}}])", "branch 0 `when` is missing a string `field`"},
      {R"([{"route":"a","when":{"field":"f","op":1}}])", "branch 0 `when` is missing a string `op`"},
      {R"([{"route":"a","when":{"field":"f","op":"between"}}])", "branch 0 `when` has unknown op `between`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_error(build_conditional_router,
                          std::string(R"({"into":"r","defaultRoute":"d","branches":)") + c.branches + "}"),
              std::string("component conditionalRouter: param `branches` is invalid: ") + c.reason)
        << c.branches;
  EXPECT_EQ(build_error(build_conditional_router, R"({"into":"r","defaultRoute":"d"})"),
            "component conditionalRouter: missing required param `branches`");
  // An empty `branches` array passes its own check, so the missing `defaultRoute` is what
  // surfaces.
  EXPECT_EQ(build_error(build_conditional_router, R"({"into":"r","branches":[]})"),
            "component conditionalRouter: missing required param `defaultRoute`");
}

}  // namespace
}  // namespace velmora::components
