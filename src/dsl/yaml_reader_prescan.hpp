#pragma once
// Checks of the whole YAML text before the parser sees it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::dsl::yaml {

// The first fault found by reading the text before the parser does, with its position: a
// character YAML does not allow, a flow nesting deeper than max_depth, or a tab the parser
// cannot be shown (tab_before_block_indicator).
std::optional<std::string> prescan_fault(std::string_view text, std::size_t max_depth);

}  // namespace velmora::dsl::yaml
