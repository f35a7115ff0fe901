/*
 * Runs a ReAct-style agent loop. Each turn the model request and reply pass through the middleware
 * stack. The reply either asks for tools, as native calls or an "ACTION: " line, or is taken as
 * the final answer. Every call goes through execute_tool_call, which checks rejections, approval,
 * argument faults and middleware before running the handler and pushing an observation into the
 * conversation. A call needing approval stops the run; it and later calls are kept as pending so a
 * resumed run takes them up before the next turn. AgentRun carries all run state and becomes an
 * AgentResult through to_result.
 */
#include "agents/react_agent.hpp"

#include <exception>
#include <new>

#include "agents/approval.hpp"
#include "agents/kept_run.hpp"
#include "agents/todos.hpp"
#include "async/executor.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "runtime/channels.hpp"

namespace velmora::agents {

using llm::LlmError;
using llm::LlmMessage;
using llm::LlmRequest;
using llm::LlmResponse;

namespace {

// A reply starting with this prefix is a tool call written as text; parse_action reads what
// follows it.
constexpr std::string_view kActionPrefix = "ACTION: ";
// Only the text after the first occurrence becomes the answer; a reply without it is taken whole.
constexpr std::string_view kFinalMarker = "FINAL:";

// Lines are joined with '\n' between them and none at the end; no lines gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

void add_usage(llm::LlmUsage& total, const llm::LlmUsage& more) {
  // Unsigned arithmetic wraps, as the counts are meant to.
  total.prompt_tokens += more.prompt_tokens;
  total.completion_tokens += more.completion_tokens;
  // Cache counts stay unset until some response reports them, so an absent count is kept apart
  // from a reported zero.
  if (more.cache_read_tokens)
    total.cache_read_tokens = total.cache_read_tokens.value_or(0) + *more.cache_read_tokens;
  if (more.cache_write_tokens)
    total.cache_write_tokens = total.cache_write_tokens.value_or(0) + *more.cache_write_tokens;
}

// Extra content blocks from the attachments channel; anything unreadable means none.
std::vector<llm::ContentBlock> read_attachments(const graph::ChannelMap& state,
                                                const std::optional<std::string>& channel) {
  if (!channel) return {};
  auto it = state.find(*channel);
  if (it == state.end() || !it->second.is_array()) return {};
  // If any element fails to read, the whole channel yields no blocks.
  auto blocks = llm::read_content_blocks(it->second);
  if (!blocks) return {};
  return std::move(*blocks);
}

// The channels shown to the model as compact JSON: the named ones that exist, or every one;
// never a reserved channel nor the attachments channel.
std::string state_snapshot(const graph::ChannelMap& state, const std::optional<std::string>& skip,
                           const std::optional<std::vector<std::string>>& names) {
  auto shown = [&](std::string_view name) {
    // Reserved channels and the attachments channel are never shown, even when named.
    return !runtime::is_reserved_channel(name) && (!skip || name != *skip);
  };
  Json snapshot = Json::object();
  // With names, only those that exist are shown and missing ones are skipped; without names, every
  // shown channel is included.
  if (names) {
    for (const auto& name : *names)
      if (auto it = state.find(name); it != state.end() && shown(name)) snapshot[name] = it->second;
  } else {
    for (const auto& [name, value] : state)
      if (shown(name)) snapshot[name] = value;
  }
  return canonical_json_text(snapshot);
}

// The arguments of a native call as the loop runs it, and the fault when they are not a JSON
// object: then the arguments are what the model sent (its text, when it did not read).
std::pair<Json, std::optional<std::string>> call_arguments(const llm::LlmToolCall& call) {
  // When raw text is kept, the arguments become that text as a JSON string and a fault is always
  // returned, worded from the parse error or from the kind of value that was read.
  if (call.raw_arguments) {
    auto read = core::parse_json(*call.raw_arguments);
    std::string fault =
        read ? core::fmt("expected an object, found {}", core::describe_json(*read)) : read.error();
    return {Json(*call.raw_arguments), std::move(fault)};
  }
  if (!call.arguments.is_object())
    return {call.arguments, core::fmt("expected an object, found {}", core::describe_json(call.arguments))};
  return {call.arguments, std::nullopt};
}

// The reason a call was refused for: by its tool's name, or by its exact arguments.
const std::string* rejection(const RejectedMap& rejected, std::string_view tool_name, const Json& arguments) {
  // Matching by tool name is tried first, then the key built from the exact arguments.
  if (rejected.empty()) return nullptr;
  auto it = rejected.find(std::string(tool_name));
  if (it == rejected.end()) it = rejected.find(approval_key(tool_name, true, arguments));
  return it == rejected.end() ? nullptr : &it->second;
}

// A call that is not run: the model is told why as the tool's error, as for a failing handler.
void tell_tool_error(AgentRun& run, const std::optional<std::string>& call_id, std::string_view tool_name,
                     std::string_view error) {
  // The watcher gets no value, only the error text.
  if (run.watcher) run.watcher->on_tool_result(tool_name, call_id.value_or(""), nullptr, error);
  // The error becomes a JSON string, so the observation is quoted text such as
  // "tool_error:rejected: ...".
  std::string observation = canonical_json_text(Json(core::fmt("tool_error:{}", error)));
  run.trace.push_back(core::fmt("observation:{}", observation));
  push_observation(run.conversation, call_id, tool_name, observation);
}

// Strings are used raw, so "hi" gives hi; other values, such as 5 or an object, become canonical
// JSON text.
std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : canonical_json_text(value);
}

// The view points into value, so it is only valid while value lives.
std::optional<std::string_view> string_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it != value.end() && it->is_string()) return it->str();
  return std::nullopt;
}

