// bm25Retriever.
#include "components/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "components/retrieval.hpp"
#include "components/scoring.hpp"

namespace velmora::components {

Bm25Index::Bm25Index(std::span<const std::string_view> texts, double k1, double b) : index_(texts), k1_(k1) {
  // n and avgdl are clamped to at least 1. An empty corpus then divides by 1, and a corpus of only
  // empty texts gets avgdl 1, giving every text a norm of k1 * (1 - b). Example: k1 1.2, b 0.75, a
  // 10-token text and avgdl 5 give 1.2 * (0.25 + 0.75 * 2) = 2.1.
  double n = static_cast<double>(std::max<std::size_t>(index_.doc_count(), 1));
  double avgdl = std::max(static_cast<double>(index_.total_tokens()) / n, 1.0);
  norms_.reserve(index_.doc_count());
  for (std::size_t d = 0; d < index_.doc_count(); ++d)
    norms_.push_back(k1 * (1 - b + b * static_cast<double>(index_.length(d)) / avgdl));
}

std::vector<double> Bm25Index::score(std::string_view query) const {
  std::vector<double> scores(index_.doc_count(), 0.0);
  const double n = static_cast<double>(std::max<std::size_t>(index_.doc_count(), 1));
  // Term by term, in query order: every text's sum is added up in the same order as a
  // text-by-text loop over the query tokens would.
  TokenScanner scanner(query);
  std::string_view token;
  while (scanner.next(token)) {
    auto id = index_.find(token);
    if (!id) continue;  // occurs nowhere: adds 0 to every text
    auto postings = index_.postings(*id);
    double df = static_cast<double>(postings.size());
    // The +1 inside the log keeps idf positive even when a term is in every text: n 3, df 3 gives
    // log(0.5 / 3.5 + 1) ≈ 0.134.
    double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
    for (const auto& p : postings) {
      double tf = p.tf;
      // Only texts in the postings are touched, so texts without the term keep their running sum.
      // A token repeated in the query passes through here again, so "cat cat" doubles the score.
      scores[p.doc] += idf * tf * (k1_ + 1) / (tf + norms_[p.doc]);
    }
  }
  return scores;
}

namespace {

Json::object_t ranked_document(const Document& d, double score, const std::string& version) {
  Json::object_t entry;
  entry.reserve(4);
  entry.emplace("algorithm", "bm25");
  entry.emplace("algorithmVersion", version);
  entry.emplace("score", score_json(score));
  entry.emplace("stage", "bm25");
  Json::object_t doc = scored_document(d.id, d.content, score);
  doc.emplace("provenance", Json::array_t{Json(std::move(entry))});
  return doc;
}

}  // namespace

Built<ComponentFn> build_bm25_retriever(const Json& p) {
  constexpr std::string_view C = "bm25Retriever";
  VELMORA_BUILT_TRY(query, required_string(C, p, "query"));
  VELMORA_BUILT_TRY(into, required_string(C, p, "into"));
  VELMORA_BUILT_TRY(k, optional_count(C, p, "k"));
  VELMORA_BUILT_TRY(k1, optional_number(C, p, "k1"));
  VELMORA_BUILT_TRY(b, optional_number(C, p, "b"));
  VELMORA_BUILT_TRY(docs, read_docs(C, p));
  struct State {
    std::string query, into, discarded_into, version;
    std::uint64_t k;
    std::vector<Document> docs;
    Bm25Index index;
  };
  std::vector<std::string_view> texts;
  texts.reserve(docs->size());
  for (const Document& d : *docs) texts.push_back(d.content.str());
  // Absent params fall back to k1 1.2, b 0.75 and k 4. The version string records the values
  // actually used.
  double k1v = k1->value_or(1.2), bv = b->value_or(0.75);
  Bm25Index index(texts, k1v, bv);
  // The discarded channel is named after the output channel, e.g. "hits" gives "hitsDiscarded".
  std::string discarded_into = *into + "Discarded";
  std::string version = "k1=" + version_number(k1v) + ",b=" + version_number(bv);
  // The state is built once and shared as const by every copy of the returned function, so runs
  // only read it.
  auto st = std::make_shared<const State>(State{std::move(*query), std::move(*into),
                                                std::move(discarded_into), std::move(version), k->value_or(4),
                                                std::move(*docs), std::move(index)});
  return ComponentFn([st](const graph::GraphState& s) {
    std::vector<double> scores = st->index.score(query_text(s.channels, st->query));
    auto order = rank_by_score(scores);
    // kept_n is min(k, number of texts): with k 4 and 10 texts, the first 4 entries of order are
    // kept and 6 are discarded. With k 0, all are discarded.
    std::size_t kept_n = st->k < order.size() ? static_cast<std::size_t>(st->k) : order.size();
    Json::array_t kept, discarded;
    kept.reserve(kept_n);
    discarded.reserve(order.size() - kept_n);
    for (std::size_t i = 0; i < kept_n; ++i)
      kept.emplace_back(ranked_document(st->docs[order[i]], scores[order[i]], st->version));
    // The clock is read only when something is discarded.
    if (kept_n < order.size()) {
      const Json at = now_millis_string();  // one clock reading for the whole run
      for (std::size_t i = kept_n; i < order.size(); ++i) {
        Json::object_t doc = ranked_document(st->docs[order[i]], scores[order[i]], st->version);
        doc.emplace("discardedAt", at);
        doc.emplace("reason", "bm25_rank_below_k");
        discarded.emplace_back(std::move(doc));
      }
    }
    graph::ChannelMap out;
    out.emplace(st->into, std::move(kept));
    // Both channels are written on every run; either array may be empty.
    out.emplace(st->discarded_into, std::move(discarded));
    return out;
  });
}

}  // namespace velmora::components
