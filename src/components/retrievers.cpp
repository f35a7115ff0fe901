// retriever, semanticRetriever and keywordRetriever.
#include <memory>
#include <unordered_set>

#include "components/retrieval.hpp"
#include "components/scoring.hpp"
#include "components/term_index.hpp"

namespace velmora::components {

// Returns a static empty array when the channel is missing or is not an array, so callers can
// iterate without checking first. The returned reference points into channels and is valid only
// while that map lives.
const Json::array_t& array_channel(const graph::ChannelMap& channels, const std::string& name) {
  static const Json::array_t empty;
  auto it = channels.find(name);
  if (it == channels.end() || !it->second.is_array()) return empty;
  return it->second.get_ref<const Json::array_t&>();
}

namespace {

// The first min(k, n) positions of order as scored documents.
Json::array_t top_documents(const std::vector<Document>& docs, const std::vector<double>& scores,
                            std::uint64_t k) {
  auto order = rank_by_score(scores);
  // Clamps k to the number of ranked documents. For example, k 4 over 3 documents gives 3, and k 0
  // gives an empty list.
  std::size_t n = k < order.size() ? static_cast<std::size_t>(k) : order.size();
  Json::array_t out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Document& d = docs[order[i]];
    out.emplace_back(scored_document(d.id, d.content, scores[order[i]]));
  }
  return out;
}

// Numbers of an array, each as a 64-bit float; other elements are skipped.
std::vector<double> number_vector(const Json& v) {
  // Non-numbers are dropped, not replaced by zero, so [1,"x",2] becomes [1,2]. Every later element
  // moves down one position.
  std::vector<double> out;
  if (!v.is_array()) return out;
  out.reserve(v.size());
  for (const Json& x : v)
    if (x.is_number()) out.push_back(x.get<double>());
  return out;
}

std::string string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing member, or one that is not a string, reads as an empty string.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Built<ComponentFn> build_retriever(const Json& p) {
  constexpr std::string_view C = "retriever";
  VELMORA_BUILT_TRY(query, required_string(C, p, "query"));
  VELMORA_BUILT_TRY(into, required_string(C, p, "into"));
  VELMORA_BUILT_TRY(k, optional_count(C, p, "k"));
  VELMORA_BUILT_TRY(docs, read_docs(C, p));
  struct State {
    std::string query, into;
    std::uint64_t k;
    std::vector<Document> docs;
    std::vector<std::array<double, 4>> embeddings;
  };
  // k defaults to 4. The state is built once and then shared read-only by every run.
  auto st = std::make_shared<State>(
      State{std::move(*query), std::move(*into), k->value_or(4), std::move(*docs), {}});
  st->embeddings.reserve(st->docs.size());
  // Embeddings are computed once at build time, one per document, in the same order as docs.
  // scores[i] therefore belongs to docs[i].
  for (const Document& d : st->docs) st->embeddings.push_back(mock_embed(d.content.str()));
  return ComponentFn([st = std::shared_ptr<const State>(st)](const graph::GraphState& s) {
    // Only the query is embedded on each run.
    auto q = mock_embed(query_text(s.channels, st->query));
    std::vector<double> scores;
    scores.reserve(st->docs.size());
    for (const auto& e : st->embeddings) scores.push_back(cosine_similarity(q, e));
    graph::ChannelMap out;
    out.emplace(st->into, top_documents(st->docs, scores, st->k));
    return out;
  });
}

Built<ComponentFn> build_semantic_retriever(const Json& p) {
  constexpr std::string_view C = "semanticRetriever";
  VELMORA_BUILT_TRY(query_from, required_string(C, p, "queryEmbeddingFrom"));
  VELMORA_BUILT_TRY(chunks_from, required_string(C, p, "chunksFrom"));
  VELMORA_BUILT_TRY(into, required_string(C, p, "into"));
  VELMORA_BUILT_TRY(k, optional_count(C, p, "k"));
  return ComponentFn([query_from = std::move(*query_from), chunks_from = std::move(*chunks_from),
                      into = std::move(*into), k = k->value_or(4)](const graph::GraphState& s) {
    // The query vector is read on each run. A missing or non-array channel gives an empty vector.
    auto q = number_vector(channel(s.channels, query_from));
    std::vector<Document> docs;
    std::vector<double> scores;
    for (const Json& chunk : array_channel(s.channels, chunks_from)) {
      // A chunk that is not an object, or has no embedding, is skipped. Skipping both the score
      // and the document keeps docs and scores aligned by index.
      if (!chunk.is_object()) continue;
      auto e = chunk.find("embedding");
      if (e == chunk.end()) continue;
      scores.push_back(cosine_similarity(q, number_vector(*e)));
      docs.push_back(Document::make(string_member(chunk, "id"), string_member(chunk, "content")));
    }
    graph::ChannelMap out;
    out.emplace(into, top_documents(docs, scores, k));
    return out;
  });
}

Built<ComponentFn> build_keyword_retriever(const Json& p) {
  constexpr std::string_view C = "keywordRetriever";
  VELMORA_BUILT_TRY(query, required_string(C, p, "query"));
  VELMORA_BUILT_TRY(into, required_string(C, p, "into"));
  VELMORA_BUILT_TRY(k, optional_count(C, p, "k"));
  VELMORA_BUILT_TRY(docs, read_docs(C, p));
  struct State {
    std::string query, into;
    std::uint64_t k;
    std::vector<Document> docs;
    TermIndex index;
  };
  auto st = std::make_shared<State>(
      State{std::move(*query), std::move(*into), k->value_or(4), std::move(*docs), {}});
  std::vector<std::string_view> texts;
  texts.reserve(st->docs.size());
  for (const Document& d : st->docs) texts.push_back(d.content.str());
  // The index is built once over the document contents. Its postings' doc numbers are positions in
  // docs, which is why counts has one slot per document.
  st->index = TermIndex(texts);
  return ComponentFn([st = std::shared_ptr<const State>(st)](const graph::GraphState& s) {
    std::string text = query_text(s.channels, st->query);
    std::unordered_set<std::string> distinct;
    std::vector<std::uint32_t> counts(st->docs.size(), 0);
    TokenScanner scanner(text);
    std::string_view token;
    while (scanner.next(token)) {
      // Each distinct query token is counted only once, so repeating a word in the query adds no
      // weight.
      if (!distinct.emplace(token).second) continue;
      // Adds one to each document named by a posting of the token.
      if (auto id = st->index.find(token))
        for (const auto& posting : st->index.postings(*id)) ++counts[posting.doc];
    }
    // A document's score is its count divided by the number of distinct query tokens; for example,
    // 2 over 4 tokens gives 0.5. When the query has no tokens the divisor is 1, so no division by
    // zero occurs.
    double m = distinct.empty() ? 1.0 : static_cast<double>(distinct.size());
    std::vector<double> scores;
    scores.reserve(counts.size());
    for (std::uint32_t c : counts) scores.push_back(static_cast<double>(c) / m);
    graph::ChannelMap out;
    out.emplace(st->into, top_documents(st->docs, scores, st->k));
    return out;
  });
}

}  // namespace velmora::components
