#include "components/text_helpers.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cstring>

#include "core/unicode.hpp"

namespace velmora::components {

namespace {

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Decodes the code point that ends just before byte offset i and moves i to its start.
char32_t previous_code_point(std::string_view text, std::size_t& i) {
  std::size_t start = i - 1;
  while (start > 0 && is_continuation(text[start]) && i - start < 4) --start;
  std::size_t probe = start;
  char32_t cp = core::next_code_point(text, probe);
  if (probe != i) {
    // Not one well-formed sequence: step back by a single byte.
    start = i - 1;
    cp = 0xFFFD;
  }
  i = start;
  return cp;
}

bool case_ignorable(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE);
}
bool cased(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED);
}

// Capital sigma at [at, after) is final when a cased letter comes before it and none after
// it, skipping case-ignorable characters on both sides.
bool is_final_sigma(std::string_view text, std::size_t at, std::size_t after) {
  bool cased_before = false;
  for (std::size_t i = at; i > 0;) {
    char32_t cp = previous_code_point(text, i);
    if (case_ignorable(cp)) continue;
    cased_before = cased(cp);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t i = after; i < text.size();) {
    char32_t cp = core::next_code_point(text, i);
    if (case_ignorable(cp)) continue;
    return !cased(cp);
  }
  return true;
}

bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

}  // namespace

std::string strip_html_tags(std::string_view text) {
  std::string out;
  out.resize(text.size());
  char* dst = out.data();
  const char* p = text.data();
  const char* end = p + text.size();
  bool in_tag = false;
  // '<' and '>' never occur inside a multi-byte sequence, so a byte walk keeps characters whole.
  while (p < end) {
    char c = *p++;
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      *dst++ = c;
    }
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

std::vector<std::string_view> sentence_views(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '.' && c != '!' && c != '?') continue;
    std::string_view sentence = trim_white_space(text.substr(start, i + 1 - start));
    if (!sentence.empty()) out.push_back(sentence);
    start = i + 1;
  }
  std::string_view rest = trim_white_space(text.substr(start));
  if (!rest.empty()) out.push_back(rest);
  return out;
}

std::vector<std::string> segment_sentences(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view s : sentence_views(text)) out.emplace_back(s);
  return out;
}

std::size_t advance_chars(std::string_view text, std::size_t from, std::uint64_t count) {
  // The answer is the (count + 1)-th character start at or after `from`. Whole 8-byte words
  // whose starts are all needed are skipped by counting their continuation bytes.
  const std::size_t n = text.size();
  if (count >= n - from) return n;  // every character has at least one byte
  std::uint64_t need = count + 1;
  std::size_t i = from;
  constexpr std::uint64_t high = 0x8080808080808080ull;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // One bit per continuation byte (10xxxxxx) at the bottom of its byte, then summed.
    std::uint64_t continuation = (w & ~(w << 1) & high) >> 7;
    std::uint64_t starts = 8 - ((continuation * 0x0101010101010101ull) >> 56);
    if (starts >= need) break;
    need -= starts;
    i += 8;
  }
  for (; i < n; ++i)
    if (!is_continuation(text[i]) && --need == 0) return i;
  return n;
}

