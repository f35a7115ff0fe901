#pragma once
// What every reader of records shares: a member of a JSON object or its absence, and one way to
// pass an error up from a std::expected.
#include <expected>
#include <string_view>
#include <utility>

#include "core/value.hpp"

namespace velmora::core {

// The member `name` of `object`, or nullptr when there is none or `object` is not an object.
inline const Value* member(const Value& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The same for readers to whom a null member means "not given".
inline const Value* non_null_member(const Value& object, std::string_view name) {
  const Value* v = member(object, name);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace velmora::core

#define VELMORA_CONCAT_IMPL(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT_IMPL(a, b)

// In a function returning std::expected: evaluates a std::expected, returns its error to the
// caller when it holds one, and otherwise declares or assigns `lhs` with its value:
//   VELMORA_TRY(auto into, required_string(c, params, "into"));
// (Not in a coroutine: it returns, it does not co_return.)
#define VELMORA_TRY(lhs, ...) VELMORA_TRY_IMPL(VELMORA_CONCAT(velmora_try_, __LINE__), lhs, __VA_ARGS__)
#define VELMORA_TRY_IMPL(result, lhs, ...)                        \
  auto result = (__VA_ARGS__);                                    \
  if (!result) return std::unexpected(std::move(result).error()); \
  lhs = std::move(*result)

// The same for a std::expected whose value is not wanted (std::expected<void, E> included).
#define VELMORA_RETURN_IF_ERROR(...)                                                \
  do {                                                                              \
    auto velmora_result = (__VA_ARGS__);                                            \
    if (!velmora_result) return std::unexpected(std::move(velmora_result).error()); \
  } while (false)
