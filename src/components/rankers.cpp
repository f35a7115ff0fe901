// reranker and mergeRanker.
#include <memory>
#include <unordered_map>

#include "components/retrieval.hpp"
#include "components/scoring.hpp"

namespace velmora::components {

namespace {

// Builds one provenance record holding the stage, the algorithm and the score through score_json.
// algorithmVersion is added only when version is non-null.
Json provenance_entry(std::string_view stage, std::string_view algorithm, const std::string* version,
                      double score) {
  Json::object_t e;
  e.emplace("algorithm", algorithm);
  if (version) e.emplace("algorithmVersion", *version);
  e.emplace("score", score_json(score));
  e.emplace("stage", stage);
  return e;
}

// Sets "score" and appends the stage's entry to "provenance".
void mark(Json& item, Json entry, double score) {
  // Needs an object. Both callers check is_object first, so other items pass through unmarked.
  auto& obj = item.get_ref<Json::object_t&>();
  Json::array_t prov = provenance_with(obj, std::move(entry));
  obj["score"] = score_json(score);
  obj["provenance"] = std::move(prov);
}

}  // namespace

// Reorders the list held in channel from. With non-empty query text, each item is scored by
// cosine_similarity between mock_embed of the query and mock_embed of its content member, or of
// the whole item as text. Otherwise, including when the query channel's text is empty, an item
// keeps its numeric score, and any other item scores 0.
Built<ComponentFn> build_reranker(const Json& p) {
  constexpr std::string_view C = "reranker";
  VELMORA_BUILT_TRY(from, required_string(C, p, "from"));
  VELMORA_BUILT_TRY(into, required_string(C, p, "into"));
  VELMORA_BUILT_TRY(query, optional_string(C, p, "query"));
  return ComponentFn([from = std::move(*from), into = std::move(*into),
                      query = std::move(*query)](const graph::GraphState& s) {
    // A local array, so items can be moved out and marked without touching the state.
    Json::array_t items = array_channel(s.channels, from);
    std::string qtext = query ? value_to_text(channel(s.channels, *query)) : std::string();
    const bool cosine = !qtext.empty();
    std::vector<double> scores;
    scores.reserve(items.size());
    if (cosine) {
      auto q = mock_embed(qtext);
      for (const Json& item : items) {
        auto content = item.is_object() ? item.find("content") : item.end();
        std::string text = content != item.end() ? value_to_text(*content) : value_to_text(item);
        scores.push_back(cosine_similarity(q, mock_embed(text)));
      }
    } else {
      for (const Json& item : items) {
        auto score = item.is_object() ? item.find("score") : item.end();
        scores.push_back(score != item.end() && score->is_number() ? score->get<double>() : 0.0);
      }
    }
    const std::string_view strategy = cosine ? "cosine-mock" : "score-passthrough";
    Json::array_t sorted;
    sorted.reserve(items.size());
    // Items follow the index order from rank_by_score, and each score is looked up by the original
    // index i.
    for (std::size_t i : rank_by_score(scores)) {
      Json& item = items[i];
      if (item.is_object()) mark(item, provenance_entry("rerank", strategy, nullptr, scores[i]), scores[i]);
      sorted.push_back(std::move(item));
    }
    graph::ChannelMap out;
    out.emplace(into, std::move(sorted));
    return out;
  });
}

// Fuses lists by reciprocal rank. An item at zero-based position r in any listed channel adds
// 1/(rrfK + r). Items sharing a key sum their shares and keep the first copy seen; the key is the
// idKey member's text (default "id"), or else the whole item's text. Example with rrfK 60:
// positions 0 and 2 give 1/60 + 1/62. The first k by rank go to into, the rest to into +
// "Discarded".
Built<ComponentFn> build_merge_ranker(const Json& p) {
  constexpr std::string_view C = "mergeRanker";
  VELMORA_BUILT_TRY(into, required_string(C, p, "into"));
  VELMORA_BUILT_TRY(id_key, optional_string(C, p, "idKey"));
  VELMORA_BUILT_TRY(k, optional_count(C, p, "k"));
  VELMORA_BUILT_TRY(rrf_k, optional_number(C, p, "rrfK"));
  VELMORA_BUILT_TRY(from, required_string_list(C, p, "fromChannels"));
  struct State {
    std::string into, discarded_into, id_key, version;
    std::optional<std::uint64_t> k;
    double rrf_k;
    std::vector<std::string> from;
  };
  double rk = rrf_k->value_or(60);
  // Params are copied once into a const shared State, so copies of the component share them. The
  // version string records the rrfK used.
  auto st = std::make_shared<const State>(State{*into, *into + "Discarded", id_key->value_or("id"),
                                                "k=" + version_number(rk), *k, rk, std::move(*from)});
  return ComponentFn([st](const graph::GraphState& s) {
    std::vector<Json> reps;
    std::vector<double> scores;
    std::unordered_map<std::string, std::size_t> seen;
    for (const std::string& name : st->from) {
      auto it = s.channels.find(name);
      // Missing or non-array channels are skipped.
      if (it == s.channels.end() || !it->second.is_array()) continue;
      const auto& list = it->second.get_ref<const Json::array_t&>();
      for (std::size_t r = 0; r < list.size(); ++r) {
        const Json& item = list[r];
        auto member = item.is_object() ? item.find(st->id_key) : item.end();
        std::string key = member != item.end() ? value_to_text(*member) : value_to_text(item);
        double add = 1 / (st->rrf_k + static_cast<double>(r));
        auto [pos, fresh] = seen.try_emplace(std::move(key), reps.size());
        if (fresh) {
          reps.push_back(item);
          scores.push_back(add);
        } else {
          scores[pos->second] += add;
        }
      }
    }
    auto order = rank_by_score(scores);
    // Without k, or with k at least the item count, every item is kept.
    std::size_t kept_n = st->k && *st->k < order.size() ? static_cast<std::size_t>(*st->k) : order.size();
    Json::array_t kept, discarded;
    // One timestamp is taken per run, and only when something is discarded, so all discarded items
    // share it.
    const Json at = kept_n < order.size() ? Json(now_millis_string()) : Json();
    for (std::size_t i = 0; i < order.size(); ++i) {
      Json& item = reps[order[i]];
      double score = scores[order[i]];
      bool keep = i < kept_n;
      if (item.is_object()) {
        mark(item, provenance_entry("rrf", "rrf", &st->version, score), score);
        if (!keep) {
          item["discardedAt"] = at;
          item["reason"] = "rrf_rank_below_k";
        }
      }
      (keep ? kept : discarded).push_back(std::move(item));
    }
    graph::ChannelMap out;
    out.emplace(st->into, std::move(kept));
    out.emplace(st->discarded_into, std::move(discarded));
    return out;
  });
}

}  // namespace velmora::components
