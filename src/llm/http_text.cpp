/*
 * Turns status codes into reason phrases and status lines, decodes UTF-8 leniently, and shapes
 * text for headers and URL paths. One decoding loop serves both the chunked decoder and the
 * one-shot function. It copies ASCII runs and well-formed sequences and writes U+FFFD for
 * ill-formed ones. Unless told the input is final, it stops before a sequence cut short at the
 * end, and Utf8ChunkDecoder keeps those bytes in carry_ to put in front of the next push.
 */
#include "llm/http_text.hpp"

#include <cstdint>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace velmora::llm {

// Each phrase is a string literal, so the returned view stays valid for the whole program. A code
// not listed, such as 299 or a negative number, yields an empty view.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string status_line(int status) {
  auto phrase = reason_phrase(status);
  // Example: 299 has no phrase and gives "299"; 404 gives "404 Not Found".
  if (phrase.empty()) return core::fmt("{}", status);
  return core::fmt("{} {}", status, phrase);
}

namespace {

// Decodes `in` into `out`. Returns the number of bytes consumed; when `final` is false an
// unfinished but so far valid sequence at the end is left unconsumed.
std::size_t decode_into(std::string_view in, std::string& out, bool final) {
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      // Copy a run of ASCII at once.
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(in[j]) < 0x80) ++j;
      out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    const core::Utf8Step step = core::decode_utf8(in, i);
    // Returning i, which still points at the lead byte, hands back every byte of the unfinished
    // character. For "é" (C3 A9) split after C3, the C3 is reported unconsumed and is decoded once
    // A9 arrives.
    if (step.cut_short && !final) return i;
    if (step.well_formed)
      out.append(in.substr(i, step.size));
    else
      core::append_code_point(out, core::kReplacementCharacter);
    i += step.size;
  }
  return i;
}

}  // namespace

std::string Utf8ChunkDecoder::push(std::string_view bytes) {
  std::string out;
  if (carry_.empty()) {
    std::size_t used = decode_into(bytes, out, false);
    carry_.assign(bytes.substr(used));
    return out;
  }
  // Moving carry_ out empties it; the assign below refills it with only the bytes still unconsumed
  // after this chunk.
  std::string joined = std::move(carry_);
  joined.append(bytes);
  std::size_t used = decode_into(joined, out, false);
  carry_.assign(std::string_view(joined).substr(used));
  return out;
}

std::string Utf8ChunkDecoder::finish() {
  std::string out;
  // With final set, a cut-short sequence is decoded as ill-formed instead of held back. Clearing
  // carry_ lets the decoder start a new body.
  decode_into(carry_, out, true);
  carry_.clear();
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_into(bytes, out, true);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  return core::well_formed_utf8(bytes.data(), bytes.size());
}

bool has_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Empty text is not dots-only, so it stays empty. "." and ".." become "%2E" and "%2E%2E", while
  // "a.b" keeps its dot.
  bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high and low nibble each give one uppercase hex digit: a space, 0x20, becomes "%20",
      // and C3 A9 becomes "%C3%A9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view bytes, std::size_t limit) {
  // A string that fits is returned whole, even if it ends mid-character.
  if (bytes.size() <= limit) return bytes;
  // Example: "aé" is 61 C3 A9. With limit 2, bytes[2] is A9, a continuation byte, so cut steps
  // back to 1 and "a" is returned.
  std::size_t cut = limit;
  // Step back over continuation bytes (at most three) to the start of the split character.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80; ++k) --cut;
  // If no lead byte was reached within three steps, or byte 0 is itself a continuation byte, the
  // cut falls back to limit. Either way at most limit bytes are returned.
  if ((static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) cut = limit;
  return bytes.substr(0, cut);
}

}  // namespace velmora::llm
