/*
 * Turns a component kind name into its computation and wraps that computation as a node handler. A
 * kind is buildable only when it is in kKindNames and also in one of the retrieval, text or
 * routing tables. find_builder searches those tables in that order, so a name held by two tables
 * gets the builder from the first. list_components reports only the listed names that have a
 * builder, keeping the listing order.
 */
#include "components/registry.hpp"

#include <array>

#include "components/kinds.hpp"

namespace velmora::components {

namespace {

// The listing order, and the gate that build checks: a name missing here is an unknown kind even
// when a table holds a builder for it. The registry test expects exactly 31 distinct names.
constexpr std::array<std::string_view, 31> kKindNames{
    "promptBuilder",
    "jsonValidator",
    "outputParser",
    "router",
    "retriever",
    "semanticRetriever",
    "reranker",
    "textCleaner",
    "documentSplitter",
    "htmlToText",
    "csvParser",
    "documentJoiner",
    "deduplicator",
    "truncator",
    "regexExtractor",
    "answerBuilder",
    "fieldMapper",
    "fieldExtractor",
    "bm25Retriever",
    "keywordRetriever",
    "sentenceWindowSplitter",
    "languageDetector",
    "metadataFilter",
    "listJoiner",
    "mergeRanker",
    "evaluator",
    "chatMessageBuilder",
    "conditionalRouter",
    "documentWriter",
    "councilAnonymize",
    "councilAggregate",
};

// A linear scan over every entry of every table. nullptr means no table has the kind, and build
// reports that as an unknown kind.
Builder find_builder(std::string_view kind) {
  for (auto table : {retrieval_kinds(), text_kinds(), routing_kinds()})
    for (const KindEntry& e : table)
      if (e.kind == kind) return e.build;
  return nullptr;
}

}  // namespace

std::span<const std::string_view> ComponentRegistry::kind_names() {
  return kKindNames;
}

Built<ComponentFn> ComponentRegistry::build(std::string_view kind, const Json& params) {
  bool listed = false;
  // Compares bytes with each listed name. A name that differs in case, or has a trailing space, is
  // therefore unknown.
  for (std::string_view name : kKindNames) listed |= name == kind;
  Builder builder = listed ? find_builder(kind) : nullptr;
  if (!builder) return std::unexpected(ComponentError::unknown_kind(std::string(kind)));
  return builder(params);
}

Built<runtime::NodeHandler> ComponentRegistry::build_handler(std::string_view kind, const Json& params) {
  auto fn = build(kind, params);
  if (!fn) return std::unexpected(std::move(fn.error()));
  // The handler owns its own copy of the built function and runs it synchronously on each call. A
  // failed run becomes the node's error and writes no channel update.
  return runtime::sync_handler([fn = std::move(*fn)](graph::GraphState state) {
    ComponentOutput written = fn(state);
    if (written) return runtime::NodeOutput::from_update(std::move(*written));
    runtime::NodeOutput failed;
    failed.error = std::move(written.error());
    // The same channels fail the same way again: a component's run depends on nothing else.
    failed.failure_category = graph::FailureCategory::Permanent;
    return failed;
  });
}

std::string ComponentRegistry::list_components() {
  Json::array_t names;
  // A listed name with no builder in any table is left out, so this array can be shorter than
  // kind_names.
  for (std::string_view name : kKindNames)
    if (find_builder(name)) names.emplace_back(name);
  return core::to_json_text(Json(std::move(names)));
}

}  // namespace velmora::components
