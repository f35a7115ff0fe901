// run_graph and resume_graph: a whole graph definition bound to components, agents, conditions and
// subgraphs, run on a fresh executor. The run state leaves as JSON and comes back the same way.
#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>

#include "async/executor.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "graph/model.hpp"
#include "graph/validation.hpp"
#include "agents/agent_node.hpp"
#include "sdk/agent_assembly.hpp"
#include "sdk/graph_binding.hpp"
#include "sdk/operations.hpp"
#include "sdk/run_waiting.hpp"
#include "runtime/channels.hpp"
#include "runtime/child_runs.hpp"

namespace velmora::sdk {

namespace {

using core::Json;

// Options parsed from the options JSON. `subgraphs`, `model` and `events` are read for both a
// start and a resume, `runId` only for a start, and `approve`, `toolResults`, `reject`, `channels`
// and `childChannels` only for a resume. Absent or null options text leaves every default.
struct GraphOptions {
  Subgraphs subgraphs;
  BindOptions bind;
  bool events = false;
  // The run id used by a start when `runId` is not given; a resume takes its run id from the saved
  // state instead.
  std::string run_id = "run";
  std::vector<std::string> approve;
  // Empty objects rather than null, so grant, answers_calls and check_answers can test and iterate
  // them without checking their type first.
  Json tool_results = Json::object();
  Json reject = Json::object();
  Json::object_t channels;
  // Channel values for suspended child runs, by path text.
  std::vector<std::pair<std::string, Json::object_t>> child_channels;
};

// A definition as text or as a value already read (a subgraph inside the options), checked.
std::expected<graph::GraphDefinition, std::string> checked_definition(
    std::expected<graph::GraphDefinition, std::string> def, std::string_view what) {
  // A parse error and any validation finding both reject the definition. Each finding is written
  // as its code, a colon and its message, and findings are joined by semicolons into one error
  // that starts with `what`.
  if (!def) return std::unexpected(core::fmt("invalid {} JSON: {}", what, def.error()));
  auto findings = graph::validate_graph(*def);
  if (!findings.empty()) {
    std::string out = core::fmt("{} has findings: ", what);
    for (std::size_t i = 0; i < findings.size(); ++i) {
      if (i) out.append("; ");
      out.append(graph::to_string(findings[i].code));
      out.append(": ");
      out.append(findings[i].message);
    }
    return std::unexpected(std::move(out));
  }
  return def;
}

// Members are checked as they are read, and the first bad one fails the whole call. A member meant
// only for the other mode, such as `approve` on a start or `runId` on a resume, falls through to
// the unknown-option error.
std::expected<GraphOptions, std::string> read_options(std::optional<std::string_view> text, bool resume) {
  GraphOptions options;
  if (!text) return options;
  auto value = core::parse_json(*text, true);
  if (!value) return std::unexpected(core::fmt("invalid options JSON: {}", value.error()));
  if (value->is_null()) return options;
  if (!value->is_object()) return std::unexpected(std::string("options must be a JSON object or null"));
  for (auto& [name, v] : value->items()) {
    if (name == "subgraphs") {
      if (!v.is_object())
        return std::unexpected(std::string("option `subgraphs` must be an object from subgraph id to graph definition"));
      for (auto& [id, def_value] : v.items()) {
        if (!def_value.is_object())
          return std::unexpected(core::fmt("invalid subgraph '{}' JSON: expected a graph definition object", id));
        // Each subgraph is validated just like the top graph, and any error names the subgraph by
        // its id.
        auto def = checked_definition(graph::read_graph_definition(def_value), core::fmt("subgraph '{}'", id));
        if (!def) return std::unexpected(def.error());
        options.subgraphs.emplace_back(id, std::move(*def));
      }
    } else if (name == "model") {
      // A `provider` of "function" sends the model calls of agents that name no model to a named
      // function. The name comes from `model`, and no provider override is parsed.
      if (const Json* provider = core::member(v, "provider"); provider && *provider == "function") {
        const Json* model = core::member(v, "model");
        if (!model || !model->is_string() || model->str().empty())
          return std::unexpected(
              std::string("option `model`: `model` must name a function given in `functions` when `provider` is "
                          "\"function\""));
        options.bind.model_function = model->str();
        continue;
      }
      // Any other `model` value goes through the ordinary override reader and sets the provider
      // and model for agents that name none.
      auto parsed = llm::read_override(v);
      if (!parsed) return std::unexpected(parsed.error());
      options.bind.model = std::move(*parsed);
    } else if (name == "events") {
      if (!v.is_boolean()) return std::unexpected(std::string("option `events` must be true or false"));
      options.events = v.get<bool>();
    } else if (name == "runId" && !resume) {
      if (!v.is_string() || v.str().empty())
        return std::unexpected(std::string("option `runId` must be a non-empty string"));
      options.run_id = v.get<std::string>();
    } else if (name == "approve" && resume) {
      if (!v.is_array()) return std::unexpected(std::string("option `approve` must be an array of texts"));
      for (auto& item : v) {
        if (!item.is_string()) return std::unexpected(std::string("option `approve` must be an array of texts"));
        options.approve.push_back(item.get<std::string>());
      }
    } else if (name == "toolResults" && resume) {
      if (!v.is_object())
        return std::unexpected(std::string("option `toolResults` must be an object from approval key to answer"));
      options.tool_results = std::move(v);
    } else if (name == "reject" && resume) {
      auto fails = [] {
        return std::unexpected(
            std::string("option `reject` must be an object from approval key or tool name to a reason text"));
      };
      if (!v.is_object()) return fails();
      // Every reason must be text. Whether each key meets a waiting call is checked later, in
      // check_answers.
      for (const auto& [key, reason] : v.items())
        if (!reason.is_string()) return fails();
      options.reject = std::move(v);
    } else if (name == "channels" && resume) {
      if (!v.is_object()) return std::unexpected(std::string("option `channels` must be an object of channel values"));
      // These values replace the suspended state's top-level channels of the same names before the
      // run resumes.
      options.channels = std::move(v.get_ref<Json::object_t&>());
    } else if (name == "childChannels" && resume) {
      auto fails = [] {
        return std::unexpected(std::string(
            "option `childChannels` must be an object from child run path to an object of channel values"));
      };
      if (!v.is_object()) return fails();
      for (auto& [path, values] : v.items()) {
        if (!values.is_object()) return fails();
        // Each path is resolved against the saved state later; here only the shape is checked.
        options.child_channels.emplace_back(path, std::move(values.get_ref<Json::object_t&>()));
      }
    } else {
      return std::unexpected(core::fmt("unknown option `{}` for {}", name, resume ? "resume_graph" : "run_graph"));
    }
  }
  return options;
}

// True when a resume carries any approval, answer or refusal. Only then are they checked against
// the waiting calls and written into the channels.
bool answers_calls(const GraphOptions& options) {
  return !options.approve.empty() || !options.tool_results.empty() || !options.reject.empty();
}

// Grants approvals, records caller-run tool answers and refusals in one run's channels. A grant
// lifts an earlier refusal of the same key.
void grant(graph::ChannelMap& channels, const GraphOptions& options) {
  // Each reference into the map is used up before the next member is added: adding a member
  // moves the map's entries.
  if (!options.tool_results.empty()) {
    Json& answers = channels[kToolResultsChannel];
    if (!answers.is_object()) answers = Json::object();
    answers.get_ref<Json::object_t&>().merge(Json::object_t(options.tool_results.get_ref<const Json::object_t&>()));
  }
  const bool grants = !options.approve.empty() || !options.tool_results.empty();
  // The refusal channel is touched only when there are new refusals, or when grants might lift
  // refusals already stored. Otherwise no empty channel is created.
  if (!options.reject.empty() || (grants && channels.contains(agents::kRejectedToolsChannel))) {
    Json& refused = channels[agents::kRejectedToolsChannel];
    if (!refused.is_object()) refused = Json::object();
    // Approved and answered keys are erased before the new refusals are merged in. check_answers
    // has already rejected a key that appears both as a grant and as a refusal.
    for (const auto& key : options.approve) refused.erase(key);
    for (const auto& [key, answer] : options.tool_results.items()) refused.erase(key);
    refused.get_ref<Json::object_t&>().merge(Json::object_t(options.reject.get_ref<const Json::object_t&>()));
  }
  if (!grants) return;
  // Approvals form an array of keys. The set stops duplicates across resumes: approving 'k' when
  // the array already holds 'k' leaves one entry. Non-string entries are kept but not counted.
  Json& approved = channels[agents::kApprovedToolsChannel];
  if (!approved.is_array()) approved = Json::array();
  std::unordered_set<std::string> granted;
  for (const auto& have : approved)
    if (have.is_string()) granted.emplace(have.str());
  auto add = [&](std::string_view key) {
    if (granted.emplace(key).second) approved.push_back(Json(key));
  };
  for (const auto& key : options.approve) add(key);
  // An answered key is also added to the approved list.
  for (const auto& [key, answer] : options.tool_results.items()) add(key);
}

// "<tool>#<64 hexadecimal digits>": a key bound to one call's arguments.
bool is_approval_key(std::string_view key) {
  // Lowercase hex only, with at least one character before '#'. A key that is '#' followed by 64
  // digits is 65 characters long and fails the size check, while "t#" followed by 64 digits
  // passes.
  constexpr std::size_t kDigest = 64;
  if (key.size() < kDigest + 2 || key[key.size() - kDigest - 1] != '#') return false;
  return std::ranges::all_of(key.substr(key.size() - kDigest),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Approvals, refusals and answers must meet calls that wait: a key bound to arguments must be a
// waiting call's, an answer must be for a caller-run call, and a key answers one way only.
std::expected<void, std::string> check_answers(const GraphOptions& options,
                                               const std::vector<WaitingItem>& waiting) {
  // A linear search that finds the waiting call carrying exactly this approval key.
  auto by_key = [&](std::string_view key) -> const WaitingItem* {
    for (const auto& item : waiting)
      if (item.approval_key == key) return &item;
    return nullptr;
  };
  // Records which option first gave each key. The same key repeated within one option passes; a
  // key given in two different options fails. The views point into `options`, which outlives this
  // check.
  std::map<std::string_view, std::string_view> given;
  auto answer = [&](std::string_view key, std::string_view option) -> std::expected<void, std::string> {
    auto [it, added] = given.emplace(key, option);
    if (!added && it->second != option)
      return std::unexpected(
          core::fmt("'{}' is given in more than one of `approve`, `reject` and `toolResults`", key));
    // Only keys shaped like approval keys must match a waiting call here. Other keys, such as
    // plain tool names, pass this check.
    if (is_approval_key(key) && !by_key(key))
      return std::unexpected(core::fmt("approval key '{}' matches no pending request", key));
    return {};
  };
  for (const auto& key : options.approve) VELMORA_RETURN_IF_ERROR(answer(key, "approve"));
  for (const auto& [key, reason] : options.reject.items()) VELMORA_RETURN_IF_ERROR(answer(key, "reject"));
  // An answer is accepted only when its key is the approval key of a waiting caller-run call.
  // Every other answer makes the whole check fail at the first such answer.
  for (const auto& [key, value] : options.tool_results.items()) {
    VELMORA_RETURN_IF_ERROR(answer(key, "toolResults"));
    const WaitingItem* item = by_key(key);
    if (item && item->kind == "callerRun") continue;
    // This error is given when no call waits under that key, and no call without a key waits under
    // a tool of that name.
    if (!item) {
      auto waits_by_name = [&](const WaitingItem& w) { return !w.approval_key && w.tool == key; };
      if (std::ranges::none_of(waiting, waits_by_name))
        return std::unexpected(core::fmt(
            "option `toolResults` answers '{}', which is not the approval key of a waiting call", key));
    }
    // The message names the waiting call's tool, or the key itself when it matched a keyless
    // waiting call by tool name.
    std::string_view tool = item ? std::string_view(item->tool) : std::string_view(key);
    return std::unexpected(
        core::fmt("option `toolResults` answers '{}', but tool '{}' is not run by the caller", key, tool));
  }
  return {};
}

// Every event carries kind, runId and at. All but run completion and run failure add nodeId. The
// remaining fields depend on the event's type, chosen at compile time.
Json event_json(const runtime::RunEvent& event) {
  Json out = Json::object();
  out["kind"] = std::string(runtime::event_kind(event));
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        out["runId"] = e.run_id.str();
        out["at"] = e.at;
        if constexpr (!std::is_same_v<E, runtime::RunCompleted> && !std::is_same_v<E, runtime::RunFailed>)
          out["nodeId"] = e.node_id.str();
        if constexpr (std::is_same_v<E, runtime::NodeCompleted>) out["update"] = Json(e.update);
        if constexpr (std::is_same_v<E, runtime::NodeFailed>) {
          out["error"] = e.error;
          out["attempt"] = e.attempt;
          out["category"] = std::string(graph::to_string(e.category));
        }
        if constexpr (std::is_same_v<E, runtime::ErrorEdgeTaken>) {
          out["edgeId"] = e.edge_id.str();
          out["to"] = e.to.str();
          out["error"] = e.error;
          out["category"] = std::string(graph::to_string(e.category));
        }
        if constexpr (std::is_same_v<E, runtime::RunSuspended>) out["reason"] = e.reason;
        if constexpr (std::is_same_v<E, runtime::RunFailed>) out["error"] = e.error;
      },
      event);
  return out;
}

// The events one call returns at most: a run of the default step limit emits a few thousand;
// a run allowed millions of steps keeps the latest ones (about 50 MB) and counts the rest.
constexpr std::size_t kMaxReturnedEvents = 100'000;

// Only the final state and, when asked, the events leave the call; older checkpoints need not stay.
void keep_only_what_leaves(BoundGraph& bound, const GraphOptions& options) {
  // Checkpoint history is turned off. The event log is kept only when events were asked for,
  // capped at kMaxReturnedEvents.
  bound.runtime->checkpointer().keep_history(false);
  bound.runtime->event_bus().keep_log(options.events, kMaxReturnedEvents);
}

// Drives a start or resume of the bound runtime on a fresh executor and writes the result. Each
// event goes to `sink` too, when there is one, as it happens.
OpResult run_to_text(BoundGraph& bound, async::Task<runtime::RunOutcome> run, bool with_events,
                     const std::optional<GraphIndex>& given_index, const EventSink* sink) {
  // A streaming sink receives each event as JSON text as soon as the bus publishes it. This is
  // separate from collecting events for the returned result.
  if (sink)
    bound.runtime->event_bus().subscribe([sink, runtime = bound.runtime.get()](const runtime::RunEvent& event) {
      Json out = event_json(event);
      // A child run's events say which subgraph or map nodes lead to it.
      Json path = runtime->path_of(runtime::event_run_id(event));
      if (!path.empty()) out["path"] = std::move(path);
      (*sink)(core::to_json_text(out));
    });
  runtime::RunOutcome outcome;
  {
    // The executor lives only in this block, so it is torn down once block_on has driven the task
    // to its outcome.
    async::Executor executor;
    outcome = executor.block_on(std::move(run));
  }
  // Only a runtime error fails the whole call. A graph run that fails still returns a result, with
  // status Failed and an `error` member.
  if (!outcome) return std::unexpected(core::fmt("runtime error: {}", outcome.error().message()));
  std::vector<runtime::RunEvent> events;
  std::uint64_t dropped = 0;
  // Events, the dropped count and the failure text live in the runtime, so they are copied out
  // before the runtime is reset below.
  if (with_events) {
    events = bound.runtime->event_bus().events();
    dropped = bound.runtime->event_bus().dropped();
  }
  std::optional<std::string> failure;
  if (outcome->status == graph::GraphStatus::Failed) failure = bound.runtime->failure(outcome->run_id);
  // What waits is read from the graphs only when something does: most runs never need the index.
  std::optional<Json> waiting;
  if (outcome->status == graph::GraphStatus::Suspended)
    waiting = waiting_to_json(list_waiting(*outcome, given_index ? *given_index : GraphIndex(*bound.runtime)));
  // The runtime's checkpoints can hold the channels many times over; they go before the text is built.
  bound.runtime.reset();

  // The result is written by hand, with members in alphabetical order: channels, error, events,
  // eventsDropped, state, status, waiting. `channels` holds only the visible channels, while
  // `state` is written from the whole outcome.
  std::string out = "{\"channels\":";
  core::append_json(out, runtime::visible_channels(outcome->channels));
  if (failure) {
    out.append(",\"error\":");
    core::append_json_string(out, *failure);
  }
  if (with_events) {
    out.append(",\"events\":[");
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (i) out.push_back(',');
      core::append_json(out, event_json(events[i]));
    }
    out.push_back(']');
    // eventsDropped appears only when the event cap discarded something.
    if (dropped) out.append(core::fmt(",\"eventsDropped\":{}", dropped));
  }
  out.append(",\"state\":");
  graph::append_graph_state(out, *outcome);
  out.append(",\"status\":");
  core::append_json_string(out, graph::to_string(outcome->status));
  if (waiting) {
    out.append(",\"waiting\":");
    core::append_json(out, *waiting);
  }
  out.push_back('}');
  return out;
}

}  // namespace

