#include "components/term_index.hpp"

#include "components/component.hpp"

namespace velmora::components {

namespace {
std::uint64_t hash_bytes(std::string_view s) {
  // FNV-1a with a final mix; tokens are short.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  return h ^ (h >> 29);
}
}  // namespace

std::size_t TermIndex::slot_of(std::string_view token, std::uint64_t hash) const {
  std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (;;) {
    std::uint32_t s = slots_[i];
    if (s == 0) return i;
    std::uint32_t id = s - 1;
    if (hashes_[id] == hash &&
        std::string_view(arena_).substr(starts_[id], starts_[id + 1] - starts_[id]) == token)
      return i;
    i = (i + 1) & mask;
  }
}

void TermIndex::grow() {
  std::vector<std::uint32_t> bigger(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  std::size_t mask = bigger.size() - 1;
  for (std::uint32_t id = 0; id < hashes_.size(); ++id) {
    std::size_t i = hashes_[id] & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = id + 1;
  }
  slots_ = std::move(bigger);
}

std::uint32_t TermIndex::intern(std::string_view token) {
  if ((hashes_.size() + 1) * 2 > slots_.size()) grow();
  std::uint64_t h = hash_bytes(token);
  std::size_t i = slot_of(token, h);
  if (slots_[i] != 0) return slots_[i] - 1;
  auto id = static_cast<std::uint32_t>(hashes_.size());
  hashes_.push_back(h);
  arena_.append(token);
  starts_.push_back(static_cast<std::uint32_t>(arena_.size()));
  slots_[i] = id + 1;
  return id;
}

std::optional<std::uint32_t> TermIndex::find(std::string_view token) const {
  if (slots_.empty()) return std::nullopt;
  std::size_t i = slot_of(token, hash_bytes(token));
  if (slots_[i] == 0) return std::nullopt;
  return slots_[i] - 1;
}

TermIndex::TermIndex(std::span<const std::string_view> texts) {
  starts_.push_back(0);
  // Pass 1: every text as a run of token ids.
  std::vector<std::uint32_t> ids;
  ids.reserve(texts.size() * 16);
  lengths_.reserve(texts.size());
  for (std::string_view text : texts) {
    TokenScanner scanner(text);
    std::string_view token;
    std::uint32_t n = 0;
    while (scanner.next(token)) {
      ids.push_back(intern(token));
      ++n;
    }
    lengths_.push_back(n);
    total_ += n;
  }
  // Pass 2: document frequencies, then postings laid out term by term. A term's postings
  // are appended in text order, so its last posting tells whether this text has it yet.
  std::size_t terms = hashes_.size();
  std::vector<std::uint32_t> last_doc(terms, UINT32_MAX);
  offsets_.assign(terms + 1, 0);
  std::size_t at = 0;
  for (std::uint32_t d = 0; d < lengths_.size(); ++d) {
    for (std::uint32_t k = 0; k < lengths_[d]; ++k) {
      std::uint32_t t = ids[at + k];
      if (last_doc[t] != d) {
        last_doc[t] = d;
        ++offsets_[t + 1];
      }
    }
    at += lengths_[d];
  }
  for (std::size_t t = 0; t < terms; ++t) offsets_[t + 1] += offsets_[t];
  postings_.resize(offsets_[terms]);
  std::vector<std::uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
  std::fill(last_doc.begin(), last_doc.end(), UINT32_MAX);
  at = 0;
  for (std::uint32_t d = 0; d < lengths_.size(); ++d) {
    for (std::uint32_t k = 0; k < lengths_[d]; ++k) {
      std::uint32_t t = ids[at + k];
      if (last_doc[t] != d) {
        last_doc[t] = d;
        postings_[fill[t]++] = {d, 1};
      } else {
        ++postings_[fill[t] - 1].tf;
      }
    }
    at += lengths_[d];
  }
}

}  // namespace velmora::components
