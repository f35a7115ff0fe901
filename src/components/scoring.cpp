/*
 * Small numeric helpers for retrieval and ranking: a code point count embedding, cosine similarity
 * over vectors of unequal length, fixed decimal text, score JSON that may be null, and stable
 * score ordering. The provenance and document helpers build new JSON items and leave their inputs
 * unchanged.
 */
#include "components/scoring.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "core/unicode.hpp"

namespace velmora::components {

std::array<double, 4> mock_embed(std::string_view text) {
  std::array<double, 4> v{};
  // next_code_point moves i past one code point, so a multi-byte character counts once; & 3 keeps
  // the value mod 4.
  for (std::size_t i = 0; i < text.size();) v[core::next_code_point(text, i) & 3] += 1.0;
  return v;
}

double cosine_similarity(std::span<const double> a, std::span<const double> b) {
  double dot = 0, na = 0, nb = 0;
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    double x = i < a.size() ? a[i] : 0.0;
    double y = i < b.size() ? b[i] : 0.0;
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  na = std::sqrt(na);
  nb = std::sqrt(nb);
  // A zero vector has no direction; returning 0 avoids dividing by zero.
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot / (na * nb);
}

std::string version_number(double v) {
  // Fixed notation without a precision is the shortest text that reads back to v.
  char buf[400];
  // 400 bytes exceed the longest fixed text of any finite double, which is about 330 characters
  // for the smallest subnormal.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, end);
}

Json score_json(double score) {
  if (!std::isfinite(score)) return nullptr;
  return score;
}

std::vector<std::size_t> rank_by_score(std::span<const double> scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // NaN never sorts before anything, and every number sorts before NaN, which keeps this a strict
  // weak order. Ties compare false both ways, so stable_sort keeps them in index order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    double a = scores[x], b = scores[y];
    if (std::isnan(a)) return false;
    return std::isnan(b) || a > b;
  });
  return order;
}

Json::array_t provenance_with(const Json::object_t& item, Json entry) {
  Json::array_t out;
  auto it = item.find("provenance");
  if (it != item.end() && it->second.is_array()) out = it->second.get_ref<const Json::array_t&>();
  out.push_back(std::move(entry));
  return out;
}

Json::object_t scored_document(const Json& id, const Json& content, double score) {
  Json::object_t doc;
  doc.reserve(6);  // room for what rankers add (provenance, discard reason and time)
  doc.emplace("content", content);
  doc.emplace("id", id);
  doc.emplace("score", score_json(score));
  return doc;
}

}  // namespace velmora::components
