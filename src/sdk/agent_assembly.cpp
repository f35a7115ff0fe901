/*
 * Prepares agents for graph nodes. gateway_for puts the chosen provider's adapter in a gateway, or
 * a one-answer offline script when that provider is unconfigured. read_inline_agent checks an
 * inline agent object strictly: it stops at the first bad field and returns a message prefixed
 * with "inline agent: ". inline_agent_handler stores the settings in an InlinePlan. When no tool
 * is run by the caller, a single agent with fixed tools is built once and shared. Otherwise each
 * call copies the prototype and gives it tools that look up answers in the kToolResultsChannel of
 * that call's state. agent_node_facts reads a binding again to report its output channel and tools
 * without a result.
 */
#include "sdk/agent_assembly.hpp"

#include <algorithm>
#include <set>

#include "agents/agent_node.hpp"
#include "agents/approval.hpp"
#include "agents/react_agent.hpp"
#include "agents/todos.hpp"
#include "agents/tools.hpp"
#include "core/text.hpp"
#include "llm/mock_adapter.hpp"
#include "llm/providers.hpp"

namespace velmora::sdk {

namespace {

using core::Json;
using llm::LlmProvider;

// Offline stand-in: one scripted final answer under the chosen provider.
std::unique_ptr<llm::LlmProviderAdapter> fallback_adapter(LlmProvider provider) {
  // A single response that ends the agent loop at once. It carries the chosen provider, so runs
  // report that provider even when offline.
  llm::LlmResponse done;
  done.content = "FINAL: done";
  done.model = "mock";
  done.stop_reason = "end_turn";
  done.provider = provider;
  return std::make_unique<llm::MockAdapter>(std::vector<llm::LlmResponse>{std::move(done)},
                                            std::vector<std::vector<std::string>>{}, provider);
}

agents::ToolEntry placeholder_tool(const std::string& name, bool requires_approval) {
  agents::ToolDefinition def;
  def.name = name;
  def.description = core::fmt("Tool '{}'.", name);
  def.parameters = Json{{"type", "object"}};
  def.requires_approval = requires_approval;
  def.approval_by_arguments = false;
  auto handler = agents::sync_tool([name](const Json&) -> agents::ToolResult {
    return Json{{"ok", true}, {"tool", name}};
  });
  return {std::move(def), std::move(handler)};
}

std::shared_ptr<agents::ReActAgent> make_agent(std::string name, std::string description,
                                               const llm::ModelChoice& choice,
                                               std::shared_ptr<llm::LlmGateway> gateway) {
  auto agent = std::make_shared<agents::ReActAgent>(std::move(name), std::move(description), std::move(gateway));
  agent->model = choice.model;
  agent->provider = choice.provider;
  return agent;
}

// ---- reading an inline agent ----------------------------------------------------------------

using Read = std::expected<void, std::string>;

// Every reading error goes through here, e.g. fault("must be an object") gives "inline agent: must
// be an object".
std::unexpected<std::string> fault(std::string text) {
  return std::unexpected(core::fmt("inline agent: {}", text));
}

// `where` prefixes the message, e.g. "tool 0: unknown member `x`", and is empty at the top level.
Read check_members(const Json& object, std::initializer_list<std::string_view> known, std::string_view where) {
  for (const auto& [name, value] : object.items()) {
    bool found = false;
    for (auto k : known) found = found || k == name;
    if (!found) return fault(core::fmt("{}unknown member `{}`", where, name));
  }
  return {};
}

const Json* member(const Json& object, std::string_view name) {
  auto it = object.find(std::string(name));
  // A member set to null counts as absent, so "model": null reads as if it were not given.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Absent or null gives an error when required and an empty string otherwise. Optional callers
// therefore see "" both for a missing field and for an empty one.
std::expected<std::string, std::string> string_field(const Json& object, std::string_view name,
                                                     std::string_view where, bool required) {
  const Json* v = member(object, name);
  if (!v) {
    if (required) return fault(core::fmt("{}missing field `{}`", where, name));
    return std::string();
  }
  if (!v->is_string()) return fault(core::fmt("{}`{}` must be a string", where, name));
  return v->get<std::string>();
}

std::expected<bool, std::string> flag_field(const Json& object, std::string_view name, std::string_view where,
                                            bool fallback) {
  const Json* v = member(object, name);
  // The fallback covers both a missing member and a null one.
  if (!v) return fallback;
  if (!v->is_boolean()) return fault(core::fmt("{}`{}` must be true or false", where, name));
  return v->get<bool>();
}

std::expected<InlineTool, std::string> read_tool(const Json& value, std::size_t index) {
  // Until the name is read, messages point at the tool by its index in the array.
  std::string where = core::fmt("tool {}: ", index);
  if (!value.is_object()) return fault(core::fmt("{}must be an object", where));
  if (auto ok = check_members(value, {"name", "description", "parameters", "requiresApproval",
                                      "approvalByArguments", "result", "function"},
                              where);
      !ok)
    return std::unexpected(ok.error());
  InlineTool tool;
  auto name = string_field(value, "name", where, true);
  if (!name) return std::unexpected(name.error());
  if (name->empty()) return fault(core::fmt("{}`name` must not be empty", where));
  tool.name = std::move(*name);
  where = core::fmt("tool '{}': ", tool.name);
  auto description = string_field(value, "description", where, true);
  if (!description) return std::unexpected(description.error());
  tool.description = std::move(*description);
  const Json* parameters = member(value, "parameters");
  if (!parameters) return fault(core::fmt("{}missing field `parameters`", where));
  if (!parameters->is_object()) return fault(core::fmt("{}`parameters` must be a JSON schema object", where));
  tool.parameters = *parameters;
  auto requires_approval = flag_field(value, "requiresApproval", where, false);
  if (!requires_approval) return std::unexpected(requires_approval.error());
  tool.requires_approval = *requires_approval;
  auto by_arguments = flag_field(value, "approvalByArguments", where, false);
  if (!by_arguments) return std::unexpected(by_arguments.error());
  tool.approval_by_arguments = *by_arguments;
  // A present null is a result like any other JSON value.
  if (auto it = value.find("result"); it != value.end()) tool.result = *it;
  if (const Json* function = member(value, "function")) {
    // `result` is read before `function`, so a tool that has both fails here and not earlier.
    if (tool.result) return fault(core::fmt("{}a tool has either `result` or `function`, not both", where));
    if (!function->is_string() || function->str().empty())
      return fault(core::fmt("{}`function` must name a function given in `functions`", where));
    tool.function = function->str();
  }
  return tool;
}

// The answers given so far for caller-run tools, by approval key.
std::shared_ptr<const Json> tool_answers(const graph::ChannelMap& channels) {
  // A missing or non-object channel gives an empty object, so every caller-run call then answers
  // "no answer was given for this call".
  auto it = channels.find(std::string(kToolResultsChannel));
  if (it == channels.end() || !it->second.is_object()) return std::make_shared<const Json>(Json::object());
  return std::make_shared<const Json>(it->second);
}

// `agent` is set only when no tool is run by the caller. Otherwise `prototype` is copied for each
// call, and `spec` supplies the tools to attach.
struct InlinePlan {
  std::shared_ptr<const agents::ReActAgent> agent;  // ready when no tool is run by the caller
  agents::ReActAgent prototype;
  InlineAgent spec;
  agents::AgentWatch watch;
};

// Three kinds of handler: a fixed `result` value, a bound function, or a lookup of the caller's
// answer.
agents::ToolEntry inline_tool_entry(const InlineTool& tool, std::shared_ptr<const Json> answers) {
  agents::ToolDefinition def;
  def.name = tool.name;
  def.description = tool.description;
  def.parameters = tool.parameters;
  if (tool.result) {
    def.requires_approval = tool.requires_approval;
    def.approval_by_arguments = tool.approval_by_arguments;
    return {std::move(def), agents::sync_tool([value = *tool.result](const Json&) -> agents::ToolResult {
              return value;
            })};
  }
  if (tool.bound_function) {
    def.requires_approval = tool.requires_approval;
    def.approval_by_arguments = tool.approval_by_arguments;
    return {std::move(def), function_tool_handler(*tool.function, tool.bound_function)};
  }
  // The caller runs it: every call waits for its answer, which is bound to the arguments.
  def.requires_approval = true;
  def.approval_by_arguments = true;
  def.run_by_caller = true;
  return {std::move(def),
          agents::sync_tool([name = tool.name, answers = std::move(answers)](const Json& args) -> agents::ToolResult {
            auto it = answers->find(agents::approval_key(name, true, args));
            if (it == answers->end()) return std::unexpected(std::string("no answer was given for this call"));
            return *it;
          })};
}

std::shared_ptr<agents::InMemoryToolRegistry> inline_tools(const InlineAgent& spec,
                                                           std::shared_ptr<const Json> answers) {
  // A new registry per call; every caller-run entry shares the same `answers` object.
  auto tools = std::make_shared<agents::InMemoryToolRegistry>();
  for (const auto& tool : spec.tools) {
    agents::ToolEntry entry = inline_tool_entry(tool, answers);
    tools->register_tool(std::move(entry.definition), std::move(entry.handler));
  }
  return tools;
}

bool has_caller_tools(const InlineAgent& spec) {
  for (const auto& tool : spec.tools)
    if (!tool.result && !tool.function) return true;
  return false;
}

async::Task<runtime::NodeOutput> run_inline_agent(std::shared_ptr<const InlinePlan> plan, graph::GraphState state) {
  std::shared_ptr<const agents::ReActAgent> agent = plan->agent;
  // With caller-run tools, a fresh agent is built from this state's answers, so a resumed run sees
  // the answers given since it suspended.
  if (!agent) {
    auto fresh = std::make_shared<agents::ReActAgent>(plan->prototype);
    fresh->with_tools(inline_tools(plan->spec, tool_answers(state.channels)));
    agent = std::move(fresh);
  }
  // The node handler is rebuilt on each call around whichever agent was chosen above.
  runtime::NodeHandler handler =
      agents::agent_node_handler(agent, plan->spec.output_channel, plan->spec.suspend_for_approval, std::nullopt,
                                 plan->spec.fail_on_model_error, plan->watch);
  async::Task<runtime::NodeOutput> running = handler(std::move(state));
  runtime::NodeOutput out = co_await std::move(running);
  co_return out;
}

}  // namespace

std::expected<std::shared_ptr<llm::LlmGateway>, std::string> gateway_for(const llm::ModelChoice& choice,
                                                                         bool refuse_unconfigured) {
  auto gateway = std::make_shared<llm::DefaultLlmGateway>();
  std::optional<std::string> model;
  // An empty model name is passed on as no model, leaving the choice to the adapter.
  if (!choice.model.empty()) model = choice.model;
  auto adapter = llm::adapter_from_env(choice.provider, std::move(model));
  // Only an unconfigured, non-mock provider can be refused. Otherwise a missing adapter is
  // replaced by the offline script.
  if (!adapter && refuse_unconfigured && choice.provider != LlmProvider::Mock)
    return std::unexpected(core::fmt("provider '{}' is not configured: set {}",
                                     llm::provider_json_name(choice.provider),
                                     llm::provider_setting(choice.provider)));
  gateway->register_adapter(adapter ? std::move(adapter) : fallback_adapter(choice.provider));
  return gateway;
}

std::expected<InlineAgent, std::string> read_inline_agent(const Json& value) {
  if (!value.is_object()) return fault("must be an object");
  // Members are checked before any field, so a misspelt key is reported even when required fields
  // are also missing.
  if (auto ok = check_members(value,
                              {"systemPrompt", "outputChannel", "tier", "provider", "model", "maxTurns",
                               "suspendForApproval", "tools", "inputFrom", "messagesFrom", "stateChannels",
                               "toolChoice", "onModelError"},
                              "");
      !ok)
    return std::unexpected(ok.error());
  InlineAgent agent;
  auto prompt = string_field(value, "systemPrompt", "", true);
  if (!prompt) return std::unexpected(prompt.error());
  agent.system_prompt = std::move(*prompt);
  auto output = string_field(value, "outputChannel", "", true);
  if (!output) return std::unexpected(output.error());
  if (output->empty()) return fault("`outputChannel` must not be empty");
  agent.output_channel = std::move(*output);
  if (const Json* tier = member(value, "tier")) {
    auto parsed = tier->is_string() ? llm::parse_tier(tier->str()) : std::nullopt;
    if (!parsed)
      return fault(core::fmt("unknown tier {} (expected frontier, balanced, fast or creative)",
                             core::describe_json(*tier)));
    agent.tier = *parsed;
  }
  // "provider": "function" switches `model` to a function name. Any other provider or model goes
  // to read_override as a small object holding just those two keys, with null ones left out.
  if (const Json* provider = member(value, "provider"); provider && *provider == "function") {
    const Json* model = member(value, "model");
    if (!model || !model->is_string() || model->str().empty())
      return fault("`model` must name a function given in `functions` when `provider` is \"function\"");
    agent.model_function = model->str();
  } else if (member(value, "provider") || member(value, "model")) {
    Json choice = Json::object();
    for (const char* key : {"provider", "model"})
      if (const Json* v = member(value, key)) choice[key] = *v;
    auto parsed = llm::read_override(choice);
    if (!parsed) return fault(parsed.error());
    agent.own_choice = std::move(*parsed);
  }
  if (const Json* turns = member(value, "maxTurns")) {
    // Only integers from 1 to 1000 pass, so 0, 1001 and 2.5 all fail.
    if (!turns->is_number_integer() || turns->get<std::int64_t>() < 1 || turns->get<std::int64_t>() > 1000)
      return fault("`maxTurns` must be a whole number from 1 to 1000");
    agent.max_turns = static_cast<std::uint32_t>(turns->get<std::int64_t>());
  }
  // suspendForApproval defaults to true and is read before `tools`, which checks it for caller-run
  // tools.
  auto suspend = flag_field(value, "suspendForApproval", "", true);
  if (!suspend) return std::unexpected(suspend.error());
  agent.suspend_for_approval = *suspend;
  // Both channel fields follow the same rule: optional, but a non-empty string when given.
  const std::pair<const char*, std::optional<std::string>*> channels[] = {
      {"inputFrom", &agent.input_from}, {"messagesFrom", &agent.messages_from}};
  for (auto [name, slot] : channels) {
    if (!member(value, name)) continue;
    auto channel = string_field(value, name, "", false);
    if (!channel) return std::unexpected(channel.error());
    if (channel->empty()) return fault(core::fmt("`{}` must not be empty", name));
    *slot = std::move(*channel);
  }
  if (const Json* names = member(value, "stateChannels")) {
    auto fails = [] { return fault("`stateChannels` must be an array of channel names"); };
    if (!names->is_array()) return fails();
    // A present empty array gives an empty list, which is kept apart from an absent field
    // (nullopt).
    agent.state_channels.emplace();
    for (const auto& name : *names) {
      if (!name.is_string()) return fails();
      agent.state_channels->push_back(name.get<std::string>());
    }
  }
  if (const Json* tools = member(value, "tools")) {
    if (!tools->is_array()) return fault("`tools` must be an array of tool objects");
    std::set<std::string> names;
    for (std::size_t i = 0; i < tools->size(); ++i) {
      auto tool = read_tool((*tools)[i], i);
      if (!tool) return std::unexpected(tool.error());
      // Tool names must be unique: a second tool with the same name fails even if its other fields
      // differ.
      if (!names.insert(tool->name).second) return fault(core::fmt("tool '{}' is given twice", tool->name));
      if (!tool->result && !tool->function && !agent.suspend_for_approval)
        return fault(core::fmt(
            "tool '{}' has no `result`, so the caller runs it, which needs \"suspendForApproval\": true",
            tool->name));
      agent.tools.push_back(std::move(*tool));
    }
  }
  if (const Json* on_error = member(value, "onModelError")) {
    if (!on_error->is_string() || (on_error->str() != "record" && on_error->str() != "fail"))
      return fault("`onModelError` must be \"record\" or \"fail\"");
    // Leaving out onModelError keeps the default of recording the error.
    agent.fail_on_model_error = on_error->str() == "fail";
  }
  if (const Json* choice = member(value, "toolChoice")) {
    using Mode = llm::ToolChoice::Mode;
    // A non-string value becomes an empty name and so falls through to the error.
    std::string_view name = choice->is_string() ? choice->str() : std::string_view();
    auto is_tool = [&](const InlineTool& tool) { return tool.name == name; };
    // Mode words are matched first, so a tool named "auto" cannot be chosen by name. Tools are
    // read before this, which lets a tool name be checked against them.
    if (name == "auto" || name == "required" || name == "none")
      agent.tool_choice.mode = name == "auto" ? Mode::Auto : name == "required" ? Mode::Required : Mode::None;
    else if (!name.empty() && std::ranges::any_of(agent.tools, is_tool))
      agent.tool_choice = {Mode::Tool, std::string(name)};
    else
      return fault("`toolChoice` must be \"auto\", \"required\", \"none\" or the name of one of its tools");
  }
  return agent;
}

std::optional<AgentNodeFacts> agent_node_facts(const Json& binding) {
  if (binding.is_string()) {
    // A string binding names a catalogue agent, which has no caller-run tools.
    auto entry = prebuilt(binding.str());
    if (!entry) return std::nullopt;
    return AgentNodeFacts{entry->output_channel, {}};
  }
  auto spec = read_inline_agent(binding);
  if (!spec) return std::nullopt;
  AgentNodeFacts facts{spec->output_channel, {}};
  for (const auto& tool : spec->tools)
    if (!tool.result) facts.caller_run_tools.push_back(tool.name);
  return facts;
}

runtime::NodeHandler catalogue_agent_handler(const PrebuiltAgent& entry, const llm::ModelChoice& choice,
                                             std::shared_ptr<llm::LlmGateway> gateway, agents::AgentWatch watch) {
  auto tools = std::make_shared<agents::InMemoryToolRegistry>();
  for (const auto& tool : entry.tool_names) {
    agents::ToolEntry t = tool == "writeTodos" ? agents::write_todos_tool()
                                               : placeholder_tool(tool, entry.suspend_for_approval);
    tools->register_tool(std::move(t.definition), std::move(t.handler));
  }
  auto agent = make_agent(entry.name, entry.description, choice, std::move(gateway));
  agent->system_prompt = entry.system_prompt;
  agent->with_tools(tools);
  // Catalogue agents always record model errors instead of failing the node.
  return agents::agent_node_handler(agent, entry.output_channel, entry.suspend_for_approval, std::nullopt, false,
                                    std::move(watch));
}

runtime::NodeHandler inline_agent_handler(std::string name, const InlineAgent& spec,
                                          const llm::ModelChoice& choice,
                                          std::shared_ptr<llm::LlmGateway> gateway, agents::AgentWatch watch) {
  auto agent = make_agent(std::move(name), std::string(), choice, std::move(gateway));
  agent->system_prompt = spec.system_prompt;
  if (spec.max_turns) agent->max_turns = *spec.max_turns;
  agent->input_channel = spec.input_from;
  agent->history_channel = spec.messages_from;
  agent->state_channels = spec.state_channels;
  agent->tool_choice = spec.tool_choice;
  // The prototype is copied here, before any tools are attached, so copies made for caller-run
  // calls start with no tools.
  auto plan = std::make_shared<InlinePlan>(InlinePlan{nullptr, *agent, spec, std::move(watch)});
  if (!has_caller_tools(spec)) {
    // Without tools, the shared agent gets no registry at all.
    if (!spec.tools.empty()) agent->with_tools(inline_tools(spec, nullptr));
    plan->agent = std::move(agent);
  }
  // The plan is shared and read-only, so every call of the handler uses the same settings.
  return [plan = std::shared_ptr<const InlinePlan>(std::move(plan))](graph::GraphState state) {
    return run_inline_agent(plan, std::move(state));
  };
}

}  // namespace velmora::sdk
