// The graph language compiler (the operation behind compile_graph_yaml) on arbitrary text.
// A definition it gives must be one the engine itself reads back unchanged and finds sound.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "graph/model.hpp"
#include "graph/validation.hpp"
#include "sdk/operations.hpp"

using velmora::fuzz::check;

namespace {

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
  check(again == *compiled, "the compiled definition writes back differently",
        *compiled + "\nwritten back: " + again);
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
