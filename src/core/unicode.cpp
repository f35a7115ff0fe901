/*
 * Character classes, trimming, case mapping and code-point counting over UTF-8. ASCII is answered
 * inline, and everything else is passed to ICU.
 */
#include "core/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace velmora::core {

bool is_white_space(char32_t cp) {
  // Space plus tab, line feed, vertical tab, form feed and carriage return (0x09..0x0D).
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  auto cat = u_charType(static_cast<UChar32>(cp));
  // The number categories Nd, Nl and No. For example, U+00BD (one half) counts as numeric.
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t cp) {
  return is_alphabetic(cp) || is_numeric(cp);
}

std::string_view trim(std::string_view text) {
  std::size_t i = 0, start = 0;
  while (i < text.size()) {
    std::size_t before = i;
    // An ill-formed byte decodes as U+FFFD, which is not white space, so trimming stops there and
    // keeps that byte.
    if (!is_white_space(next_code_point(text, i))) {
      start = before;
      break;
    }
    start = i;
  }
  // All white space, or empty: returns an empty view at the end of text.
  if (start >= text.size()) return text.substr(text.size());
  // Walk forward once, remembering the end of the last non-space code point.
  std::size_t end = start;
  i = start;
  while (i < text.size()) {
    char32_t cp = next_code_point(text, i);
    // end moves just past each non-space code point, so trailing white space falls outside the
    // view. For " a b " the result is "a b".
    if (!is_white_space(cp)) end = i;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

namespace {
bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}
}  // namespace

std::string to_lower(std::string_view text) {
  // Pure ASCII is cased by shifting A..Z (or a..z) by 32, which avoids converting to UTF-16. Any
  // byte of 0x80 or above sends the whole text through ICU.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale gives language-neutral mappings.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Counts every byte that is not a continuation byte (10xxxxxx). For example, "é€" (C3 A9 E2 82 AC)
// counts as 2.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace velmora::core
