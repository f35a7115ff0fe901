#pragma once
// The SDK operations behind the module functions: text in, result text or error text out.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/events.hpp"
#include "sdk/functions.hpp"

namespace velmora::sdk {

// A result text, or the error message that the caller raises unchanged.
using OpResult = std::expected<std::string, std::string>;

std::string engine_version();
OpResult validate_graph_json(std::string_view definition_json);

// Model policy: a tier to a {provider, model, recommended} choice, and the providers the
// environment makes usable.
OpResult resolve_model(std::string_view tier, std::optional<std::string_view> available_json,
                       std::optional<std::string_view> override_json);
OpResult available_providers();

// The prebuilt micro-agent catalogue as a JSON array.
std::string list_prebuilt();
// Runs one catalogue agent end to end; the result is the final run state as JSON.
OpResult run_prebuilt(std::string_view name, std::string_view input_json,
                      std::optional<std::string_view> options_json);

// Whole graphs: a definition bound to components, agents, conditions and subgraphs, run from
// its entry node, or a suspended run continued from the state an earlier result returned.
// `functions` (may be null) are the caller's functions that bindings name.
OpResult run_graph(std::string_view definition_json, std::string_view input_json,
                   std::optional<std::string_view> options_json, const Functions* functions = nullptr);
OpResult resume_graph(std::string_view definition_json, std::string_view state_json,
                      std::optional<std::string_view> options_json, const Functions* functions = nullptr);

// A run or resume bound and ready, not yet started: argument and binding errors came up when it
// was prepared. run() drives it to the end on the calling thread and returns what run_graph
// returns; with a sink, every event also goes there as JSON text, in order, as it happens (the sink
// may block, which pauses the run; it throws async::Interrupted to abandon it).
class PreparedRun {
 public:
  struct Parts;
  explicit PreparedRun(std::unique_ptr<Parts> parts);
  PreparedRun(PreparedRun&&) noexcept;
  PreparedRun& operator=(PreparedRun&&) noexcept;
  ~PreparedRun();
  OpResult run(const EventSink* sink) &&;

 private:
  std::unique_ptr<Parts> parts_;
};
std::expected<PreparedRun, std::string> prepare_run_graph(std::string_view definition_json,
                                                          std::string_view input_json,
                                                          std::optional<std::string_view> options_json,
                                                          const Functions* functions);
std::expected<PreparedRun, std::string> prepare_resume_graph(std::string_view definition_json,
                                                             std::string_view state_json,
                                                             std::optional<std::string_view> options_json,
                                                             const Functions* functions);

// Components: the kinds that can be built, and one component run over given channels.
std::string list_components();
OpResult run_component(std::string_view kind, std::string_view params_json, std::string_view channels_json);

// The graph language: YAML text to the checked definition's JSON text.
OpResult compile_graph_yaml(std::string_view yaml);

}  // namespace velmora::sdk
