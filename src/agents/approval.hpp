#pragma once
// The approval key: the text by which a human approval of a tool call is requested and
// later recognised, and the canonical JSON it is computed from.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace velmora::agents {

using core::Json;

// A deep copy whose objects have their members in ascending byte order of the names.
Json canonical_json(const Json& value);

// The compact canonical text: no white space; `"` and `\` escaped, \b \f \n \r \t, other
// controls as \u00xx, everything else (non-ASCII, `/`) as is; integers in plain decimal;
// floats in their shortest round-trip form, plain with ".0" for integral values when the
// magnitude is in [1e-5, 1e16), otherwise in exponent form ("1e16", "1.5e-7").
std::string canonical_json_text(const Json& value);

// The tool name alone, or with argument binding "<name>#<sha-256 hex of the canonical
// text of the arguments>".
std::string approval_key(std::string_view name, bool approval_by_arguments, const Json& arguments);

}  // namespace velmora::agents
