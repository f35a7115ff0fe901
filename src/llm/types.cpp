/*
 * Maps providers to and from their JSON and display names, and reads and writes the JSON forms of
 * content blocks and usage. Content blocks are read by small helpers that throw BlockFault at the
 * first problem. Only read_content_block and read_content_blocks catch it and turn its message
 * into the error of a std::expected, so a fault anywhere in a block or list ends the whole read.
 * Usage has two writers that emit the same keys: one appends text directly, the other builds a
 * Json value.
 */
#include "llm/types.hpp"

#include "core/record.hpp"
#include "core/text.hpp"

namespace velmora::llm {

namespace {

// Indexed by the enum's underlying value, so the order must match LlmProvider's declaration. There
// are ten entries, one per provider including the mock.
constexpr std::array<std::string_view, 10> kJsonNames{
    "openai",  "anthropic",  "mistral",     "ollama",   "google",
    "minimax", "openrouter", "huggingface", "lmstudio", "mock",
};
// Same order as kJsonNames, and each entry is the JSON name with its first letter upper-cased.
constexpr std::array<std::string_view, 10> kDisplayNames{
    "Openai",  "Anthropic",  "Mistral",     "Ollama",   "Google",
    "Minimax", "Openrouter", "Huggingface", "Lmstudio", "Mock",
};

// A fault while reading a content block from a value; the message is the whole error.
struct BlockFault {
  // Already formatted as the complete error, and the catch sites return it unchanged.
  std::string message;
};

// Builds the same "invalid type: ..., expected ..." text for every mismatch, describing the value
// that was found.
[[noreturn]] void invalid_type(const Json& found, std::string_view expected) {
  throw BlockFault{core::fmt("invalid type: {}, expected {}", core::describe_json(found), expected)};
}

const Json& require_member(const Json& obj, const char* name) {
  const Json* v = core::member(obj, name);
  if (!v) throw BlockFault{core::missing_field(name)};
  return *v;
}

std::string require_string(const Json& obj, const char* name) {
  const Json& v = require_member(obj, name);
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

// A null member reads as absent.
using core::non_null_member;

// Absent and null both give nullopt, and any other non-string value is a type fault.
std::optional<std::string> optional_string(const Json& obj, const char* name) {
  const Json* v = non_null_member(obj, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) invalid_type(*v, "a string");
  return v->get<std::string>();
}

std::optional<std::uint32_t> optional_u32(const Json& obj, const char* name) {
  const Json* v = non_null_member(obj, name);
  if (!v) return std::nullopt;
  // Values above 4294967295 are rejected rather than truncated, e.g. 4294967296 raises "invalid
  // value: integer `4294967296`, expected u32".
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) throw BlockFault{core::fmt("invalid value: integer `{}`, expected u32", n)};
    return static_cast<std::uint32_t>(n);
  }
  if (v->is_number_integer()) {
    // The reader stores non-negative integers as unsigned; this is a negative one.
    throw BlockFault{core::fmt("invalid value: integer `{}`, expected u32", v->get<std::int64_t>())};
  }
  // Floats, strings, booleans and all other kinds end here. invalid_type never returns, so no
  // return statement follows.
  invalid_type(*v, "u32");
}

// Reads the discriminating member of a tagged object. A non-object is reported with the caller's
// `what`, e.g. "a content block object".
std::string_view tag_of(const Json& obj, const char* tag, std::string_view what) {
  if (!obj.is_object()) invalid_type(obj, what);
  const Json& t = require_member(obj, tag);
  if (!t.is_string()) invalid_type(t, "a string");
  return t.str();
}

MediaSource read_source(const Json& obj) {
  std::string_view kind = tag_of(obj, "kind", "a media source object");
  // url requires url and takes an optional mediaType. base64 and artifact both require mediaType,
  // and only artifact has an optional u32 version.
  if (kind == "url") return MediaSource::url(require_string(obj, "url"), optional_string(obj, "mediaType"));
  if (kind == "base64")
    return MediaSource::base64(require_string(obj, "data"), require_string(obj, "mediaType"));
  if (kind == "artifact") {
    // Read into locals first because the order in which arguments are evaluated is unspecified.
    // This keeps which fault is reported fixed when several members are bad.
    std::string id = require_string(obj, "artifactId");
    auto version = optional_u32(obj, "version");
    return MediaSource::artifact(std::move(id), version, require_string(obj, "mediaType"));
  }
  // Any other kind produces an error listing the three accepted names.
  throw BlockFault{core::unknown_variant(kind, {"url", "base64", "artifact"})};
}

ContentBlock read_block(const Json& obj) {
  std::string_view type = tag_of(obj, "type", "a content block object");
  if (type == "text") return ContentBlock::text(require_string(obj, "text"));
  // The three media types share how their source is read and differ only in the block that wraps
  // it.
  if (type == "image" || type == "audio" || type == "file") {
    const Json& src = require_member(obj, "source");
    MediaSource source = read_source(src);
    if (type == "image") return ContentBlock::image(std::move(source));
    if (type == "audio") return ContentBlock::audio(std::move(source));
    return ContentBlock::file(std::move(source));
  }
  throw BlockFault{core::unknown_variant(type, {"text", "image", "audio", "file"})};
}

}  // namespace

