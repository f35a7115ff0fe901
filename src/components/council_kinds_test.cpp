/*
 * Tests the council helpers against fixed values and checks the anonymize order against an order
 * recomputed here with fnv1a32. It also covers labels past Z, missing channels, the aggregate
 * ranking over hand-scored reviews, and the build errors. Output from run_kind is compared as JSON
 * text.
 */
#include "components/council_kinds.hpp"

#include <algorithm>

#include "components/routing_test_support.hpp"

namespace velmora::components {
namespace {

using testing::build_error;
using testing::parse;
using testing::run_kind;

TEST(Council, Helpers) {
  // Reference values of 32-bit FNV-1a.
  EXPECT_EQ(fnv1a32(""), 2166136261u);
  // Reference digests; any change to the hash loop also changes every seeded member order.
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);

  EXPECT_EQ(council_label(0), "A");
  EXPECT_EQ(council_label(25), "Z");
  EXPECT_EQ(council_label(26), "M26");
  EXPECT_EQ(council_label(103), "M103");

  struct Case {
    const char* value;
    const char* content;
  };
  const Case cases[] = {
      {R"("text")", "text"},
      {R"({"content":"c","output":"o"})", "c"},
      {R"({"content":1,"output":"o"})", "o"},
      {R"({"output":["o"]})", ""},
      {"42", ""},
      {"null", ""},
      {R"(["a"])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(council_content(parse(c.value)), c.content) << c.value;
}

// The member ids in the order councilAnonymize writes them.
std::vector<std::string> member_order(const Json& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e["memberId"].get<std::string>());
  return ids;
}

TEST(CouncilAnonymize, SeededOrderAndLabels) {
  const char* channels = R"({"m1":"one","m2":{"output":"two"},"m3":{"content":"three"}})";
  Json out =
      parse(run_kind(build_council_anonymize, R"({"into":"c","fromChannels":["m1","m2","m3"]})", channels));
  const Json& entries = out["c"];
  ASSERT_EQ(entries.size(), 3u);
  // Order: ascending FNV-1a of "council:<name>".
  std::vector<std::string> names{"m1", "m2", "m3"};
  // Recomputes the expected order with the default seed council, without using the kind's own
  // sort.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return fnv1a32("council:" + a) < fnv1a32("council:" + b);
  });
  EXPECT_EQ(member_order(entries), names);
  const char* contents[] = {"one", "two", "three"};
  for (std::size_t p = 0; p < 3; ++p) {
    EXPECT_EQ(entries[p]["label"], std::string(1, static_cast<char>('A' + p)));
    // The digit in the member id picks the expected content: m2 gives index 1, which is two.
    EXPECT_EQ(entries[p]["content"], contents[entries[p]["memberId"].get<std::string>()[1] - '1']);
    // Each entry has exactly three members: content, label and memberId.
    EXPECT_EQ(entries[p].size(), 3u);
  }

  // Same seed, same order; some other seed gives another order.
  EXPECT_EQ(run_kind(build_council_anonymize, R"({"into":"c","fromChannels":["m1","m2","m3"]})", channels),
            core::to_json_text(out));
  bool changed = false;
  // Tries the seeds s0 to s19 and passes once any of them gives a different order.
  for (int s = 0; s < 20 && !changed; ++s) {
    std::string params =
        R"({"into":"c","seed":"s)" + std::to_string(s) + R"(","fromChannels":["m1","m2","m3"]})";
    changed = member_order(parse(run_kind(build_council_anonymize, params, channels))["c"]) != names;
  }
  EXPECT_TRUE(changed);
}

