#pragma once
// Test helpers: build a kind from JSON parameters and run it on JSON channels.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "components/component.hpp"
#include "core/json.hpp"

namespace velmora::components::testing {

inline Json parse(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// The compact JSON of the channels the component writes.
inline std::string run_kind(Builder build, std::string_view params, std::string_view channels) {
  auto fn = build(parse(params));
  if (!fn) return "build failed: " + fn.error().text();
  graph::GraphState state;
  state.channels = parse(channels).get<Json::object_t>();
  auto written = (*fn)(state);
  if (!written) return "run failed: " + written.error();
  return core::to_json_text(Json(std::move(*written)));
}

inline std::string build_error(Builder build, std::string_view params) {
  auto fn = build(parse(params));
  return fn ? std::string("built") : fn.error().text();
}

}  // namespace velmora::components::testing
