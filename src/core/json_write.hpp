#pragma once
// A faster compact JSON writer for large values: the same text as to_json_text, but long runs
// of plain string bytes are copied in one go instead of being decoded byte by byte.
#include <string>

#include "core/json.hpp"

namespace velmora::core {

// Appends the compact JSON text of value (exactly what to_json_text writes).
void append_json(std::string& out, const Json& value);
std::string write_json(const Json& value);

}  // namespace velmora::core
