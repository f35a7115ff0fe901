/*
 * Adapts caller-given functions to the engine's four uses: node handlers, conditions, tool
 * handlers and a model gateway. Each adapter serializes its input to one JSON text and awaits
 * call_function, which runs the blocking call through async::run_blocking. It then maps the
 * FunctionReply kind to a result, or to an error text naming the function. find_function is the
 * bind-time check: it refuses an empty or non-string name, an unknown function and a coroutine
 * function, and returns a shared copy of the entry. The model gateway turns an LlmRequest into the
 * engine's message JSON and validates the answer back into an LlmResponse.
 */
#include "sdk/functions.hpp"

#include <utility>

#include "async/executor.hpp"
#include "core/json_write.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace velmora::sdk {

using core::Json;

async::Task<FunctionReply> call_function(std::shared_ptr<const GivenFunction> function, std::string argument) {
  // The reply lives apart from this frame: a worker may still be writing it when the frame goes.
  auto reply = std::make_shared<FunctionReply>();
  // The argument moves into a shared const string so the job owns it independently of this
  // coroutine frame.
  auto text = std::make_shared<const std::string>(std::move(argument));
  // The job captures only shared pointers, so the function, the reply slot and the argument stay
  // alive as long as the job does.
  std::function<void()> job = [function, reply, text] { *reply = function->call(*text); };
  co_await async::run_blocking(std::move(job));
  // The reply is moved out rather than copied once the await resumes; nothing reads the shared
  // slot afterwards.
  co_return std::move(*reply);
}

std::expected<std::shared_ptr<const GivenFunction>, std::string> find_function(const Functions* functions,
                                                                               const Json& name,
                                                                               std::string_view who) {
  // A non-string or empty name is refused before any lookup, so `function: 42` and `function: ""`
  // both get the first message.
  if (!name.is_string() || name.str().empty())
    return std::unexpected(core::fmt("{}: `function` must name a function given in `functions`", who));
  // With no map at all the iterator is a default one that is never compared, because the
  // `!functions` test below is evaluated first.
  auto it = functions ? functions->find(name.str()) : Functions::const_iterator();
  if (!functions || it == functions->end())
    return std::unexpected(core::fmt("{}: function '{}' is not given in `functions`", who, name.str()));
  // Coroutine functions are refused here, at binding time, instead of failing when the run reaches
  // them.
  if (it->second.coroutine)
    return std::unexpected(core::fmt("{}: function '{}' is a coroutine function (async def), which a run cannot "
                                     "call; give a plain function that runs it (for example with asyncio.run)",
                                     who, name.str()));
  // Copying the map entry gives each handler its own call object that does not depend on the map
  // afterwards.
  return std::make_shared<const GivenFunction>(it->second);
}

namespace {

// "returned int" and the like, for a reply that is not what the use wants.
std::string returned(const FunctionReply& reply) {
  // For Other the text is the type's name, so an int result reads "returned int"; for Raised the
  // exception text follows "raised".
  switch (reply.kind) {
    case FunctionReply::Kind::Text:
      return "returned str";
    case FunctionReply::Kind::Nothing:
      return "returned None";
    case FunctionReply::Kind::Truth:
      return "returned bool";
    case FunctionReply::Kind::Other:
      return core::fmt("returned {}", reply.text);
    case FunctionReply::Kind::Raised:
      return core::fmt("raised {}", reply.text);
  }
  // This is reached only if kind holds a value outside its enumerators.
  return "returned something else";
}

std::string json_text(const Json& value) {
  return core::to_json_text(value);
}

}  // namespace

runtime::NodeHandler function_node_handler(std::string node_id, std::string name,
                                           std::shared_ptr<const GivenFunction> function, Json params) {
  return [node_id = std::move(node_id), name = std::move(name), function = std::move(function),
          params = std::move(params)](graph::GraphState state) -> async::Task<runtime::NodeOutput> {
    // {"channels", "nodeId", "params"}: the members in the order every writer of the engine uses.
    std::string argument = "{\"channels\":";
    // The argument is written in a fixed member order. For example, node 'n' with channels {"x":2}
    // and params {"k":1} gives {"channels":{"x":2},"nodeId":"n","params":{"k":1}}.
    core::append_json(argument, state.channels.value());
    argument.append(",\"nodeId\":");
    core::append_json_string(argument, node_id);
    argument.append(",\"params\":");
    core::append_json(argument, params);
    argument.push_back('}');
    // The state is released before the blocking call, so the channel map is not kept alive by this
    // frame while the function runs.
    state = {};  // the function has its own copy of what it sees

    FunctionReply reply = co_await call_function(function, std::move(argument));
    runtime::NodeOutput out;
    // fault writes the error, prefixed with the node and function names, into out and returns out
    // with no update.
    auto fault = [&](std::string text) {
      out.error = core::fmt("node '{}': function '{}' {}", node_id, name, text);
      return out;
    };
    // None means the node ran and changes no channel: out goes back with neither update nor error.
    if (reply.kind == FunctionReply::Kind::Nothing) co_return out;
    // A raised exception is reported as it is. Any other non-text kind also says what was
    // expected, for example "returned int, not a str holding ...".
    if (reply.kind != FunctionReply::Kind::Text)
      co_return fault(reply.kind == FunctionReply::Kind::Raised
                          ? returned(reply)
                          : core::fmt("{}, not a str holding a JSON object of channel updates (or None)",
                                      returned(reply)));
    // The text must parse as JSON and be an object; an array or number is refused with a
    // description of what came back.
    auto update = core::parse_json(reply.text, true);
    if (!update) co_return fault(core::fmt("returned text that is not JSON: {}", update.error()));
    if (!update->is_object())
      co_return fault(core::fmt("returned JSON that is not an object of channel updates: {}",
                                core::describe_json(*update)));
    // The parsed object becomes the node's channel updates through ChannelMap::share.
    out.update = graph::ChannelMap::share(std::move(*update));
    co_return out;
  };
}

