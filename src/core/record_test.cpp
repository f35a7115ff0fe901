#include "core/record.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velmora::core {
namespace {

TEST(Member, AbsentOnlyWhenMissingOrNotAnObject) {
  const Value object = Value::parse(R"({"n":null,"s":"x","o":{"k":1}})");
  ASSERT_NE(member(object, "n"), nullptr);
  EXPECT_TRUE(member(object, "n")->is_null());
  EXPECT_EQ(*member(object, "s"), "x");
  EXPECT_EQ(member(object, "missing"), nullptr);
  // Not an object: every lookup is absent, nothing throws.
  for (const char* text : {"null", "[1]", "\"s\"", "3", "true"})
    EXPECT_EQ(member(Value::parse(text), "s"), nullptr) << text;
  // The pointer is into the object, not to a copy.
  EXPECT_EQ(member(object, "o"), &object["o"]);

  EXPECT_EQ(non_null_member(object, "n"), nullptr);
  EXPECT_EQ(non_null_member(object, "missing"), nullptr);
  EXPECT_EQ(non_null_member(object, "s"), member(object, "s"));
  EXPECT_EQ(non_null_member(Value::parse("[null]"), "0"), nullptr);
}

std::expected<int, const char*> number(int n) {
  if (n < 0) return std::unexpected("negative");
  if (n > 100) return std::unexpected("too big");
  return n;
}

std::expected<std::unique_ptr<int>, const char*> boxed(int n) {
  VELMORA_TRY(int v, number(n));
  return std::make_unique<int>(v);
}

// The caller's error type differs (a const char* becomes a std::string), and a move-only value
// is moved out.
std::expected<int, std::string> sum(int a, int b) {
  VELMORA_TRY(auto first, boxed(a));
  VELMORA_TRY(int second, number(b));
  return *first + second;
}

std::expected<void, std::string> nonzero(int n) {
  if (n == 0) return std::unexpected(std::string("zero"));
  return {};
}

std::expected<int, std::string> quotient(int a, int b) {
  VELMORA_RETURN_IF_ERROR(number(a));
  VELMORA_RETURN_IF_ERROR(nonzero(b));
  return a / b;
}

TEST(Try, ReturnsTheFirstErrorAndOtherwiseTheValue) {
  EXPECT_EQ(sum(2, 3), 5);
  EXPECT_EQ(sum(-1, 3).error(), "negative");
  EXPECT_EQ(sum(1, 200).error(), "too big");
  EXPECT_EQ(sum(-1, 200).error(), "negative");

  EXPECT_EQ(quotient(6, 3), 2);
  EXPECT_EQ(quotient(-6, 0).error(), "negative");
  EXPECT_EQ(quotient(6, 0).error(), "zero");
}

}  // namespace
}  // namespace velmora::core