// Calls a handler; a handler that throws counts as one that failed with that text, so a
// faulty tool never takes the run down.
async::Task<ToolResult> invoke_handler(const ToolHandler& handler, Json arguments) {
  std::string failure;
  try {
    async::Task<ToolResult> pending = handler(std::move(arguments));
    ToolResult result = co_await std::move(pending);
    co_return result;
  } catch (const std::bad_alloc&) {
    throw;  // the process is short of memory, not the tool at fault
  } catch (const async::Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return std::unexpected(std::move(failure));
}

}  // namespace

// Human review is required when any approval request is of kind Approval. Memory writes are set
// only when there are some. Suspended state is written only while calls are pending, so a result
// with suspended set can be resumed.
AgentResult AgentRun::to_result() const {
  AgentResult result;
  result.reasoning = join_lines(trace);
  result.approval_requests = approval_requests;
  for (const auto& request : approval_requests)
    result.requires_human_review = result.requires_human_review || request.kind == ApprovalKind::Approval;
  result.todos = todos;
  result.usage = usage;
  if (!memory_writes.empty()) result.memory_writes = memory_writes;
  result.answer = answer;
  result.stop_reason = stop_reason;
  result.truncated = truncated;
  if (!pending.empty()) result.suspended = kept_run_to_json(*this);
  return result;
}

ReActAgent::ReActAgent(std::string agent_name, std::string agent_description,
                       std::shared_ptr<llm::LlmGateway> llm_gateway)
    : name(std::move(agent_name)),
      description(std::move(agent_description)),
      gateway(std::move(llm_gateway)) {}

ReActAgent& ReActAgent::with_tools(std::shared_ptr<const InMemoryToolRegistry> registry) & {
  tools = std::move(registry);
  return *this;
}

// The rvalue overload moves the agent out, so a temporary can be configured and returned in one
// chain.
ReActAgent ReActAgent::with_tools(std::shared_ptr<const InMemoryToolRegistry> registry) && {
  tools = std::move(registry);
  return std::move(*this);
}

// Tools without a parameter schema are not offered to the model natively. With none left the
// result is empty, so the request carries no tools and no tool_choice.
std::optional<std::vector<llm::LlmToolDef>> ReActAgent::build_tool_defs() const {
  if (!tools) return std::nullopt;
  std::vector<llm::LlmToolDef> defs;
  for (const auto& [tool_name, entry] : *tools) {
    const ToolDefinition& d = entry.definition;
    if (!d.parameters) continue;
    defs.push_back(llm::LlmToolDef{d.name, d.description, *d.parameters});
  }
  if (defs.empty()) return std::nullopt;
  return defs;
}

