/*
 * Writes a run that is waiting on tool calls into JSON and reads it back. The small readers in the
 * anonymous namespace throw Unreadable whenever a member is missing or has the wrong type.
 * messages_from_json and restore_kept_run catch it and report failure, so one bad member rejects
 * the whole value. restore_kept_run reads every part into locals before assigning any of them. The
 * requests are written together with the run but read back only through kept_run_requests.
 */
#include "agents/kept_run.hpp"

#include <string>

#include "agents/approval.hpp"
#include "core/record.hpp"

namespace velmora::agents {

namespace {

using core::member;

// A kept value that does not read: the run then starts afresh.
struct Unreadable {};

// A required member; its absence fails the whole read.
const Json& need(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  if (!v) throw Unreadable{};
  return *v;
}

// Only a JSON string is accepted; numbers and other kinds are not converted.
std::string text(const Json& value) {
  if (!value.is_string()) throw Unreadable{};
  return value.get<std::string>();
}

// A member that non_null_member does not find gives nullopt, but one that is found with a
// non-string value fails the read.
std::optional<std::string> optional_text(const Json& object, std::string_view name) {
  const Json* v = core::non_null_member(object, name);
  if (!v) return std::nullopt;
  return text(*v);
}

std::uint32_t count(const Json& value) {
  // Only an unsigned integer up to 0xFFFFFFFF passes: -1, 2.0 and 4294967296 all fail rather than
  // wrap or round.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFFFFFFull) throw Unreadable{};
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

const Json& list(const Json& value) {
  if (!value.is_array()) throw Unreadable{};
  return value;
}

Json source_to_json(const llm::MediaSource& source) {
  Json out = Json::object();
  // The Url form leaves out mediaType when it has none; Base64 and Artifact always write it.
  if (const auto* url = std::get_if<llm::MediaSource::Url>(&source.value)) {
    out["kind"] = "url";
    out["url"] = url->url;
    if (url->media_type) out["mediaType"] = *url->media_type;
  } else if (const auto* data = std::get_if<llm::MediaSource::Base64>(&source.value)) {
    out["kind"] = "base64";
    out["data"] = data->data;
    out["mediaType"] = data->media_type;
  } else {
    // Any alternative that is neither Url nor Base64 is taken as Artifact.
    const auto& artifact = std::get<llm::MediaSource::Artifact>(source.value);
    out["kind"] = "artifact";
    out["artifactId"] = artifact.artifact_id;
    if (artifact.version) out["version"] = *artifact.version;
    out["mediaType"] = artifact.media_type;
  }
  return out;
}

Json block_to_json(const llm::ContentBlock& block) {
  if (const std::string* t = block.text_value()) return Json{{"type", "text"}, {"text", *t}};
  // Non-text blocks other than Image and Audio are written as "file", each with its media source.
  const char* type = std::holds_alternative<llm::ContentBlock::Image>(block.value)   ? "image"
                     : std::holds_alternative<llm::ContentBlock::Audio>(block.value) ? "audio"
                                                                                     : "file";
  return Json{{"type", type}, {"source", source_to_json(*block.media_source())}};
}

Json call_to_json(const llm::LlmToolCall& call) {
  Json out{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
  if (call.raw_arguments) out["rawArguments"] = *call.raw_arguments;
  return out;
}

llm::LlmMessage read_message(const Json& value) {
  llm::LlmMessage m;
  m.role = text(need(value, "role"));
  m.content = text(need(value, "content"));
  if (const Json* calls = core::non_null_member(value, "toolCalls")) {
    // Engaged before the loop, so a present but empty toolCalls array reads back as an empty list
    // rather than as none.
    m.tool_calls.emplace();
    for (const auto& c : list(*calls)) {
      llm::LlmToolCall call{text(need(c, "id")), text(need(c, "name")), need(c, "arguments")};
      call.raw_arguments = optional_text(c, "rawArguments");
      m.tool_calls->push_back(std::move(call));
    }
  }
  m.tool_call_id = optional_text(value, "toolCallId");
  m.name = optional_text(value, "name");
  if (const Json* blocks = core::non_null_member(value, "blocks")) {
    auto read = llm::read_content_blocks(*blocks);
    // read_content_blocks checks the blocks; its failure becomes the same Unreadable as any other
    // bad member.
    if (!read) throw Unreadable{};
    m.blocks = std::move(*read);
  }
  return m;
}

llm::LlmUsage read_usage(const Json& value) {
  llm::LlmUsage usage;
  usage.prompt_tokens = count(need(value, "promptTokens"));
  usage.completion_tokens = count(need(value, "completionTokens"));
  // Cache counts are optional; the prompt and completion counts are required.
  if (const Json* v = core::non_null_member(value, "cacheReadTokens")) usage.cache_read_tokens = count(*v);
  if (const Json* v = core::non_null_member(value, "cacheWriteTokens")) usage.cache_write_tokens = count(*v);
  return usage;
}

}  // namespace

Json messages_to_json(const std::vector<llm::LlmMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    // Optional members are written only when set, matching the members read_message treats as
    // optional.
    Json message{{"role", m.role}, {"content", m.content}};
    if (m.tool_calls) {
      Json calls = Json::array();
      for (const auto& call : *m.tool_calls) calls.push_back(call_to_json(call));
      message["toolCalls"] = std::move(calls);
    }
    if (m.tool_call_id) message["toolCallId"] = *m.tool_call_id;
    if (m.name) message["name"] = *m.name;
    if (m.blocks) {
      Json blocks = Json::array();
      for (const auto& block : *m.blocks) blocks.push_back(block_to_json(block));
      message["blocks"] = std::move(blocks);
    }
    out.push_back(std::move(message));
  }
  return out;
}

std::optional<std::vector<llm::LlmMessage>> messages_from_json(const Json& value) {
  try {
    std::vector<llm::LlmMessage> out;
    // A single unreadable message discards the whole list.
    for (const auto& m : list(value)) out.push_back(read_message(m));
    return out;
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

Json kept_run_to_json(const AgentRun& run) {
  Json pending = Json::array();
  for (const auto& call : run.pending) {
    Json c{{"name", call.name}, {"arguments", call.arguments}};
    // id and argumentsFault are written only when set, matching the optional_text reads in
    // restore_kept_run.
    if (call.id) c["id"] = *call.id;
    if (call.arguments_fault) c["argumentsFault"] = *call.arguments_fault;
    pending.push_back(std::move(c));
  }
  Json requests = Json::array();
  for (const auto& item : run.approval_requests) requests.push_back(approval_request_to_json(item));
  Json trace = Json::array();
  // Copies every line but the last: with 3 lines, i runs over 0 and 1. The i + 1 form lets an
  // empty trace copy nothing instead of computing size() - 1.
  for (std::size_t i = 0; i + 1 < run.trace.size(); ++i) trace.push_back(run.trace[i]);
  Json out{{"messages", messages_to_json(run.conversation)},
           {"pending", std::move(pending)},
           {"requests", std::move(requests)},
           {"trace", std::move(trace)},
           {"turns", run.turns},
           {"usage", llm::usage_to_json(run.usage)}};
  if (run.stop_reason) out["stopReason"] = *run.stop_reason;
  if (run.todos) out["todos"] = todos_to_json(*run.todos);
  // An empty write list is left out; restore_kept_run reads a missing member back as an empty
  // list.
  if (!run.memory_writes.empty()) out["memoryWrites"] = memory_writes_to_json(run.memory_writes);
  return out;
}

bool restore_kept_run(const Json& kept, AgentRun& run) {
  try {
    auto messages = messages_from_json(need(kept, "messages"));
    if (!messages) return false;
    std::vector<PendingCall> pending;
    for (const auto& c : list(need(kept, "pending")))
      pending.push_back({optional_text(c, "id"), text(need(c, "name")), need(c, "arguments"),
                         optional_text(c, "argumentsFault")});
    // A kept run with no pending calls has nothing to resume on, so it is rejected.
    if (pending.empty()) return false;
    std::vector<std::string> trace;
    for (const auto& line : list(need(kept, "trace"))) trace.push_back(text(line));
    std::uint32_t turns = count(need(kept, "turns"));
    llm::LlmUsage usage = read_usage(need(kept, "usage"));
    std::optional<std::vector<TodoItem>> todos;
    if (const Json* t = core::non_null_member(kept, "todos")) {
      auto read = todos_from_json(*t);
      if (!read) return false;
      todos = std::move(*read);
    }
    std::vector<MemoryWrite> memory_writes;
    if (const Json* writes = core::non_null_member(kept, "memoryWrites"))
      for (const auto& w : list(*writes))
        memory_writes.push_back({text(need(w, "op")), text(need(w, "key")), text(need(w, "text"))});
    std::optional<std::string> stop_reason = optional_text(kept, "stopReason");

    // Assignment starts only after every read has passed, so each false return above leaves the
    // run untouched.
    run.conversation = std::move(*messages);
    run.pending = std::move(pending);
    run.trace = std::move(trace);
    run.turns = turns;
    run.usage = usage;
    run.todos = std::move(todos);
    run.memory_writes = std::move(memory_writes);
    run.stop_reason = std::move(stop_reason);
    return true;
  } catch (const Unreadable&) {
    return false;
  }
}

const Json& kept_run_requests(const Json& kept) {
  // A missing or non-array "requests" gives this shared empty array, which outlives the call, so
  // the returned reference stays valid.
  static const Json none = Json::array();
  const Json* requests = member(kept, "requests");
  return requests && requests->is_array() ? *requests : none;
}

}  // namespace velmora::agents
