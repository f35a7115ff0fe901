#pragma once
// Field readers for decoding provider answers held as JSON values. A fault throws WireFault
// with a text in the engine's usual record-reading form ("missing field `x`", "invalid type:
// ..., expected ..."); the decoders catch it and report the text.
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "core/record.hpp"

namespace velmora::llm::wire {

using core::Json;

struct WireFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void invalid_type(const Json& v, const char* expected) {
  throw WireFault("invalid type: " + core::describe_json(v) + ", expected " + expected);
}

// A member that is present and not null.
inline const Json* field(const Json& object, const char* name) {
  return core::non_null_member(object, name);
}

inline const Json& as_object(const Json& v) {
  if (!v.is_object()) invalid_type(v, "a map");
  return v;
}

inline const Json& as_array(const Json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  return v;
}

inline std::string as_string(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

// Parsed text holds non-negative integers as unsigned; a value built in code may hold them signed.
inline std::uint32_t as_u32(const Json& v) {
  if (v.is_number_integer()) {
    bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                       : v.get<std::int64_t>() >= 0 &&
                                             v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
    if (fits) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    throw WireFault("invalid value: " + core::describe_json(v) + ", expected u32");
  }
  invalid_type(v, "u32");
}

inline std::optional<std::string> opt_string(const Json& object, const char* name) {
  const Json* v = field(object, name);
  if (!v) return std::nullopt;
  return as_string(*v);
}

inline std::optional<std::uint32_t> opt_u32(const Json& object, const char* name) {
  const Json* v = field(object, name);
  if (!v) return std::nullopt;
  return as_u32(*v);
}

inline const Json& required(const Json& object, const char* name) {
  const Json* v = field(object, name);
  if (!v) throw WireFault(core::missing_field(name));
  return *v;
}

// A JSON integer that is not negative.
inline std::optional<std::uint64_t> non_negative_index(const Json& object, const char* name) {
  const Json* v = core::member(object, name);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The member at object.first.second, or null when a step is missing or not an object.
inline const Json* at_path(const Json& v, const char* first, const char* second) {
  const Json* a = core::member(v, first);
  return a ? core::member(*a, second) : nullptr;
}

// Streamed block and tool-call indexes beyond this are ignored rather than allocating up to them.
inline constexpr std::uint64_t kMaxStreamIndex = 4096;

// The error object a provider sends inside a stream, as "type: message". Either part may be
// missing (the "code" stands in for a missing type); an error of another shape is written as
// its JSON text.
inline std::string stream_error_text(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  std::string type, message;
  if (error.is_object()) {
    if (const Json* t = field(error, "type"); t && t->is_string())
      type = t->get<std::string>();
    else if (const Json* c = field(error, "code"); c && (c->is_string() || c->is_number_integer()))
      type = c->is_string() ? c->get<std::string>() : core::to_json_text(*c);
    if (const Json* m = field(error, "message"); m && m->is_string()) message = m->get<std::string>();
  }
  if (type.empty() && message.empty()) return core::to_json_text(error);
  if (type.empty()) return message;
  if (message.empty()) return type;
  return type + ": " + message;
}

}  // namespace velmora::llm::wire
