#pragma once
// The compact JSON writer behind to_json_text and every other JSON text the engine writes.
// Long runs of string bytes are copied in one go instead of being decoded byte by byte, and
// ill-formed UTF-8 is replaced, one U+FFFD for each maximal ill-formed subpart.
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace velmora::core {

// How floats are spelled. Both forms write the shortest digits that read back to the same
// value, plainly near 1 with ".0" on integral values ("0.001", "123.0"), in exponent form
// beyond; non-finite values are written as null.
enum class FloatForm : std::uint8_t {
  // Plain for decimal exponents -4..14, otherwise "1e+20", "1.5e-07": the form of results,
  // states and request bodies.
  Standard,
  // Plain for decimal exponents -5..15, otherwise "1e16", "1.5e-7": the canonical text that
  // approval keys are hashed from and that an agent shows its model.
  Canonical,
};

// Appends the compact JSON text of value.
void append_json(std::string& out, const Json& value, FloatForm floats = FloatForm::Standard);
// The same for an object's members, without wrapping them in a value first.
void append_json(std::string& out, const Json::object_t& members, FloatForm floats = FloatForm::Standard);
std::string write_json(const Json& value, FloatForm floats = FloatForm::Standard);

}  // namespace velmora::core