// A native call id links a "tool" message to its call; an action written as text has no id, so its
// result goes back as a user message prefixed "observation:".
void push_observation(std::vector<LlmMessage>& conversation, const std::optional<std::string>& call_id,
                      std::string_view tool_name, std::string_view text) {
  LlmMessage message;
  if (call_id) {
    message.role = "tool";
    message.content = std::string(text);
    message.tool_call_id = *call_id;
    message.name = std::string(tool_name);
  } else {
    message.role = "user";
    message.content = core::fmt("observation:{}", text);
  }
  conversation.push_back(std::move(message));
}

// Splits text into a tool name and JSON arguments. For example, "search {"q":"x"}" gives name
// "search" and arguments {"q":"x"}. Empty or unreadable argument text silently gives an empty
// object, and any other parsed value is used as it is.
std::pair<std::string, Json> parse_action(std::string_view text) {
  // Skip leading white space.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    // next_code_point advances next past one code point, so multi-byte white space is skipped
    // whole.
    if (!core::is_white_space(core::next_code_point(text, next))) break;
    i = next;
  }
  text.remove_prefix(i);
  // The name runs up to the first white-space character.
  std::size_t name_end = text.size();
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = pos;
    if (core::is_white_space(core::next_code_point(text, next))) {
      name_end = pos;
      break;
    }
    pos = next;
  }
  std::string tool_name(text.substr(0, name_end));
  std::string_view argument_text = core::trim(text.substr(name_end));
  Json arguments = Json::object();
  if (!argument_text.empty()) {
    auto parsed = core::parse_json(argument_text);
    if (parsed) arguments = std::move(*parsed);
  }
  return {std::move(tool_name), std::move(arguments)};
}

// Entries without a string role of user, assistant or system, or with missing or null content, are
// dropped; content that is not a string is kept as its JSON text.
std::vector<LlmMessage> read_chat_history(const Json& history) {
  std::vector<LlmMessage> out;
  if (!history.is_array()) return out;
  for (const auto& entry : history) {
    auto role = string_member(entry, "role");
    if (!role || (*role != "user" && *role != "assistant" && *role != "system")) continue;
    auto content = entry.find("content");
    if (content == entry.end() || content->is_null()) continue;
    LlmMessage message;
    message.role = std::string(*role);
    message.content = as_text(*content);
    out.push_back(std::move(message));
  }
  return out;
}

