#pragma once
// A run that stopped to wait for an approval or a caller's answer, kept as JSON with the graph
// run's state until the run is resumed: the conversation so far (the messages sent and the
// model's answer with its tool calls), the calls still to answer, and what the run gathered.
//
//   {"messages": [<message>], "pending": [{"id"?, "name", "arguments", "argumentsFault"?}],
//    "requests": [<approval request>], "trace": [<line>], "turns": <model calls made>,
//    "usage": {...}, "stopReason"?, "todos"?, "memoryWrites"?}
//   <message>: {"role", "content", "toolCalls"?: [{"id", "name", "arguments", "rawArguments"?}],
//               "toolCallId"?, "name"?, "blocks"?: [<content block as read_content_blocks reads>]}
#include <optional>
#include <vector>

#include "agents/react_agent.hpp"
#include "core/json.hpp"
#include "llm/types.hpp"

namespace velmora::agents {

// The kept form of a run that waits (its pending calls are not empty). The trace leaves out its
// last line, the record of the stop: a resumed run writes it again only if it stops again.
Json kept_run_to_json(const AgentRun& run);

// Fills a fresh run from its kept form; false when the value does not read as one.
bool restore_kept_run(const Json& kept, AgentRun& run);

// The requests a kept run waits on, as approval request objects; empty when there are none.
const Json& kept_run_requests(const Json& kept);

Json messages_to_json(const std::vector<llm::LlmMessage>& messages);
std::optional<std::vector<llm::LlmMessage>> messages_from_json(const Json& value);

}  // namespace velmora::agents
