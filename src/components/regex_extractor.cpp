// regexExtractor: the first or every match of a pattern, written as literal text (the default) or
// as an ICU regular expression.
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <memory>
#include <utility>

#include "components/text_builders.hpp"
#include "components/text_helpers.hpp"
#include "core/text.hpp"

namespace velmora::components {

namespace {

constexpr std::string_view kKind = "regexExtractor";

// The literal text a pattern matches, with its anchors taken off.
struct LiteralPattern {
  std::string literal;
  bool at_start = false;
  bool at_end = false;
};

LiteralPattern read_pattern(std::string_view pattern) {
  LiteralPattern lp;
  if (!pattern.empty() && pattern.front() == '^') {
    lp.at_start = true;
    pattern.remove_prefix(1);
  }
  if (!pattern.empty() && pattern.back() == '$') {
    lp.at_end = true;
    pattern.remove_suffix(1);
  }
  lp.literal = pattern;
  return lp;
}

// Every match is the literal itself, so only the number of matches is computed.
std::size_t count_matches(const LiteralPattern& lp, std::string_view text, bool all) {
  const std::string& x = lp.literal;
  if (x.empty()) return 0;  // a pattern of anchors alone matches nothing
  if (lp.at_start && lp.at_end) return text == x ? 1 : 0;
  if (lp.at_start) return text.starts_with(x) ? 1 : 0;
  if (lp.at_end) return text.ends_with(x) ? 1 : 0;
  std::size_t n = 0;
  for (std::size_t pos = text.find(x); pos != std::string_view::npos; pos = text.find(x, pos + x.size())) {
    ++n;
    if (!all) break;
  }
  return n;
}

ComponentFn literal_extractor(std::string from, std::string into, const std::string& pattern,
                              std::uint64_t group, bool all) {
  return [from = std::move(from), into = std::move(into), lp = read_pattern(pattern), group,
          all](const graph::GraphState& state) {
    ChannelText input(state.channels, from);
    // Group 0 is the whole match; a literal pattern has no capture groups, so any other
    // group selects nothing.
    std::size_t n = group == 0 ? count_matches(lp, input.view(), all) : 0;
    if (!all) return one_channel(into, n > 0 ? Json(lp.literal) : Json(nullptr));
    return one_channel(into, Json(Json::array_t(n, Json(lp.literal))));
  };
}

// ICU counts the steps of its match engine, not the clock, so a search that passes the limit
// does so on every machine alike. A thousand steps take a fraction of a second; an ordinary
// pattern scans megabytes of text in far fewer.
constexpr std::int32_t kMatchStepLimit = 1000;

// ICU's faults of a pattern that does not compile, in words.
constexpr std::pair<UErrorCode, std::string_view> kCompileFaults[] = {
    {U_REGEX_RULE_SYNTAX, "a syntax error"},
    {U_REGEX_BAD_ESCAPE_SEQUENCE, "an unknown backslash escape"},
    {U_REGEX_PROPERTY_SYNTAX, "an unknown Unicode property"},
    {U_REGEX_UNIMPLEMENTED, "a feature ICU does not implement"},
    {U_REGEX_MISMATCHED_PAREN, "unbalanced parentheses"},
    {U_REGEX_NUMBER_TOO_BIG, "a number too large"},
    {U_REGEX_BAD_INTERVAL, "a malformed {min,max} interval"},
    {U_REGEX_MAX_LT_MIN, "an interval {min,max} whose max is below its min"},
    {U_REGEX_INVALID_BACK_REF, "a back reference to a group that does not exist"},
    {U_REGEX_INVALID_FLAG, "an unknown flag"},
    {U_REGEX_LOOK_BEHIND_LIMIT, "a look-behind without a bounded length"},
    {U_REGEX_SET_CONTAINS_STRING, "a set that holds strings"},
    {U_REGEX_MISSING_CLOSE_BRACKET, "a bracket expression without its closing bracket"},
    {U_REGEX_INVALID_RANGE, "a range [x-y] whose x comes after y"},
    {U_REGEX_PATTERN_TOO_BIG, "a pattern too large or complex"},
    {U_REGEX_INVALID_CAPTURE_GROUP_NAME, "an invalid capture group name"},
};

// Names, properties and segmentation rules live in ICU's data library, which a module built
// with ICU's data left out does not carry.
bool lacks_icu_data(UErrorCode status) {
  return status == U_MISSING_RESOURCE_ERROR || status == U_FILE_ACCESS_ERROR;
}

std::string missing_data(UErrorCode status) {
  return core::fmt("needs ICU data that this installation leaves out ({})", u_errorName(status));
}

std::string compile_fault(UErrorCode status, const UParseError& at) {
  if (lacks_icu_data(status)) return missing_data(status);
  std::string what = u_errorName(status);
  for (const auto& [code, words] : kCompileFaults)
    if (code == status) what = words;
  // ICU counts the line from 1 and the offset in code points up to the faulty one.
  if (at.line < 1 || at.offset < 1) return core::fmt("does not compile: {}", what);
  return core::fmt("does not compile: {} at line {} column {}", what, at.line, at.offset);
}

std::string match_fault(std::string_view pattern, UErrorCode status) {
  std::string what;
  if (status == U_REGEX_TIME_OUT)
    what = core::fmt("took too long (past ICU's limit of {} match steps)", kMatchStepLimit);
  else if (status == U_REGEX_STACK_OVERFLOW)
    what = "backtracked past ICU's memory limit";
  else if (lacks_icu_data(status))
    what = missing_data(status);
  else
    what = core::fmt("failed ({})", u_errorName(status));
  return core::fmt("component {}: matching the pattern `{}` {}", kKind, pattern, what);
}

// The UTF-8 text of a capture group in the current match; null when the group took no part.
Json group_text(const icu::RegexMatcher& m, std::int32_t group, UErrorCode& status) {
  if (m.start(group, status) < 0) return nullptr;
  std::string out;
  m.group(group, status).toUTF8String(out);
  return Json(std::move(out));
}

struct RegexExtractor {
  std::string from;
  std::string into;
  std::string source;  // the pattern as given, for the error text
  std::shared_ptr<const icu::RegexPattern> pattern;  // shared by concurrent runs; matchers are not
  std::int32_t group;
  bool all;

