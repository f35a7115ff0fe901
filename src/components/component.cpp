/*
 * Shared helpers for building components from JSON params and for reading channel values at run
 * time. The param readers check a key's presence and type and return the value or a
 * ComponentError, which text() renders as a message. The optional readers treat a key that
 * non_null_member does not find as unset. The text helpers turn JSON values into text, split text
 * into lower-cased letter-and-digit tokens with TokenScanner, dedupe arrays and follow dotted
 * paths. Non-ASCII characters are classified through ICU, using tables built once for code points
 * below 0x800.
 */
#include "components/component.hpp"

#include <unicode/uchar.h>

#include <array>
#include <bitset>
#include <unordered_set>

#include "core/env.hpp"
#include "core/record.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velmora::components {

using core::fmt;

ComponentError ComponentError::unknown_kind(std::string kind) {
  return {Kind::UnknownKind, std::move(kind), {}, {}};
}
ComponentError ComponentError::missing(std::string_view component, std::string_view param) {
  return {Kind::MissingParam, std::string(component), std::string(param), {}};
}
ComponentError ComponentError::invalid(std::string_view component, std::string_view param,
                                       std::string reason) {
  return {Kind::InvalidParam, std::string(component), std::string(param), std::move(reason)};
}

std::string ComponentError::text() const {
  switch (kind) {
    case Kind::UnknownKind:
      return fmt("unknown component kind: {}", component);
    case Kind::MissingParam:
      return fmt("component {}: missing required param `{}`", component, param);
    case Kind::InvalidParam:
      return fmt("component {}: param `{}` is invalid: {}", component, param, reason);
  }
  // Reached only when kind holds a value outside the three listed; the message is then empty.
  return {};
}