std::size_t white_space_at(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  unsigned char b = s[i];
  if (b < 0x80) return is_ascii_space(b) ? 1 : 0;
  // The non-ASCII White_Space characters: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
  // U+2029, U+202F, U+205F and U+3000, matched on their bytes.
  if (b == 0xC2) return i + 1 < n && (s[i + 1] == 0x85 || s[i + 1] == 0xA0) ? 2 : 0;
  if (b < 0xE1 || b > 0xE3 || i + 2 >= n) return 0;
  unsigned char b1 = s[i + 1], b2 = s[i + 2];
  if (b == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
  if (b == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
  if (b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
}

namespace {

// Simple lowercase mapping of every code point of the Basic Multilingual Plane, looked up
// once; the two characters whose full mapping differs are handled by the caller.
const std::vector<char32_t>& bmp_lower_table() {
  static const std::vector<char32_t> table = [] {
    std::vector<char32_t> t(0x10000);
    for (char32_t cp = 0; cp < 0x10000; ++cp)
      t[cp] = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    return t;
  }();
  return table;
}

char* put_code_point(char* d, char32_t cp) {
  if (cp < 0x80) {
    *d++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<char>(0xC0 | (cp >> 6));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (cp >> 12));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (cp >> 18));
    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return d;
}

constexpr auto kAsciiLower = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

}  // namespace

std::string lowercase_and_collapse(std::string_view text, bool lower, bool collapse) {
  const std::size_t n = text.size();
  const auto* base = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = base + n;
  const std::vector<char32_t>* table = lower ? &bmp_lower_table() : nullptr;
  // ASCII bytes map through these tables without branching: every white-space byte becomes
  // one space, and a space right after another is overwritten by the next byte.
  std::array<char, 128> ascii_map;
  std::array<unsigned char, 128> ascii_space;
  for (int c = 0; c < 128; ++c) {
    ascii_space[c] = collapse && is_ascii_space(static_cast<unsigned char>(c));
    ascii_map[c] = ascii_space[c] ? ' ' : lower ? kAsciiLower[c] : static_cast<char>(c);
  }
  std::string out;
  // Lower-casing grows a character by at most half its bytes (two bytes become three).
  out.resize_and_overwrite(n + n / 2 + 4, [&](char* buf, std::size_t) {
    char* d = buf;
    // Starting as if after a space drops leading white space.
    unsigned char after_space = 1;
    const unsigned char* p = base;
    while (p < end) {
      {
        const unsigned char* q = p;
        char* o = d;
        unsigned char prev = after_space;
        while (q < end && *q < 0x80) {
          unsigned char c = *q++;
          unsigned char space = ascii_space[c];
          *o = ascii_map[c];
          o += !(space & prev);
          prev = space;
        }
        p = q;
        d = o;
        after_space = prev;
      }
      if (p >= end) break;
      // Only the lead bytes C2, E1, E2 and E3 can start a non-ASCII white-space character.
      if (collapse && (*p == 0xC2 || (*p >= 0xE1 && *p <= 0xE3))) {
        if (std::size_t w = white_space_at(text, static_cast<std::size_t>(p - base))) {
          if (!after_space) *d++ = ' ';
          after_space = 1;
          p += w;
          continue;
        }
      }
      after_space = 0;
      if (!lower) {
        *d++ = static_cast<char>(*p++);
        while (p < end && (*p & 0xC0) == 0x80) *d++ = static_cast<char>(*p++);
        continue;
      }
      const std::size_t at = static_cast<std::size_t>(p - base);
      std::size_t next = at;
      char32_t cp = core::next_code_point(text, next);
      p = base + next;
      if (cp == 0x130) {
        // The one unconditional lowercase mapping longer than a single character.
        d = put_code_point(put_code_point(d, 'i'), 0x307);
      } else if (cp == 0x3A3) {
        d = put_code_point(d, is_final_sigma(text, at, next) ? 0x3C2 : 0x3C3);
      } else if (cp < 0x10000) {
        d = put_code_point(d, (*table)[cp]);
      } else {
        d = put_code_point(d, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
      }
    }
    // A run of white space at the end left one space behind.
    if (collapse && after_space && d != buf) --d;
    return static_cast<std::size_t>(d - buf);
  });
  return out;
}

std::string lowercase(std::string_view text) {
  return lowercase_and_collapse(text, true, false);
}

std::string collapse_white_space(std::string_view text) {
  return lowercase_and_collapse(text, false, true);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t w = white_space_at(text, start);
    if (w == 0) break;
    start += w;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t before = end;
    char32_t cp = previous_code_point(text, before);
    if (!core::is_white_space(cp)) break;
    end = before;
  }
  return text.substr(start, end - start);
}

ChannelText::ChannelText(const graph::ChannelMap& channels, const std::string& name) {
  const Json& value = channel(channels, name);
  if (value.is_string()) {
    view_ = value.str();
  } else {
    owned_ = value_to_text(value);
    view_ = owned_;
  }
}

}  // namespace velmora::components
