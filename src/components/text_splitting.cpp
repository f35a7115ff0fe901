// documentSplitter, sentenceWindowSplitter and csvParser.
#include "components/text_builders.hpp"
#include "components/text_helpers.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velmora::components {

namespace {

// Windows [start, min(start + size, n)) with start stepping by `step`, stopping after the
// window that reaches n. No units give no windows.
Json::array_t unit_windows(const std::vector<std::string_view>& units, std::uint64_t size,
                           std::uint64_t step) {
  Json::array_t out;
  const std::size_t n = units.size();
  for (std::size_t start = 0; start < n;) {
    // Comparing size with the units left, rather than computing start + size, keeps a very large
    // size from overflowing. For example, n=5, size=2, step=1 gives [0,2), [1,3), [2,4) and [3,5).
    std::size_t end = size >= n - start ? n : start + static_cast<std::size_t>(size);
    std::string chunk;
    for (std::size_t i = start; i < end; ++i) {
      // Units within a window are joined by one space.
      if (i > start) chunk.push_back(' ');
      chunk.append(units[i]);
    }
    out.emplace_back(std::move(chunk));
    // Stop at the first window that reaches the last unit, so the tail is not repeated in shorter
    // trailing windows.
    if (end == n) break;
    start += static_cast<std::size_t>(step);
  }
  return out;
}

// The same windows over the characters of the text, walked with two byte cursors so no
// table of character offsets is needed.
Json::array_t char_windows(std::string_view text, std::uint64_t size, std::uint64_t step) {
  Json::array_t out;
  // Empty text gives no windows rather than one empty window.
  if (text.empty()) return out;
  std::size_t start = 0;
  std::size_t end = advance_chars(text, 0, size);
  // Both cursors move forward by step each round, so consecutive windows overlap by size minus
  // step characters. The loop ends only once the end cursor equals the text's byte size.
  for (;;) {
    out.emplace_back(std::string(text.substr(start, end - start)));
    if (end == text.size()) break;
    start = advance_chars(text, start, step);
    end = advance_chars(text, end, step);
  }
  return out;
}

}  // namespace

// Splits by characters or by sentences into windows of size units. The two checks below keep step
// = size - overlap at least 1, so the windows always advance. For example, size 4 with overlap 1
// gives step 3, and windows start at units 0, 3 and 6.
Built<ComponentFn> build_document_splitter(const Json& p) {
  constexpr std::string_view k = "documentSplitter";
  VELMORA_TEXT_TRY(from, required_string(k, p, "from"));
  VELMORA_TEXT_TRY(into, required_string(k, p, "into"));
  VELMORA_TEXT_TRY(by, required_string(k, p, "by"));
  if (*by != "chars" && *by != "sentences")
    return std::unexpected(
        ComponentError::invalid(k, "by", core::fmt("expected \"chars\" or \"sentences\", got \"{}\"", *by)));
  VELMORA_TEXT_TRY(size, required_count(k, p, "size"));
  if (*size == 0) return std::unexpected(ComponentError::invalid(k, "size", "must be greater than zero"));
  VELMORA_TEXT_TRY(overlap, optional_count(k, p, "overlap"));
  std::uint64_t ov = overlap->value_or(0);
  // With overlap equal to size, step would be zero and the window loop would never move. A larger
  // overlap would wrap the unsigned step around.
  if (ov >= *size)
    return std::unexpected(ComponentError::invalid(k, "overlap", "must be smaller than `size`"));
  return ComponentFn([from = *from, into = *into, chars = *by == "chars", size = *size,
                      step = *size - ov](const graph::GraphState& state) {
    ChannelText input(state.channels, from);
    Json::array_t chunks = chars ? char_windows(input.view(), size, step)
                                 : unit_windows(sentence_views(input.view()), size, step);
    return one_channel(into, Json(std::move(chunks)));
  });
}

