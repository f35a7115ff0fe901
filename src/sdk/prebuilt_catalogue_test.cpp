/*
 * Holds the catalogue's text and lookup to fixed expectations. The first test parses the JSON,
 * checks the entry count, the first and last names, the opening bytes, and each object's shape. It
 * also checks that only refundApprover lists a tool and asks for approval, then pins the exact
 * length and SHA-256 digest. The second test shows that lookup is exact and spot-checks fields.
 */
#include "sdk/prebuilt_catalogue.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/sha256.hpp"

namespace velmora::sdk {
namespace {

TEST(PrebuiltCatalogue, ListsSixteenEntriesWithAllKeysInOrder) {
  const std::string text = prebuilt_catalogue_json();
  auto list = core::parse_json(text);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 16u);
  EXPECT_EQ((*list)[0]["name"], "summarizer");
  EXPECT_EQ((*list)[15]["name"], "copyEditor");
  // rfind starting at position 0 can only match at offset 0, so this is a starts-with check: it
  // yields 0 when the text begins with the prefix and npos otherwise.
  EXPECT_EQ(text.rfind(R"([{"name":"summarizer","description":"Condenses input text into a short, faithful summary.",)"
                       R"("tier":"fast","systemPrompt":"You are a precise summarizer.)",
                       0),
            0u);
  int with_tools = 0;
  for (const auto& e : *list) {
    // Exactly seven keys per object; adding a field to the JSON writer means updating this count.
    ASSERT_EQ(e.size(), 7u) << e.dump();
    EXPECT_NE(e["tier"], "frontier");
    if (!e["toolNames"].empty()) {
      ++with_tools;
      EXPECT_EQ(e["name"], "refundApprover");
      EXPECT_EQ(e["toolNames"], core::Json::array({"refund"}));
      EXPECT_EQ(e["suspendForApproval"], true);
    } else {
      EXPECT_EQ(e["suspendForApproval"], false);
    }
  }
  // Exactly one catalogue entry may have tools, and it must be the one that suspends for approval.
  EXPECT_EQ(with_tools, 1);
  // Digest of the catalogue text as produced independently from the published tables; it pins
  // every character of the long prompts.
  EXPECT_EQ(text.size(), 7780u);
  EXPECT_EQ(core::sha256_hex(text), "17b4a865c2da56a1ed88eb948638dcd4f9eea4d2d660c33f9d562b46f66bd554");
}

TEST(PrebuiltCatalogue, LookupIsExact) {
  EXPECT_TRUE(prebuilt("summarizer"));
  EXPECT_FALSE(prebuilt("Summarizer"));
  EXPECT_FALSE(prebuilt(" summarizer"));
  // The two answerers share one output channel name, so a change to either must keep them equal or
  // update this test.
  EXPECT_EQ(prebuilt("questionAnswerer")->output_channel, prebuilt("ragAnswerer")->output_channel);
  EXPECT_EQ(prebuilt("copyEditor")->tier, llm::ModelTier::Creative);
  EXPECT_EQ(prebuilt("classifier")->system_prompt,
            "You are a text classifier. Classify the user's input into exactly one of the following labels: "
            "\"positive\", \"negative\", \"neutral\", \"question\", \"spam\". Respond with the single label only, "
            "lowercase, no punctuation or explanation.");
}

}  // namespace
}  // namespace velmora::sdk
