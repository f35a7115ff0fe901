#include "components/prompt_template.hpp"

#include "components/routing_test_support.hpp"

namespace velmora::components {
namespace {

TEST(RenderTemplate, Placeholders) {
  graph::ChannelMap channels =
      testing::parse(
          R"({"name":"Ann","n":3,"obj":{"b":1,"a":[true]},"nil":null,"brace":"{{name}}","":"blank"})")
          .get<Json::object_t>();
  struct Case {
    const char* tmpl;
    const char* out;
  };
  const Case cases[] = {
      {"Hi {{ name }}!", "Hi Ann!"},
      {"Hi {{missing}}!", "Hi !"},
      {"Hi {{name", "Hi {{name"},
      {"{{name}} and {{name}}", "Ann and Ann"},
      {"{{n}}/{{obj}}/[{{nil}}]", R"(3/{"a":[true],"b":1}/[])"},
      {"{{brace}}", "{{name}}"},        // substituted text is not scanned again
      {"{{{name}}}", "}"},              // the name is "{name"
      {"{{a {{name}}", ""},             // the first "}}" closes the first "{{": name "a {{name"
      {"}} {{name}} {{", "}} Ann {{"},  // stray closers and an unclosed opener stay
      {"{{}}", "blank"},
      {"{{\t\xE2\x80\x83name\n}}", "Ann"},  // Unicode white space is trimmed too
      {"{{na me}}", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(render_template(c.tmpl, channels), c.out) << c.tmpl;
}

TEST(RenderTemplate, HostileTemplatesStayLinear) {
  graph::ChannelMap channels{{"x", "y"}};
  // A megabyte of unmatched openers: every search for "}}" would fail; one pass copies it all.
  std::string opens;
  for (int i = 0; i < 512 * 1024; ++i) opens += "{{";
  EXPECT_TRUE(render_template(opens, channels) == opens);
  // The same followed by one closer: the first opener takes everything up to it as a name.
  EXPECT_EQ(render_template(opens + "}}tail", channels), "tail");
  // Alternating placeholders and stray closing braces.
  std::string mixed, expected;
  for (int i = 0; i < 100000; ++i) {
    mixed += "{{x}}}";
    expected += "y}";
  }
  EXPECT_TRUE(render_template(mixed, channels) == expected);
}

}  // namespace
}  // namespace velmora::components
