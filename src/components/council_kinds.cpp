/*
 * Builds the two council kinds. Anonymize checks its parameters once, fixes a member order by
 * hashing the seed with each channel name, and on each run writes one entry per member with its
 * content, a positional label and its channel name. Aggregate reads labelled entries from a
 * channel, which is the shape anonymize writes, scores the labels by where the reviews name them,
 * and writes the labels best first.
 */
#include "components/council_kinds.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velmora::components {

// content wins only when it is text; a non-text content falls through to output, and any other
// shape gives empty text.
std::string council_content(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    for (const char* key : {"content", "output"}) {
      auto it = value.find(key);
      if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return {};
}

std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  // XOR, then multiply, for each byte; the unsigned multiply wraps modulo 2^32.
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

std::string council_label(std::size_t position) {
  if (position < 26) return std::string(1, static_cast<char>('A' + position));
  return core::fmt("M{}", position);
}

Built<ComponentFn> build_council_anonymize(const Json& params) {
  constexpr std::string_view c = "councilAnonymize";
  auto into = required_string(c, params, "into");
  if (!into) return std::unexpected(into.error());
  auto seed = optional_string(c, params, "seed");
  if (!seed) return std::unexpected(seed.error());
  auto from = required_string_list(c, params, "fromChannels");
  if (!from) return std::unexpected(from.error());
  // The order depends only on the seed and the names, so it is fixed at build time.
  std::vector<std::pair<std::uint32_t, std::string>> members;
  // The hashed text is seed:name, with council as the default seed; with no seed, channel m1
  // hashes council:m1.
  for (auto& name : *from)
    members.emplace_back(fnv1a32(core::fmt("{}:{}", seed->value_or("council"), name)), name);
  // Pairs compare by hash and then by name, so equal hashes still give a fixed order.
  std::stable_sort(members.begin(), members.end());
  return [into = *into, members = std::move(members)](const graph::GraphState& s) {
    Json::array_t entries;
    for (std::size_t p = 0; p < members.size(); ++p) {
      const std::string& name = members[p].second;
      // A missing channel reads as null and gives empty content; labels follow the sorted
      // position, not the order of the list.
      entries.push_back(Json::object_t{{"content", council_content(channel(s.channels, name))},
                                       {"label", council_label(p)},
                                       {"memberId", name}});
    }
    return graph::ChannelMap{{into, std::move(entries)}};
  };
}

namespace {
// The distinct labels a review names, in the order it first names them. Words are maximal
// runs of ASCII capital letters in the upper-cased review.
std::vector<std::string> review_ranking(const std::string& review,
                                        const std::map<std::string, std::uint64_t>& labels) {
  // Upper-casing first lets lower-case words name labels, so the article a counts as A. Digits end
  // a word, so a label such as M26 can never match.
  std::string text = core::to_upper(review);
  std::vector<std::string> ranking;
  std::unordered_set<std::string> seen;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < 'A' || text[i] > 'Z') {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && text[i] >= 'A' && text[i] <= 'Z') ++i;
    std::string word = text.substr(start, i - start);
    // Only words that are labels count, and each counts only at its first place.
    if (labels.contains(word) && seen.insert(word).second) ranking.push_back(std::move(word));
  }
  return ranking;
}
}  // namespace

Built<ComponentFn> build_council_aggregate(const Json& params) {
  constexpr std::string_view c = "councilAggregate";
  auto into = required_string(c, params, "into");
  if (!into) return std::unexpected(into.error());
  auto field_from = required_string(c, params, "fieldFrom");
  if (!field_from) return std::unexpected(field_from.error());
  auto reviews_from = required_string_list(c, params, "reviewsFrom");
  if (!reviews_from) return std::unexpected(reviews_from.error());
  return [into = *into, field_from = *field_from, reviews_from = *reviews_from](const graph::GraphState& s) {
    std::vector<std::string> labels;
    std::map<std::string, std::uint64_t> score;
    const Json& field = channel(s.channels, field_from);
    // A non-array field, or entries with no text label, give fewer labels; with none at all the
    // result is an empty list.
    if (field.is_array())
      for (const Json& item : field) {
        if (!item.is_object()) continue;
        auto it = item.find("label");
        if (it == item.end() || !it->is_string()) continue;
        labels.push_back(it->get<std::string>());
        score.emplace(labels.back(), 0);
      }
    for (const auto& name : reviews_from) {
      auto ranking = review_ranking(council_content(channel(s.channels, name)), score);
      // Borda weights: a review naming n labels gives n points to the first, n-1 to the next, and
      // so on down to 1; the review B > A gives B 2 points and A 1.
      for (std::size_t i = 0; i < ranking.size(); ++i) score[ranking[i]] += ranking.size() - i;
    }
    // Higher score first; a tie goes to the label that sorts first by bytes.
    std::stable_sort(labels.begin(), labels.end(), [&](const std::string& a, const std::string& b) {
      std::uint64_t sa = score.at(a), sb = score.at(b);
      return sa != sb ? sa > sb : a < b;
    });
    Json::array_t out(labels.begin(), labels.end());
    return graph::ChannelMap{{into, std::move(out)}};
  };
}

}  // namespace velmora::components
