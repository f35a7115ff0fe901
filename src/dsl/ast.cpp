/*
 * Renders a source location as "file:line:column" for diagnostic messages.
 */
#include "dsl/ast.hpp"

#include "core/text.hpp"

namespace velmora::dsl {

std::string to_string(const Loc& loc) {
  return core::fmt("{}:{}:{}", loc.file, loc.line, loc.column);
}

}  // namespace velmora::dsl
