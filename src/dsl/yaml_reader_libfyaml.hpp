#pragma once
// Workarounds for faults of libfyaml 0.7.12, the version the reader is built and tested with
// (Debian's libfyaml-dev 0.7.12). To tell whether a later libfyaml still needs one, take it out
// and run the YAML reader's tests in the sanitizer build (-DVELMORA_SANITIZE=ON) and the yaml
// fuzz harness over its seeds (make fuzz FUZZ=yaml); a workaround whose tests then pass can go:
// - scalar_value_text, text copied in one pass: YamlLeaks.QuotedScalarWithManyEscapesLeavesNothingBehind
//   (LeakSanitizer) and the seeds leak_quoted_scalar_text and leak_token_text;
// - scalar_value_text, single-quoted scalars decoded from their source: the single-quoted cases
//   of that same test;
// - tab_before_block_indicator: YamlLeaks.TabBeforeABlockIndicatorIsRefusedBeforeParsing and
//   the seeds tab_before_block_indicator.yaml and tab_after_plain_scalar_key.yaml (a crash in the
//   parser's destructor);
// - parse_rewriting_tab_lines: the lines of white space with a tab in
//   YamlConformance.SmallDocumentsReadExactlyOrFailWithAPosition.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "dsl/yaml_reader_marks.hpp"

struct fy_token;

namespace velmora::dsl::yaml {

// A scalar's text as the document means it; `out` holds it when it has to be copied.
std::string_view scalar_value_text(std::string_view input, fy_token* token, std::string& out);

// Called at text[i], just after a block indicator at `at`: white space holding a tab and then
// another block indicator is refused here, in the parser's own words, since libfyaml frees its
// indentation stack twice after reporting that fault and crashes when the parser is destroyed.
std::optional<std::string> tab_before_block_indicator(std::string_view text, std::size_t i, const Mark& at);

// libfyaml's words for a tab where the indentation is.
inline constexpr std::string_view kTabIndentation = "invalid tab used as indentation";

// One parse of the text; a fault that is kTabIndentation sets tab_fault to where it was seen.
using TabAwareParse =
    std::function<std::expected<core::Json, std::string>(std::string_view text, Mark& tab_fault)>;

// libfyaml checks a tab after a plain scalar before it knows that the line holds only white space
// or a comment, and refuses it. Parses the text, and while the parser refuses such a line,
// rewrites it as the comment line YAML reads it as and parses again.
std::expected<core::Json, std::string> parse_rewriting_tab_lines(std::string_view text,
                                                                 const TabAwareParse& parse);

}  // namespace velmora::dsl::yaml
