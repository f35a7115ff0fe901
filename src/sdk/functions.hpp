#pragma once
// Functions a caller gives a run (Python callables, in the module), as the engine sees them: a
// name and a blocking call from one text to a text, a truth value or nothing, or the news that it
// raised. The engine never holds the caller's objects, only these calls; whoever makes them (the
// module's frame) keeps what they need alive for the whole call of run_graph or resume_graph.
//
// Where a function can be bound: an action or tool node ({"function": <name>, "params": ...}),
// an inline agent's tool ({"function": <name>}), a graph condition ({"function": <name>}) and a
// model choice ({"provider": "function", "model": <name>}).
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/tools.hpp"
#include "async/task.hpp"
#include "core/json.hpp"
#include "graph/model.hpp"
#include "llm/gateway.hpp"
#include "runtime/node.hpp"

namespace velmora::sdk {

// What one call of a function gave back.
struct FunctionReply {
  enum class Kind {
    Text,     // returned a text: `text`
    Nothing,  // returned nothing (None)
    Truth,    // returned a truth value: `truth`
    Other,    // returned something else: `text` names its type
    Raised,   // raised an ordinary exception: `text` is "<Type>: <message> (<file>:<line>)"
  };
  Kind kind = Kind::Nothing;
  std::string text;
  bool truth = false;
};

// A function given by the caller. `call` blocks and may be called from any thread, several at
// once. A call whose caller must stop the whole run at once (a KeyboardInterrupt or SystemExit
// raised in it) throws async::Interrupted after keeping what to raise again.
struct GivenFunction {
  std::function<FunctionReply(std::string_view argument)> call;
  // A coroutine function (async def): a run cannot call it, and binding it is refused.
  bool coroutine = false;
};

using Functions = std::map<std::string, GivenFunction, std::less<>>;

// Calls a function without stalling the run: on the run's own thread when nothing else could run
// meanwhile, else on one of the executor's worker threads.
async::Task<FunctionReply> call_function(std::shared_ptr<const GivenFunction> function, std::string argument);

// The binding of one kind of use to the function it names, checked before anything runs. `who`
// leads the error texts ("node 'a'", "graph 'g': condition 'c'", "tool 'lookup'").
std::expected<std::shared_ptr<const GivenFunction>, std::string> find_function(const Functions* functions,
                                                                               const core::Json& name,
                                                                               std::string_view who);

// A node handler calling `name` with {"channels", "nodeId", "params"} and taking the JSON object
// it returns as the node's channel updates (None: no update).
runtime::NodeHandler function_node_handler(std::string node_id, std::string name,
                                           std::shared_ptr<const GivenFunction> function, core::Json params);

// A condition calling `name` with the channel map as JSON; it must return a truth value.
runtime::AsyncCondition function_condition(std::string condition, std::string name,
                                           std::shared_ptr<const GivenFunction> function);

// A tool handler calling `name` with the call's arguments: a JSON answer is taken as that value,
// any other text as a string; an exception is the call's error answer.
agents::ToolHandler function_tool_handler(std::string name, std::shared_ptr<const GivenFunction> function);

// A gateway whose every model call goes to `name`: the request as {"model", "system", "messages",
// "tools"}, the answer as {"content", "toolCalls"?, "usage"?}.
std::shared_ptr<llm::LlmGateway> function_model_gateway(std::string name, std::shared_ptr<const GivenFunction> function);

}  // namespace velmora::sdk