runtime::AsyncCondition function_condition(std::string condition, std::string name,
                                           std::shared_ptr<const GivenFunction> function) {
  return [condition = std::move(condition), name = std::move(name),
          function = std::move(function)](const graph::GraphState& state)
             -> async::Task<std::expected<bool, std::string>> {
    // A condition function sees only the channels as JSON text, not the node id or any params.
    FunctionReply reply = co_await call_function(function, json_text(state.channels.value()));
    // Only a bool reply decides the branch. A raised exception gives an error naming the function.
    // Any other kind, text included, gives an error that also names the condition.
    if (reply.kind == FunctionReply::Kind::Truth) co_return reply.truth;
    if (reply.kind == FunctionReply::Kind::Raised)
      co_return std::unexpected(core::fmt("function '{}' {}", name, returned(reply)));
    co_return std::unexpected(
        core::fmt("condition '{}': function '{}' {}, not a bool", condition, name, returned(reply)));
  };
}

agents::ToolHandler function_tool_handler(std::string name, std::shared_ptr<const GivenFunction> function) {
  return [name = std::move(name), function = std::move(function)](Json arguments) -> async::Task<agents::ToolResult> {
    FunctionReply reply = co_await call_function(function, json_text(arguments));
    // Only text is an answer; None, a bool, any other type or an exception becomes the call's
    // error.
    if (reply.kind != FunctionReply::Kind::Text) {
      if (reply.kind == FunctionReply::Kind::Raised)
        co_return std::unexpected(core::fmt("function '{}' {}", name, returned(reply)));
      co_return std::unexpected(core::fmt("function '{}' {}, not a str", name, returned(reply)));
    }
    // A JSON answer is that value; any other text is the answer as a string.
    auto value = core::parse_json(reply.text, true);
    // For example, a reply "42" answers the number 42, while "hello" does not parse and is
    // answered as the string "hello".
    if (value) co_return std::move(*value);
    co_return Json(std::move(reply.text));
  };
}

