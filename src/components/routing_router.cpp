/*
 * Builds the router and conditionalRouter kinds, each of which writes one route name into its
 * output channel. router turns one channel's value into text and tries its rules on that text.
 * conditionalRouter tests each branch's predicate on a field found by a dotted path. In both,
 * rules or branches are tried in order, the first match wins, and defaultRoute is written when
 * none matches. All parameters are checked at build time, so a run never returns an error.
 */
#include "components/routing_router.hpp"

#include "components/routing_predicate.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace velmora::components {

using core::fmt;

namespace {

struct Rule {
  std::string route;
  std::optional<std::string> equals;
  std::optional<std::string> contains;

  // When equals is given, the text must equal it and, if contains is also given, contain it as
  // well. Without equals, contains alone decides. A rule with neither never matches, and equals
  // "yes" with contains "x" can never match.
  bool matches(const std::string& text) const {
    if (equals) return text == *equals && (!contains || text.find(*contains) != std::string::npos);
    return contains && text.find(*contains) != std::string::npos;
  }
};

// The raw array parameter: absent is missing, anything present that is not an array is invalid.
Built<const Json*> array_param(std::string_view c, const Json& params, std::string_view key,
                               const char* reason) {
  const Json* v = core::member(params, key);
  if (!v) return std::unexpected(ComponentError::missing(c, key));
  if (!v->is_array()) return std::unexpected(ComponentError::invalid(c, key, reason));
  return v;
}

Built<std::vector<Rule>> read_rules(const Json& params) {
  constexpr std::string_view c = "router";
  VELMORA_TRY(const Json* list, array_param(c, params, "rules", "expected an array of rules"));
  std::vector<Rule> rules;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& r = (*list)[i];
    const Json* route = core::non_null_member(r, "route");
    if (!route || !route->is_string())
      return std::unexpected(
          ComponentError::invalid(c, "rules", fmt("rule {} is missing a string `route`", i)));
    // equals and contains start unset; each is filled in only when the rule gives it.
    Rule rule{route->get<std::string>(), {}, {}};
    if (const Json* eq = core::non_null_member(r, "equals")) {
      if (!eq->is_string())
        return std::unexpected(
            ComponentError::invalid(c, "rules", fmt("rule {} `equals` must be a string", i)));
      rule.equals = eq->get<std::string>();
    }
    if (const Json* has = core::non_null_member(r, "contains")) {
      if (!has->is_string())
        return std::unexpected(
            ComponentError::invalid(c, "rules", fmt("rule {} `contains` must be a string", i)));
      rule.contains = has->get<std::string>();
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

struct Branch {
  std::string route;
  std::string field;
  Predicate when;
};

Built<std::vector<Branch>> read_branches(const Json& params) {
  constexpr std::string_view c = "conditionalRouter";
  VELMORA_TRY(const Json* list, array_param(c, params, "branches", "expected an array of { when, route }"));
  // Every branch fault is reported against the branches parameter, with the branch number in the
  // reason.
  auto fail = [&](std::string reason) {
    return std::unexpected(ComponentError::invalid(c, "branches", reason));
  };
  std::vector<Branch> branches;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& b = (*list)[i];
    const Json* route = core::non_null_member(b, "route");
    if (!route || !route->is_string()) return fail(fmt("branch {} is missing a string `route`", i));
    const Json* when = core::non_null_member(b, "when");
    if (!when || !when->is_object()) return fail(fmt("branch {} is missing a `when` predicate", i));
    const Json* field = core::non_null_member(*when, "field");
    if (!field || !field->is_string()) return fail(fmt("branch {} `when` is missing a string `field`", i));
    const Json* op_name = core::non_null_member(*when, "op");
    if (!op_name || !op_name->is_string()) return fail(fmt("branch {} `when` is missing a string `op`", i));
    auto op = parse_predicate_op(op_name->str());
    if (!op) return fail(fmt("branch {} `when` has unknown op `{}`", i, op_name->str()));
    const Json* value = core::non_null_member(*when, "value");
    // Numeric operators need a numeric value at build time. Other operators accept any value or
    // none, and a missing value becomes null.
    if (op_is_numeric(*op) && !(value && value->is_number()))
      return fail(fmt("branch {} `when` op `{}` requires a numeric `value`", i, op_name->str()));
    branches.push_back(
        {route->get<std::string>(), field->get<std::string>(), Predicate(*op, value ? *value : Json())});
  }
  return branches;
}

}  // namespace

Built<ComponentFn> build_router(const Json& params) {
  constexpr std::string_view c = "router";
  VELMORA_TRY(auto from, required_string(c, params, "from"));
  VELMORA_TRY(auto into, required_string(c, params, "into"));
  VELMORA_TRY(auto fallback, required_string(c, params, "defaultRoute"));
  VELMORA_TRY(auto rules, read_rules(params));
  return [from = std::move(from), into = std::move(into), fallback = std::move(fallback),
          rules = std::move(rules)](const graph::GraphState& s) {
    std::string text = value_to_text(channel(s.channels, from));
    // route points into the captured fallback or rules, which live as long as the function, so
    // nothing is copied until the output is built.
    const std::string* route = &fallback;
    for (const auto& rule : rules)
      if (rule.matches(text)) {
        route = &rule.route;
        break;
      }
    // The route name is written as a JSON string into the single output channel.
    return graph::ChannelMap{{into, *route}};
  };
}

Built<ComponentFn> build_conditional_router(const Json& params) {
  constexpr std::string_view c = "conditionalRouter";
  VELMORA_TRY(auto into, required_string(c, params, "into"));
  VELMORA_TRY(auto fallback, required_string(c, params, "defaultRoute"));
  VELMORA_TRY(auto branches, read_branches(params));
  return [into = std::move(into), fallback = std::move(fallback),
          branches = std::move(branches)](const graph::GraphState& s) {
    const std::string* route = &fallback;
    for (const auto& b : branches)
      if (b.when.holds(find_path(s.channels, b.field))) {
        route = &b.route;
        break;
      }
    return graph::ChannelMap{{into, *route}};
  };
}

}  // namespace velmora::components
