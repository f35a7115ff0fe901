#pragma once
// Text helpers of the HTTP transport: standard status lines, lossy UTF-8 decoding of a body
// that arrives in arbitrary byte chunks, and the checks and escapes that keep caller text from
// changing a request's headers or URL.
#include <string>
#include <string_view>

namespace velmora::llm {

// The standard reason phrase of a status code ("Not Found"), empty when the code has none.
std::string_view reason_phrase(int status);
// The status number followed by its standard reason phrase: "404 Not Found". A code without
// a standard phrase is written as its number alone.
std::string status_line(int status);

// Decodes UTF-8 bytes into valid UTF-8 text. Each maximal ill-formed subsequence becomes one
// U+FFFD; a character whose bytes are split across two pushes is held back and decoded whole.
class Utf8ChunkDecoder {
 public:
  // The text of every character completed by these bytes.
  std::string push(std::string_view bytes);
  // Flushes an unfinished character at the end of the body (as U+FFFD).
  std::string finish();

 private:
  std::string carry_;
};

// Lossy decoding of one complete byte string.
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Whether the text holds a control character: C0 (below 0x20, tab included), DEL, or a C1
// character encoded in UTF-8. Such a text would end or split a header line.
bool has_control_characters(std::string_view text);

// Percent-encodes text as one URL path segment: only the unreserved characters (letters,
// digits, "-", ".", "_", "~") stay as they are, so the result never holds "/", "?", "#" or
// "%" of its own; a segment of dots only is encoded whole so it cannot walk the path.
std::string encode_path_segment(std::string_view text);

// The first `limit` bytes of a byte string, cut back to a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view bytes, std::size_t limit);

}  // namespace velmora::llm
