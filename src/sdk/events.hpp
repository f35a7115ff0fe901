#pragma once
// Where the events of a streamed run go as they happen: the runtime's own events, and those of its
// agent nodes (Token, ToolCall, ToolResult), each as one JSON text.
#include <functional>
#include <memory>
#include <string>

#include "agents/agent_node.hpp"

namespace velmora::runtime {
class GraphRuntime;
}

namespace velmora::sdk {

// Takes one event's JSON text; it may block (the run waits meanwhile) and throws
// async::Interrupted to abandon the run.
using EventSink = std::function<void(std::string)>;

// Filled in when a streamed run starts; left empty, nobody watches and agents do not stream.
struct EventTarget {
  const EventSink* sink = nullptr;
  const runtime::GraphRuntime* runtime = nullptr;  // for the path of a child run's events
};

// The watcher of an agent node's runs: its Token, ToolCall and ToolResult events go to the target's
// sink, when the run is streamed.
agents::AgentWatch agent_watch(std::shared_ptr<const EventTarget> target, std::string node_id);

}  // namespace velmora::sdk