  ComponentOutput operator()(const graph::GraphState& state) const {
    ChannelText input(state.channels, from);
    // ICU matches UTF-16; the groups come back as UTF-8, so no offset crosses the encodings.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(input.view().data(), static_cast<std::int32_t>(input.view().size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(text, status));
    if (U_SUCCESS(status)) m->setTimeLimit(kMatchStepLimit, status);
    Json::array_t found;
    while (U_SUCCESS(status) && m->find(status)) {
      found.push_back(group_text(*m, group, status));
      if (!all) break;
    }
    if (U_FAILURE(status)) return std::unexpected(match_fault(source, status));
    if (all) return one_channel(into, Json(std::move(found)));
    return one_channel(into, found.empty() ? Json(nullptr) : std::move(found.front()));
  }
};

}  // namespace

Built<ComponentFn> build_regex_extractor(const Json& p) {
  constexpr std::string_view k = kKind;
  VELMORA_TEXT_TRY(from, required_string(k, p, "from"));
  VELMORA_TEXT_TRY(into, required_string(k, p, "into"));
  VELMORA_TEXT_TRY(pattern, required_string(k, p, "pattern"));
  VELMORA_TEXT_TRY(group, optional_count(k, p, "group"));
  VELMORA_TEXT_TRY(all, optional_flag(k, p, "all", false));
  VELMORA_TEXT_TRY(syntax, optional_string(k, p, "syntax"));
  const std::string syntax_name = syntax->value_or("literal");
  if (syntax_name != "literal" && syntax_name != "regex")
    return std::unexpected(ComponentError::invalid(
        k, "syntax", core::fmt("expected \"literal\" or \"regex\", got \"{}\"", syntax_name)));
  if (pattern->empty()) return std::unexpected(ComponentError::invalid(k, "pattern", "must not be empty"));
  const std::uint64_t group_number = group->value_or(0);
  if (syntax_name == "literal")
    return literal_extractor(std::move(*from), std::move(*into), *pattern, group_number, *all);

  UParseError at{};
  UErrorCode status = U_ZERO_ERROR;
  // An escape ICU does not know is refused rather than read as the letter after the backslash.
  std::shared_ptr<const icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(*pattern), UREGEX_ERROR_ON_UNKNOWN_ESCAPES, at, status));
  // The pattern knows its groups only through a matcher.
  std::unique_ptr<icu::RegexMatcher> probe(U_SUCCESS(status) ? compiled->matcher(status) : nullptr);
  if (U_FAILURE(status))
    return std::unexpected(ComponentError::invalid(k, "pattern", compile_fault(status, at)));
  const auto groups = static_cast<std::uint64_t>(probe->groupCount());
  if (group_number > groups)
    return std::unexpected(ComponentError::invalid(
        k, "group", core::fmt("the pattern has no capture group {} (it has {})", group_number, groups)));
  return RegexExtractor{std::move(*from), std::move(*into), std::move(*pattern), std::move(compiled),
                        static_cast<std::int32_t>(group_number), *all};
}

}  // namespace velmora::components
