/*
 * Turns Value trees into compact JSON text. append_json switches on the value's type and recurses
 * into arrays and object members, writing a comma before every item but the first. Strings take a
 * short plain fast path, a run-copying scan, or a per-character repair path for ill-formed UTF-8.
 * Floats are re-laid from to_chars' shortest scientific form according to FloatForm.
 */
#include "core/json_write.hpp"

#include "core/byte_scan.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>

namespace velmora::core {

namespace {

// Bytes that are copied as they are: printable ASCII other than '"' and '\\'.
constexpr auto kPlain = [] {
  // DEL (0x7F) is also copied raw. Control bytes and every byte 0x80 or above stay false.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

void append_escape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\t':
      out.append("\\t");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\f':
      out.append("\\f");
      break;
    case '\r':
      out.append("\\r");
      break;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      char esc[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
      out.append(esc, 6);
    }
  }
}

// ORs every byte into one word, eight at a time and then the tail singly, and tests it against
// byte_scan::kHighs once at the end.
bool all_ascii(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t seen = 0;
  for (; i + 8 <= text.size(); i += 8) seen |= byte_scan::load(text.data() + i);
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  return (seen & byte_scan::kHighs) == 0;
}

// Ill-formed UTF-8 is rare, so the text that holds some is written a character at a time.
void append_repaired_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (kPlain[c])
        out.push_back(static_cast<char>(c));
      else
        append_escape(out, c);
      ++i;
      continue;
    }
    // A well-formed multibyte sequence is copied raw. Otherwise one U+FFFD is written and
    // step.size bytes are skipped.
    const Utf8Step step = decode_utf8(text, i);
    if (step.well_formed)
      out.append(text.data() + i, step.size);
    else
      append_code_point(out, kReplacementCharacter);
    i += step.size;
  }
  out.push_back('"');
}

void append_string(std::string& out, std::string_view text, bool checked) {
  const std::size_t n = text.size();
  // checked means the UTF-8 is already known well-formed. So validation runs only on unchecked
  // text holding a non-ASCII byte, and failing text goes to the repair path.
  if (!checked && !all_ascii(text) && !well_formed_utf8(text.data(), n)) {
    append_repaired_string(out, text);
    return;
  }
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    // The longest run of bytes copied as they are: everything but '"', '\\' and control bytes.
    bool high = false;
    std::size_t j = i + byte_scan::find_special(text.data() + i, n - i, high);
    out.append(text.data() + i, j - i);
    // j reaches n when no special byte remains, so the last run is already copied.
    if (j >= n) break;
    append_escape(out, static_cast<unsigned char>(text[j]));
    i = j + 1;
  }
  out.push_back('"');
}

}  // namespace

// Up to 32 bytes, all found in kPlain, go straight between quotes. Any other text, including any
// non-ASCII byte, goes through append_string as unchecked.
void append_json_string(std::string& out, std::string_view text) {
  // Short plain texts (most member names) need no scan beyond one look at each byte.
  if (text.size() <= 32) {
    bool plain = true;
    for (char c : text) plain = plain && kPlain[static_cast<unsigned char>(c)];
    if (plain) {
      out.push_back('"');
      out.append(text);
      out.push_back('"');
      return;
    }
  }
  append_string(out, text, false);
}

namespace {

template <typename T>
void append_integer(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The decimal exponents written plainly, and whether the exponent form keeps the sign and two
// digits of the exponent ("1e+20", "1e-07") or only what the value needs ("1e20", "1e-7").
struct FloatLayout {
  int min_plain_exponent;
  int max_plain_exponent;
  bool full_exponent;
};

constexpr FloatLayout layout_of(FloatForm form) {
  // Standard writes plainly for exponents -4 to 14 and keeps to_chars' signed two-digit exponent.
  // Any other form widens this to -5 to 15 and writes the shortest exponent.
  return form == FloatForm::Standard ? FloatLayout{-4, 14, true} : FloatLayout{-5, 15, false};
}

void append_json_float(std::string& out, double value, FloatForm form) {
  if (!std::isfinite(value)) {
    out.append("null");  // JSON has no spelling for these
    return;
  }
  // The shortest digits that read back to the value, as "-d.ddde+XX".
  char sci[32];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') out.push_back(*p++);
  const char* const e = std::find(p, sci_end, 'e');
  char digits[20];
  int n = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[n++] = *q;
  int exponent = 0;
  // std::from_chars accepts no leading '+', so it is skipped; a '-' is parsed with the digits.
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, sci_end, exponent);

  const FloatLayout layout = layout_of(form);
  // 1e20 has exponent 20, past both ranges, so Standard writes "1e+20" and the other form "1e20".
  if (exponent < layout.min_plain_exponent || exponent > layout.max_plain_exponent) {
    out.append(p, e);  // "d" or "d.ddd"
    if (layout.full_exponent) {
      out.append(e, sci_end);
    } else {
      out.push_back('e');
      append_integer(out, exponent);
    }
    return;
  }
  // 1234.5 arrives as "1.2345e+03": digits 12345, point 4, giving "1234.5". 100.0 gives digit 1,
  // point 3, so "100.0". 0.001 gives point -2, so "0.001". 0.0 arrives as "0e+00" and becomes
  // "0.0".
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= n) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(point - n), '0');
    out.append(".0");
  } else if (point > 0) {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<std::size_t>(n - point));
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(n));
  }
}

}  // namespace

void append_json(std::string& out, const Json& value, FloatForm floats) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(value.as_bool() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.as_int64());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.as_uint64());
      return;
    case Json::value_t::number_float:
      append_json_float(out, value.as_double(), floats);
      return;
    case Json::value_t::string:
      append_string(out, value.str(), value.text_is_checked());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : value.array_items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, item, floats);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object:
      append_json(out, value.object_members(), floats);
      return;
    default:
      out.append("null");  // binary / discarded are never produced
  }
}

void append_json(std::string& out, const Json::object_t& members, FloatForm floats) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, item] : members) {
    if (!first) out.push_back(',');
    first = false;
    // Names always take the unchecked path through append_json_string. String values instead carry
    // their checked mark.
    append_json_string(out, key);
    out.push_back(':');
    append_json(out, item, floats);
  }
  out.push_back('}');
}

std::string write_json(const Json& value, FloatForm floats) {
  std::string out;
  append_json(out, value, floats);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
  return out << write_json(value);
}

std::string Value::dump() const {
  return write_json(*this);
}

}  // namespace velmora::core