TEST(CouncilAnonymize, ManyMembersAndMissingChannels) {
  std::string list;
  // Builds the list c0 to c29, with commas between the entries.
  for (int i = 0; i < 30; ++i) list += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
  Json out = parse(
      run_kind(build_council_anonymize, R"({"into":"c","seed":"x","fromChannels":[)" + list + "]}", "{}"));
  ASSERT_EQ(out["c"].size(), 30u);
  EXPECT_EQ(out["c"][25]["label"], "Z");
  EXPECT_EQ(out["c"][26]["label"], "M26");
  EXPECT_EQ(out["c"][29]["label"], "M29");
  EXPECT_EQ(out["c"][0]["content"], "");
  std::uint32_t last = 0;
  // Hashes of x:id must not decrease along the written order.
  for (const auto& e : out["c"]) {
    std::uint32_t h = fnv1a32("x:" + e["memberId"].get<std::string>());
    EXPECT_LE(last, h);
    last = h;
  }
  EXPECT_EQ(build_error(build_council_anonymize, R"({"into":"c","fromChannels":null})"),
            "component councilAnonymize: param `fromChannels` is invalid: expected an array of strings");
  EXPECT_EQ(build_error(build_council_anonymize, R"({"into":"c","seed":1,"fromChannels":[]})"),
            "component councilAnonymize: param `seed` is invalid: expected a string");
}

TEST(CouncilAggregate, BordaCount) {
  const char* params = R"({"into":"rank","fieldFrom":"council","reviewsFrom":["r1","r2","r3"]})";
  // Only A, B and C have text labels; the unlabelled object and the bare string D are skipped and
  // never ranked.
  const char* labels = R"("council":[{"label":"A"},{"label":"B"},{"label":"C"},{"nolabel":1},"D"])";
  struct Case {
    const char* reviews;
    const char* rank;
  };
  const Case cases[] = {
      // B 2+3, A 1+1, C 0+2: A before C on the tie; RANK is no label.
      {R"("r1":"B > A","r2":{"content":"Rank: B, C, A"})", R"(["B","A","C"])"},
      // The article "a" names A; a repeated label counts once, at its first place.
      {R"("r1":"c is better than b, a clear answer; C again")", R"(["C","B","A"])"},
      // Words are runs of letters: "AB" is one word, "a1b" two.
      {R"("r1":"AB C","r2":"b1c")", R"(["B","C","A"])"},
      {"", R"(["A","B","C"])"},
      {R"("r1":{"output":"C"},"r2":["A"],"r3":7)", R"(["C","A","B"])"},
  };
  for (const auto& c : cases) {
    // The comma is added only when the case has reviews, which keeps the object valid for the
    // empty case.
    std::string channels = std::string("{") + labels + (*c.reviews ? "," : "") + c.reviews + "}";
    EXPECT_EQ(run_kind(build_council_aggregate, params, channels), std::string(R"({"rank":)") + c.rank + "}")
        << c.reviews;
  }
  // With no labels channel, nothing is ranked, even a label that a review names.
  EXPECT_EQ(run_kind(build_council_aggregate, params, R"({"r1":"A"})"), R"({"rank":[]})");
}

TEST(CouncilAggregate, LabelsBeyondZAreNeverNamed) {
  Json entries = Json::array();
  for (int p = 0; p < 28; ++p) entries.push_back(Json::object_t{{"label", council_label(p)}});
  graph::GraphState state;
  state.channels = {{"f", entries}, {"r", "M27 M26 m27 then Z"}};
  // Labels run A to Z, then M26 and M27. The review ranks M with 2 points and Z with 1; the rest
  // tie at 0 and sort by bytes, which puts M26 and M27 between L and N.
  auto fn = build_council_aggregate(parse(R"({"into":"o","fieldFrom":"f","reviewsFrom":["r"]})"));
  ASSERT_TRUE(fn);
  // Words: M, M, M, THEN, Z. "M" is the label of position 12; M26 and M27 keep 0.
  EXPECT_EQ(
      core::to_json_text((*fn)(state).value()["o"]),
      R"(["M","Z","A","B","C","D","E","F","G","H","I","J","K","L","M26","M27","N","O","P","Q","R","S","T",)"
      R"("U","V","W","X","Y"])");
}

TEST(CouncilAggregate, BuildErrors) {
  // fieldFrom is read before reviewsFrom, so its absence is reported even though the list is
  // valid.
  EXPECT_EQ(build_error(build_council_aggregate, R"({"into":"o","reviewsFrom":[]})"),
            "component councilAggregate: missing required param `fieldFrom`");
  EXPECT_EQ(build_error(build_council_aggregate, R"({"into":"o","fieldFrom":"f","reviewsFrom":["a",2]})"),
            "component councilAggregate: param `reviewsFrom` is invalid: entry 1 is not a string");
}

}  // namespace
}  // namespace velmora::components
