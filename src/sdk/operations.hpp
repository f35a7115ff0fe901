#pragma once
// The SDK operations behind the module functions: text in, result text or error text out.
#include <expected>
#include <string>
#include <string_view>

namespace velmora::sdk {

// A result text, or the error message that the caller raises unchanged.
using OpResult = std::expected<std::string, std::string>;

std::string engine_version();
OpResult validate_graph_json(std::string_view definition_json);

}  // namespace velmora::sdk
