/*
 * Tests the SSE decoder against a table of framings, each listing the payloads that push yields
 * and what finish adds at the end of the stream. Every framing is fed whole, then cut into pieces
 * in every possible way, or at every pair of cut points for long ones, and the payloads must not
 * change. Further tests check when payloads appear, how much text the decoder buffers, and
 * event_data on single events.
 */
#include "llm/sse.hpp"

#include <gtest/gtest.h>

namespace velmora::llm {
namespace {

using Payloads = std::vector<std::string>;

// Feeds the pieces and applies the end-of-stream rule.
Payloads decode(const std::vector<std::string_view>& pieces, Payloads* before_end = nullptr) {
  // before_end captures the payloads gathered before finish, so a test can tell them apart from
  // the one the end-of-stream rule adds.
  SseDecoder d;
  Payloads out;
  for (auto p : pieces) d.push_into(p, out);
  if (before_end) *before_end = out;
  if (auto last = d.finish()) out.push_back(*last);
  return out;
}

struct Framing {
  std::string stream;
  Payloads pushed;  // payloads that push alone yields
  Payloads at_end;  // plus what the end-of-stream rule adds
};

const std::vector<Framing>& framings() {
  // Each entry holds the stream, what push yields, and what finish adds. In "data: a\r", the CR
  // held back at the end is restored by finish, and since no LF follows it, event_data keeps it,
  // giving "a\r". A field spelled "Data" or written without a colon yields nothing, and tails of
  // blank lines add nothing at the end.
  static const std::vector<Framing> kFramings = {
      {"data: a\n\n", {"a"}, {}},
      {"data: a\n\ndata: b\n\n", {"a", "b"}, {}},
      {"data: a\ndata: b\n\n", {"a\nb"}, {}},
      {"data:x\n\n", {"x"}, {}},
      {"data:  x\n\n", {" x"}, {}},
      {"data:\n\n", {""}, {}},
      {"data\n\n", {}, {}},
      {"event: ping\n\n: keep-alive\n\n", {}, {}},
      {"Data: a\n\n", {}, {}},
      {"data: a\r\n\r\n", {"a"}, {}},
      {"data: a\r\ndata: b\r\n\r\ndata: c\r\n\r\n", {"a\nb", "c"}, {}},
      {"data: a\r\rb\n\n", {"a\r\rb"}, {}},
      {"data: a\r\n\n", {"a"}, {}},
      {"event: m\nid: 7\ndata: {\"k\":1}\nretry: 5\n\n", {"{\"k\":1}"}, {}},
      {"data: tail", {}, {"tail"}},
      {"data: a\n\ndata: tail\r\n", {"a"}, {"tail"}},
      {"data: a\n\n  \n \n", {"a"}, {}},
      {"\n\n\n\ndata: a\n\n", {"a"}, {}},
      {"data: a\r", {}, {"a\r"}},
      {"data: \xc3\xa9t\xc3\xa9\n\n", {"\xc3\xa9t\xc3\xa9"}, {}},
  };
  return kFramings;
}

TEST(SseDecoder, FramingsInOnePiece) {
  for (const auto& f : framings()) {
    Payloads pushed;
    Payloads all = decode({f.stream}, &pushed);
    EXPECT_EQ(pushed, f.pushed) << f.stream;
    Payloads expected = f.pushed;
    expected.insert(expected.end(), f.at_end.begin(), f.at_end.end());
    EXPECT_EQ(all, expected) << f.stream;
  }
}

// Every way of cutting a stream into pieces gives the same payloads.
TEST(SseDecoder, SamePayloadsForEverySplit) {
  for (const auto& f : framings()) {
    // Both what push yields and what the end-of-stream rule adds must not depend on the split.
    auto outcome = [](const std::vector<std::string_view>& pieces) {
      Payloads pushed;
      Payloads all = decode(pieces, &pushed);
      return std::make_pair(pushed, all);
    };
    auto expected = outcome({f.stream});
    const std::string& s = f.stream;
    // A stream of n bytes has n-1 cut points. Up to 16 of them are enumerated exhaustively as the
    // bits of mask, which gives at most 65536 splits.
    std::size_t cuts = s.size() - 1;  // positions between bytes
    if (cuts <= 16) {
      for (std::uint32_t mask = 0; mask < (1u << cuts); ++mask) {
        std::vector<std::string_view> pieces;
        std::size_t start = 0;
        for (std::size_t i = 0; i < cuts; ++i) {
          if (mask & (1u << i)) {
            // Bit i cuts after byte i, so this piece runs from start up to and including byte i.
            pieces.push_back(std::string_view(s).substr(start, i + 1 - start));
            start = i + 1;
          }
        }
        pieces.push_back(std::string_view(s).substr(start));
        ASSERT_EQ(outcome(pieces), expected) << s << " mask " << mask;
      }
    } else {
      // Longer framings: every placement of up to two cuts, plus empty pieces.
      std::string_view v(s);
      // i and j cover every cut position including both ends, and an empty piece is always
      // inserted, so empty pushes are exercised too.
      for (std::size_t i = 0; i <= s.size(); ++i)
        for (std::size_t j = i; j <= s.size(); ++j)
          ASSERT_EQ(outcome({v.substr(0, i), "", v.substr(i, j - i), v.substr(j)}), expected)
              << s << " cuts " << i << "," << j;
    }
  }
}

TEST(SseDecoder, PayloadsArriveWhenTheirEventEnds) {
  SseDecoder d;
  EXPECT_TRUE(d.push("data: a").empty());
  EXPECT_EQ(d.push("\n\n"), Payloads{"a"});
  // The trailing CR is held back. "\n\r" completes the first CR LF and holds another CR, and the
  // final "\n" completes the second CR LF, forming the blank line that ends the event.
  EXPECT_TRUE(d.push("data: b\r").empty());
  EXPECT_TRUE(d.push("\n\r").empty());
  EXPECT_EQ(d.push("\n"), Payloads{"b"});
  // Once the event is consumed nothing stays buffered, and finish has nothing to return.
  EXPECT_EQ(d.buffered(), 0u);
  EXPECT_EQ(d.finish(), std::nullopt);
}

TEST(SseDecoder, BufferHoldsOnlyTheIncompleteEvent) {
  SseDecoder d;
  std::string event = "data: " + std::string(100, 'x') + "\n\n";
  std::size_t most = 0;
  std::size_t n = 0;
  std::string stream;
  for (int i = 0; i < 200; ++i) stream += event;
  // Each event is 108 bytes. Since 37 and 108 share no factor, over 200 events the cuts land at
  // every offset within an event, including inside the blank line.
  for (std::size_t pos = 0; pos < stream.size(); pos += 37) {
    n += d.push(std::string_view(stream).substr(pos, 37)).size();
    most = std::max(most, d.buffered());
  }
  EXPECT_EQ(n, 200u);
  // The buffer may hold at most one unfinished event plus the piece just pushed, so consumed
  // events must be erased.
  EXPECT_LE(most, event.size() + 37);
}

TEST(EventData, Lines) {
  struct Case {
    const char* event;
    std::optional<std::string> data;
  } cases[] = {
      {"data: a\n\n", "a"},         {"data: a\r\ndata:b", "a\nb"}, {"id: 1\n", std::nullopt},
      {"", std::nullopt},           {"data", std::nullopt},        {" data: a\n", std::nullopt},
      {"data:   three", "  three"}, {"data:\ndata:\n", "\n"},      {": comment\ndata: x\n", "x"},
  };
  // event_data skips a line whose field starts with a space, drops only one leading space of a
  // value, and strips a CR only when an LF follows it, so "data: a\r\ndata:b" gives "a\nb".
  for (const auto& c : cases) EXPECT_EQ(event_data(c.event), c.data) << c.event;
}

}  // namespace
}  // namespace velmora::llm
