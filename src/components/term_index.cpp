#include "components/term_index.hpp"

#include <array>
#include <cstring>

#include "components/component.hpp"

namespace velmora::components {

namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// FNV-1a gives poor low bits for short keys; mix before masking.
std::uint64_t finish(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  return h ^ (h >> 29);
}

std::uint64_t hash_bytes(std::string_view s) {
  std::uint64_t h = kFnvBasis;
  for (unsigned char c : s) h = (h ^ c) * kFnvPrime;
  return finish(h);
}

// For ASCII bytes: the lower-case byte when it is a letter or digit, else 0.
constexpr auto kAsciiAlnumLower = [] {
  std::array<unsigned char, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<unsigned char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<unsigned char>(c + 32);
  return t;
}();

// Byte equality; short keys (most terms) are compared in at most two word loads each.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a0, b0, a1, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return a0 == b0 && a1 == b1;
  }
  if (n < 8) {
    for (std::size_t k = 0; k < n; ++k)
      if (a[k] != b[k]) return false;
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

}  // namespace

std::size_t TermIndex::slot_of(std::string_view token, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  std::size_t i = hash & mask;
  for (;;) {
    const Slot& s = slots_[i];
    if (s.id1 == 0) return i;
    if (s.tag == tag) {
      std::uint32_t id = s.id1 - 1;
      std::uint32_t len = starts_[id + 1] - starts_[id];
      if (len == token.size() && same_bytes(arena_.data() + starts_[id], token.data(), len)) return i;
    }
    i = (i + 1) & mask;
  }
}

void TermIndex::grow() {
  std::vector<Slot> bigger(slots_.empty() ? 1024 : slots_.size() * 2, Slot{0, 0});
  std::size_t mask = bigger.size() - 1;
  for (std::uint32_t id = 0; id < hashes_.size(); ++id) {
    std::size_t i = hashes_[id] & mask;
    while (bigger[i].id1 != 0) i = (i + 1) & mask;
    bigger[i] = {id + 1, static_cast<std::uint32_t>(hashes_[id] >> 32)};
  }
  slots_ = std::move(bigger);
}

std::uint32_t TermIndex::intern(std::string_view token, std::uint64_t hash) {
  if ((hashes_.size() + 1) * 2 > slots_.size()) grow();
  std::size_t i = slot_of(token, hash);
  if (slots_[i].id1 != 0) return slots_[i].id1 - 1;
  auto id = static_cast<std::uint32_t>(hashes_.size());
  hashes_.push_back(hash);
  arena_.append(token);
  starts_.push_back(static_cast<std::uint32_t>(arena_.size()));
  slots_[i] = {id + 1, static_cast<std::uint32_t>(hash >> 32)};
  return id;
}

std::optional<std::uint32_t> TermIndex::find(std::string_view token) const {
  if (slots_.empty()) return std::nullopt;
  std::size_t i = slot_of(token, hash_bytes(token));
  if (slots_[i].id1 == 0) return std::nullopt;
  return slots_[i].id1 - 1;
}

std::uint32_t TermIndex::add_tokens(std::string_view text, std::vector<std::uint32_t>& ids) {
  // Pieces of ASCII letters and digits are lower-cased and hashed in one pass; a piece that
  // touches any other byte goes through the full Unicode scanner.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::uint32_t count = 0;
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      if (!kAsciiAlnumLower[s[i]]) {
        ++i;
        continue;
      }
      std::size_t start = i;
      std::uint64_t h = kFnvBasis;
      bool upper = false;
      unsigned char lower;
      while (i < n && s[i] < 0x80 && (lower = kAsciiAlnumLower[s[i]]) != 0) {
        upper |= lower != s[i];
        h = (h ^ lower) * kFnvPrime;
        ++i;
      }
      if (i == n || s[i] < 0x80) {
        std::string_view token = text.substr(start, i - start);
        if (upper) {
          // Only a piece with capitals needs a lower-cased copy.
          scratch_.assign(token);
          for (char& c : scratch_) c = static_cast<char>(kAsciiAlnumLower[static_cast<unsigned char>(c)]);
          token = scratch_;
        }
        ids.push_back(intern(token, finish(h)));
        ++count;
        continue;
      }
      i = start;
    }
    TokenScanner scanner(text.substr(i));
    std::string_view token;
    if (!scanner.next(token)) break;
    ids.push_back(intern(token, hash_bytes(token)));
    ++count;
    i += scanner.position();
  }
  return count;
}

TermIndex::TermIndex(std::span<const std::string_view> texts) {
  starts_.push_back(0);
  // Pass 1: every text as a run of token ids.
  std::vector<std::uint32_t> ids;
  std::size_t bytes = 0;
  for (std::string_view text : texts) bytes += text.size();
  ids.reserve(bytes / 5 + 16);
  lengths_.reserve(texts.size());
  for (std::string_view text : texts) {
    std::uint32_t n = add_tokens(text, ids);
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
