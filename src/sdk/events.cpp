/*
 * Turns an agent node's run callbacks into JSON event texts for a streamed run's sink. agent_watch
 * returns a factory that is called once per agent run. It makes an AgentEvents watcher bound to
 * the shared target, the node id and that run's id, or none when there is no sink. Each callback
 * builds its event object and passes it to send. send adds nodeId, runId and, when the runtime
 * knows it, the run's path, then hands the serialized text to the sink. send does not catch
 * anything the sink throws.
 */
#include "sdk/events.hpp"

#include "core/json_write.hpp"
#include "runtime/graph_runtime.hpp"

namespace velmora::sdk {

namespace {

using core::Json;

class AgentEvents final : public agents::AgentRunWatcher {
 public:
  AgentEvents(std::shared_ptr<const EventTarget> target, std::string node_id, std::string run_id)
      : target_(std::move(target)), node_id_(std::move(node_id)), run_id_(std::move(run_id)) {}

  void on_token(std::uint32_t turn, std::string_view text) const override {
    // Empty token texts are dropped, so no Token event carries empty text.
    if (text.empty()) return;
    Json event{{"kind", "Token"}, {"text", Json(text)}, {"turn", turn}};
    send(std::move(event));
  }

  void on_tool_call(std::string_view tool, std::string_view call_id, const Json& input,
                    std::string_view approval_key) const override {
    send(Json{{"approvalKey", Json(approval_key)},
              {"callId", Json(call_id)},
              {"input", input},
              {"kind", "ToolCall"},
              {"tool", Json(tool)}});
  }

  void on_tool_result(std::string_view tool, std::string_view call_id, const Json* output,
                      std::string_view error) const override {
    Json event{{"callId", Json(call_id)}, {"kind", "ToolResult"}, {"tool", Json(tool)}};
    // A null output marks a failed tool call: the event carries `error` instead of `output`, never
    // both.
    if (output) {
      event["output"] = *output;
    } else {
      event["error"] = Json(error);
    }
    send(std::move(event));
  }

 private:
  void send(Json event) const {
    event["nodeId"] = node_id_;
    event["runId"] = run_id_;
    // Without a runtime the event has no path, and an empty path is left out too.
    if (target_->runtime) {
      Json path = target_->runtime->path_of(graph::RunId(run_id_));
      if (!path.empty()) event["path"] = std::move(path);
    }
    (*target_->sink)(core::to_json_text(event));
  }

  std::shared_ptr<const EventTarget> target_;
  std::string node_id_;
  std::string run_id_;
};

}  // namespace

agents::AgentWatch agent_watch(std::shared_ptr<const EventTarget> target, std::string node_id) {
  return [target = std::move(target),
          node_id = std::move(node_id)](const graph::GraphState& state) -> std::shared_ptr<const agents::AgentRunWatcher> {
    // This is checked per run, not when the watch is made: a null target or unset sink gives that
    // run no watcher.
    if (!target || !target->sink) return nullptr;
    return std::make_shared<AgentEvents>(target, node_id, state.run_id.str());
  };
}

}  // namespace velmora::sdk
