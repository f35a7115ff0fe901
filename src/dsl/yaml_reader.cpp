#include "dsl/yaml_reader.hpp"

#include <libfyaml.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"
#include "dsl/yaml_reader_libfyaml.hpp"
#include "dsl/yaml_reader_marks.hpp"
#include "dsl/yaml_reader_prescan.hpp"
#include "dsl/yaml_reader_scalar.hpp"

// The walk over the parser's events that builds the value tree. The scalar schema, the positions
// and error texts, the checks before parsing and the workarounds for the parser's faults are
// units of their own (yaml_reader_*.hpp).

namespace velmora::dsl {
namespace {

using core::fmt;
using core::Json;
using namespace yaml;

// Builds the value tree from parser events. Anchored values are kept with their size so
// that an alias is charged for everything it copies before it copies anything, and an
// anchor itself copies nothing but a scalar: nested anchors must not multiply the text.
class TreeBuilder {
 public:
  explicit TreeBuilder(const YamlLimits& limits) : limits_(limits) {}

  std::optional<Json>& root() { return root_; }

  void scalar(const Mark& mark, std::string_view tag, bool plain, std::string_view anchor,
              std::string_view text) {
    std::size_t values = values_++, bytes = bytes_;
    Json value = scalar_value(mark, tag, plain, text);
    if (key_expected()) {
      if (value.is_null()) throw YamlFault{"a mapping key must not be null", mark};
      Frame& f = stack_.back();
      if (f.has_key(text)) throw YamlFault{fmt("duplicate mapping key `{}`", text), mark};
      bytes_ += text.size();
      f.key = text;
      f.have_key = true;
      if (!anchor.empty()) remember(anchor, value, values, bytes);
      return;
    }
    // JSON numbers are finite: a graph cannot carry an infinity or a NaN, and quietly turning one
    // into null would change what a condition means.
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
      throw YamlFault{fmt("`{}` has no JSON form: JSON numbers are finite", text), mark};
    if (value.is_string()) bytes_ += text.size();
    deliver(std::move(value), anchor, values, bytes);
  }

  void alias(const Mark& mark, std::string_view name) {
    auto it = anchors_.find(name);
    if (it == anchors_.end()) throw YamlFault{fmt("the alias `*{}` names no anchor", name), mark};
    const Anchored& a = it->second;
    if (a.open) throw YamlFault{"an alias may not refer to a node that contains it", mark};
    alias_values_ += a.values;
    alias_bytes_ += a.bytes;
    if (alias_values_ > limits_.max_alias_values)
      throw YamlFault{fmt("aliases expand to more than {} values", limits_.max_alias_values), mark};
    if (alias_bytes_ > limits_.max_alias_bytes)
      throw YamlFault{fmt("aliases expand to more than {} bytes of text", limits_.max_alias_bytes), mark};
    std::size_t values = values_, bytes = bytes_;
    values_ += a.values;
    bytes_ += a.bytes;
    if (key_expected()) {
      if (a.array || a.object || !a.scalar.is_string())
        throw YamlFault{"an alias used as a mapping key must refer to text", mark};
      Frame& f = stack_.back();
      std::string text(a.scalar.str());
      if (f.has_key(text)) throw YamlFault{fmt("duplicate mapping key `{}`", text), mark};
      f.key = text;
      f.have_key = true;
      return;
    }
    deliver(a.copy(), {}, values, bytes);
  }

