#pragma once
// Server-sent-event decoding: turns a response body that arrives in arbitrary pieces into the
// "data" payloads of its complete events, in order. Only the data field is understood.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::llm {

class SseDecoder {
 public:
  // Appends a piece of the body and returns the payloads of the events it completed, oldest
  // first. CR LF counts as one LF across the whole stream, also when split between pieces.
  std::vector<std::string> push(std::string_view chunk);
  // The same, appending to `out` (lets a caller reuse one vector).
  void push_into(std::string_view chunk, std::vector<std::string>& out);

  // End of the body: takes what is left (the decoder is empty afterwards) and returns its
  // payload when it holds anything besides white space and carries a data line.
  std::optional<std::string> finish();

  // Text held for the event that has not ended yet.
  std::size_t buffered() const { return buffer_.size() + (pending_cr_ ? 1 : 0); }

 private:
  std::string buffer_;
  // Where the search for the next blank line resumes, so a long event is scanned once.
  std::size_t scan_from_ = 0;
  // The previous piece ended with CR; whether it starts a CR LF depends on the next piece.
  bool pending_cr_ = false;
};

// The data payload of one event's text: its "data:" lines (one leading space dropped from
// each value) joined with LF, or nothing when it has none.
std::optional<std::string> event_data(std::string_view event);

}  // namespace velmora::llm