namespace {
using core::member;
using core::non_null_member;
bool is_count(const Json& v) {
  // An unsigned number, or a signed integer at least 0: -1 is rejected.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}
Built<std::vector<std::string>> string_list(std::string_view c, std::string_view key, const Json& v) {
  if (!v.is_array()) return std::unexpected(ComponentError::invalid(c, key, "expected an array of strings"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string())
      return std::unexpected(ComponentError::invalid(c, key, fmt("entry {} is not a string", i)));
    out.push_back(v[i].get<std::string>());
  }
  return out;
}
}  // namespace

Built<std::string> required_string(std::string_view c, const Json& p, std::string_view key) {
  const Json* v = non_null_member(p, key);
  if (!v) return std::unexpected(ComponentError::missing(c, key));
  if (!v->is_string()) return std::unexpected(ComponentError::invalid(c, key, "expected a string"));
  return v->get<std::string>();
}

Built<std::optional<std::string>> optional_string(std::string_view c, const Json& p, std::string_view key) {
  const Json* v = non_null_member(p, key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(ComponentError::invalid(c, key, "expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Built<std::uint64_t> required_count(std::string_view c, const Json& p, std::string_view key) {
  const Json* v = non_null_member(p, key);
  if (!v) return std::unexpected(ComponentError::missing(c, key));
  if (!is_count(*v))
    return std::unexpected(ComponentError::invalid(c, key, "expected a non-negative integer"));
  return v->get<std::uint64_t>();
}

Built<std::optional<std::uint64_t>> optional_count(std::string_view c, const Json& p, std::string_view key) {
  const Json* v = non_null_member(p, key);
  if (!v) return std::optional<std::uint64_t>{};
  if (!is_count(*v))
    return std::unexpected(ComponentError::invalid(c, key, "expected a non-negative integer"));
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

Built<bool> optional_flag(std::string_view c, const Json& p, std::string_view key, bool fallback) {
  const Json* v = non_null_member(p, key);
  if (!v) return fallback;
  if (!v->is_boolean()) return std::unexpected(ComponentError::invalid(c, key, "expected a boolean"));
  return v->get<bool>();
}

Built<std::optional<double>> optional_number(std::string_view c, const Json& p, std::string_view key) {
  const Json* v = non_null_member(p, key);
  if (!v) return std::optional<double>{};
  if (!v->is_number()) return std::unexpected(ComponentError::invalid(c, key, "expected a number"));
  return std::optional<double>(v->get<double>());
}

Built<std::vector<std::string>> required_string_list(std::string_view c, const Json& p,
                                                     std::string_view key) {
  // Unlike the other required readers this uses member, not non_null_member. A key that member
  // finds but non_null_member would skip reaches string_list and is reported as invalid rather
  // than missing.
  const Json* v = member(p, key);
  if (!v) return std::unexpected(ComponentError::missing(c, key));
  return string_list(c, key, *v);
}

Built<std::optional<std::vector<std::string>>> optional_string_list(std::string_view c, const Json& p,
                                                                    std::string_view key) {
  const Json* v = non_null_member(p, key);
  if (!v) return std::optional<std::vector<std::string>>{};
  VELMORA_TRY(auto list, string_list(c, key, *v));
  return std::optional<std::vector<std::string>>(std::move(list));
}

Built<std::vector<Document>> read_docs(std::string_view c, const Json& p) {
  // Every doc needs a string id and a string content. The first bad doc fails the whole list, with
  // its index in the message.
  const Json* v = member(p, "docs");
  if (!v) return std::unexpected(ComponentError::missing(c, "docs"));
  if (!v->is_array())
    return std::unexpected(ComponentError::invalid(c, "docs", "expected an array of { id, content }"));
  std::vector<Document> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& d = (*v)[i];
    const Json* id = member(d, "id");
    if (!id || !id->is_string())
      return std::unexpected(ComponentError::invalid(c, "docs", fmt("doc {} is missing a string `id`", i)));
    const Json* content = member(d, "content");
    if (!content || !content->is_string())
      return std::unexpected(
          ComponentError::invalid(c, "docs", fmt("doc {} is missing a string `content`", i)));
    out.push_back(Document::make(*id, *content));
  }
  return out;
}

const Json* agent_answer(const Json& v) {
  const Json* r = member(v, "reasoning");
  // Both reasoning and answer must be strings, otherwise nullptr.
  if (!r || !r->is_string()) return nullptr;
  const Json* answer = member(v, "answer");
  return answer && answer->is_string() ? answer : nullptr;
}

// Order of choice: null gives empty text and a string gives itself. An object with a string
// reasoning gives its non-null structuredOutput (a string as-is, else its JSON text), then its
// string answer, then the trimmed reasoning after the last "final:", else the whole trimmed
// reasoning. Any other value gives its JSON text.
std::string value_to_text(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    const Json* r = member(v, "reasoning");
    if (r && r->is_string()) {
      if (const Json* so = non_null_member(v, "structuredOutput"))
        return so->is_string() ? so->get<std::string>() : core::to_json_text(*so);
      // A result written before agents kept their answer is read from its trace.
      if (const Json* answer = agent_answer(v)) return answer->get<std::string>();
      std::string_view reasoning = r->str();
      // rfind takes the last marker: "a final: x final: 42 " yields "42". The 6 skipped bytes are
      // the length of "final:".
      auto pos = reasoning.rfind("final:");
      if (pos == std::string::npos) return std::string(core::trim(reasoning));
      return std::string(core::trim(std::string_view(reasoning).substr(pos + 6)));
    }
  }
  return core::to_json_text(v);
}

namespace {
// For ASCII bytes: the lower-case byte when it is a letter or digit, else 0.
constexpr auto kAsciiAlnumLower = [] {
  // Entries stay 0 for bytes that are not letters or digits. Upper-case letters map 32 up, e.g.
  // 'B' to 'b'.
  std::array<char, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char>(c + 32);
  return t;
}();
// Character classes of the first 2048 code points (every two-byte UTF-8 character), read
// from ICU once: most non-ASCII text in practice is Latin, Greek or Cyrillic.
struct SmallTables {
  std::bitset<0x800> alnum;
  std::bitset<0x800> lower_changes;  // the simple lower-case mapping changes it
};
const SmallTables& small_tables() {
  // A function-local static, so ICU is queried for the 2048 code points once, on first use, and
  // initialisation is thread-safe by the language rules.
  static const SmallTables tables = [] {
    SmallTables t;
    for (char32_t cp = 0; cp < 0x800; ++cp) {
      t.alnum[cp] = core::is_alphanumeric(cp);
      t.lower_changes[cp] = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))) != cp;
    }
    return t;
  }();
  return tables;
}
bool alnum(char32_t cp) {
  // Code points from 0x800 up are looked up in ICU on every call.
  return cp < 0x800 ? small_tables().alnum[cp] : core::is_alphanumeric(cp);
}
bool lower_changes(char32_t cp) {
  return cp < 0x800 ? small_tables().lower_changes[cp]
                    : static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))) != cp;
}
}  // namespace

