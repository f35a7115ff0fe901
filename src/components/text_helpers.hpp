#pragma once
// Text helpers of the text-processing kinds. Every position is a byte offset into UTF-8
// text that never falls inside a character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "components/component.hpp"

namespace velmora::components {

// Drops every "<...>" tag (tags do not nest; the first ">" ends one) and every stray ">".
std::string strip_html_tags(std::string_view text);

// Sentences ending after ".", "!" or "?", each trimmed; empty ones are not emitted.
std::vector<std::string> segment_sentences(std::string_view text);
// The same sentences as views into text.
std::vector<std::string_view> sentence_views(std::string_view text);

// Byte offset of the character `count` characters after byte offset `from` (the end of the
// text when fewer remain).
std::size_t advance_chars(std::string_view text, std::size_t from, std::uint64_t count);

// Full Unicode lower-casing, with the ASCII parts of the text handled in place.
std::string lowercase(std::string_view text);

// Splits at runs of white space and joins the pieces with one space.
std::string collapse_white_space(std::string_view text);

// Either or both of the two above in one pass (the two steps commute: lower-casing never
// makes or unmakes white space).
std::string lowercase_and_collapse(std::string_view text, bool lower, bool collapse);

// Bytes of the white-space character at byte offset i, 0 when it is not white space.
std::size_t white_space_at(std::string_view text, std::size_t i);

// Removes leading and trailing white space, looking only at the two ends.
std::string_view trim_white_space(std::string_view text);

// The text of a channel without copying it when it already holds a string.
class ChannelText {
 public:
  ChannelText(const graph::ChannelMap& channels, const std::string& name);
  ChannelText(const ChannelText&) = delete;
  ChannelText& operator=(const ChannelText&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::string owned_;
  std::string_view view_;
};

}  // namespace velmora::components