  void open(const Mark& mark, std::string_view tag, bool sequence, std::string_view anchor) {
    std::string_view own_tag = sequence ? kTagSeq : kTagMap;
    if (!tag.empty() && tag != "!" && tag != own_tag)
      throw YamlFault{fmt("unsupported tag `{}`", short_tag(tag)), mark};
    if (stack_.size() >= limits_.max_depth)
      throw YamlFault{fmt("nesting deeper than {} levels", limits_.max_depth), mark};
    // A collection used as a key is reported once it is complete, so that a syntax error
    // inside it (an unclosed bracket read as a key) is what the user sees.
    bool is_key = key_expected();
    stack_.push_back(Frame{sequence ? Json::array() : Json::object(), {}, false, std::string(anchor), values_,
                           bytes_, mark, is_key, true, {}});
    if (!anchor.empty()) {
      Anchored in_progress;
      in_progress.open = true;
      anchors_.insert_or_assign(std::string(anchor), std::move(in_progress));
    }
    ++values_;
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.is_key) throw YamlFault{"a mapping key must be a scalar, not a collection", f.mark};
    if (!f.ascending) f.value.mut_object().normalise();
    deliver(std::move(f.value), f.anchor, f.values_at_start, f.bytes_at_start);
  }

 private:
  struct Frame {
    Json value;
    std::string key;
    bool have_key = false;
    std::string anchor;
    std::size_t values_at_start = 0;
    std::size_t bytes_at_start = 0;
    Mark mark;
    bool is_key = false;
    // A mapping's members are collected in the order given and sorted once when it closes;
    // while the keys come in ascending order (the usual case) a new key is new when it sorts
    // last, and only past the first key out of order are the names kept in a set.
    bool ascending = true;
    std::unordered_set<std::string> names;

    Json::object_t& members() { return value.mut_object(); }
    bool has_key(std::string_view key) {
      auto& entries = members().entries();
      if (ascending) {
        if (entries.empty() || std::string_view(entries.back().first) < key) return false;
        for (const auto& entry : entries) names.insert(entry.first);
        ascending = false;
      }
      return names.contains(std::string(key));
    }
    Json* add(std::string&& key, Json&& member) {
      if (!ascending) names.insert(key);
      auto& entries = members().entries();
      entries.emplace_back(std::move(key), std::move(member));
      return &entries.back().second;
    }
  };
  // A collection is kept by the address of its container, which stays put while the tree
  // is built: values are only ever moved, and a move hands the container over.
  struct Anchored {
    Json scalar;
    const Json::array_t* array = nullptr;
    const Json::object_t* object = nullptr;
    std::size_t values = 0;
    std::size_t bytes = 0;
    bool open = false;  // the anchored collection is still being read
    Json copy() const {
      if (array) return Json(*array);
      if (object) return Json(*object);
      return scalar;
    }
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  bool key_expected() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().have_key;
  }

  void remember(std::string_view anchor, const Json& value, std::size_t values, std::size_t bytes) {
    Anchored a;
    if (value.is_array())
      a.array = &value.get_ref<const Json::array_t&>();
    else if (value.is_object())
      a.object = &value.get_ref<const Json::object_t&>();
    else
      a.scalar = value;
    a.values = values_ - values;
    a.bytes = bytes_ - bytes;
    anchors_.insert_or_assign(std::string(anchor), std::move(a));
  }

  void deliver(Json value, std::string_view anchor, std::size_t values, std::size_t bytes) {
    if (stack_.empty()) {
      root_ = std::move(value);
      if (!anchor.empty()) remember(anchor, *root_, values, bytes);
      return;
    }
    Frame& f = stack_.back();
    Json* placed;
    if (f.value.is_array()) {
      f.value.push_back(std::move(value));
      placed = &f.value.mut_array().back();
    } else {
      placed = f.add(std::move(f.key), std::move(value));
      f.key.clear();
      f.have_key = false;
    }
    if (!anchor.empty()) remember(anchor, *placed, values, bytes);
  }

