// run_graph and resume_graph on a definition, an input or state, and options taken from one
// input. The first byte picks the form; the rest is split at NUL bytes:
//   'r' definition \0 input \0 options                  run_graph
//   's' definition \0 state \0 options                  resume_graph
//   any other: definition \0 input \0 options \0 resume options
//              run_graph, then resume_graph on the state it returned when it suspended
// Runs stay offline and short: no provider is configured (every key is empty; agents answer
// from the engine's offline stand-in), any attempt to connect or resolve a name aborts, and every
// definition's recursion limit and retry attempts are capped before the run.
// With VELMORA_FUZZ_TRACE set, each call's result or error is printed (to read a reproducer).
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "sdk/operations.hpp"

using velmora::core::Json;
using velmora::fuzz::check;
using velmora::fuzz::fail;

extern "C" int connect(int, const struct sockaddr*, socklen_t) {
  fail("a graph run tried to open a connection");
}
extern "C" int getaddrinfo(const char* host, const char*, const struct addrinfo*, struct addrinfo**) {
  fail("a graph run tried to resolve a host name", host ? host : "");
}

namespace {

constexpr std::uint64_t kStepCap = 24;
constexpr std::uint64_t kAttemptCap = 3;
bool trace = false;

velmora::sdk::OpResult traced(const char* call, velmora::sdk::OpResult r) {
  if (trace)
    std::fprintf(stderr, "%s -> %s: %s\n", call, r ? "ok" : "error", r ? r->c_str() : r.error().c_str());
  return r;
}

// Caps one definition object in place. Values of the wrong type are left for the reader to refuse.
void cap_definition(Json& def) {
  if (!def.is_object()) return;
  auto limit = def.find("recursionLimit");
  if (limit == def.end()) {
    def["recursionLimit"] = kStepCap;
  } else if (limit->is_number_unsigned() && limit->as_uint64() > kStepCap) {
    *limit = kStepCap;
  }
  auto nodes = def.find("nodes");
  if (nodes == def.end() || !nodes->is_array()) return;
  for (auto& node : *nodes) {
    if (!node.is_object()) continue;
    auto retry = node.find("retryPolicy");
    if (retry == node.end() || !retry->is_object()) continue;
    auto attempts = retry->find("maxAttempts");
    if (attempts != retry->end() && attempts->is_number_unsigned() && attempts->as_uint64() > kAttemptCap)
      *attempts = kAttemptCap;
  }
}

// The text with its definition capped; a text that does not read is passed on as it is.
std::string capped_definition(std::string_view text) {
  auto value = velmora::core::parse_json(text);
  if (!value || !value->is_object()) return std::string(text);
  cap_definition(*value);
  return velmora::core::to_json_text(*value);
}

// Options with every subgraph definition capped.
std::optional<std::string> capped_options(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto value = velmora::core::parse_json(*text);
  if (!value || !value->is_object()) return std::string(*text);
  auto subgraphs = value->find("subgraphs");
  if (subgraphs == value->end() || !subgraphs->is_object()) return std::string(*text);
  for (auto& def : *subgraphs) cap_definition(def);
  return velmora::core::to_json_text(*value);
}

// A successful call answers an object with the final channels, the state and the status.
// Read with room to spare: the result wraps channels that may already be as deep as input may be.
Json checked_result(const std::string& result) {
  std::optional<Json> value;
  try {
    velmora::core::JsonReader reader(result, 4 * velmora::core::kMaxJsonDepth);
    value = reader.read_value(true);
    reader.finish();
  } catch (const velmora::core::JsonFault& e) {
    fail("the result is not JSON", std::string(e.what()) + "\n" + result);
  }
  check(value->is_object() && value->contains("channels") && value->contains("state") &&
            value->contains("status"),
        "the result lacks channels, state or status", result);
  return *value;
}

void run(std::string_view data) {
  char form = data.empty() ? 'r' : data.front();
  if (!data.empty()) data.remove_prefix(1);
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    auto cut = data.find('\0');
    if (cut == std::string_view::npos) break;
    parts.push_back(data.substr(0, cut));
    data.remove_prefix(cut + 1);
  }
  parts.push_back(data);
  auto part = [&](std::size_t i) -> std::optional<std::string_view> {
    if (i < parts.size()) return parts[i];
    return std::nullopt;
  };

  std::string definition = capped_definition(parts[0]);
  std::string second(part(1).value_or("{}"));
  auto options = capped_options(part(2));
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (s) return std::string_view(*s);
    return std::nullopt;
  };

  if (form == 's') {
    auto resumed = traced("resume_graph", velmora::sdk::resume_graph(definition, second, view(options)));
    if (resumed) checked_result(*resumed);
    return;
  }
  auto first = traced("run_graph", velmora::sdk::run_graph(definition, second, view(options)));
  if (!first) return;
  const Json result = checked_result(*first);
  if (form == 'r' || result["status"] != "suspended") return;

  // Every state a run returns must be one a resume reads.
  std::string state = velmora::core::to_json_text(result["state"]);
  auto resume_options = capped_options(part(3));
  auto resumed = traced("resume_graph", velmora::sdk::resume_graph(definition, state, view(resume_options)));
  if (!resumed) {
    check(!resumed.error().starts_with("invalid state"), "a state the engine wrote does not read back",
          resumed.error() + "\nstate: " + state);
    return;
  }
  checked_result(*resumed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An empty key must count as no key, so every provider is left unconfigured that way: a run
  // that builds an adapter anyway reaches the connection guard above.
  for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                           "MISTRAL_API_KEY", "OPENROUTER_API_KEY", "MINIMAX_API_KEY", "HF_TOKEN"})
    setenv(name, "", 1);
  unsetenv("VELMORA_USE_OLLAMA");
  unsetenv("VELMORA_USE_LMSTUDIO");
  trace = std::getenv("VELMORA_FUZZ_TRACE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    run(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& e) {
    fail("an exception left the operation", e.what());
  }
  return 0;
}
