// run_prebuilt: one catalogue agent as the single node of a one-node graph, run to its end on a
// fresh executor. Everything is built for the call and dropped when it returns.
#include <memory>

#include "agents/agent_node.hpp"
#include "agents/react_agent.hpp"
#include "agents/todos.hpp"
#include "agents/tools.hpp"
#include "async/executor.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "llm/anthropic_adapter.hpp"
#include "llm/gateway.hpp"
#include "llm/gemini_adapter.hpp"
#include "llm/mock_adapter.hpp"
#include "llm/model_policy.hpp"
#include "llm/openai_compatible.hpp"
#include "runtime/graph_runtime.hpp"
#include "sdk/operations.hpp"
#include "sdk/prebuilt_catalogue.hpp"

namespace velmora::sdk {

namespace {

using core::Json;
using llm::LlmProvider;

// The adapter for the chosen provider when its key or switch is present, else nothing.
std::unique_ptr<llm::LlmProviderAdapter> provider_adapter(LlmProvider provider,
                                                          const std::optional<std::string>& model) {
  using llm::OpenAiCompatibleAdapter;
  auto key = [](const char* name) { return llm::env_text(name); };
  switch (provider) {
    case LlmProvider::Openai:
      if (auto k = key("OPENAI_API_KEY")) return OpenAiCompatibleAdapter::openai(*k, model);
      return nullptr;
    case LlmProvider::Anthropic:
      if (key("ANTHROPIC_API_KEY")) {
        if (auto a = llm::AnthropicAdapter::from_env()) return std::move(*a);
      }
      return nullptr;
    case LlmProvider::Mistral:
      if (auto k = key("MISTRAL_API_KEY")) return OpenAiCompatibleAdapter::mistral(*k, model);
      return nullptr;
    case LlmProvider::Ollama:
      if (llm::env_switch_on("VELMORA_USE_OLLAMA")) return OpenAiCompatibleAdapter::ollama(model);
      return nullptr;
    case LlmProvider::Google:
      if (key("GEMINI_API_KEY") || key("GOOGLE_API_KEY")) {
        if (auto g = llm::GeminiAdapter::from_env()) return std::move(*g);
      }
      return nullptr;
    case LlmProvider::Minimax:
      if (auto k = key("MINIMAX_API_KEY")) return OpenAiCompatibleAdapter::minimax(*k, model);
      return nullptr;
    case LlmProvider::Openrouter:
      if (auto k = key("OPENROUTER_API_KEY")) return OpenAiCompatibleAdapter::openrouter(*k, model);
      return nullptr;
    case LlmProvider::Huggingface:
      if (auto k = key("HF_TOKEN")) return OpenAiCompatibleAdapter::huggingface(*k, model);
      return nullptr;
    case LlmProvider::Lmstudio:
      if (llm::env_switch_on("VELMORA_USE_LMSTUDIO")) return OpenAiCompatibleAdapter::lmstudio(model);
      return nullptr;
    case LlmProvider::Mock:
      return nullptr;
  }
  return nullptr;
}

// Offline stand-in: one scripted final answer under the chosen provider.
std::unique_ptr<llm::LlmProviderAdapter> fallback_adapter(LlmProvider provider) {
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

graph::GraphDefinition one_node_graph(std::string_view name, const std::string& output_channel) {
  graph::GraphDefinition def;
  def.id = graph::GraphId("prebuilt");
  def.version = "0.0.0";
  def.name = std::string(name);
  graph::ChannelDefinition json_channel{"json", graph::ChannelReducer::Replace, std::nullopt, false};
  def.channels.emplace("input", json_channel);
  def.channels.emplace(output_channel, json_channel);
  graph::NodeDefinition node;
  node.id = graph::NodeId("agent");
  node.type = graph::NodeType::Agent;
  node.label = "agent";
  def.nodes.push_back(std::move(node));
  def.entry_node_id = graph::NodeId("agent");
  return def;
}

}  // namespace

OpResult run_prebuilt(std::string_view name, std::string_view input_json,
                      std::optional<std::string_view> options_json) {
  auto entry = prebuilt(name);
  if (!entry) return std::unexpected(core::fmt("unknown prebuilt agent '{}'", name));
  auto input = core::parse_json(input_json);
  if (!input) return std::unexpected(core::fmt("invalid input JSON: {}", input.error()));
  llm::ModelOverride override_choice;
  if (options_json) {
    auto parsed = llm::parse_override(*options_json);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    override_choice = std::move(*parsed);
  }

  auto policy = llm::ModelPolicy::defaults();
  auto available = policy.available_from_env();
  llm::ModelChoice choice =
      policy.resolve(entry->tier, available, override_choice.provider, override_choice.model);

  auto gateway = std::make_shared<llm::DefaultLlmGateway>();
  std::optional<std::string> model;
  if (!choice.model.empty()) model = choice.model;
  auto adapter = provider_adapter(choice.provider, model);
  gateway->register_adapter(adapter ? std::move(adapter) : fallback_adapter(choice.provider));

  auto tools = std::make_shared<agents::InMemoryToolRegistry>();
  for (const auto& tool : entry->tool_names) {
    agents::ToolEntry t = tool == "writeTodos" ? agents::write_todos_tool()
                                               : placeholder_tool(tool, entry->suspend_for_approval);
    tools->register_tool(std::move(t.definition), std::move(t.handler));
  }

  auto agent = std::make_shared<agents::ReActAgent>(entry->name, entry->description, gateway);
  agent->model = choice.model;
  agent->provider = choice.provider;
  agent->system_prompt = entry->system_prompt;
  agent->with_tools(tools);

  runtime::InMemoryNodeRegistry nodes;
  nodes.register_handler(
      graph::NodeId("agent"),
      agents::agent_node_handler(agent, entry->output_channel, entry->suspend_for_approval, std::nullopt));
  runtime::GraphRuntime graph_runtime(one_node_graph(name, entry->output_channel), std::move(nodes),
                                      runtime::InMemoryConditionRegistry{});

  graph::ChannelMap initial;
  initial.emplace("input", std::move(*input));
  runtime::RunOutcome outcome;
  {
    async::Executor executor;
    outcome = executor.block_on(graph_runtime.start(graph::RunId("run-prebuilt"), std::move(initial)));
  }
  if (!outcome) return std::unexpected(core::fmt("runtime error: {}", outcome.error().message()));

  std::string out = "{\"channels\":";
  core::append_json(out, Json(std::move(outcome->channels)));
  out.append(",\"resolvedModel\":{\"model\":");
  core::append_json_string(out, choice.model);
  out.append(",\"provider\":");
  core::append_json_string(out, llm::provider_json_name(choice.provider));
  out.append("},\"status\":");
  core::append_json_string(out, graph::to_string(outcome->status));
  out.push_back('}');
  return out;
}

}  // namespace velmora::sdk
