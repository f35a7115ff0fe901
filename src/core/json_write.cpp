#include "core/json_write.hpp"

#include "core/byte_scan.hpp"
#include "core/utf8_check.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>
#include <nlohmann/json.hpp>

namespace velmora::core {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), 0 when ill-formed.
std::size_t utf8_length(const unsigned char* s, std::size_t i, std::size_t n) {
  unsigned char b = s[i];
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Bytes that are copied as they are: printable ASCII other than '"' and '\'.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

}  // namespace

namespace {

void append_string(std::string& out, std::string_view text, bool checked) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Ill-formed UTF-8 is rare; the reference writer decides how it is replaced.
  std::size_t start = out.size();
  out.reserve(start + n + 2);
  out.push_back('"');
  // Checking a long text at once is far quicker than along the way.
  if (!checked && n >= 32) checked = well_formed_utf8(text.data(), n);
  std::size_t i = 0;
  while (i < n) {
    // The longest run of bytes copied as they are, well-formed multi-byte sequences included
    // (a checked text has no other kind).
    std::size_t run = i;
    for (;;) {
      if (checked) {
        while (run + 8 <= n && !byte_scan::has_special(byte_scan::load(text.data() + run))) run += 8;
        if (run < n && (s[run] >= 0x80 || kPlain[s[run]])) {
          ++run;
          continue;
        }
        break;
      }
      while (run + 8 <= n && !byte_scan::has_special_or_high(byte_scan::load(text.data() + run))) run += 8;
      if (run >= n) break;
      if (kPlain[s[run]]) {
        ++run;
        continue;
      }
      if (s[run] >= 0x80) {
        if (std::size_t len = utf8_length(s, run, n)) {
          run += len;
          continue;
        }
      }
      break;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    unsigned char b = s[i];
    if (b >= 0x80) {
      std::size_t len = utf8_length(s, i, n);
      if (len == 0) {
        out.resize(start);
        out.append(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return;
      }
      out.append(text.data() + i, len);
      i += len;
      continue;
    }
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
    ++i;
  }
  out.push_back('"');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  append_string(out, text, false);
}

namespace {

template <typename T>
void append_integer(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

void append_json(std::string& out, const Json& value) {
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
    case Json::value_t::number_float: {
      double x = value.as_double();
      if (!std::isfinite(x)) {
        out.append("null");
        return;
      }
      char buf[64];
      char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, x);
      out.append(buf, end);
      return;
    }
    case Json::value_t::string:
      append_string(out, value.str(), value.text_is_checked());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : value.array_items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object:
      append_json(out, value.object_members());
      return;
    default:
      out.append("null");  // binary / discarded are never produced
  }
}

void append_json(std::string& out, const Json::object_t& members) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, item] : members) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    append_json(out, item);
  }
  out.push_back('}');
}

std::string write_json(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
  return out << write_json(value);
}

std::string Value::dump() const {
  return write_json(*this);
}

}  // namespace velmora::core
