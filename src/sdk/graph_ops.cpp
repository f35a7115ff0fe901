/*
 * Reports the engine version, and validates a graph definition text: a parse failure becomes an
 * error, otherwise the validation findings are written out as the result.
 */
#include "core/text.hpp"
#include "graph/model.hpp"
#include "graph/validation.hpp"
#include "sdk/operations.hpp"

namespace velmora::sdk {

std::string engine_version() {
  return VELMORA_VERSION;  // the project version, from CMakeLists.txt
}

OpResult validate_graph_json(std::string_view definition_json) {
  auto def = graph::parse_graph_definition(definition_json);
  if (!def) return std::unexpected(core::fmt("invalid graph JSON: {}", def.error()));
  return graph::write_validation_errors(graph::validate_graph(*def));
}

}  // namespace velmora::sdk
