#pragma once
// Scores an actual answer against an expected one.
#include <string_view>

#include "components/component.hpp"

namespace velmora::components {

// 1 when both texts, trimmed of white space, are equal, else 0.
double exact_score(std::string_view expected, std::string_view actual);
// Harmonic mean of token precision and recall (repeats count); 1 when both have no tokens.
double token_f1(std::string_view expected, std::string_view actual);
// Jaccard index of the two sets of distinct tokens; 0 when both are empty.
double token_overlap(std::string_view expected, std::string_view actual);

// evaluator: writes the score, and optionally whether it reaches the threshold.
Built<ComponentFn> build_evaluator(const Json& params);

}  // namespace velmora::components
