#include "llm/sse.hpp"

#include <cstring>

#include "core/unicode.hpp"

namespace velmora::llm {

namespace {

// Appends `text` to `out` with every CR LF pair turned into LF. A CR at the very end is not
// appended; the return value says whether one was held back.
bool append_normalised(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
    if (!cr) {
      out.append(p, end);
      return false;
    }
    out.append(p, cr);
    if (cr + 1 == end) return true;
    if (cr[1] != '\n') out.push_back('\r');  // a lone CR is kept as text
    p = cr + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> event_data(std::string_view event) {
  std::optional<std::string> out;
  std::size_t pos = 0;
  while (pos < event.size()) {
    std::size_t lf = event.find('\n', pos);
    std::string_view line = lf == std::string_view::npos ? event.substr(pos) : event.substr(pos, lf - pos);
    pos = lf == std::string_view::npos ? event.size() : lf + 1;
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 5 || line.substr(0, 5) != "data:") continue;
    line.remove_prefix(5);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (out) {
      out->push_back('\n');
      out->append(line);
    } else {
      out.emplace(line);
    }
  }
  return out;
}

void SseDecoder::push_into(std::string_view chunk, std::vector<std::string>& out) {
  if (chunk.empty()) return;
  if (pending_cr_) {
    pending_cr_ = false;
    if (chunk.front() == '\n') {
      buffer_.push_back('\n');
      chunk.remove_prefix(1);
    } else {
      buffer_.push_back('\r');
    }
  }
  pending_cr_ = append_normalised(buffer_, chunk);

  std::size_t start = 0;  // start of the first unconsumed event
  std::size_t search = scan_from_;
  for (;;) {
    std::size_t lf = buffer_.find("\n\n", search);
    if (lf == std::string::npos) break;
    std::string_view event(buffer_.data() + start, lf + 2 - start);
    if (auto payload = event_data(event)) out.push_back(std::move(*payload));
    start = lf + 2;
    search = start;
  }
  if (start > 0) buffer_.erase(0, start);
  // A blank line may straddle the end: resume one character back.
  scan_from_ = buffer_.empty() ? 0 : buffer_.size() - 1;
}

std::vector<std::string> SseDecoder::push(std::string_view chunk) {
  std::vector<std::string> out;
  push_into(chunk, out);
  return out;
}

std::optional<std::string> SseDecoder::finish() {
  std::string rest = std::move(buffer_);
  if (pending_cr_) rest.push_back('\r');
  buffer_.clear();
  pending_cr_ = false;
  scan_from_ = 0;
  if (core::is_blank(rest)) return std::nullopt;
  return event_data(rest);
}

}  // namespace velmora::llm