std::string_view provider_json_name(LlmProvider p) {
  // No range check is made, so p must be one of the ten declared enumerators.
  return kJsonNames[static_cast<std::size_t>(p)];
}

std::string_view provider_display_name(LlmProvider p) {
  return kDisplayNames[static_cast<std::size_t>(p)];
}

// An exact, case-sensitive match against the JSON names. The index found converts back to the
// enum, which relies on the shared order.
std::expected<LlmProvider, std::string> parse_provider(std::string_view name) {
  for (std::size_t i = 0; i < kJsonNames.size(); ++i)
    if (kJsonNames[i] == name) return static_cast<LlmProvider>(i);
  return std::unexpected(
      core::unknown_variant(name, {"openai", "anthropic", "mistral", "ollama", "google", "minimax",
                                   "openrouter", "huggingface", "lmstudio", "mock"}));
}

LlmProvider read_provider(core::JsonReader& reader) {
  std::string name = reader.read_string();
  auto p = parse_provider(name);
  // An unknown name is reported through the reader, with the list of accepted names.
  if (!p) reader.fail(p.error());
  return *p;
}

// Unlike read_provider, a non-string value becomes an error value instead of a reader failure.
std::expected<LlmProvider, std::string> provider_from_json(const Json& value) {
  if (!value.is_string())
    return std::unexpected(
        core::fmt("invalid type: {}, expected a provider name", core::describe_json(value)));
  return parse_provider(value.str());
}

const std::string* ContentBlock::text_value() const {
  if (auto* t = std::get_if<Text>(&value)) return &t->text;
  return nullptr;
}

const MediaSource* ContentBlock::media_source() const {
  // Delegates to the non-const overload so the three-way lookup is written once, and the result
  // comes back as a const pointer.
  return const_cast<ContentBlock*>(this)->media_source();
}

MediaSource* ContentBlock::media_source() {
  if (auto* b = std::get_if<Image>(&value)) return &b->source;
  if (auto* b = std::get_if<Audio>(&value)) return &b->source;
  if (auto* b = std::get_if<File>(&value)) return &b->source;
  return nullptr;
}

// content is the text blocks joined by LF, skipping media blocks. For example, text "a", an image
// and text "b" give "a\nb". blocks is moved only after the loop has read it.
LlmMessage LlmMessage::with_blocks(std::string role, std::vector<ContentBlock> blocks) {
  LlmMessage m;
  m.role = std::move(role);
  bool first = true;
  for (const auto& b : blocks) {
    if (const std::string* t = b.text_value()) {
      if (!first) m.content.push_back('\n');
      m.content.append(*t);
      first = false;
    }
  }
  m.blocks = std::move(blocks);
  return m;
}

// Cache counts appear only when set. With neither, the result is
// {"promptTokens":10,"completionTokens":3} for 10 and 3. usage_to_json emits the same keys.
void append_usage_json(std::string& out, const LlmUsage& usage) {
  out.append(
      core::fmt(R"({"promptTokens":{},"completionTokens":{})", usage.prompt_tokens, usage.completion_tokens));
  if (usage.cache_read_tokens) out.append(core::fmt(R"(,"cacheReadTokens":{})", *usage.cache_read_tokens));
  if (usage.cache_write_tokens) out.append(core::fmt(R"(,"cacheWriteTokens":{})", *usage.cache_write_tokens));
  out.push_back('}');
}

std::string usage_to_json_text(const LlmUsage& usage) {
  std::string out;
  append_usage_json(out, usage);
  return out;
}

Json usage_to_json(const LlmUsage& usage) {
  Json v = Json::object();
  v["promptTokens"] = usage.prompt_tokens;
  v["completionTokens"] = usage.completion_tokens;
  if (usage.cache_read_tokens) v["cacheReadTokens"] = *usage.cache_read_tokens;
  if (usage.cache_write_tokens) v["cacheWriteTokens"] = *usage.cache_write_tokens;
  return v;
}

bool stopped_at_token_limit(const std::optional<std::string>& stop_reason) {
  // Recognises the length stop reasons in their different spellings, and a missing reason counts
  // as false.
  return stop_reason &&
         (*stop_reason == "length" || *stop_reason == "max_tokens" || *stop_reason == "MAX_TOKENS");
}

std::expected<ContentBlock, std::string> read_content_block(const Json& block) {
  try {
    return read_block(block);
  } catch (BlockFault& f) {
    return std::unexpected(std::move(f.message));
  }
}

std::expected<std::vector<ContentBlock>, std::string> read_content_blocks(const Json& list) {
  try {
    // The non-array fault is thrown inside the try, so it returns as an error value like the
    // per-block faults. The first bad block ends the read.
    if (!list.is_array()) invalid_type(list, "a sequence");
    std::vector<ContentBlock> out;
    out.reserve(list.size());
    for (const Json& b : list) out.push_back(read_block(b));
    return out;
  } catch (BlockFault& f) {
    return std::unexpected(std::move(f.message));
  }
}

std::expected<std::vector<ContentBlock>, std::string> parse_content_blocks(std::string_view text) {
  auto value = core::parse_json(text, true);
  // JSON syntax errors are returned unchanged, before any block is checked.
  if (!value) return std::unexpected(std::move(value.error()));
  return read_content_blocks(*value);
}

}  // namespace velmora::llm