Built<ComponentFn> build_sentence_window_splitter(const Json& p) {
  constexpr std::string_view k = "sentenceWindowSplitter";
  VELMORA_TEXT_TRY(from, required_string(k, p, "from"));
  VELMORA_TEXT_TRY(into, required_string(k, p, "into"));
  VELMORA_TEXT_TRY(window, optional_count(k, p, "windowSize"));
  // windowSize defaults to 3 sentences and stride to 1.
  std::uint64_t window_size = window->value_or(3);
  if (window_size == 0)
    return std::unexpected(ComponentError::invalid(k, "windowSize", "must be greater than zero"));
  VELMORA_TEXT_TRY(stride, optional_count(k, p, "stride"));
  std::uint64_t step = stride->value_or(1);
  // Zero would stall the loop. A stride above the window would skip sentences between windows.
  if (step == 0 || step > window_size)
    return std::unexpected(ComponentError::invalid(k, "stride", "must be between 1 and `windowSize`"));
  return ComponentFn([from = *from, into = *into, window_size, step](const graph::GraphState& state) {
    ChannelText input(state.channels, from);
    return one_channel(into, Json(unit_windows(sentence_views(input.view()), window_size, step)));
  });
}

// With header (the default), the first non-blank line names the columns and each later line
// becomes an object. Without it, each line becomes an array of strings. Fields are split on the
// delimiter alone, with no quoting.
Built<ComponentFn> build_csv_parser(const Json& p) {
  constexpr std::string_view k = "csvParser";
  VELMORA_TEXT_TRY(from, required_string(k, p, "from"));
  VELMORA_TEXT_TRY(into, required_string(k, p, "into"));
  VELMORA_TEXT_TRY(header, optional_flag(k, p, "header", true));
  VELMORA_TEXT_TRY(delimiter, optional_string(k, p, "delimiter"));
  std::string delim = delimiter->value_or(",");
  // Counting characters rather than bytes lets a single multi-byte character serve as the
  // delimiter; delim.size() below is then its byte length.
  if (core::char_count(delim) != 1)
    return std::unexpected(ComponentError::invalid(k, "delimiter", "expected a single character"));
  return ComponentFn([from = *from, into = *into, header = *header, delim](const graph::GraphState& state) {
    ChannelText input(state.channels, from);
    std::string_view text = input.view();
    // A line without the delimiter gives one field, and "a,,b" gives three fields with an empty
    // middle one. Each field is trimmed of white space.
    auto fields_of = [&](std::string_view line) {
      std::vector<std::string> fields;
      // A whole character searched in valid UTF-8 can only match at character boundaries.
      for (std::size_t start = 0;;) {
        std::size_t at = line.find(delim, start);
        fields.emplace_back(
            trim_white_space(line.substr(start, at == std::string_view::npos ? line.npos : at - start)));
        if (at == std::string_view::npos) break;
        start = at + delim.size();
      }
      return fields;
    };
    Json::array_t rows;
    std::vector<std::string> columns;
    bool have_columns = false;
    // The <= lets a last line with no trailing newline be read. Setting start to stop + 1 then
    // passes the end and stops the loop. For example, "a\nb" reads "a" and "b", after which start
    // is 4 against a size of 3.
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t nl = text.find('\n', start);
      std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
      std::string_view line = text.substr(start, stop - start);
      start = stop + 1;
      // Blank lines are skipped everywhere, including before the header, so the header is the
      // first line with content.
      if (core::is_blank(line)) continue;
      std::vector<std::string> fields = fields_of(line);
      if (!header) {
        Json::array_t row;
        for (auto& f : fields) row.emplace_back(std::move(f));
        rows.emplace_back(std::move(row));
      } else if (!have_columns) {
        columns = std::move(fields);
        have_columns = true;
      } else {
        // A field missing from a short line becomes an empty string. Fields beyond the column
        // count are dropped.
        Json::object_t row;
        // A repeated column name keeps the later field.
        for (std::size_t j = 0; j < columns.size(); ++j)
          row[columns[j]] = j < fields.size() ? std::move(fields[j]) : std::string();
        rows.emplace_back(std::move(row));
      }
    }
    // Input with only a header line, or with nothing, gives an empty array.
    return one_channel(into, Json(std::move(rows)));
  });
}

}  // namespace velmora::components
