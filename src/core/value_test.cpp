/*
 * Exercises the core value type through parse_json and write_json. Copies share their storage
 * until one is changed, and then only the blocks on the changed path are copied. Texts of up to
 * fourteen bytes sit inline, and longer ones are shared. Numbers compare across integer and
 * floating kinds but not with booleans, objects keep their members sorted by name, and a
 * million-deep tree is destroyed without nested calls. The parse helper turns a parse failure into
 * a runtime_error, so a bad fixture stops the test at once.
 */
#include "core/value.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_write.hpp"

namespace velmora::core {
namespace {

Value parse(std::string_view text, bool reject_duplicates = false) {
  auto v = parse_json(text, reject_duplicates);
  // The result is expected-like: its error text becomes the exception message, and otherwise the
  // parsed value is moved out.
  if (!v) throw std::runtime_error(v.error());
  return std::move(*v);
}

TEST(Value, CopiesShareAndChangesCopyOnlyThePathTheyTouch) {
  Value doc = parse(R"({"a":{"list":[1,2,{"deep":"a text longer than fourteen bytes"}]},"b":{"x":1}})");
  Value copy = doc;
  EXPECT_TRUE(copy.shares_with(doc));

  // Non-const operator[] and push_back on the copy unshare the root, "a" and "list" on the way
  // down, and leave everything else shared.
  copy["a"]["list"].push_back(3);
  // The original is untouched ...
  EXPECT_EQ(write_json(doc), R"({"a":{"list":[1,2,{"deep":"a text longer than fourteen bytes"}]},"b":{"x":1}})");
  EXPECT_EQ(copy["a"]["list"].size(), 4u);
  // ... and only the blocks on the path were copied: siblings and elements stay shared.
  EXPECT_FALSE(copy.shares_with(doc));
  EXPECT_FALSE(copy["a"].shares_with(doc["a"]));
  // std::as_const selects the const lookup, which reads the member without unsharing it before the
  // check.
  EXPECT_TRUE(std::as_const(copy)["b"].shares_with(doc["b"]));
  EXPECT_TRUE(std::as_const(copy)["a"]["list"][2].shares_with(doc["a"]["list"][2]));

  // A value nobody else holds is changed in place.
  Value own = parse("[1]");
  const Value* before = &own.array_items()[0];
  own.push_back(2);
  own.mut_array()[0] = 5;
  EXPECT_EQ(write_json(own), "[5,2]");
  (void)before;
}

TEST(Value, TextsInlineOrSharedCompareByContent) {
  Value small("fourteen bytes");  // exactly the inline room
  // "fifteen bytes!!" is 15 bytes, one more than the inline room, so it goes to shared storage.
  Value big("fifteen bytes!!");
  EXPECT_EQ(small.str(), "fourteen bytes");
  EXPECT_EQ(big.str(), "fifteen bytes!!");
  // Equality compares content, so a text from std::string equals one from a literal whatever
  // storage each uses.
  EXPECT_EQ(Value(std::string("fifteen bytes!!")), big);
  // Same length but one byte differs in case: the comparison is byte-exact.
  EXPECT_NE(Value("fourteen byteS"), small);
  Value empty = Value(std::string_view());
  EXPECT_TRUE(empty.is_string());
  EXPECT_EQ(empty.str(), "");
  // The length comes from the std::string, so the embedded NUL and the byte after it are kept: 8
  // bytes.
  EXPECT_EQ(Value(std::string("nul\0byte", 8)).str().size(), 8u);
  // str() on a number throws ValueError; it does not convert.
  EXPECT_THROW((void)Value(3).str(), ValueError);

  // A large std::string moved in is kept as it is (its bytes are not copied).
  std::string large(10000, 'x');
  // Appends two escaped bytes plus " end", six bytes in all, hence the 10000 + 6 below.
  large += "\xC3\xA9 end";
  const char* bytes = large.data();
  Value adopted(std::move(large));
  // The same data pointer shows that the moved-in buffer was adopted rather than copied.
  EXPECT_EQ(adopted.str().data(), bytes);
  EXPECT_EQ(adopted.str().size(), 10000u + 6u);
  Value copy = adopted;
  EXPECT_TRUE(copy.shares_with(adopted));
  // The output is the text plus `{"t":"` (6 bytes) and `"}` (2 bytes), so 10000 + 6 + 8; every
  // byte of the text is written out as it is.
  EXPECT_EQ(write_json(Value{{"t", copy}}).size(), 10000u + 6u + 8u);
}

TEST(Value, NumbersCompareAcrossKinds) {
  // parse("5") gives an unsigned number that still equals the signed Value(5).
  EXPECT_EQ(parse("5"), Value(5));
  EXPECT_TRUE(parse("5").is_number_unsigned());
  EXPECT_TRUE(parse("-5").is_number_integer());
  EXPECT_EQ(parse("5"), Value(5.0));
  // -1 and the largest uint64 have the same bit pattern but still compare unequal.
  EXPECT_NE(Value(-1), Value(std::uint64_t{18446744073709551615ull}));
  // A boolean is not a number, so true does not equal 1.
  EXPECT_NE(Value(1), Value(true));
  // get<int> on 2.5 truncates toward zero, giving 2.
  EXPECT_EQ(Value(2.5).get<int>(), 2);
  EXPECT_EQ(Value(7).get<double>(), 7.0);
}

TEST(Value, InitializerListsFollowTheObjectRule) {
  // Every element is a pair led by a string, so the list becomes an object; the output puts "a"
  // before "b" because members are sorted.
  Value o{{"b", 1}, {"a", Value::array({1, 2})}};
  ASSERT_TRUE(o.is_object());
  EXPECT_EQ(write_json(o), R"({"a":[1,2],"b":1})");
  // The second pair does not start with a string, so the whole list becomes an array of two
  // arrays.
  Value a{{"b", 1}, {2, 3}};
  EXPECT_TRUE(a.is_array());
  EXPECT_EQ(write_json(Value{1, "x", nullptr}), R"([1,"x",null])");
}

TEST(Value, ObjectsStaySortedWhateverTheOrderOfArrival) {
  Value built;
  // "b" is assigned twice but stays one member, so four members remain, printed in byte order.
  for (const char* k : {"m", "b", "z", "a", "b"}) built[k] = k;
  EXPECT_EQ(write_json(built), R"({"a":"a","b":"b","m":"m","z":"z"})");
  // erase returns how many members it removed: 1 the first time, 0 once "m" is gone.
  EXPECT_EQ(built.erase("m"), 1u);
  EXPECT_EQ(built.erase("m"), 0u);
  EXPECT_FALSE(built.contains("m"));

  // Out-of-order members and duplicates in a text: sorted, the last of a name wins.
  EXPECT_EQ(write_json(parse(R"({"c":1,"a":2,"c":3,"b":4})")), R"({"a":2,"b":4,"c":3})");
  // Duplicates refused at the second occurrence, also in a large unordered object.
  std::string text = "{";
  // Keys arrive as k99 down to k0, so the object is built out of order before the duplicate is
  // met.
  for (int i = 99; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\n\"k42\":0}";
  auto v = parse_json(text, true);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "duplicate field `k42` at line 2 column 7");
  // Without rejection the last k42 wins, so the value is 0 and not 42.
  EXPECT_EQ(parse(text)["k42"], 0);
}

TEST(Value, DeepTreesAreTornDownWithoutRecursion) {
  Value root;
  Value* at = &root;
  for (int i = 0; i < 1'000'000; ++i) {
    (*at)["x"] = Value::array();
    // `at` moves to the newest empty object each round, which builds an object/array chain one
    // million levels deep.
    at = &(*at)["x"].emplace_back(Value::object());
  }
  // The copy keeps everything below the root alive, so destroying the root must not free it.
  Value shared = root["x"];  // one subtree outlives the root
  root = nullptr;
  EXPECT_TRUE(shared.is_array());
  // Releasing the last holder frees the whole chain; a recursive teardown would need a million
  // nested frames here.
  shared = nullptr;
}

TEST(Value, WrongTypeAndMissingMembersFault) {
  const Value doc = parse(R"({"a":[1]})");
  EXPECT_THROW((void)doc.at("b"), ValueError);
  EXPECT_THROW((void)doc.at("a").at(1), ValueError);
  // The const operator[] on a missing key yields null instead of throwing, unlike at().
  EXPECT_TRUE(doc["missing"].is_null());
  // Looking up a key on an array throws, even through the const operator[].
  EXPECT_THROW((void)doc["a"]["x"], ValueError);
  EXPECT_THROW((void)doc["a"].get<bool>(), ValueError);
  // value() returns the given default when the key is absent.
  EXPECT_EQ(doc.value("missing", 3), 3);
  EXPECT_EQ(doc.find("a")->size(), 1u);
  EXPECT_EQ(doc.find("a").key(), "a");
  EXPECT_TRUE(doc.find("b") == doc.end());
  int n = 0;
  // Iterating an object visits its member values: only "a", with one element, so n is 1.
  for (const Value& item : doc) n += static_cast<int>(item.size());
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace velmora::core