// Runs one tool call through these steps in order: lookup, watcher notice, rejection, approval
// gate, argument fault, middleware before_tool, decision, handler, after_tool, observation.
// Continue means the turn goes on and Stop means the run waits for approval. ToolNotFound only
// adds a trace line, and callers treat it like Continue.
async::Task<HookResult<ToolCallOutcome>> ReActAgent::execute_tool_call(
    AgentRun& run, const AgentRunContext& ctx, std::string tool_name, Json arguments,
    std::optional<std::string> call_id, std::optional<std::string> arguments_fault) const {
  const ToolEntry* entry = tools ? tools->resolve(tool_name) : nullptr;
  if (!entry) {
    // An unknown tool gets no conversation message and no watcher result, only this trace line.
    run.trace.push_back(core::fmt("observation:tool_not_found:{}", tool_name));
    co_return ToolCallOutcome::ToolNotFound;
  }
  const ToolDefinition& definition = entry->definition;
  if (run.watcher)
    run.watcher->on_tool_call(tool_name, call_id.value_or(""), arguments,
                              approval_key(definition.name, definition.approval_by_arguments, arguments));

  // Rejection is checked before approval, so a refused call is never asked about again.
  if (const std::string* reason = rejection(run.rejected, tool_name, arguments)) {
    tell_tool_error(run, call_id, tool_name, core::fmt("rejected: {}", *reason));
    co_return ToolCallOutcome::Continue;
  }

  ToolDecision decision = ToolDecision::allow();
  bool gated = false;
  // A call needing approval whose key is not yet approved skips the argument-fault check and
  // middleware entirely. A call with bad arguments is therefore still held for approval first, and
  // its fault is reported once the resumed run takes it up.
  if (definition.requires_approval) {
    std::string key = approval_key(definition.name, definition.approval_by_arguments, arguments);
    if (!ctx.approved.contains(key)) {
      decision = ToolDecision::require_approval(approval_request_for(definition, arguments));
      gated = true;
    }
  }
  if (!gated && arguments_fault) {
    tell_tool_error(run, call_id, tool_name, core::fmt("arguments are not valid JSON: {}", *arguments_fault));
    co_return ToolCallOutcome::Continue;
  }
  if (!gated) {
    ToolCallView view{tool_name, arguments, definition.requires_approval, definition.approval_by_arguments};
    HookResult<ToolDecision> asked = co_await middleware.before_tool(view, ctx);
    if (!asked) co_return std::unexpected(std::move(asked.error()));
    decision = std::move(*asked);
  }

  // No observation is pushed here, so the conversation keeps the call unanswered until the run
  // resumes.
  if (auto* approval = std::get_if<ToolDecision::RequireApproval>(&decision.value)) {
    // A reviewer always sees what the call would do.
    if (!approval->item.input) approval->item.input = arguments;
    run.approval_requests.push_back(std::move(approval->item));
    run.trace.push_back(core::fmt("observation:approval_required:{}", tool_name));
    co_return ToolCallOutcome::Stop;
  }
  if (auto* deny = std::get_if<ToolDecision::Deny>(&decision.value)) {
    std::string text = core::fmt("tool_error:denied:{}", deny->reason);
    if (run.watcher) run.watcher->on_tool_result(tool_name, call_id.value_or(""), nullptr, text);
    run.trace.push_back(core::fmt("observation:{}", text));
    push_observation(run.conversation, call_id, tool_name, text);
    co_return ToolCallOutcome::Continue;
  }
  // Replacement arguments reach the handler and after_tool. The watcher notice and approval key
  // above used the arguments as sent.
  auto& allow = std::get<ToolDecision::Allow>(decision.value);
  if (allow.arguments) arguments = std::move(*allow.arguments);

  ToolResult outcome = co_await invoke_handler(entry->handler, arguments);
  Json value;
  if (!outcome) {
    // A failing handler still yields a value, the text "tool_error:..." as a JSON string, which
    // after_tool sees like any result.
    value = Json(core::fmt("tool_error:{}", outcome.error()));
  } else {
    value = std::move(*outcome);
    if (tool_name == kWriteTodosToolName) {
      auto todos = todos_from_json(value);
      if (todos) run.todos = std::move(*todos);
    } else if (tool_name == kRememberMemoryToolName) {
      auto key = string_member(value, "key");
      auto text = string_member(arguments, "text");
      if (key && text) run.memory_writes.push_back(MemoryWrite{"remember", std::string(*key), std::string(*text)});
    }
  }

  HookResult<Json> final_value = co_await middleware.after_tool(tool_name, arguments, std::move(value), ctx);
  if (!final_value) co_return std::unexpected(std::move(final_value.error()));
  if (run.watcher) {
    // On failure the watcher gets the handler's error text, not what after_tool made of it.
    if (!outcome) {
      run.watcher->on_tool_result(tool_name, call_id.value_or(""), nullptr, outcome.error());
    } else {
      run.watcher->on_tool_result(tool_name, call_id.value_or(""), &*final_value, "");
    }
  }
  std::string observation = canonical_json_text(*final_value);
  run.trace.push_back(core::fmt("observation:{}", observation));
  push_observation(run.conversation, call_id, tool_name, observation);
  co_return ToolCallOutcome::Continue;
}

// Chat history from the history channel comes first, followed by one user message. With an input
// channel that message is the channel's text, plus a state snapshot only when state channels are
// named. Otherwise it is the input and a snapshot of the named channels or all of them.
// Attachments turn the message into content blocks with that text first.
std::vector<LlmMessage> ReActAgent::first_messages(const graph::ChannelMap& state, const Json& input) const {
  std::vector<LlmMessage> messages;
  if (history_channel)
    if (auto it = state.find(*history_channel); it != state.end()) messages = read_chat_history(it->second);
  std::vector<llm::ContentBlock> attachments = read_attachments(state, attachments_channel);
  std::string user_text;
  if (input_channel) {
    auto it = state.find(*input_channel);
    user_text = as_text(it == state.end() ? Json() : it->second);
    if (state_channels)
      user_text += core::fmt("\nState: {}", state_snapshot(state, attachments_channel, state_channels));
  } else {
    user_text = core::fmt("Input: {}\nState: {}", canonical_json_text(input),
                          state_snapshot(state, attachments_channel, state_channels));
  }
  if (!attachments.empty()) {
    std::vector<llm::ContentBlock> blocks;
    blocks.reserve(attachments.size() + 1);
    blocks.push_back(llm::ContentBlock::text(std::move(user_text)));
    for (auto& block : attachments) blocks.push_back(std::move(block));
    messages.push_back(LlmMessage::with_blocks("user", std::move(blocks)));
  } else {
    LlmMessage first;
    first.role = "user";
    first.content = std::move(user_text);
    messages.push_back(std::move(first));
  }
  return messages;
}

