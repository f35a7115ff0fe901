#pragma once
// Value tree to syntax tree. Lenient by design: a missing key or a value of the wrong kind
// reads as a default, and the validator reports what that leaves wrong.
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "dsl/ast.hpp"

namespace velmora::dsl {

GraphAst build_graph_ast(const core::Json& document, std::string_view file);

// "name@1.2.3" with surrounding white space allowed; nothing when it does not parse.
std::optional<VersionedRef> parse_versioned_ref(std::string_view text);

// Three dot-separated, non-empty runs of ASCII digits, and nothing else.
bool is_valid_semver(std::string_view text);

}  // namespace velmora::dsl
