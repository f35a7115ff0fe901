#pragma once
// Okapi BM25 over a fixed set of texts, indexed once.
#include <span>
#include <string_view>
#include <vector>

#include "components/term_index.hpp"

namespace velmora::components {

class Bm25Index {
 public:
  Bm25Index(std::span<const std::string_view> texts, double k1, double b);

  std::size_t doc_count() const { return index_.doc_count(); }
  // The score of every text for the tokens of query (each occurrence counts), in text order.
  std::vector<double> score(std::string_view query) const;

 private:
  TermIndex index_;
  double k1_;
  // By text: k1 * (1 - b + b * dl / max(avgdl, 1)), the length part of the denominator.
  std::vector<double> norms_;
};

}  // namespace velmora::components
