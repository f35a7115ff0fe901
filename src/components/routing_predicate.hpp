#pragma once
// The field predicate shared by the metadata filter and the conditional router: a field found by a
// dotted path, an operator and a comparison value.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "graph/model.hpp"

namespace velmora::components {

enum class PredicateOp { Equals, NotEquals, Contains, Exists, Absent, Gt, Gte, Lt, Lte };

std::optional<PredicateOp> parse_predicate_op(std::string_view name);
// exists and absent test presence only; every other operator compares with a value.
bool op_needs_value(PredicateOp op);
bool op_is_numeric(PredicateOp op);

// The member at a dotted path ("a.b.c") below an object, or nullptr when a step is missing or
// not an object. Unlike dotted_path this tells a present null from an absent field.
const core::Json* find_path(const core::Json& root, std::string_view path);
// The same walk starting at a channel map: the first segment names the channel.
const core::Json* find_path(const graph::ChannelMap& channels, std::string_view path);

struct Predicate {
  PredicateOp op;
  core::Json value;        // null when not given
  std::string value_text;  // text of value, computed once

  Predicate(PredicateOp op, core::Json value);
  // field is nullptr when the field is absent. Numeric operators need both field and value to
  // be numbers; they compare as 64-bit floats.
  bool holds(const core::Json* field) const;
};

}  // namespace velmora::components
