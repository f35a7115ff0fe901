#include "components/text_helpers.hpp"

#include <unicode/uchar.h>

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
    std::string_view sentence = core::trim(text.substr(start, i + 1 - start));
    if (!sentence.empty()) out.push_back(sentence);
    start = i + 1;
  }
  std::string_view rest = core::trim(text.substr(start));
  if (!rest.empty()) out.push_back(rest);
  return out;
}

std::vector<std::string> segment_sentences(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view s : sentence_views(text)) out.emplace_back(s);
  return out;
}

std::size_t advance_chars(std::string_view text, std::size_t from, std::uint64_t count) {
  std::size_t i = from;
  const std::size_t n = text.size();
  while (count > 0 && i < n) {
    ++i;
    while (i < n && is_continuation(text[i])) ++i;
    --count;
  }
  return i;
}

std::string lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t at = i;
    char32_t cp = core::next_code_point(text, i);
    if (cp == 0x130) {
      // The one unconditional lowercase mapping longer than a single character.
      out.append("i\xCC\x87");
    } else if (cp == 0x3A3) {
      out.append(is_final_sigma(text, at, i) ? "\xCF\x82" : "\xCF\x83");
    } else {
      core::append_code_point(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    }
  }
  return out;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;  // a run of white space seen since the last piece
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    std::size_t at = i;
    bool space;
    if (b < 0x80) {
      space = is_ascii_space(b);
      ++i;
    } else {
      space = core::is_white_space(core::next_code_point(text, i));
    }
    if (space) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    out.append(text.data() + at, i - at);
  }
  return out;
}

ChannelText::ChannelText(const graph::ChannelMap& channels, const std::string& name) {
  const Json& value = channel(channels, name);
  if (value.is_string()) {
    view_ = value.get_ref<const std::string&>();
  } else {
    owned_ = value_to_text(value);
    view_ = owned_;
  }
}

}  // namespace velmora::components
