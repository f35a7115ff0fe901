/*
 * Drives each builder through run_kind, which builds a component from params JSON, runs it on
 * channels JSON and returns the written channels as JSON text. It also uses build_error, which
 * returns the build error message, or "built" on success. The cases cover rendering, the capsule
 * record, chat messages, answers with sources and build-time errors.
 */
#include "components/prompt_builders.hpp"

#include "components/routing_test_support.hpp"
#include "core/sha256.hpp"

namespace velmora::components {
namespace {

using testing::build_error;
using testing::parse;
using testing::run_kind;

// The unrelated channel "other" is not copied, and the missing ctx renders as nothing.
TEST(PromptBuilder, RendersAndWritesOnlyItsChannel) {
  EXPECT_EQ(run_kind(build_prompt_builder, R"({"template":"Q: {{q}} C: {{ctx}}","into":"prompt"})",
                     R"({"q":"why?","other":1})"),
            R"({"prompt":"Q: why? C: "})");
}

TEST(PromptBuilder, CapsuleRecordsHowThePromptWasBuilt) {
  const char* params = R"({"template":"{{q}}","into":"prompt",
      "capsule":{"into":"cap","chunksFrom":"chunks","queryFrom":"q","discardedFrom":["d1","gone","d2"]}})";
  const char* channels =
      R"({"q":"why?","chunks":[{"id":"d1"},{"id":7,"provenance":[{"stage":"bm25"}]},"bare"],
      "d1":[{"id":"x"}],"d2":"not a list"})";
  // A chunk object without provenance gets an empty one, and the bare string gets a null id. Only
  // d1 holds an array: "gone" is missing and d2 is not a list. The template renders to the query
  // text, so both hashes match.
  Json out = parse(run_kind(build_prompt_builder, params, channels));
  EXPECT_EQ(out["prompt"], "why?");
  const Json& cap = out["cap"];
  EXPECT_EQ(cap["order"], parse(R"(["d1",7,null])"));
  EXPECT_EQ(
      cap["chunks"],
      parse(
          R"([{"id":"d1","provenance":[]},{"id":7,"provenance":[{"stage":"bm25"}]},{"id":null,"provenance":[]}])"));
  EXPECT_EQ(cap["discarded"], parse(R"([{"id":"x"}])"));
  EXPECT_EQ(cap["renderedHash"], core::sha256_hex("why?"));
  EXPECT_EQ(cap["queryHash"], core::sha256_hex("why?"));
  // The capsule has exactly five keys.
  EXPECT_EQ(cap.size(), 5u);

  // Missing channels: empty lists, and the query hash is the digest of the empty text.
  Json empty = parse(run_kind(
      build_prompt_builder,
      R"({"template":"t","into":"p","capsule":{"into":"cap","chunksFrom":"c","queryFrom":"q"}})", "{}"));
  EXPECT_EQ(empty["cap"]["queryHash"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty["cap"]["order"], Json::array());
  EXPECT_EQ(empty["cap"]["discarded"], Json::array());

  // One channel for both: the capsule wins.
  Json same = parse(run_kind(
      build_prompt_builder,
      R"({"template":"t","into":"p","capsule":{"into":"p","chunksFrom":"c","queryFrom":"q"}})", "{}"));
  // The prompt text is written first and then replaced by the capsule object. Its renderedHash
  // still covers the rendered text "t".
  EXPECT_TRUE(same["p"].is_object());
  EXPECT_EQ(same["p"]["renderedHash"], core::sha256_hex("t"));
}

TEST(PromptBuilder, BuildErrors) {
  struct Case {
    const char* params;
    const char* error;
  };
  // A string capsule reports a missing `into` from the capsule read, even though the top-level
  // into is present. discardedFrom entries are checked by index. A null capsule builds, so
  // build_error returns "built".
  const Case cases[] = {
      {R"({"into":"p"})", "component promptBuilder: missing required param `template`"},
      {R"({"template":1,"into":"p"})",
       "component promptBuilder: param `template` is invalid: expected a string"},
      {R"({"template":"t","into":"p","capsule":"cap"})",
       "component promptBuilder: missing required param `into`"},
      {R"({"template":"t","into":"p","capsule":{"into":"c","queryFrom":"q"}})",
       "component promptBuilder: missing required param `chunksFrom`"},
      {R"({"template":"t","into":"p","capsule":{"into":"c","chunksFrom":"k","queryFrom":"q","discardedFrom":[1]}})",
       "component promptBuilder: param `discardedFrom` is invalid: entry 0 is not a string"},
      {R"({"template":"t","into":"p","capsule":null})", "built"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error(build_prompt_builder, c.params), c.error) << c.params;
}

TEST(ChatMessageBuilder, MessagesFromTemplatesAndChannels) {
  const char* params = R"({"into":"msgs","systemFrom":"sys","messages":[
      {"role":"system","content":"Be brief."},
      {"role":"user","content":"Q: {{q}}","contentFrom":"ignored"},
      {"role":"assistant","content":5,"contentFrom":"draft"},
      {"role":"user","contentFrom":"missing"}]})";
  // The systemFrom message comes first, then the four specs in order. A string content wins over
  // contentFrom. Content 5 is not a string, so draft is read and its object becomes JSON text. A
  // missing contentFrom channel gives empty content.
  EXPECT_EQ(run_kind(build_chat_message_builder, params,
                     R"({"sys":"You help.","q":"2+2","draft":{"n":4},"ignored":"x"})"),
            R"({"msgs":[{"content":"You help.","role":"system"},{"content":"Be brief.","role":"system"},)"
            R"({"content":"Q: 2+2","role":"user"},{"content":"{\"n\":4}","role":"assistant"},)"
            R"({"content":"","role":"user"}]})");
  // An empty or missing system channel adds no message.
  const char* one = R"({"into":"m","systemFrom":"sys","messages":[{"role":"user","content":"hi"}]})";
  for (const char* channels : {R"({"sys":""})", "{}"})
    EXPECT_EQ(run_kind(build_chat_message_builder, one, channels),
              R"({"m":[{"content":"hi","role":"user"}]})");
}