  const YamlLimits& limits_;
  std::vector<Frame> stack_;
  std::optional<Json> root_;
  std::unordered_map<std::string, Anchored, NameHash, std::equal_to<>> anchors_;
  std::size_t values_ = 0, bytes_ = 0;
  std::size_t alias_values_ = 0, alias_bytes_ = 0;
};

// libfyaml reports through a diagnostic object; it collects the errors here instead of
// printing them, since the engine writes no log.
void discard_output(fy_diag*, void*, const char*, size_t) {}

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
class Event {
 public:
  Event(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (event_) fy_parser_event_free(parser_, event_);
  }
  fy_event* operator->() const { return event_; }
  fy_event* get() const { return event_; }
  explicit operator bool() const { return event_ != nullptr; }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

std::string_view token_text(fy_token* token) {
  if (!token) return {};
  std::size_t len = 0;
  const char* p = fy_token_get_text(token, &len);
  return p ? std::string_view(p, len) : std::string_view();
}

std::expected<Json, std::string> parse(std::string_view text, const YamlLimits& limits, Mark& tab_fault) {
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = discard_output;
  diag_cfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) return std::unexpected(std::string("the YAML parser could not be created"));
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_DEFAULT_VERSION_1_2 |
                                              FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  // An empty input is still one (empty) stream; libfyaml wants a pointer either way.
  if (!parser || fy_parser_set_string(parser.get(), text.empty() ? "" : text.data(), text.size()) != 0)
    return std::unexpected(std::string("the YAML parser could not be created"));

  TreeBuilder builder(limits);
  std::string text_buffer;
  Mark last{1, 1};
  int documents = 0;
  try {
    for (;;) {
      Event e(parser.get(), fy_parser_parse(parser.get()));
      if (!e) break;
      switch (e->type) {
        case FYET_DOCUMENT_START:
          if (++documents > 1) {
            Mark at = mark_of(fy_event_start_mark(e.get()));
            if (at.line == 0) {
              Event next(parser.get(), fy_parser_parse(parser.get()));
              at = next ? node_mark(next.get(), last) : last;
            }
            throw YamlFault{"the text holds more than one document", at};
          }
          break;
        case FYET_MAPPING_START:
        case FYET_SEQUENCE_START:
          last = node_mark(e.get(), last);
          builder.open(last, token_text(fy_event_get_tag_token(e.get())), e->type == FYET_SEQUENCE_START,
                       token_text(fy_event_get_anchor_token(e.get())));
          break;
        case FYET_MAPPING_END:
        case FYET_SEQUENCE_END:
          builder.close();
          break;
        case FYET_SCALAR:
          last = node_mark(e.get(), last);
          builder.scalar(last, token_text(e->scalar.tag),
                         fy_token_scalar_style(e->scalar.value) == FYSS_PLAIN, token_text(e->scalar.anchor),
                         scalar_value_text(text, e->scalar.value, text_buffer));
          break;
        case FYET_ALIAS:
          last = node_mark(e.get(), last);
          builder.alias(last, token_text(e->alias.anchor));
          break;
        default:
          break;
      }
    }
  } catch (const YamlFault& f) {
    return std::unexpected(with_position(f.message, f.mark));
  }
  if (fy_parser_get_stream_error(parser.get())) {
    void* iter = nullptr;
    for (fy_diag_error* err; (err = fy_diag_errors_iterate(diag.get(), &iter));) {
      if (err->type < FYET_ERROR || !err->msg) continue;
      Mark at;
      if (err->line > 0 && err->column > 0)
        at = Mark{static_cast<std::size_t>(err->line), static_cast<std::size_t>(err->column)};
      if (err->msg == kTabIndentation) tab_fault = at;
      return std::unexpected(parser_message(text, err->msg, at));
    }
    return std::unexpected(with_position("the text is not valid YAML", last));
  }
  return builder.root() ? std::move(*builder.root()) : Json(nullptr);
}

}  // namespace

std::expected<Json, std::string> read_yaml(std::string_view text, const YamlLimits& limits) {
  if (text.size() > limits.max_bytes)
    return std::unexpected(
        fmt("the text is {} bytes long, more than the limit of {} bytes", text.size(), limits.max_bytes));
  if (auto fault = prescan_fault(text, limits.max_depth)) return std::unexpected(std::move(*fault));
  return parse_rewriting_tab_lines(
      text, [&](std::string_view current, Mark& tab_fault) { return parse(current, limits, tab_fault); });
}

}  // namespace velmora::dsl
