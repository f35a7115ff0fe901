#pragma once
// The compact JSON writer behind to_json_text: the library's own compact text (number forms and
// the replacement of ill-formed UTF-8 included), but long runs of string bytes are copied in one
// go instead of being decoded byte by byte.
#include <string>

#include "core/json.hpp"

namespace velmora::core {

// Appends the compact JSON text of value.
void append_json(std::string& out, const Json& value);
// The same for an object's members, without wrapping them in a value first.
void append_json(std::string& out, const Json::object_t& members);
std::string write_json(const Json& value);

}  // namespace velmora::core
