// fieldExtractor, fieldMapper, jsonValidator, outputParser and languageDetector.
#include <array>

#include "components/text_builders.hpp"
#include "components/text_helpers.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velmora::components {

namespace {

// Names a value's JSON kind as expectType spells it. Integer and floating numbers both give
// "number", and anything not matched earlier is named "object".
const char* type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// The first JSON object or array in free text, or null.
Json first_json_block(std::string_view text) {
  // Only the first `{` or `[` is tried; text before it is not scanned for quotes.
  std::size_t open_at = text.find_first_of("{[");
  if (open_at == std::string_view::npos) return nullptr;
  const char open = text[open_at];
  const char close = open == '{' ? '}' : ']';
  std::size_t depth = 0;
  bool in_string = false;
  // Depth counts only the bracket kind that opened the block, so the other kind never ends it, and
  // brackets inside quoted strings are skipped. For `see {"a":[1,"}"]} end` the block is
  // `{"a":[1,"}"]}`.
  for (std::size_t i = open_at; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped byte never closes the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (--depth == 0) {
        auto parsed = core::parse_json(text.substr(open_at, i + 1 - open_at));
        // Only the first balanced span is parsed; if it is not valid JSON the result is null, and
        // later blocks are not tried.
        return parsed ? std::move(*parsed) : Json(nullptr);
      }
    }
  }
  // The opening bracket never closed.
  return nullptr;
}

struct StopWords {
  const char* code;
  std::array<std::string_view, 8> words;
};
// Eight words per language. The list order settles ties, and some words, such as "la" and "un",
// sit on several lists.
constexpr std::array<StopWords, 5> kStopWords{{
    {"en", {"the", "and", "is", "of", "to", "in", "that", "it"}},
    {"fr", {"le", "la", "les", "et", "est", "un", "une", "des"}},
    {"es", {"el", "la", "los", "y", "es", "un", "una", "de"}},
    {"de", {"der", "die", "das", "und", "ist", "ein", "eine", "nicht"}},
    {"it", {"il", "la", "che", "di", "e", "un", "una", "per"}},
}};

}  // namespace

Built<ComponentFn> build_field_extractor(const Json& p) {
  constexpr std::string_view k = "fieldExtractor";
  VELMORA_TEXT_TRY(from, required_string(k, p, "from"));
  VELMORA_TEXT_TRY(into, required_string(k, p, "into"));
  VELMORA_TEXT_TRY(path, optional_string(k, p, "path"));
  VELMORA_TEXT_TRY(final_only, optional_flag(k, p, "finalOnly", false));
  return ComponentFn(
      [from = *from, into = *into, path = *path, final_only = *final_only](const graph::GraphState& state) {
        const Json& source = channel(state.channels, from);
        // Without `path` the whole channel value is taken.
        Json value = path ? dotted_path(source, *path) : source;
        if (final_only && value.is_object()) {
          if (const Json* answer = agent_answer(value)) value = *answer;
        } else if (final_only && value.is_string()) {
          // The answer is the text after the last "final:", which is 6 bytes long, trimmed:
          // "think... final: 42 " becomes "42". A string without the marker passes through
          // unchanged, as does any value that is neither an object nor a string.
          std::string_view s = value.str();
          std::size_t at = s.rfind("final:");
          if (at != std::string::npos) value = std::string(trim_white_space(s.substr(at + 6)));
        }
        return one_channel(into, std::move(value));
      });
}

Built<ComponentFn> build_field_mapper(const Json& p) {
  constexpr std::string_view k = "fieldMapper";
  VELMORA_TEXT_TRY(from, required_string(k, p, "from"));
  VELMORA_TEXT_TRY(into, required_string(k, p, "into"));
  // A null `mapping` counts as missing. The first non-string value stops the build, and its key is
  // named in the reason.
  auto it = p.find("mapping");
  if (it == p.end() || it->is_null()) return std::unexpected(ComponentError::missing(k, "mapping"));
  if (!it->is_object())
    return std::unexpected(
        ComponentError::invalid(k, "mapping", "expected an object of { outKey: inKeyPath }"));
  std::vector<std::pair<std::string, std::string>> mapping;
  for (const auto& [out_key, path] : it->items()) {
    if (!path.is_string())
      return std::unexpected(
          ComponentError::invalid(k, "mapping", core::fmt("value for `{}` must be a string path", out_key)));
    mapping.emplace_back(out_key, path.get<std::string>());
  }
  return ComponentFn(
      [from = *from, into = *into, mapping = std::move(mapping)](const graph::GraphState& state) {
        const Json& source = channel(state.channels, from);
        Json::object_t out;
        // Each output key gets what dotted_path finds at its path in the source value.
        for (const auto& [out_key, path] : mapping) out[out_key] = dotted_path(source, path);
        return one_channel(into, Json(std::move(out)));
      });
}