// Starts a run with no watcher and nothing kept, leaving the other inputs at their defaults.
async::Task<AgentRunResult> ReActAgent::run_scoped(std::optional<std::uint32_t> position, Json input,
                                                   graph::ChannelMap state, ApprovedSet approved,
                                                   std::optional<std::string> scope) const {
  return run(RunInputs{position, std::move(input), std::move(state), std::move(approved), {}, std::nullopt,
                       std::move(scope)});
}

// A kept run resumes its pending calls; otherwise the first messages are built and before_run may
// stop the run at once. Turns then continue until an answer, a stop, a wait for approval or
// max_turns, and after_run sees the result last.
async::Task<AgentRunResult> ReActAgent::run(RunInputs in) const {
  AgentRun run;
  run.tool_defs = build_tool_defs();
  run.rejected = std::move(in.rejected);
  run.watcher = in.watcher;
  AgentRunContext ctx{in.approved, in.state, 0, in.scope};
  bool waits = false;

  // A kept state that does not restore is handled as a fresh start.
  if (in.kept && restore_kept_run(*in.kept, run)) {
    // The calls the run stopped at are taken up first, as if they had been answered at once.
    std::vector<PendingCall> calls = std::move(run.pending);
    run.pending.clear();
    // Hooks during resumed calls see the last turn that finished; for example, 3 turns done gives
    // turn 2.
    ctx.turn = run.turns > 0 ? run.turns - 1 : 0;
    for (std::size_t i = 0; i < calls.size() && !waits; ++i) {
      const PendingCall& call = calls[i];
      HookResult<ToolCallOutcome> done =
          co_await execute_tool_call(run, ctx, call.name, call.arguments, call.id, call.arguments_fault);
      if (!done) co_return std::unexpected(std::move(done.error()));
      if (*done == ToolCallOutcome::Stop) {
        // The call that stopped and all after it are kept again; the earlier ones have already
        // run.
        run.pending.assign(calls.begin() + static_cast<std::ptrdiff_t>(i), calls.end());
        waits = true;
      }
    }
  } else {
    run.conversation = first_messages(in.state, in.input);
    HookResult<std::optional<std::string>> started = co_await middleware.before_run(run.conversation, ctx);
    if (!started) co_return std::unexpected(std::move(started.error()));
    if (*started) {
      run.trace.push_back(core::fmt("stopped:{}", **started));
      // This early stop returns without after_run.
      co_return run.to_result();
    }
  }

  // Counting starts at run.turns, so max_turns caps the total across resumes, and a pending wait
  // skips the loop entirely.
  for (std::uint32_t turn = run.turns; turn < max_turns && !waits; ++turn) {
    ctx.turn = turn;
    LlmRequest draft;
    draft.model = model;
    draft.messages = run.conversation;
    draft.system = system_prompt;
    draft.tools = run.tool_defs;
    // tool_choice is only set when tools are offered.
    if (run.tool_defs) draft.tool_choice = tool_choice;
    draft.scope = in.scope;
    draft.provider = provider;
    HookResult<LlmRequest> prepared = co_await middleware.before_model(std::move(draft), ctx);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    const LlmRequest& request = *prepared;

    llm::LlmResult answered = std::unexpected(LlmError::provider_error(""));
    // A watcher takes precedence over the stream observer, and each streamed chunk is tagged with
    // the turn. With neither, the reply is fetched whole.
    if (run.watcher) {
      const AgentRunWatcher* watcher = run.watcher.get();
      llm::StreamCallback on_chunk = [watcher, turn](std::string_view chunk) { watcher->on_token(turn, chunk); };
      async::Task<llm::LlmResult> call = gateway->stream(request, std::move(on_chunk));
      answered = co_await std::move(call);
    } else if (!stream_observer) {
      async::Task<llm::LlmResult> call = gateway->complete(request);
      answered = co_await std::move(call);
    } else {
      std::string label = core::fmt("turn-{}", turn);
      const AgentStreamObserver* observer = stream_observer.get();
      llm::StreamCallback on_chunk = [observer, &label, position = in.position](std::string_view chunk) {
        observer->on_chunk(chunk, label, position);
      };
      async::Task<llm::LlmResult> call = gateway->stream(request, std::move(on_chunk));
      answered = co_await std::move(call);
    }
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    // Turns are counted once the model has answered, before after_model runs.
    run.turns = turn + 1;

    HookResult<LlmResponse> reviewed = co_await middleware.after_model(std::move(*answered), request, ctx);
    if (!reviewed) co_return std::unexpected(std::move(reviewed.error()));
    const LlmResponse& response = *reviewed;
    // Usage adds up over turns, while stop_reason is overwritten, so the result holds the last
    // one.
    if (response.usage) add_usage(run.usage, *response.usage);
    run.stop_reason = response.stop_reason;

    std::string text(core::trim(response.content));
    run.trace.push_back(core::fmt("thought:{}", text));

    // should_stop sees the trimmed text before any tool call runs; a stop leaves this turn's calls
    // unrun and sets no answer.
    if (auto stop = middleware.should_stop(turn, text, ctx)) {
      run.trace.push_back(core::fmt("stopped:{}", *stop));
      break;
    }

    // Native tool calls take precedence over an ACTION line and a FINAL marker in the same reply.
    if (response.tool_calls && !response.tool_calls->empty()) {
      LlmMessage assistant;
      assistant.role = "assistant";
      assistant.content = text;
      assistant.tool_calls = response.tool_calls;
      // The assistant message goes in first so each tool message follows the call it answers.
      run.conversation.push_back(std::move(assistant));
      const std::vector<llm::LlmToolCall>& calls = *response.tool_calls;
      for (std::size_t i = 0; i < calls.size() && !waits; ++i) {
        std::pair<Json, std::optional<std::string>> arguments = call_arguments(calls[i]);
        HookResult<ToolCallOutcome> done =
            co_await execute_tool_call(run, ctx, calls[i].name, arguments.first,
                                       std::optional<std::string>(calls[i].id), arguments.second);
        if (!done) co_return std::unexpected(std::move(done.error()));
        if (*done != ToolCallOutcome::Stop) continue;
        // The waiting call and those after it are kept for when the run goes on.
        waits = true;
        for (std::size_t j = i; j < calls.size(); ++j) {
          std::pair<Json, std::optional<std::string>> kept = call_arguments(calls[j]);
          run.pending.push_back({calls[j].id, calls[j].name, std::move(kept.first), std::move(kept.second)});
        }
      }
      continue;
    }

    if (text.starts_with(kActionPrefix)) {
      LlmMessage assistant;
      assistant.role = "assistant";
      assistant.content = text;
      run.conversation.push_back(std::move(assistant));
      auto [tool_name, arguments] = parse_action(std::string_view(text).substr(kActionPrefix.size()));
      HookResult<ToolCallOutcome> done =
          co_await execute_tool_call(run, ctx, tool_name, arguments, std::nullopt);
      if (!done) co_return std::unexpected(std::move(done.error()));
      if (*done == ToolCallOutcome::Stop) {
        waits = true;
        // An action written as text has no call id and no arguments fault to keep.
        run.pending.push_back({std::nullopt, std::move(tool_name), std::move(arguments), std::nullopt});
      }
      continue;
    }

    // For example, "Done. FINAL: 42" gives the answer "42".
    std::string_view answer = text;
    if (auto marker = answer.find(kFinalMarker); marker != std::string_view::npos)
      answer = core::trim(answer.substr(marker + kFinalMarker.size()));
    run.trace.push_back(core::fmt("final:{}", answer));
    run.answer = std::string(answer);
    // The answer is marked truncated when the model stopped at its token limit.
    run.truncated = llm::stopped_at_token_limit(response.stop_reason);
    break;
  }

  AgentResult result = run.to_result();
  // after_run runs even when the run waits, was stopped or used up its turns, and always sees turn
  // max_turns.
  ctx.turn = max_turns;
  HookResult<void> finished = co_await middleware.after_run(result, ctx);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  co_return result;
}

}  // namespace velmora::agents
