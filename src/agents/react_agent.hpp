#pragma once
// The reason-and-act agent: a bounded conversation with a model through the gateway, in
// which the model may call tools (natively or through the "ACTION: " text protocol) until
// it gives a final answer, a tool needs human approval or the caller's answer, or the turn
// budget is spent. A run that stopped to wait is kept (AgentResult::suspended) and goes on
// from there when run again with it.
//
//   auto agent = std::make_shared<ReActAgent>("helper", "answers questions", gateway);
//   agent->system_prompt = "You are ...";
//   agent->with_tools(registry);
//   AgentRunResult r = co_await agent->run_scoped(std::nullopt, Json(), channels, approved, scope);
//
// Everything the run did is in the AgentResult's "reasoning" trace, one event per line:
// "thought:<model text>", "observation:<tool result as compact JSON>" (a tool's error as the
// JSON text "tool_error:<error>", also for a refused call or unreadable arguments),
// "observation:tool_not_found:<name>", "observation:approval_required:<name>",
// "observation:tool_error:denied:<reason>", "stopped:<message>", "final:<answer>".
//
// An agent is configured once and then shared read-only; each run owns its own state, so
// runs may proceed concurrently. The agent (and its gateway) must outlive every task it
// returns.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/agent_result.hpp"
#include "agents/middleware.hpp"
#include "agents/tools.hpp"
#include "async/task.hpp"
#include "core/json.hpp"
#include "graph/model.hpp"
#include "llm/gateway.hpp"
#include "llm/types.hpp"

namespace velmora::agents {

// Receives streamed text when an agent has one; each chunk comes with the label
// "turn-<n>" (0-based) and the position given to the run.
class AgentStreamObserver {
 public:
  virtual ~AgentStreamObserver() = default;
  virtual void on_chunk(std::string_view chunk, std::string_view label,
                        std::optional<std::uint32_t> position) const = 0;
};

// Watches one agent run as it happens: each piece of the model's answers as the provider streams
// it, each tool call the model asks for, and the call's answer once it is known. Set, the run streams
// its model calls. Called on the run's thread, in order.
class AgentRunWatcher {
 public:
  virtual ~AgentRunWatcher() = default;
  virtual void on_token(std::uint32_t turn, std::string_view text) const = 0;
  virtual void on_tool_call(std::string_view tool, std::string_view call_id, const Json& input,
                            std::string_view approval_key) const = 0;
  // The answer the model is given: a value, or the error text.
  virtual void on_tool_result(std::string_view tool, std::string_view call_id, const Json* output,
                              std::string_view error) const = 0;
};

using AgentRunResult = std::expected<AgentResult, llm::LlmError>;

// How one tool call ended: the run goes on, the tool was unknown (the run goes on too), or
// the run must stop (approval required).
enum class ToolCallOutcome : std::uint8_t { Continue, ToolNotFound, Stop };

// Calls refused by the caller, by approval key or tool name, with the reason the model is told.
using RejectedMap = std::unordered_map<std::string, std::string>;

// A tool call of the model's last answer that has not been answered yet.
struct PendingCall {
  std::optional<std::string> id;  // absent for the text protocol
  std::string name;
  Json arguments;
  std::optional<std::string> arguments_fault;  // see ReActAgent::execute_tool_call
  bool operator==(const PendingCall&) const = default;
};

// The mutable state of one run.
struct AgentRun {
  std::vector<std::string> trace;
  std::vector<llm::LlmMessage> conversation;
  std::vector<ApprovalRequestItem> approval_requests;
  std::optional<std::vector<TodoItem>> todos;
  std::vector<MemoryWrite> memory_writes;
  llm::LlmUsage usage;  // both cache counts start absent
  std::optional<std::vector<llm::LlmToolDef>> tool_defs;
  std::optional<std::string> answer;
  std::optional<std::string> stop_reason;
  bool truncated = false;
  std::uint32_t turns = 0;  // model calls made
  RejectedMap rejected;
  // When the run stopped to wait: the call that waits and the calls after it in the same answer.
  std::vector<PendingCall> pending;
  std::shared_ptr<const AgentRunWatcher> watcher;

  // The result as it stands: trace joined by line feeds, usage always present,
  // memory writes absent when there are none, and the kept run when it waits.
  AgentResult to_result() const;
};

// What a run starts from besides the agent.
struct RunInputs {
  std::optional<std::uint32_t> position;  // only for the stream observer
  Json input;                             // shown to the model
  graph::ChannelMap state;                // the graph's channels
  ApprovedSet approved;                   // granted approval keys
  RejectedMap rejected;                   // refused calls
  // A run kept when it stopped to wait (AgentResult::suspended): it goes on from there instead
  // of starting afresh. A value that does not read as one starts afresh.
  std::optional<Json> kept;
  std::optional<std::string> scope;  // copied into every request
  std::shared_ptr<const AgentRunWatcher> watcher;  // optional
};

class ReActAgent {
 public:
  ReActAgent(std::string name, std::string description, std::shared_ptr<llm::LlmGateway> gateway);

