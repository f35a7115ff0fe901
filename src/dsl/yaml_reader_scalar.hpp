#pragma once
// Scalars of the YAML reader: plain ones resolve by the YAML 1.2 core schema
// (resolve_plain_scalar in yaml_reader.hpp), and a tag may ask for one of its types.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "dsl/yaml_reader_marks.hpp"

namespace velmora::dsl::yaml {

inline constexpr std::string_view kTagSeq = "tag:yaml.org,2002:seq";
inline constexpr std::string_view kTagMap = "tag:yaml.org,2002:map";

// The value of a scalar under its tag (empty when it has none): without one, a plain scalar
// resolves by the core schema and any other is text. A value that does not fit its tag, and a
// tag the reader does not know, are a YamlFault at mark.
core::Json scalar_value(const Mark& mark, std::string_view tag, bool plain, std::string_view text);

// A tag as the user writes it: "!!int" for the YAML ones.
std::string short_tag(std::string_view tag);

}  // namespace velmora::dsl::yaml