// What a prepared run holds: the bound runtime, the start or resume task that run() drives,
// whether to return events, the event target shared with agent nodes, and a resume's index.
struct PreparedRun::Parts {
  BoundGraph bound;
  async::Task<runtime::RunOutcome> task;
  bool events = false;
  std::shared_ptr<EventTarget> target;
  std::optional<GraphIndex> index;  // a resume's, read before it started
};

PreparedRun::PreparedRun(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
PreparedRun::PreparedRun(PreparedRun&&) noexcept = default;
PreparedRun& PreparedRun::operator=(PreparedRun&&) noexcept = default;
PreparedRun::~PreparedRun() = default;

OpResult PreparedRun::run(const EventSink* sink) && {
  Parts& p = *parts_;
  // A given sink is written into the target that agent nodes were bound with, so their events
  // stream through it. Without a sink the target stays default-constructed.
  if (sink) *p.target = EventTarget{sink, p.bound.runtime.get()};
  return run_to_text(p.bound, std::move(p.task), p.events, p.index, sink);
}

// Prepares and runs in one step, without streaming. A preparation error is returned unchanged.
OpResult run_graph(std::string_view definition_json, std::string_view input_json,
                   std::optional<std::string_view> options_json, const Functions* functions) {
  auto prepared = prepare_run_graph(definition_json, input_json, options_json, functions);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return std::move(*prepared).run(nullptr);
}

OpResult resume_graph(std::string_view definition_json, std::string_view state_json,
                      std::optional<std::string_view> options_json, const Functions* functions) {
  auto prepared = prepare_resume_graph(definition_json, state_json, options_json, functions);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return std::move(*prepared).run(nullptr);
}

// Checks run in order (definition, input, options, then binding), and the first failure is
// returned. The event target is created empty and shared through the bind options, so run() can
// fill it later.
std::expected<PreparedRun, std::string> prepare_run_graph(std::string_view definition_json,
                                                          std::string_view input_json,
                                                          std::optional<std::string_view> options_json,
                                                          const Functions* functions) {
  auto def = checked_definition(graph::parse_graph_definition(definition_json), "graph");
  if (!def) return std::unexpected(def.error());
  auto input = core::parse_json(input_json);
  if (!input) return std::unexpected(core::fmt("invalid input JSON: {}", input.error()));
  // The input object's members become the run's initial channels.
  if (!input->is_object()) return std::unexpected(std::string("input must be a JSON object of channel values"));
  auto options = read_options(options_json, false);
  if (!options) return std::unexpected(options.error());
  auto target = std::make_shared<EventTarget>();
  options->bind.events = target;
  auto bound = bind_graph(std::move(*def), std::move(options->subgraphs), options->bind, functions);
  if (!bound) return std::unexpected(bound.error());
  keep_only_what_leaves(*bound, *options);

  auto task = bound->runtime->start(graph::RunId(options->run_id), std::move(input->get_ref<Json::object_t&>()));
  return PreparedRun(std::make_unique<PreparedRun::Parts>(std::move(*bound), std::move(task), options->events,
                                                          std::move(target), std::nullopt));
}

// Checks the definition and the state, and requires the state to belong to this graph and to be
// suspended. It then binds, checks the answers, and writes the channel edits and grants into the
// state. Finally it restores the state and creates the resume task. Nothing is written into the
// state until every check before it has passed.
std::expected<PreparedRun, std::string> prepare_resume_graph(std::string_view definition_json,
                                                             std::string_view state_json,
                                                             std::optional<std::string_view> options_json,
                                                             const Functions* functions) {
  auto def = checked_definition(graph::parse_graph_definition(definition_json), "graph");
  if (!def) return std::unexpected(def.error());
  // State text may nest deeper than ordinary JSON, up to kMaxStateDepth, because saved child
  // states sit inside their parents.
  auto state_value = core::parse_json(state_json, false, kMaxStateDepth);
  if (!state_value) return std::unexpected(core::fmt("invalid state JSON: {}", state_value.error()));
  auto state = graph::graph_state_from_value(*state_value);
  if (!state) return std::unexpected(core::fmt("invalid state: {}", state.error()));
  *state_value = nullptr;  // read: the run goes on from its own copy
  if (state->graph_id != def->id)
    return std::unexpected(core::fmt("the state belongs to graph '{}', not to graph '{}'", state->graph_id.str(),
                                     def->id.str()));
  if (state->status != graph::GraphStatus::Suspended)
    return std::unexpected(core::fmt("the state is {}, not suspended: only a suspended run can be resumed",
                                     graph::to_string(state->status)));
  auto options = read_options(options_json, true);
  if (!options) return std::unexpected(options.error());
  // Built before the definitions are moved into the binding. It serves the answer checks, the
  // child path lookups and later the waiting list.
  GraphIndex index(*def, options->subgraphs);
  auto target = std::make_shared<EventTarget>();
  options->bind.events = target;
  auto bound = bind_graph(std::move(*def), std::move(options->subgraphs), options->bind, functions);
  if (!bound) return std::unexpected(bound.error());
  keep_only_what_leaves(*bound, *options);

  // Everything the options answer is checked against what the run waits for before anything is written.
  if (answers_calls(*options)) VELMORA_RETURN_IF_ERROR(check_answers(*options, list_waiting(*state, index)));
  // Every child path is resolved first, so an unknown path fails before any channel is changed.
  std::vector<std::vector<runtime::ChildStep>> child_paths;
  for (const auto& [path, values] : options->child_channels) {
    VELMORA_TRY(auto steps, child_path(*state, path, index));
    child_paths.push_back(std::move(steps));
  }

  for (auto& [name, value] : options->channels) state->channels.insert_or_assign(name, std::move(value));
  // Each path's values are written into the saved child state it leads to, inside the top run's
  // channels.
  for (std::size_t i = 0; i < child_paths.size(); ++i) {
    Json::object_t& values = options->child_channels[i].second;
    auto write = [&](graph::ChannelMap& channels) {
      for (auto& [name, value] : values) channels.insert_or_assign(name, std::move(value));
    };
    runtime::edit_child_channels(state->channels, state->run_id, child_paths[i], write);
  }
  // An agent waiting for approvals or answers may sit in a child run.
  if (answers_calls(*options))
    runtime::edit_channels_with_children(
        state->channels, [&](graph::ChannelMap& channels) { grant(channels, *options); }, kMaxSubgraphNesting);
  // Copied because the state is moved into the runtime on the next line.
  graph::RunId run_id = state->run_id;
  // Restore can still reject the edited state; its error is reported as an invalid state.
  if (auto restored = bound->runtime->restore(std::move(*state)); !restored)
    return std::unexpected(core::fmt("invalid state: {}", restored.error()));

  auto task = bound->runtime->resume(std::move(run_id));
  return PreparedRun(std::make_unique<PreparedRun::Parts>(std::move(*bound), std::move(task), options->events,
                                                          std::move(target), std::move(index)));
}

}  // namespace velmora::sdk
