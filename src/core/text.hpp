/*
 * Message formatting without a format library: fmt walks the template and replaces each "{}" in
 * turn. The detail overloads append strings, chars, bools and integers, with integers spelled by
 * std::to_chars.
 */
#pragma once
// Small text helpers shared by every layer.
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace velmora::core {

namespace detail {
inline void append_arg(std::string& out, std::string_view v) {
  out.append(v);
}
inline void append_arg(std::string& out, const std::string& v) {
  out.append(v);
}
inline void append_arg(std::string& out, const char* v) {
  out.append(v);
}
inline void append_arg(std::string& out, char v) {
  out.push_back(v);
}
// char and bool are excluded so that they reach their own overloads. A char is appended as the
// character and a bool as a word, not as a number.
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append_arg(std::string& out, T v) {
  // 24 bytes hold any 64-bit integer in decimal: 20 digits plus a sign.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}
inline void append_arg(std::string& out, bool v) {
  out.append(v ? "true" : "false");
}
}  // namespace detail

// Fills each "{}" of a message template with the next argument, in order.
template <typename... Args>
std::string fmt(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * sizeof...(Args));
  // Each argument takes the next "{}". Once no "{}" is left, any remaining arguments are dropped.
  auto next = [&](const auto& arg) {
    auto pos = tmpl.find("{}");
    if (pos == std::string_view::npos) return;
    out.append(tmpl.substr(0, pos));
    detail::append_arg(out, arg);
    tmpl.remove_prefix(pos + 2);
  };
  (next(args), ...);
  // The rest of the template, including any "{}" left over for lack of arguments, is copied as is.
  // For example, fmt("{} of {}", 3) gives "3 of {}".
  out.append(tmpl);
  return out;
}

}  // namespace velmora::core
