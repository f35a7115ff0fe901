#include "core/json_write.hpp"

#include "core/byte_scan.hpp"
#include "core/utf8_check.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>
#include <nlohmann/json.hpp>

namespace velmora::core {

namespace {

// Bytes that are copied as they are: printable ASCII other than '"' and '\\'.
constexpr auto kPlain = [] {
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

bool all_ascii(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t seen = 0;
  for (; i + 8 <= text.size(); i += 8) seen |= byte_scan::load(text.data() + i);
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  return (seen & byte_scan::kHighs) == 0;
}

void append_string(std::string& out, std::string_view text, bool checked) {
  const std::size_t n = text.size();
  if (!checked && !all_ascii(text) && !well_formed_utf8(text.data(), n)) {
    // Ill-formed UTF-8 is rare; the reference writer decides how it is replaced.
    out.append(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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
    if (j >= n) break;
    append_escape(out, static_cast<unsigned char>(text[j]));
    i = j + 1;
  }
  out.push_back('"');
}

}  // namespace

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
