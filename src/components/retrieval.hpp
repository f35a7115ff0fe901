#pragma once
// Builders of the retrieval and ranking kinds (each checks its parameters in the order the
// kind lists them, and names its own kind in every error).
#include "components/component.hpp"

// Declares `var` from a Built<T> expression, returning its error from the builder.
#define VELMORA_BUILT_TRY(var, expr) \
  auto var = (expr);                 \
  if (!var) return std::unexpected(std::move(var.error()))

namespace velmora::components {

Built<ComponentFn> build_retriever(const Json& params);
Built<ComponentFn> build_semantic_retriever(const Json& params);
Built<ComponentFn> build_bm25_retriever(const Json& params);
Built<ComponentFn> build_keyword_retriever(const Json& params);
Built<ComponentFn> build_reranker(const Json& params);
Built<ComponentFn> build_merge_ranker(const Json& params);
Built<ComponentFn> build_metadata_filter(const Json& params);
Built<ComponentFn> build_document_joiner(const Json& params);
Built<ComponentFn> build_document_writer(const Json& params);

// A channel's value when it is an array, else an empty list.
const Json::array_t& array_channel(const graph::ChannelMap& channels, const std::string& name);

}  // namespace velmora::components
