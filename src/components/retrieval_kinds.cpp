/*
 * Maps each retrieval and ranking kind name to its builder. The registry searches this table
 * first, and it can build a name from here only if that name is also in its listing.
 */
#include "components/kinds.hpp"
#include "components/retrieval.hpp"

namespace velmora::components {

std::span<const KindEntry> retrieval_kinds() {
  static constexpr KindEntry kKinds[] = {
      {"retriever", build_retriever},
      {"semanticRetriever", build_semantic_retriever},
      {"reranker", build_reranker},
      {"documentJoiner", build_document_joiner},
      {"bm25Retriever", build_bm25_retriever},
      {"keywordRetriever", build_keyword_retriever},
      {"metadataFilter", build_metadata_filter},
      {"mergeRanker", build_merge_ranker},
      {"documentWriter", build_document_writer},
  };
  return kKinds;
}

}  // namespace velmora::components
