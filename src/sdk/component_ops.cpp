/*
 * Runs one component on its own, outside any graph. Params and channels are parsed as JSON and the
 * registry builds the component's handler. The channels go into a fixed GraphState, the handler
 * runs to the end on a private executor, and the output update comes back as JSON text. Any parse,
 * build or run failure comes back as an error string instead. list_components only forwards to the
 * registry.
 */
#include "async/executor.hpp"
#include "components/registry.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "graph/model.hpp"
#include "sdk/operations.hpp"

namespace velmora::sdk {

std::string list_components() {
  return components::ComponentRegistry::list_components();
}

// Checks happen in order: params parse, channels parse, channels must be an object, then the
// handler is built. The first one that fails gives the error.
OpResult run_component(std::string_view kind, std::string_view params_json, std::string_view channels_json) {
  auto params = core::parse_json(params_json);
  if (!params) return std::unexpected(core::fmt("invalid params JSON: {}", params.error()));
  auto channels = core::parse_json(channels_json);
  if (!channels) return std::unexpected(core::fmt("invalid channels JSON: {}", channels.error()));
  if (!channels->is_object()) return std::unexpected(std::string("channels must be a JSON object"));
  auto handler = components::ComponentRegistry::build_handler(kind, *params);
  if (!handler) return std::unexpected(core::fmt("component '{}': {}", kind, handler.error().text()));

  // Ids, version and timestamps are fixed values, so every call sees the same state apart from its
  // channels.
  graph::GraphState state;
  state.run_id = graph::RunId("run-component");
  state.graph_id = graph::GraphId("component");
  state.current_node_id = graph::NodeId("component");
  state.status = graph::GraphStatus::Running;
  // The parsed object is moved into the state, not copied.
  state.channels = std::move(channels->get_ref<core::Json::object_t&>());
  state.version = 0;
  state.created_at = "0";
  state.updated_at = "0";

  // A fresh single-threaded executor for this call only.
  async::Executor executor;
  runtime::NodeOutput output = executor.block_on((*handler)(std::move(state)));
  if (output.error) return std::unexpected(core::fmt("component '{}' failed: {}", kind, *output.error));
  // Only the update is returned; the rest of the node output is dropped.
  return core::write_json(core::Json(std::move(output.update)));
}

}  // namespace velmora::sdk
