/*
 * Checks approval keys and canonical JSON text against fixed expected values. It covers each
 * case's canonical text and the digest in its key, and whether keys match or differ across
 * argument forms. It also checks float layout at both edges of the plain range, and that the deep
 * copy keeps its values and number types.
 */
#include "agents/approval.hpp"

#include <gtest/gtest.h>

namespace velmora::agents {
namespace {

// The expected digests were computed outside the engine (Python hashlib) over the literal
// canonical texts written next to them.
struct KeyCase {
  const char* label;
  Json arguments;
  const char* canonical_text;
  const char* sha256;
};

TEST(ApprovalKeyTest, CanonicalTextAndDigestMatchIndependentValues) {
  Json floats = Json::object();
  // 1e15 lies inside [1e-5, 1e16) and gets the plain form with ".0"; 1e16 and 9.999e-6 fall
  // outside it and take exponent form.
  floats["x"] = Json::array({1e16, 1.5e-7, 0.00001, 1e15, 0.1, -2.5, 1.2345e20, 0.0, 9.999e-6});
  Json strings = Json::object();
  strings["s"] = "q\"b\\s/d\xC3\xA9\n\t\b\f\r\x01\x1F";
  Json nested = Json::object();
  // A name whose first byte is above the ASCII range, so byte order puts it after both "A" and
  // "z".
  nested["\xC3\xA9"] = 1;
  nested["z"] = Json::parse(R"({"k":[{"n":2,"m":1}]})");
  nested["A"] = 3;
  // INT64_MIN is signed and UINT64_MAX unsigned; both must come out exactly in decimal.
  Json extremes = Json::array({INT64_MIN, UINT64_MAX, "", Json::object()});

  const KeyCase cases[] = {
      {"member order", Json::parse(R"({"b":1,"a":[true,null]})"), R"({"a":[true,null],"b":1})",
       "51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d"},
      {"integer", Json::parse(R"({"amount":1})"), R"({"amount":1})",
       "c2b11e657e12fd177359627ca89412018e2274d0873cfbfcf1fc50f685582e9e"},
      {"integral float", Json::parse(R"({"amount":1.0})"), R"({"amount":1.0})",
       "33de929d2ca0f46c2567b81722557a14506bdd2eab62fc49629b528fb980905f"},
      {"float forms", floats,
       R"({"x":[1e16,1.5e-7,0.00001,1000000000000000.0,0.1,-2.5,1.2345e20,0.0,9.999e-6]})",
       "c0dd47231a0e73b474ac15dcdb70d5a1767aebf4ed6077843326c5905a6a9fec"},
      {"string escapes", strings, "{\"s\":\"q\\\"b\\\\s/d\xC3\xA9\\n\\t\\b\\f\\r\\u0001\\u001f\"}",
       "0220cbeceff80a955bc5e05249cb475bc229265a4e0c72d39d3ddedd5d76f8af"},
      {"byte order of names", nested, "{\"A\":3,\"z\":{\"k\":[{\"m\":1,\"n\":2}]},\"\xC3\xA9\":1}",
       "84524817b225cb56028bf1401ec8476cb33f2a3832506eb79ef827b235f96e2d"},
      {"integer extremes", extremes, R"([-9223372036854775808,18446744073709551615,"",{}])",
       "ca4fc16f1359e62d6b701439de88cc6e9a39b1d9a0cdc50fbc3844697425ea88"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(canonical_json_text(canonical_json(c.arguments)), c.canonical_text);
    // approval_key hashes canonical_json_text of the arguments as given, without canonical_json,
    // so the key matches only if the unsorted value writes the same text as its sorted copy on the
    // line above.
    EXPECT_EQ(approval_key("refund", true, c.arguments), std::string("refund#") + c.sha256);
  }
}

TEST(ApprovalKeyTest, WithoutArgumentBindingTheKeyIsTheName) {
  EXPECT_EQ(approval_key("t", false, Json::parse(R"({"a":1})")), "t");
  // With binding off the arguments are never read, so even a null value gives the bare name.
  EXPECT_EQ(approval_key("t", false, Json()), "t");
  EXPECT_EQ(approval_key("refund", false, Json::array({1, 2})), "refund");
}

TEST(ApprovalKeyTest, IntegerAndFloatArgumentsGiveDifferentKeys) {
  // Json(1) writes "1" and Json(1.0) writes "1.0", so the two texts differ, and so do their
  // digests.
  EXPECT_NE(approval_key("t", true, Json(1)), approval_key("t", true, Json(1.0)));
  EXPECT_EQ(approval_key("t", true, Json::parse(R"({"a":1,"b":2})")),
            approval_key("t", true, Json::parse(R"({"b":2,"a":1})")));
}

TEST(CanonicalJsonTest, FloatLayoutAtTheBoundaries) {
  // The pairs straddle each edge: 1e-5 stays plain while 9.99e-6 goes to exponent form,
  // 9999999999999998.0 is plain while 1e16 is not, and -0.0 keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {1e-5, "0.00001"},
      {9.99e-6, "9.99e-6"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1e-7, "-1e-7"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {0.3, "0.3"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(canonical_json_text(Json(value)), text) << text;
}

TEST(CanonicalJsonTest, DeepCopyKeepsValuesAndTypes) {
  Json v = Json::parse(R"({"z":[{"b":1.0,"a":"x"}],"a":null,"n":-3})");
  Json c = canonical_json(v);
  EXPECT_EQ(c, v);
  // The float member must stay a float and the integer an integer through the copy.
  EXPECT_TRUE(c["z"][0]["b"].is_number_float());
  EXPECT_TRUE(c["n"].is_number_integer());
  EXPECT_EQ(canonical_json_text(c), R"({"a":null,"n":-3,"z":[{"a":"x","b":1.0}]})");
}

}  // namespace
}  // namespace velmora::agents