Built<ComponentFn> build_json_validator(const Json& p) {
  constexpr std::string_view k = "jsonValidator";
  VELMORA_TEXT_TRY(from, required_string(k, p, "from"));
  VELMORA_TEXT_TRY(ok_into, required_string(k, p, "okInto"));
  VELMORA_TEXT_TRY(errors_into, required_string(k, p, "errorsInto"));
  VELMORA_TEXT_TRY(expect_type, optional_string(k, p, "expectType"));
  // Unlike the shared list reader, one reason covers every fault of this list.
  std::optional<std::vector<std::string>> required_keys;
  if (auto it = p.find("requiredKeys"); it != p.end() && !it->is_null()) {
    bool ok = it->is_array();
    if (ok)
      for (const auto& e : *it) ok = ok && e.is_string();
    if (!ok)
      return std::unexpected(ComponentError::invalid(k, "requiredKeys", "expected an array of strings"));
    required_keys = it->get<std::vector<std::string>>();
  }
  return ComponentFn([from = *from, ok_into = *ok_into, errors_into = *errors_into,
                      expect_type = *expect_type, required_keys](const graph::GraphState& state) {
    const Json& value = channel(state.channels, from);
    Json::array_t errors;
    const char* actual = type_name(value);
    // Errors collect in a fixed order: a type mismatch first, then missing keys in list order. For
    // value [1] with expectType "object" and requiredKeys ["a"], both the type error and the
    // not-an-object error are written.
    if (expect_type && *expect_type != actual)
      errors.emplace_back(core::fmt("expected type `{}` but got `{}`", *expect_type, actual));
    if (required_keys) {
      if (value.is_object()) {
        for (const auto& key : *required_keys)
          if (!value.contains(key)) errors.emplace_back(core::fmt("missing required key `{}`", key));
      } else {
        errors.emplace_back("expected an object to check required keys");
      }
    }
    graph::ChannelMap out;
    out.emplace(ok_into, errors.empty());
    // When both names are the same channel the error list is what remains.
    out[errors_into] = std::move(errors);
    return out;
  });
}

Built<ComponentFn> build_output_parser(const Json& p) {
  constexpr std::string_view k = "outputParser";
  VELMORA_TEXT_TRY(from, required_string(k, p, "from"));
  VELMORA_TEXT_TRY(into, required_string(k, p, "into"));
  return ComponentFn([from = *from, into = *into](const graph::GraphState& state) {
    ChannelText input(state.channels, from);
    // The written value is the parsed block or null, never the raw text.
    return one_channel(into, first_json_block(input.view()));
  });
}

Built<ComponentFn> build_language_detector(const Json& p) {
  constexpr std::string_view k = "languageDetector";
  VELMORA_TEXT_TRY(from, required_string(k, p, "from"));
  VELMORA_TEXT_TRY(into, required_string(k, p, "into"));
  VELMORA_TEXT_TRY(confidence_into, optional_string(k, p, "confidenceInto"));
  return ComponentFn(
      [from = *from, into = *into, confidence_into = *confidence_into](const graph::GraphState& state) {
        ChannelText input(state.channels, from);
        std::array<std::uint64_t, kStopWords.size()> counts{};
        // Tokens are matched byte for byte against the lists. If the tokens are la, casa, es, la,
        // the counts are fr 2, es 3 and it 2, so "es" wins with confidence 3/7.
        for (const std::string& token : tokens(input.view())) {
          // A word on several lists counts for each of them.
          for (std::size_t l = 0; l < kStopWords.size(); ++l)
            for (std::string_view w : kStopWords[l].words)
              if (token == w) ++counts[l];
        }
        std::uint64_t total = 0;
        std::size_t best = 0;
        for (std::size_t l = 0; l < counts.size(); ++l) {
          total += counts[l];
          if (counts[l] > counts[best]) best = l;  // equal counts keep the earlier language
        }
        graph::ChannelMap out;
        // "und" is written when no stop word was found. The confidence is the winning count over
        // the sum of all counts, and 0 when that sum is 0.
        out.emplace(into, counts[best] == 0 ? "und" : kStopWords[best].code);
        if (confidence_into)
          out[*confidence_into] =
              total == 0 ? 0.0 : static_cast<double>(counts[best]) / static_cast<double>(total);
        return out;
      });
}

}  // namespace velmora::components
