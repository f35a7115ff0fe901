#include "components/bm25.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "components/component.hpp"

namespace velmora::components {
namespace {

// The formula written out text by text, token by token.
std::vector<double> naive_scores(const std::vector<std::string>& texts, const std::string& query, double k1,
                                 double b) {
  std::vector<std::vector<std::string>> toks;
  double total = 0;
  for (const auto& t : texts) {
    toks.push_back(tokens(t));
    total += static_cast<double>(toks.back().size());
  }
  double n = static_cast<double>(std::max<std::size_t>(texts.size(), 1));
  double avgdl = total / n;
  std::vector<double> out;
  for (const auto& d : toks) {
    double score = 0;
    for (const auto& q : tokens(query)) {
      double df = 0;
      for (const auto& other : toks) df += std::count(other.begin(), other.end(), q) > 0 ? 1 : 0;
      double tf = static_cast<double>(std::count(d.begin(), d.end(), q));
      // An absent term adds nothing; written out, an empty text with b = 1 would give 0/0.
      if (tf == 0) continue;
      double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
      score += idf * tf * (k1 + 1) /
               (tf + k1 * (1 - b + b * static_cast<double>(d.size()) / std::max(avgdl, 1.0)));
    }
    out.push_back(score);
  }
  return out;
}

std::vector<double> index_scores(const std::vector<std::string>& texts, const std::string& query, double k1,
                                 double b) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return Bm25Index(views, k1, b).score(query);
}

TEST(Bm25Index, MatchesTheFormulaExactlyOnRandomCorpora) {
  const char* words[] = {"alpha",
                         "Beta",
                         "gamma",
                         "delta",
                         "\xC3\x89t\xC3\xA9",
                         "stra\xC3\x9F"
                         "e",
                         "x1",
                         "y"};
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> texts(1 + rng() % 30);
    for (auto& t : texts) {
      std::size_t len = rng() % 12;  // empty texts included
      for (std::size_t i = 0; i < len; ++i) t += std::string(words[rng() % 8]) + (rng() % 3 ? " " : ", ");
    }
    std::string query;
    for (std::size_t i = 0, n = rng() % 5; i < n; ++i) query += std::string(words[rng() % 8]) + " unknown ";
    double k1 = round % 2 ? 1.2 : 2.0, b = round % 3 ? 0.75 : 1.0;
    EXPECT_EQ(index_scores(texts, query, k1, b), naive_scores(texts, query, k1, b)) << "round " << round;
  }
}

TEST(Bm25Index, EdgeCorpora) {
  // A term in every text still scores above zero.
  auto all = index_scores({"cat", "cat dog", "the cat"}, "cat", 1.2, 0.75);
  for (double s : all) EXPECT_GT(s, 0.0);
  // Repeated query tokens count each time.
  auto once = index_scores({"cat", "dog"}, "cat", 1.2, 0.75);
  auto twice = index_scores({"cat", "dog"}, "cat cat", 1.2, 0.75);
  EXPECT_DOUBLE_EQ(twice[0], 2 * once[0]);
  // No texts, only empty texts, an empty query.
  EXPECT_TRUE(index_scores({}, "cat", 1.2, 0.75).empty());
  EXPECT_EQ(index_scores({"", ""}, "cat", 1.2, 0.75), (std::vector<double>{0, 0}));
  EXPECT_EQ(index_scores({"cat"}, "", 1.2, 0.75), (std::vector<double>{0}));
  // b = 1 gives an empty text a zero length norm; it scores 0, not 0/0.
  EXPECT_EQ(index_scores({"", "cat"}, "cat", 1.2, 1.0)[0], 0.0);
}

}  // namespace
}  // namespace velmora::components