namespace {

// Each call becomes {arguments, id, name}, taken straight from the LlmToolCall fields.
Json tool_calls_json(const std::vector<llm::LlmToolCall>& calls) {
  Json::array_t out;
  for (const auto& call : calls)
    out.push_back(Json{{"arguments", call.arguments}, {"id", call.id}, {"name", call.name}});
  return Json(std::move(out));
}

// The request in the engine's own message form.
std::string request_json(const llm::LlmRequest& request) {
  // Optional message fields appear only when set; toolCalls is left out both when absent and when
  // the list is empty.
  Json::array_t messages;
  for (const auto& m : request.messages) {
    Json message{{"content", m.content}, {"role", m.role}};
    if (m.tool_calls && !m.tool_calls->empty()) message["toolCalls"] = tool_calls_json(*m.tool_calls);
    if (m.tool_call_id) message["toolCallId"] = *m.tool_call_id;
    if (m.name) message["name"] = *m.name;
    messages.push_back(std::move(message));
  }
  Json::array_t tools;
  // `tools` is always present, as an empty array when the request has none; a tool without a
  // description gets null.
  if (request.tools)
    for (const auto& t : *request.tools)
      tools.push_back(Json{{"description", t.description ? Json(*t.description) : Json(nullptr)},
                           {"name", t.name},
                           {"parameters", t.parameters}});
  // `system` is written as null, not left out, when the request has none.
  Json out{{"messages", Json(std::move(messages))},
           {"model", request.model},
           {"system", request.system ? Json(*request.system) : Json(nullptr)},
           {"tools", Json(std::move(tools))}};
  return json_text(out);
}

std::expected<std::uint32_t, std::string> token_count(const Json& usage, std::string_view member) {
  const Json* v = core::member(usage, member);
  // A missing member counts as zero tokens.
  if (!v) return 0u;
  // Only an unsigned integer, or a signed one that is not negative, and at most UINT32_MAX is
  // accepted; -1, 2.5 and 5000000000 are refused.
  if (!(v->is_number_unsigned() || (v->is_number_integer() && v->as_int64() >= 0)) || v->as_uint64() > UINT32_MAX)
    return std::unexpected(core::fmt("`usage.{}` must be a whole number of tokens", member));
  return static_cast<std::uint32_t>(v->as_uint64());
}

// {"content", "toolCalls"?: [{"id", "name", "arguments"}], "usage"?: {"promptTokens", "completionTokens"}}
std::expected<llm::LlmResponse, std::string> read_model_reply(const Json& reply) {
  // Every member is optional: {} reads as empty content with no tool calls and no usage.
  if (!reply.is_object()) return std::unexpected(core::fmt("expected a JSON object, not {}", core::describe_json(reply)));
  llm::LlmResponse out;
  const Json* content = core::member(reply, "content");
  // A null content is treated like a missing one.
  if (content && !content->is_null()) {
    if (!content->is_string()) return std::unexpected(std::string("`content` must be a string"));
    out.content = content->str();
  }
  if (const Json* calls = core::non_null_member(reply, "toolCalls")) {
    if (!calls->is_array()) return std::unexpected(std::string("`toolCalls` must be an array"));
    std::vector<llm::LlmToolCall> list;
    for (const Json& call : calls->get_ref<const Json::array_t&>()) {
      const Json* name = core::member(call, "name");
      // A call's only required member is a non-empty `name`; `id` and `arguments` keep their
      // defaults when absent or null.
      if (!name || !name->is_string() || name->str().empty())
        return std::unexpected(std::string("each tool call needs a `name` string"));
      llm::LlmToolCall c;
      c.name = name->str();
      if (const Json* id = core::non_null_member(call, "id")) {
        if (!id->is_string()) return std::unexpected(std::string("a tool call's `id` must be a string"));
        c.id = id->str();
      }
      if (const Json* args = core::non_null_member(call, "arguments")) {
        if (!args->is_object()) return std::unexpected(std::string("a tool call's `arguments` must be a JSON object"));
        c.arguments = *args;
      }
      list.push_back(std::move(c));
    }
    // An empty toolCalls array leaves tool_calls unset, the same as no array.
    if (!list.empty()) out.tool_calls = std::move(list);
  }
  if (const Json* usage = core::non_null_member(reply, "usage")) {
    if (!usage->is_object()) return std::unexpected(std::string("`usage` must be an object"));
    // Usage is set as soon as the object is present, even when both counts are missing and read as
    // zero.
    llm::LlmUsage& counts = out.usage.emplace();
    VELMORA_TRY(counts.prompt_tokens, token_count(*usage, "promptTokens"));
    VELMORA_TRY(counts.completion_tokens, token_count(*usage, "completionTokens"));
  }
  return out;
}

// Answers every model request by calling one function with the request JSON. The response's model
// and provider come from the request, not from the answer.
class FunctionModelGateway final : public llm::LlmGateway {
 public:
  FunctionModelGateway(std::string name, std::shared_ptr<const GivenFunction> function)
      : name_(std::move(name)), function_(std::move(function)) {}

  async::Task<llm::LlmResult> complete(llm::LlmRequest request) override {
    // These are kept to stamp onto the response at the end, because the answer JSON carries
    // neither.
    std::string model = request.model;
    llm::LlmProvider provider = request.provider;
    FunctionReply reply = co_await call_function(function_, request_json(request));
    // Every failure becomes a provider error naming the function.
    auto fault = [&](std::string text) {
      return std::unexpected(llm::LlmError::provider_error(core::fmt("function '{}' {}", name_, text)));
    };
    if (reply.kind != FunctionReply::Kind::Text) {
      if (reply.kind == FunctionReply::Kind::Raised) co_return fault(returned(reply));
      co_return fault(core::fmt("{}, not a str holding the model's answer as JSON", returned(reply)));
    }
    auto value = core::parse_json(reply.text, true);
    if (!value) co_return fault(core::fmt("returned a malformed answer: {}", value.error()));
    auto response = read_model_reply(*value);
    if (!response) co_return fault(core::fmt("returned a malformed answer: {}", response.error()));
    response->model = std::move(model);
    response->provider = provider;
    co_return std::move(*response);
  }

  // A function answers whole: its text is one piece of the stream.
  async::Task<llm::LlmResult> stream(llm::LlmRequest request, llm::StreamCallback on_chunk) override {
    // The whole content goes to on_chunk once, and only on success with non-empty content. An
    // answer with only tool calls sends no chunk.
    llm::LlmResult result = co_await complete(std::move(request));
    if (result && on_chunk && !result->content.empty()) on_chunk(result->content);
    co_return result;
  }

 private:
  std::string name_;
  std::shared_ptr<const GivenFunction> function_;
};

}  // namespace

// Each call makes a new gateway, which holds the function by shared pointer.
std::shared_ptr<llm::LlmGateway> function_model_gateway(std::string name, std::shared_ptr<const GivenFunction> function) {
  return std::make_shared<FunctionModelGateway>(std::move(name), std::move(function));
}

}  // namespace velmora::sdk
