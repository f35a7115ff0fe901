/*
 * Checks write_json against the nlohmann::json library's compact writer on chosen and random
 * values, and checks the two float forms against fixed expected texts. Each value is first rebuilt
 * as a library value by to_reference, and library_dump writes that value. The text of the two
 * writers must then match byte for byte. This covers escapes, control bytes, number extremes,
 * non-finite floats and the replacement of ill-formed UTF-8.
 */
#include "core/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace velmora::core {
namespace {

// Rebuilds v as a library value member by member, recursing into arrays and objects. Null and any
// type without its own case become a library null.
nlohmann::json to_reference(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.as_bool();
    case Json::value_t::number_integer:
      return v.as_int64();
    case Json::value_t::number_unsigned:
      return v.as_uint64();
    case Json::value_t::number_float:
      return v.as_double();
    case Json::value_t::string:
      return std::string(v.str());
    case Json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Json& item : v.array_items()) out.push_back(to_reference(item));
      return out;
    }
    case Json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, item] : v.object_members()) out[k] = to_reference(item);
      return out;
    }
    default:
      return nullptr;
  }
}

// The JSON library's own compact writer, the reference for the text.
std::string library_dump(const Json& v) {
  // Indent -1 gives compact text, false leaves non-ASCII unescaped, and the replace handler writes
  // U+FFFD for ill-formed UTF-8 instead of throwing.
  return to_reference(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(WriteJson, SameTextAsTheReferenceWriter) {
  // Each value is written both ways and the texts compared; infinity and NaN must both come out as
  // null, as the library writes them.
  std::vector<Json> values = {
      nullptr,
      true,
      false,
      0,
      -7,
      std::uint64_t{18446744073709551615ull},
      std::int64_t{INT64_MIN},
      1.0,
      -0.0,
      0.1,
      1e20,
      1e-7,
      5e-324,
      1.7976931348623157e308,
      std::numeric_limits<double>::infinity(),
      std::nan(""),
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("nul\0x\x01\x1f\x7f", 9),
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "bad \xC3 lead",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "too big \xF4\x90\x80\x80",
      "cut \xE2\x82",
      Json::array(),
      Json::object(),
  };
  // The library keeps object keys in a std::map, so its text lists "a" before "b"; the written
  // text must do the same.
  values.push_back(Json{{"b", Json::array({1, "x", nullptr})}, {"a", Json{{"\n", 2.5}}}});
  for (const Json& v : values) EXPECT_EQ(write_json(v), library_dump(v)) << library_dump(v);
}

TEST(WriteJson, RandomBytesAgree) {
  // A fixed seed, so a failing round can be replayed.
  std::mt19937 rng(3);
  const char* pieces[] = {"a",    "Z",    "\"",       "\\",           "\n",
                          "\x01", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    // Up to 12 pieces, or up to 80 so that texts long enough to be checked whole are covered.
    for (std::size_t i = 0, n = rng() % (round % 2 ? 80 : 12); i < n; ++i) {
      // On every fourth round, about one piece in eight is a random byte instead of a listed
      // piece.
      if (round % 4 == 0 && rng() % 8 == 0)
        s.push_back(static_cast<char>(rng() % 256));  // often ill-formed
      else
        s += pieces[rng() % 10];
    }
    // The same text is used as the key and as the value, so key escaping is checked as well as
    // value escaping.
    Json v = Json{{s, s}};
    // The braces could also form a one-element array; this makes sure the pair became an object
    // member.
    ASSERT_TRUE(v.is_object());
    ASSERT_EQ(write_json(v), library_dump(v));
  }
}

TEST(WriteJson, FloatForms) {
  struct Case {
    double value;
    const char* standard;
    const char* canonical;
  };
  // Each case gives the expected Standard and Canonical text. The only differences are the
  // exponent's sign and padding and where the plain layout ends: 1e-5 and 1e15 are plain only in
  // Canonical.
  const Case cases[] = {
      {0.1, "0.1", "0.1"},
      {1.5, "1.5", "1.5"},
      {-0.0, "-0.0", "-0.0"},
      {123456789.0, "123456789.0", "123456789.0"},
      {1e21, "1e+21", "1e21"},
      {1e-7, "1e-07", "1e-7"},
      {-1.5e-7, "-1.5e-07", "-1.5e-7"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e308"},
      // Where the plain layout ends on either side.
      {1e-4, "0.0001", "0.0001"},
      {1e-5, "1e-05", "0.00001"},
      {1e14, "100000000000000.0", "100000000000000.0"},
      {1e15, "1e+15", "1000000000000000.0"},
      {1e16, "1e+16", "1e16"},
      // The shortest digits that read back, not a longer spelling of the same value.
      {0.02133, "0.02133", "0.02133"},
      {73.554589, "73.554589", "73.554589"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "null", "null"},
      {std::nan(""), "null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(Json(c.value)), c.standard) << c.standard;
    EXPECT_EQ(write_json(Json(c.value), FloatForm::Canonical), c.canonical) << c.canonical;
  }
  // The form holds all the way down.
  Json nested = Json{{"a", Json::array({1e21, Json{{"b", 1e-7}}})}};
  EXPECT_EQ(write_json(nested), R"({"a":[1e+21,{"b":1e-07}]})");
  EXPECT_EQ(write_json(nested, FloatForm::Canonical), R"({"a":[1e21,{"b":1e-7}]})");
}

}  // namespace
}  // namespace velmora::core