TEST(ChatMessageBuilder, BuildErrors) {
  struct Case {
    const char* messages;
    const char* reason;
  };
  // A null or object messages value fails the array check. A missing role is caught before content
  // is looked at. A null content, or an array content with a numeric contentFrom, fails because
  // there is no string source.
  const Case cases[] = {
      {"null", "expected an array of { role, content|contentFrom }"},
      {R"({"role":"user"})", "expected an array of { role, content|contentFrom }"},
      {R"([{"role":"user","content":"a"},{"content":"b"}])", "message 1 is missing a string `role`"},
      {R"([{"role":"tool","content":"a"}])", "message 0 has unknown role `tool`"},
      {R"([{"role":"user","content":null}])", "message 0 needs `content` or `contentFrom`"},
      {R"([{"role":"user","content":["a"],"contentFrom":3}])", "message 0 needs `content` or `contentFrom`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        build_error(build_chat_message_builder, std::string(R"({"into":"m","messages":)") + c.messages + "}"),
        std::string("component chatMessageBuilder: param `messages` is invalid: ") + c.reason)
        << c.messages;
  EXPECT_EQ(build_error(build_chat_message_builder, R"({"into":"m"})"),
            "component chatMessageBuilder: missing required param `messages`");
  // Here systemFrom is bad and messages is not an array. The systemFrom error is reported because
  // it is read first.
  EXPECT_EQ(build_error(build_chat_message_builder, R"({"into":"m","systemFrom":1,"messages":"x"})"),
            "component chatMessageBuilder: param `systemFrom` is invalid: expected a string");
}

TEST(AnswerBuilder, AnswerWithSources) {
  struct Case {
    const char* params;
    const char* channels;
    const char* out;
  };
  // The cases cover a numeric id being dropped, a plain string that is its own text, and an item
  // without content printed whole. An empty list or a non-list context gives the plain answer. A
  // missing answer still keeps the Sources block, and in the template case {{a}} renders empty.
  const Case cases[] = {
      {R"({"from":"a","into":"o"})", R"({"a":"42"})", R"({"o":"42"})"},
      {R"({"from":"a","into":"o","contextFrom":"ctx"})", R"({"a":"42","ctx":[{"id":"d1","content":"x"}]})",
       R"({"o":"42\n\nSources:\n[1] d1: x"})"},
      {R"({"from":"a","into":"o","contextFrom":"ctx"})",
       R"({"a":"42","ctx":[{"id":"d1","content":"x"},{"id":2,"content":{"k":1}},"plain",{"id":"d4"}]})",
       R"({"o":"42\n\nSources:\n[1] d1: x\n[2] {\"k\":1}\n[3] plain\n[4] d4: {\"id\":\"d4\"}"})"},
      {R"({"from":"a","into":"o","contextFrom":"ctx"})", R"({"a":"42","ctx":[]})", R"({"o":"42"})"},
      {R"({"from":"a","into":"o","contextFrom":"ctx"})", R"({"a":"42","ctx":"not a list"})", R"({"o":"42"})"},
      {R"({"from":"a","into":"o","contextFrom":"ctx"})", R"({"ctx":["c"]})",
       R"({"o":"\n\nSources:\n[1] c"})"},
      // The template sees only the answer and the citations, never the run's channels.
      {R"({"from":"a","into":"o","contextFrom":"ctx","template":"<{{answer}}|{{citations}}|{{a}}>"})",
       R"({"a":"42","ctx":[{"id":"d1","content":"x"}]})", R"({"o":"<42|[1] d1: x|>"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_kind(build_answer_builder, c.params, c.channels), c.out) << c.channels;
  // A non-string template is rejected at build time.
  EXPECT_EQ(build_error(build_answer_builder, R"({"from":"a","into":"o","template":false})"),
            "component answerBuilder: param `template` is invalid: expected a string");
}

}  // namespace
}  // namespace velmora::components
