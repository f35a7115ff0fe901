#pragma once
// YAML text to the generic JSON value, for the graph language.
//
// Plain scalars resolve by the YAML 1.2 core schema (null, booleans, decimal, 0o octal and
// 0x hexadecimal integers, floats with .inf and .nan); quoted and block scalars are text.
// The reader is meant for untrusted text: size, nesting and alias expansion are bounded,
// and every fault is an error value ending in " at line L column C".
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace velmora::dsl {

struct YamlLimits {
  std::size_t max_bytes = 16u << 20;
  std::size_t max_depth = core::kMaxJsonDepth;
  // What aliases may add to the tree, in values and in bytes of text.
  std::size_t max_alias_values = 100'000;
  std::size_t max_alias_bytes = 16u << 20;
};

// Reads exactly one YAML document (an empty text or one holding only comments reads as null).
std::expected<core::Json, std::string> read_yaml(std::string_view text, const YamlLimits& limits = {});

// Resolves the text of a plain (unquoted) scalar by the core schema.
core::Json resolve_plain_scalar(std::string_view text);

}  // namespace velmora::dsl
