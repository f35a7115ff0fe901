/*
 * Table tests of every operator over present, absent and wrongly typed fields. Also tests
 * dotted-path lookups, which must tell a present null from a missing member.
 */
#include "components/routing_predicate.hpp"

#include "components/routing_test_support.hpp"

namespace velmora::components {
namespace {

using testing::parse;

TEST(Predicate, OperatorsOnPresentAbsentAndIllTypedFields) {
  struct Case {
    const char* op;
    const char* value;  // JSON
    const char* field;  // JSON, or nullptr for an absent field
    bool holds;
  };
  // The null value and the field "" both become the same text, so equals holds between them.
  const Case cases[] = {
      {"equals", R"("1")", "1", true},  // compares texts, not types
      {"equals", R"("x")", nullptr, false},
      {"equals", "null", R"("")", true},
      {"notEquals", R"("x")", nullptr, true},
      {"notEquals", R"("x")", R"("x")", false},
      {"contains", R"("ell")", R"("hello")", true},
      {"contains", R"("")", nullptr, false},
      {"contains", R"({"a":1})", R"([{"a":1}])", true},
      {"exists", "null", "null", true},
      {"exists", "null", nullptr, false},
      {"absent", "null", "null", false},
      {"absent", "null", nullptr, true},
      {"gt", "1", "2", true},
      {"gt", "2", "2", false},
      {"gte", "2", "2.0", true},
      {"lt", "2", "-1", true},
      {"lte", "0.5", "0.5", true},
      {"gt", "1", R"("2")", false},  // a numeric text is not a number
      {"lt", R"("9")", "1", false},  // nor is a text value
      {"lte", "1", nullptr, false},
  };
  for (const auto& c : cases) {
    auto op = parse_predicate_op(c.op);
    ASSERT_TRUE(op) << c.op;
    Predicate p(*op, parse(c.value));
    // An absent field is passed as nullptr, which is not the same as a field parsed from null.
    Json field = c.field ? parse(c.field) : Json();
    EXPECT_EQ(p.holds(c.field ? &field : nullptr), c.holds)
        << c.op << " " << c.value << " " << (c.field ? c.field : "-");
  }
  // Operator names are case-sensitive and have no aliases.
  EXPECT_FALSE(parse_predicate_op("Equals"));
  EXPECT_FALSE(parse_predicate_op("ge"));
}

TEST(Predicate, PathsTellPresentNullFromAbsent) {
  Json item = parse(R"({"a":{"b":null,"c":[1]},"x.y":1})");
  ASSERT_NE(find_path(item, "a.b"), nullptr);
  EXPECT_TRUE(find_path(item, "a.b")->is_null());
  EXPECT_EQ(find_path(item, "a.z"), nullptr);
  EXPECT_EQ(find_path(item, "a.c.0"), nullptr);  // arrays are not indexed
  EXPECT_EQ(find_path(item, "x.y"), nullptr);    // a dot always splits

  // The first segment names the channel. flat is found, but flat.deeper is not, because null is
  // not an object to walk into.
  graph::ChannelMap channels = parse(R"({"review":{"score":0.9},"flat":null})").get<Json::object_t>();
  ASSERT_NE(find_path(channels, "review.score"), nullptr);
  EXPECT_EQ(*find_path(channels, "review.score"), Json(0.9));
  ASSERT_NE(find_path(channels, "flat"), nullptr);
  EXPECT_EQ(find_path(channels, "flat.deeper"), nullptr);
  EXPECT_EQ(find_path(channels, "missing"), nullptr);
}

}  // namespace
}  // namespace velmora::components
