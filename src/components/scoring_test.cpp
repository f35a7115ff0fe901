/*
 * Pins the edge cases of the scoring helpers: decimal text, code point buckets, zero norms and
 * padding in cosine, and NaN and infinity in ranking and in score JSON.
 */
#include "components/scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::components {
namespace {

TEST(VersionNumber, ShortestWithoutExponent) {
  struct Case {
    double v;
    const char* text;
  };
  // 1e21 shows that large values stay out of exponent form. 0.1 + 0.2 shows that every digit
  // needed to read the double back is kept.
  const Case cases[] = {{1.2, "1.2"},
                        {0.75, "0.75"},
                        {60, "60"},
                        {2, "2"},
                        {1, "1"},
                        {-0.5, "-0.5"},
                        {1e21, "1000000000000000000000"},
                        {1e-7, "0.0000001"},
                        {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(version_number(c.v), c.text) << c.v;
}

TEST(MockEmbed, CountsCodePointsModFour) {
  EXPECT_EQ(mock_embed(""), (std::array<double, 4>{0, 0, 0, 0}));
  // 'a' = 97 -> 1, 'b' = 98 -> 2, 'd' = 100 -> 0, 'é' = 233 -> 1, '€' = 8364 -> 0
  EXPECT_EQ(mock_embed("abd\xC3\xA9\xE2\x82\xAC"), (std::array<double, 4>{2, 2, 1, 0}));
}

TEST(Cosine, PadsAndHandlesZeroNorms) {
  std::vector<double> a{1, 0}, b{1, 0, 0}, c{0, 1}, z{0, 0, 0}, e{};
  EXPECT_DOUBLE_EQ(cosine_similarity(a, b), 1.0);
  EXPECT_DOUBLE_EQ(cosine_similarity(a, c), 0.0);
  EXPECT_EQ(cosine_similarity(a, z), 0.0);
  // The empty vector is padded to a zero vector, so its norm is 0.
  EXPECT_EQ(cosine_similarity(e, a), 0.0);
  std::vector<double> x{1, 2, 3}, y{-1, -2, -3};
  EXPECT_DOUBLE_EQ(cosine_similarity(x, y), -1.0);
}

TEST(RankByScore, StableDescendingWithNanLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> s{0.5, nan, 1.0, 0.5, -inf, inf, nan, 1.0};
  // Expected order: inf first, then the two 1.0s in index order, then the 0.5s, then -inf, with
  // both NaNs last in index order.
  EXPECT_EQ(rank_by_score(s), (std::vector<std::size_t>{5, 2, 7, 0, 3, 4, 1, 6}));
}

TEST(ScoreJson, NonFiniteIsNull) {
  EXPECT_TRUE(score_json(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(score_json(std::nan("")).is_null());
  EXPECT_EQ(score_json(0.25), Json(0.25));
}

}  // namespace
}  // namespace velmora::components
