#pragma once
// What every component kind shares: its error, its computation, the parameter readers
// and the small helpers several families use.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "graph/model.hpp"

namespace velmora::components {

using core::Json;

struct ComponentError {
  enum class Kind { UnknownKind, MissingParam, InvalidParam };
  Kind kind;
  std::string component;  // the kind name (or the unknown kind)
  std::string param;
  std::string reason;

  static ComponentError unknown_kind(std::string kind);
  static ComponentError missing(std::string_view component, std::string_view param);
  static ComponentError invalid(std::string_view component, std::string_view param, std::string reason);
  // "unknown component kind: {}", "component {}: missing required param `{}`",
  // "component {}: param `{}` is invalid: {}"
  std::string text() const;
};

template <typename T>
using Built = std::expected<T, ComponentError>;

// What one run of a built component gives: exactly the channels it writes, or the fault that
// stopped it. Bad channel values never fail a run (they read as null, empty text or an empty
// list); only work bounded at run time does, such as a regular expression past its time limit.
using ComponentOutput = std::expected<graph::ChannelMap, std::string>;

// A built component: reads the state's channels and returns what it writes.
using ComponentFn = std::function<ComponentOutput(const graph::GraphState&)>;

// A component builder: checks the parameters once and returns the computation.
using Builder = Built<ComponentFn> (*)(const Json& params);

// Parameter readers (component name, params, key). Absent and null read the same except
// where noted.
Built<std::string> required_string(std::string_view c, const Json& p, std::string_view key);
Built<std::optional<std::string>> optional_string(std::string_view c, const Json& p, std::string_view key);
Built<std::uint64_t> required_count(std::string_view c, const Json& p, std::string_view key);
Built<std::optional<std::uint64_t>> optional_count(std::string_view c, const Json& p, std::string_view key);
Built<bool> optional_flag(std::string_view c, const Json& p, std::string_view key, bool fallback);
Built<std::optional<double>> optional_number(std::string_view c, const Json& p, std::string_view key);
// Null counts as present (and invalid) for the required list.
Built<std::vector<std::string>> required_string_list(std::string_view c, const Json& p, std::string_view key);
Built<std::optional<std::vector<std::string>>> optional_string_list(std::string_view c, const Json& p,
                                                                    std::string_view key);

// id and content are text values shared with the input they were read from, so a document
// written back out costs no copy of its text.
struct Document {
  Json id;
  Json content;
  std::optional<std::vector<double>> embedding;
  Json::object_t metadata;
  static Document make(Json id, Json content) { return {std::move(id), std::move(content), {}, {}}; }
};
// The "docs" parameter: an array of objects with string "id" and "content".
Built<std::vector<Document>> read_docs(std::string_view c, const Json& p);

// Shared helpers.
// A text as it is; an agent result by its structured output, else its answer, else what follows
// the last "final:" of its trace; null as nothing; anything else as compact JSON.
std::string value_to_text(const Json& value);
// The answer member of an agent result (an object with a text "reasoning"), when it has one.
const Json* agent_answer(const Json& value);
// Pieces of letters and digits, fully lower-cased; order and repeats kept.
std::vector<std::string> tokens(std::string_view text);
// The same tokens one at a time, without a vector: for indexes over many texts.
class TokenScanner {
 public:
  explicit TokenScanner(std::string_view text) : text_(text) {}
  // The next token, valid until the next call; false at the end of the text.
  bool next(std::string_view& token);
  // Where the scan stands: just past the last token returned.
  std::size_t position() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string buf_;
};
// The channel's text when a channel named q exists and is not empty, else q itself.
std::string query_text(const graph::ChannelMap& channels, const std::string& q);
// Walks "a.b.c" through object members; a missing member or a non-object step gives null.
Json dotted_path(const Json& value, std::string_view path);
Json::array_t dedupe_array(const Json::array_t& items, const std::optional<std::string>& key);
std::string sha256_hex(std::string_view text);
std::string now_millis_string();
// A channel's value, null when missing.
const Json& channel(const graph::ChannelMap& channels, const std::string& name);

}  // namespace velmora::components
