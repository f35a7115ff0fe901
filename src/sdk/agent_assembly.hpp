#pragma once
// Assembling agents for graph nodes: the provider adapter behind a model choice, and node
// handlers for catalogue agents and for agents described inline in a graph.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_node.hpp"
#include "core/json.hpp"
#include "llm/gateway.hpp"
#include "llm/model_policy.hpp"
#include "runtime/node.hpp"
#include "sdk/functions.hpp"
#include "sdk/prebuilt_catalogue.hpp"

namespace velmora::sdk {

// Channel holding the answers a caller gave for caller-run tools, by approval key.
inline constexpr std::string_view kToolResultsChannel = "__toolResults";

// A gateway holding the adapter of the chosen provider. When the provider is not configured
// the gateway answers from a one-line offline script under the provider's name, unless
// `refuse_unconfigured` is set; then the error names the provider and its setting.
std::expected<std::shared_ptr<llm::LlmGateway>, std::string> gateway_for(const llm::ModelChoice& choice,
                                                                         bool refuse_unconfigured);

// A tool of an inline agent. With `result` it answers that value; with `function` the function
// of that name answers (bound before the run starts); with neither the caller runs it: a call
// suspends the run until the caller resumes it with the answer under the call's approval key.
struct InlineTool {
  std::string name;
  std::string description;
  core::Json parameters;
  bool requires_approval = false;
  bool approval_by_arguments = false;
  std::optional<core::Json> result;
  std::optional<std::string> function;
  std::shared_ptr<const GivenFunction> bound_function;
};

struct InlineAgent {
  std::string system_prompt;
  std::string output_channel;
  llm::ModelTier tier = llm::ModelTier::Balanced;
  llm::ModelOverride own_choice;  // provider and model the agent names itself
  // {"provider": "function", "model": <name>}: the function answering the agent's model calls.
  std::optional<std::string> model_function;
  std::optional<std::uint32_t> max_turns;
  bool suspend_for_approval = true;
  std::vector<InlineTool> tools;
  // What the model is sent: see ReActAgent's input, state and history channels.
  std::optional<std::string> input_from;
  std::optional<std::string> messages_from;
  std::optional<std::vector<std::string>> state_channels;
  llm::ToolChoice tool_choice;  // sent whenever the agent has tools
  // "onModelError": "fail" makes a failed model call fail the node; by default it is recorded in
  // the output channel.
  bool fail_on_model_error = false;
};

// Reads an inline agent object; unknown members are errors.
std::expected<InlineAgent, std::string> read_inline_agent(const core::Json& value);

// What resuming needs to know of an agent node, from its binding ({"agent": ...}'s value): where
// its result goes and which of its tools the caller runs. Nothing when the binding does not read.
struct AgentNodeFacts {
  std::string output_channel;
  std::vector<std::string> caller_run_tools;
};
std::optional<AgentNodeFacts> agent_node_facts(const core::Json& binding);

runtime::NodeHandler catalogue_agent_handler(const PrebuiltAgent& entry, const llm::ModelChoice& choice,
                                             std::shared_ptr<llm::LlmGateway> gateway, agents::AgentWatch watch = {});
runtime::NodeHandler inline_agent_handler(std::string name, const InlineAgent& spec,
                                          const llm::ModelChoice& choice,
                                          std::shared_ptr<llm::LlmGateway> gateway, agents::AgentWatch watch = {});

}  // namespace velmora::sdk
