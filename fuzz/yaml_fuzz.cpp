// The graph language compiler (the operation behind compile_graph_yaml) on arbitrary text.
// A definition it gives must be one the engine itself reads back unchanged and finds sound.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "graph/model.hpp"
#include "graph/validation.hpp"
#include "sdk/operations.hpp"

using velmora::fuzz::check;

namespace {

using velmora::core::Json;

// The definition's own text form with every null `default` and `metadata` left out: those are
// written, being present, and read back as absent, which is the definition format's rule.
std::string without_present_nulls(std::string_view text) {
  auto doc = velmora::core::parse_json(text);
  if (!doc || !doc->is_object()) return std::string(text);
  auto drop_null = [](Json& record, std::string_view name) {
    if (record.is_object() && record.contains(name) && record.at(name).is_null()) record.erase(name);
  };
  drop_null(*doc, "metadata");
  if (doc->contains("channels") && doc->at("channels").is_object())
    for (auto& [name, channel] : doc->at("channels").items()) drop_null(channel, "default");
  if (doc->contains("nodes") && doc->at("nodes").is_array())
    for (auto& node : doc->at("nodes").get_ref<Json::array_t&>()) drop_null(node, "metadata");
  return velmora::core::to_json_text(*doc);
}

void one(std::string_view text) {
  auto compiled = velmora::sdk::compile_graph_yaml(text);
  if (!compiled) {
    check(!compiled.error().empty(), "an empty error text", text);
    return;
  }
  auto def = velmora::graph::parse_graph_definition(*compiled);
  if (!def)
    velmora::fuzz::fail("the compiled definition does not read back", *compiled + " -> " + def.error());
  check(velmora::graph::validate_graph(*def).empty(), "the compiled definition has findings", *compiled);
  std::string again = velmora::graph::write_graph_definition(*def);
  check(without_present_nulls(again) == without_present_nulls(*compiled),
        "the compiled definition writes back differently", *compiled + "\nwritten back: " + again);
  auto reread = velmora::graph::parse_graph_definition(again);
  check(reread && velmora::graph::write_graph_definition(*reread) == again,
        "a written definition does not write back the same", again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    one(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& e) {
    velmora::fuzz::fail("an exception left the compiler", e.what());
  }
  return 0;
}
