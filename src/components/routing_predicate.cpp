/*
 * Parses predicate operator names, walks a dotted path to a field, and tests a Predicate against
 * that field. equals, notEquals and contains compare the text forms produced by value_to_text, so
 * JSON types do not matter to them. gt, gte, lt and lte compare only when both sides are JSON
 * numbers. The channel-map overload of find_path uses the first segment as the channel name and
 * walks the rest with walk.
 */
#include "components/routing_predicate.hpp"

#include <array>
#include <utility>

#include "components/component.hpp"

namespace velmora::components {

namespace {
// parse_predicate_op scans these names in order, and they must match exactly, including case.
constexpr std::array<std::pair<std::string_view, PredicateOp>, 9> kOps{{
    {"equals", PredicateOp::Equals},
    {"notEquals", PredicateOp::NotEquals},
    {"contains", PredicateOp::Contains},
    {"exists", PredicateOp::Exists},
    {"absent", PredicateOp::Absent},
    {"gt", PredicateOp::Gt},
    {"gte", PredicateOp::Gte},
    {"lt", PredicateOp::Lt},
    {"lte", PredicateOp::Lte},
}};

// Splits the path at every dot and goes down one object member per step. Reaching a non-object, or
// a missing member, gives nullptr. Arrays are never indexed, and a key that itself contains a dot
// cannot be reached.
const core::Json* walk(const core::Json* cur, std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    auto dot = path.find('.', start);
    // For the last step dot is npos, which substr takes as the rest of the path.
    std::string_view step = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(step);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}
}  // namespace

std::optional<PredicateOp> parse_predicate_op(std::string_view name) {
  for (const auto& [text, op] : kOps)
    if (text == name) return op;
  return std::nullopt;
}

bool op_needs_value(PredicateOp op) {
  return op != PredicateOp::Exists && op != PredicateOp::Absent;
}

bool op_is_numeric(PredicateOp op) {
  return op == PredicateOp::Gt || op == PredicateOp::Gte || op == PredicateOp::Lt || op == PredicateOp::Lte;
}

const core::Json* find_path(const core::Json& root, std::string_view path) {
  return walk(&root, path);
}

const core::Json* find_path(const graph::ChannelMap& channels, std::string_view path) {
  auto dot = path.find('.');
  // The text before the first dot, or the whole path when it has no dot, is the channel name.
  auto it = channels.find(std::string(path.substr(0, dot)));
  if (it == channels.end()) return nullptr;
  if (dot == std::string_view::npos) return &it->second;
  return walk(&it->second, path.substr(dot + 1));
}

// value_text is computed from the member this->value, not from the parameter that was moved from.
// This depends on value being declared before value_text.
Predicate::Predicate(PredicateOp op, core::Json value)
    : op(op), value(std::move(value)), value_text(value_to_text(this->value)) {}

bool Predicate::holds(const core::Json* field) const {
  switch (op) {
    case PredicateOp::Exists:
      return field != nullptr;
    case PredicateOp::Absent:
      return field == nullptr;
    case PredicateOp::Equals:
      return field && value_to_text(*field) == value_text;
    case PredicateOp::NotEquals:
      // An absent field counts as not equal.
      return !field || value_to_text(*field) != value_text;
    case PredicateOp::Contains:
      return field && value_to_text(*field).find(value_text) != std::string::npos;
    default:
      break;
  }
  // Only the numeric operators reach this point. A non-number on either side gives false, so gt 1
  // against the text "2" does not hold.
  if (!field || !field->is_number() || !value.is_number()) return false;
  double f = field->get<double>(), v = value.get<double>();
  switch (op) {
    case PredicateOp::Gt:
      return f > v;
    case PredicateOp::Gte:
      return f >= v;
    case PredicateOp::Lt:
      return f < v;
    case PredicateOp::Lte:
      return f <= v;
    default:
      return false;
  }
}

}  // namespace velmora::components
