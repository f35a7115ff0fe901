/*
 * Compiles graph YAML into a graph definition and writes that out; a compile failure comes back as
 * its error text.
 */
#include "dsl/compiler.hpp"
#include "graph/model.hpp"
#include "sdk/operations.hpp"

namespace velmora::sdk {

OpResult compile_graph_yaml(std::string_view yaml) {
  auto def = dsl::compile_graph_yaml(yaml);
  if (!def) return std::unexpected(dsl::to_string(def.error()));
  return graph::write_graph_definition(*def);
}

}  // namespace velmora::sdk
