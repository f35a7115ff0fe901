// textCleaner, htmlToText and truncator.
#include "components/text_builders.hpp"
#include "components/text_helpers.hpp"
#include "core/unicode.hpp"

namespace velmora::components {

namespace {

// Builds the result in one pass and resumes each search after the replaced span, so inserted text
// is never searched again. With no match the text is left as it is and nothing is allocated.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = text.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  while (pos != std::string::npos) {
    out.append(text, done, pos - done);
    out.append(to);
    done = pos + from.size();
    pos = text.find(from, done);
  }
  out.append(text, done);
  text = std::move(out);
}

}  // namespace

Built<ComponentFn> build_text_cleaner(const Json& p) {
  constexpr std::string_view k = "textCleaner";
  // Each TRY returns the first failing param's error, so faults are reported in the order of these
  // lines.
  VELMORA_TEXT_TRY(from, required_string(k, p, "from"));
  VELMORA_TEXT_TRY(into, required_string(k, p, "into"));
  VELMORA_TEXT_TRY(lower, optional_flag(k, p, "lowercase", false));
  VELMORA_TEXT_TRY(strip, optional_flag(k, p, "stripHtml", false));
  VELMORA_TEXT_TRY(collapse, optional_flag(k, p, "collapseWhitespace", false));
  VELMORA_TEXT_TRY(trim, optional_flag(k, p, "trim", false));
  return ComponentFn([from = *from, into = *into, lower = *lower, strip = *strip, collapse = *collapse,
                      trim = *trim](const graph::GraphState& state) {
    ChannelText input(state.channels, from);
    std::string_view text = input.view();
    std::string buffer;
    // The steps always run in this order, whatever the order of the parameters.
    if (strip) {
      buffer = strip_html_tags(text);
      text = buffer;
    }
    if (lower || collapse) {
      buffer = lowercase_and_collapse(text, lower, collapse);
      text = buffer;
    }
    // Collapsing already leaves no white space at either end.
    if (trim && !collapse) text = trim_white_space(text);
    // text may view the channel input, the buffer, or a trimmed part of either. The buffer is
    // moved out as is only when text is exactly its whole contents; otherwise the viewed bytes are
    // copied into it.
    if (text.data() != buffer.data() || text.size() != buffer.size()) buffer = std::string(text);
    return one_channel(into, Json(std::move(buffer)));
  });
}

Built<ComponentFn> build_html_to_text(const Json& p) {
  constexpr std::string_view k = "htmlToText";
  VELMORA_TEXT_TRY(from, required_string(k, p, "from"));
  VELMORA_TEXT_TRY(into, required_string(k, p, "into"));
  return ComponentFn([from = *from, into = *into](const graph::GraphState& state) {
    ChannelText input(state.channels, from);
    std::string text = strip_html_tags(input.view());
    // "&amp;" goes last, so "&amp;lt;" ends as "&lt;".
    replace_all(text, "&lt;", "<");
    replace_all(text, "&gt;", ">");
    replace_all(text, "&quot;", "\"");
    replace_all(text, "&amp;", "&");
    return one_channel(into, Json(std::move(text)));
  });
}

Built<ComponentFn> build_truncator(const Json& p) {
  constexpr std::string_view k = "truncator";
  VELMORA_TEXT_TRY(from, required_string(k, p, "from"));
  VELMORA_TEXT_TRY(into, required_string(k, p, "into"));
  VELMORA_TEXT_TRY(max_chars, required_count(k, p, "maxChars"));
  VELMORA_TEXT_TRY(ellipsis, optional_string(k, p, "ellipsis"));
  return ComponentFn([from = *from, into = *into, max_chars = *max_chars,
                      ellipsis = ellipsis->value_or("\xE2\x80\xA6")](const graph::GraphState& state) {
    ChannelText input(state.channels, from);
    std::string_view text = input.view();
    // Only the first max_chars + 1 characters matter to tell whether the text is too long.
    std::size_t limit_end = advance_chars(text, 0, max_chars);
    // Reaching the end of the text means it has at most max_chars characters, so it passes through
    // unchanged.
    if (limit_end == text.size()) return one_channel(into, Json(std::string(text)));
    std::uint64_t e = core::char_count(ellipsis);
    std::string out;
    // When the ellipsis fits, the kept prefix plus the ellipsis is exactly max_chars characters:
    // with max_chars 5, ellipsis "..." and text "abcdefgh", 2 characters are kept, giving "ab...".
    // When the ellipsis alone would fill the limit, the text is cut at max_chars with no ellipsis.
    if (e < max_chars) {
      out.assign(text.substr(0, advance_chars(text, 0, max_chars - e)));
      out.append(ellipsis);
    } else {
      out.assign(text.substr(0, limit_end));
    }
    return one_channel(into, Json(std::move(out)));
  });
}

}  // namespace velmora::components