  std::string name;
  std::string description;
  std::string model = "claude-opus-4-8";
  MiddlewareStack middleware;
  std::optional<std::string> system_prompt;
  // A channel holding extra content blocks for the first user message.
  std::optional<std::string> attachments_channel;
  // The first user message. Without an input channel it is "Input: <input>\nState: <snapshot>";
  // with one, that channel's value (a text as it is, other JSON as compact text), followed by
  // "\nState: <snapshot>" only when state channels are named. The snapshot holds the named
  // channels (default: every one); reserved channels ("__...") are never shown to the model.
  std::optional<std::string> input_channel;
  std::optional<std::vector<std::string>> state_channels;
  // A channel holding a chat history, [{"role": "user"|"assistant"|"system", "content"}], sent as
  // messages before the user message; entries of another form are left out.
  std::optional<std::string> history_channel;
  // Sent with every request that offers tools; absent: nothing is sent.
  std::optional<llm::ToolChoice> tool_choice;
  std::shared_ptr<llm::LlmGateway> gateway;
  std::shared_ptr<const InMemoryToolRegistry> tools;
  std::uint32_t max_turns = 6;  // model calls allowed in one run
  // When set, completions are streamed and every chunk is reported.
  std::shared_ptr<const AgentStreamObserver> stream_observer;
  llm::LlmProvider provider = llm::LlmProvider::Anthropic;

  // Replaces the tool registry (releasing an earlier one).
  ReActAgent& with_tools(std::shared_ptr<const InMemoryToolRegistry> registry) &;
  ReActAgent with_tools(std::shared_ptr<const InMemoryToolRegistry> registry) &&;

  // One definition per registered tool that has a parameter schema, in registry order;
  // absent without a registry or when no tool qualifies.
  std::optional<std::vector<llm::LlmToolDef>> build_tool_defs() const;

  // One run. `position` only goes to the stream observer; `input` is shown to the model;
  // `state` is the graph's channels; `approved` holds granted approval keys; `scope` is
  // copied into every request. Fails only with a gateway or middleware error.
  async::Task<AgentRunResult> run_scoped(std::optional<std::uint32_t> position, Json input,
                                         graph::ChannelMap state, ApprovedSet approved,
                                         std::optional<std::string> scope) const;
  // The same with refused calls, and going on with a kept run: its waiting calls are taken up
  // first (run when granted or answered, told "rejected: <reason>" when refused, or waited on
  // again), then the conversation goes on with the next model call, exactly as if the calls had
  // been answered without a pause. The before_run hooks ran when the run began and do not run again.
  async::Task<AgentRunResult> run(RunInputs inputs) const;

  // One tool call inside a run: approval gate, before_tool hooks, handler, after_tool
  // hooks, trace and observation message. Fails only with a middleware error. A call whose
  // arguments are not a JSON object comes with the fault (its arguments then hold what the
  // model sent, for an approval request to show): it is never run, and the model is told
  // "arguments are not valid JSON: <fault>" as the tool's error.
  async::Task<HookResult<ToolCallOutcome>> execute_tool_call(
      AgentRun& run, const AgentRunContext& ctx, std::string tool_name, Json arguments,
      std::optional<std::string> call_id, std::optional<std::string> arguments_fault = {}) const;

 private:
  // The messages a fresh run starts with: the chat history, then the user message.
  std::vector<llm::LlmMessage> first_messages(const graph::ChannelMap& state, const Json& input) const;
};

// Feeds a tool result back to the model: a "tool" message carrying the call id and tool
// name for native calls, a "user" message "observation:<text>" without an id.
void push_observation(std::vector<llm::LlmMessage>& conversation, const std::optional<std::string>& call_id,
                      std::string_view tool_name, std::string_view text);

// Splits the text after "ACTION: " into the tool name and its arguments; arguments that
// are missing or do not read as JSON become an empty object.
std::pair<std::string, Json> parse_action(std::string_view text);

// The messages of a chat history value: each {"role": "user"|"assistant"|"system", "content"},
// its content a text, or other JSON taken as compact text. Anything else is left out.
std::vector<llm::LlmMessage> read_chat_history(const Json& history);

}  // namespace velmora::agents