// Scanning resumes at pos_. The returned token views either the scanned text or buf_, so it stays
// valid only until the next call on the same scanner.
bool TokenScanner::next(std::string_view& token) {
  const std::string_view s = text_;
  std::size_t i = pos_;
  // Skip to the first letter or digit.
  std::size_t start = s.size();
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kAsciiAlnumLower[b]) {
        start = i;
        break;
      }
      ++i;
      continue;
    }
    // next_code_point advances i past the whole character; at keeps its first byte so the token
    // starts there.
    std::size_t at = i;
    if (alnum(core::next_code_point(s, i))) {
      start = at;
      break;
    }
  }
  // No further token: pos_ is pinned to the end so later calls keep returning false.
  if (start >= s.size()) {
    pos_ = s.size();
    return false;
  }
  // Find the end of the piece, noting whether lower-casing changes it.
  bool ascii_upper = false, other_changes = false;
  i = start;
  std::size_t end = s.size();
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      char lower = kAsciiAlnumLower[b];
      if (!lower) {
        end = i;
        break;
      }
      // Set for a byte the table changes, e.g. the B of "Beta".
      ascii_upper |= lower != static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t at = i;
    char32_t cp = core::next_code_point(s, i);
    if (!alnum(cp)) {
      end = at;
      break;
    }
    // Outside the simple mapping, full lower-casing differs only for U+0130 and capital
    // sigma, and both change under the simple mapping too: a piece of characters that the
    // simple mapping keeps is already lower case.
    other_changes |= lower_changes(cp);
  }
  pos_ = end;
  std::string_view piece = s.substr(start, end - start);
  // Three outcomes: a piece lower-casing does not change is returned as a view with no copy. One
  // whose only changes are ASCII letters is lowered byte by byte. Any other goes through full case
  // mapping.
  if (other_changes) {
    // Full case mapping works on the whole piece (final sigma depends on its neighbours).
    buf_ = core::to_lower(piece);
    token = buf_;
  } else if (ascii_upper) {
    buf_.assign(piece);
    for (char& ch : buf_)
      if (static_cast<unsigned char>(ch) < 0x80) ch = kAsciiAlnumLower[static_cast<unsigned char>(ch)];
    token = buf_;
  } else {
    token = piece;
  }
  return true;
}

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  TokenScanner scanner(text);
  std::string_view token;
  while (scanner.next(token)) out.emplace_back(token);
  return out;
}

const Json& channel(const graph::ChannelMap& channels, const std::string& name) {
  auto it = channels.find(name);
  // An absent channel yields a reference to the shared null value, not a new one.
  return it == channels.end() ? core::null_value() : it->second;
}

std::string query_text(const graph::ChannelMap& channels, const std::string& q) {
  auto it = channels.find(q);
  if (it != channels.end()) {
    std::string t = value_to_text(it->second);
    if (!t.empty()) return t;
  }
  // q serves both as a channel name and as literal text. When no channel has that name, or its
  // text is empty, the name itself is the query.
  return q;
}

namespace {
// "a.b.c" looks up a, then b, then c, one member at a time. Any missing step gives nullptr, and an
// empty step such as in "a..b" is looked up as an empty key.
const Json* find_dotted(const Json& value, std::string_view path) {
  const Json* cur = &value;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    std::string_view step =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    cur = member(*cur, step);
    if (!cur) return nullptr;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}
}  // namespace

Json dotted_path(const Json& value, std::string_view path) {
  const Json* found = find_dotted(value, path);
  return found ? *found : Json();
}

// Keeps the first item for each text and drops later ones. With a key, objects compare by the text
// of that member, or by their whole JSON text when it is absent. Other items, and every item when
// there is no key, compare by value_to_text.
Json::array_t dedupe_array(const Json::array_t& items, const std::optional<std::string>& key) {
  Json::array_t out;
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    std::string text;
    if (key && item.is_object()) {
      const Json* found = member(item, *key);
      text = found ? value_to_text(*found) : core::to_json_text(item);
    } else {
      text = value_to_text(item);
    }
    if (seen.insert(std::move(text)).second) out.push_back(item);
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  return core::sha256_hex(text);
}

std::string now_millis_string() {
  auto ms = core::now_millis();
  // A negative clock reading is written as "0".
  return ms < 0 ? "0" : std::to_string(ms);
}

}  // namespace velmora::components
