#pragma once
// An inverted index over the tokens of a fixed set of texts: token ids, per-text lengths
// and postings (text, occurrences), built once and read by many queries.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::components {

class TermIndex {
 public:
  struct Posting {
    std::uint32_t doc;
    std::uint32_t tf;  // occurrences of the term in the text
  };

  TermIndex() = default;
  explicit TermIndex(std::span<const std::string_view> texts);

  std::size_t doc_count() const { return lengths_.size(); }
  std::size_t term_count() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  std::uint64_t total_tokens() const { return total_; }
  // Token count of text d.
  std::uint32_t length(std::size_t d) const { return lengths_[d]; }
  // The id of a (lower-cased) token, when some text has it.
  std::optional<std::uint32_t> find(std::string_view token) const;
  // The texts holding term t, in text order.
  std::span<const Posting> postings(std::uint32_t t) const {
    return {postings_.data() + offsets_[t], postings_.data() + offsets_[t + 1]};
  }

 private:
  struct Slot {
    std::uint32_t id1;  // id + 1, 0 when free
    std::uint32_t tag;  // high bits of the hash, checked before the bytes
  };
  // Appends the ids of the tokens of text; returns how many.
  std::uint32_t add_tokens(std::string_view text, std::vector<std::uint32_t>& ids);
  std::uint32_t intern(std::string_view token, std::uint64_t hash);
  std::size_t slot_of(std::string_view token, std::uint64_t hash) const;
  void grow();

  // Open-addressing table of token ids; the token bytes live in one arena.
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> hashes_;  // by id, for growing
  std::vector<std::uint32_t> starts_;  // by id, into arena_; one extra end entry
  std::string arena_;
  std::string scratch_;  // the token being scanned

  std::vector<std::uint32_t> lengths_;
  std::vector<std::uint32_t> offsets_;  // by term, into postings_
  std::vector<Posting> postings_;
  std::uint64_t total_ = 0;
};

}  // namespace velmora::components
