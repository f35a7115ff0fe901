#include "agents/approval.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/sha256.hpp"

namespace velmora::agents {

namespace {

template <typename T>
void append_integer(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Shortest round-trip digits, laid out plainly for decimal exponents -5..15 and in
// exponent form otherwise.
void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");  // JSON has no spelling for these
    return;
  }
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // e.g. "-1.5e-07"
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (exponent >= -5 && exponent < 16) {
    if (point >= n) {
      out.append(digits);
      out.append(static_cast<std::size_t>(point - n), '0');
      out.append(".0");
    } else if (point > 0) {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  append_integer(out, exponent);
}

}  // namespace

Json canonical_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& element : value) out.push_back(canonical_json(element));
      return out;
    }
    case Json::value_t::object: {
      // The object type keeps its members sorted by name already; rebuilding by key keeps
      // this correct should that ever change.
      Json out = Json::object();
      for (const auto& [key, member] : value.items()) out[key] = canonical_json(member);
      return out;
    }
    default:
      return value;
  }
}

void append_canonical_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_float(out, value.get<double>());
      return;
    case Json::value_t::string:
      core::append_json_string(out, value.str());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical_json(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        core::append_json_string(out, key);
        out.push_back(':');
        append_canonical_json(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string canonical_json_text(const Json& value) {
  std::string out;
  append_canonical_json(out, value);
  return out;
}

std::string approval_key(std::string_view name, bool approval_by_arguments, const Json& arguments) {
  if (!approval_by_arguments) return std::string(name);
  std::string key(name);
  key.push_back('#');
  // The object type keeps members in byte order, so the value is written as it stands;
  // canonical_json would only make a copy in the same order.
  key.append(core::sha256_hex(canonical_json_text(arguments)));
  return key;
}

}  // namespace velmora::agents
