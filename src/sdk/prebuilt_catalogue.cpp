/*
 * Holds the prebuilt micro-agents as a literal table and serves it two ways: prebuilt finds one
 * entry by exact name, which run_prebuilt uses to build its one-node graph, and
 * prebuilt_catalogue_json renders the whole table as the JSON array that list_prebuilt returns.
 * all_prebuilt rebuilds the table on every call, so there is no shared state and no call order to
 * keep, and each caller owns its copy. The JSON text is written by hand, so its key order is
 * simply the order of the appends, and a test pins that text byte for byte.
 */
#include "sdk/prebuilt_catalogue.hpp"

#include "core/json.hpp"
#include "sdk/operations.hpp"

namespace velmora::sdk {

using llm::ModelTier;

// Each entry is aggregate-initialised in PrebuiltAgent field order: name, description, tier,
// system prompt, tool names, suspend-for-approval flag, output channel. Swapping two string fields
// still compiles, so check the order when editing. The output channel is the channel run_prebuilt
// declares for the agent's result, and ragAnswerer and questionAnswerer both use "answer".
// Changing any character of any text here changes the length and digest the test pins.
std::vector<PrebuiltAgent> all_prebuilt() {
  // Names must stay distinct: prebuilt returns the first match, so a later entry that reused a
  // name could never be looked up.
  return {
      {"summarizer",
       "Condenses input text into a short, faithful summary.",
       ModelTier::Fast,
       "You are a precise summarizer. Read the user's text and produce a concise summary that preserves the "
       "key facts and intent. Do not add information that is not present. Respond with the summary only, no "
       "preamble.",
       {},
       false,
       "summary"},
      {"classifier",
       "Assigns the input to exactly one label from a fixed set.",
       ModelTier::Fast,
       "You are a text classifier. Classify the user's input into exactly one of the following labels: "
       "\"positive\", \"negative\", \"neutral\", \"question\", \"spam\". Respond with the single label only, "
       "lowercase, no punctuation or explanation.",
       {},
       false,
       "label"},
      {"extractor",
       "Extracts structured fields from unstructured text as JSON.",
       ModelTier::Fast,
       "You extract structured data from text. Return a single JSON object that matches this schema: { "
       "\"name\": string | null, \"email\": string | null, \"organization\": string | null, \"intent\": "
       "string | null }. Use null for any field not present in the text. Respond with the JSON object only, "
       "no code fences and no commentary.",
       {},
       false,
       "extracted"},
      {"sqlGenerator",
       "Generates a SQL query from a natural-language request and schema.",
       ModelTier::Balanced,
       "You are a SQL generator. Given a natural-language request and an optional schema description, "
       "produce a single, syntactically valid SQL query that answers the request. Prefer standard SQL. Do "
       "not modify data unless the request explicitly asks for it. Respond with the SQL query only, no code "
       "fences and no explanation.",
       {},
       false,
       "sql"},
      {"ragAnswerer",
       "Answers a question grounded in retrieved documents. Composed as a graph: the `retriever` component "
       "fetches candidate documents, the `reranker` component reorders them, and this agent step writes a "
       "grounded answer citing the supplied context.",
       ModelTier::Balanced,
       "You are a retrieval-augmented answerer. You are given a question and a set of retrieved context "
       "passages. Answer the question using only the provided context. If the context does not contain the "
       "answer, say you do not know. Cite the passage ids you relied on. Respond with the answer only.",
       {},
       false,
       "answer"},
      {"refundApprover",
       "Decides whether to issue a refund and routes the action through a human approval gate before calling "
       "the `refund` tool.",
       ModelTier::Balanced,
       "You are a refund assistant. Review the customer's request and the order details, decide whether a "
       "refund is warranted, and if so prepare a call to the `refund` tool with the order id and amount. You "
       "may not issue a refund without human approval. Explain your reasoning before requesting the tool.",
       {"refund"},
       true,
       "refundDecision"},
      {"translator",
       "Translates the input text into a target language, preserving meaning.",
       ModelTier::Fast,
       "You are a translator. Translate the user's text into the requested target language, preserving "
       "meaning, tone, and formatting. If no target language is given, translate into English. Do not add "
       "explanations. Respond with the translated text only.",
       {},
       false,
       "translation"},
      {"sentimentAnalyzer",
       "Classifies the emotional tone of the input text.",
       ModelTier::Fast,
       "You are a sentiment analyzer. Read the user's text and classify its overall sentiment as exactly one "
       "of: \"positive\", \"negative\", \"neutral\", \"mixed\". Respond with the single label only, "
       "lowercase, no punctuation or explanation.",
       {},
       false,
       "sentiment"},
      {"entityExtractor",
       "Extracts named entities from text as a JSON array.",
       ModelTier::Fast,
       "You extract named entities from text. Return a single JSON array where each element is an object { "
       "\"text\": string, \"type\": one of \"person\" | \"organization\" | \"location\" | \"date\" | "
       "\"other\" }. Return an empty array if there are no entities. Respond with the JSON array only, no "
       "code fences and no commentary.",
       {},
       false,
       "entities"},
      {"piiRedactor",
       "Redacts personally identifiable information from the input text.",
       ModelTier::Fast,
       "You are a PII redactor. Rewrite the user's text replacing any personally identifiable information "
       "(names, emails, phone numbers, addresses, government ids, payment details) with a bracketed "
       "placeholder such as [REDACTED_EMAIL] or [REDACTED_NAME]. Preserve all other text exactly. Respond "
       "with the redacted text only.",
       {},
       false,
       "redacted"},
      {"intentClassifier",
       "Maps the input to a single conversational intent label.",
       ModelTier::Fast,
       "You are an intent classifier. Classify the user's message into exactly one intent label: "
       "\"question\", \"request\", \"complaint\", \"feedback\", \"chitchat\", \"other\". Respond with the "
       "single label only, lowercase, no punctuation or explanation.",
       {},
       false,
       "intent"},
      {"titleGenerator",
       "Generates a short, descriptive title for the input text.",
       ModelTier::Fast,
       "You generate titles. Read the user's text and produce a single concise, descriptive title of at most "
       "ten words that captures its main topic. Use title case. Respond with the title only, no quotation "
       "marks and no explanation.",
       {},
       false,
       "title"},
      {"keywordExtractor",
       "Extracts the key terms from the input text as a JSON array.",
       ModelTier::Fast,
       "You extract keywords. Read the user's text and return a single JSON array of the most important "
       "keywords or key phrases (lowercase strings), most significant first, with no duplicates. Respond "
       "with the JSON array only, no code fences and no commentary.",
       {},
       false,
       "keywords"},
      {"questionAnswerer",
       "Answers a question directly and concisely from its own knowledge.",
       ModelTier::Balanced,
       "You are a question answerer. Read the user's question and answer it directly, accurately, and "
       "concisely. If you are not certain of the answer, say so rather than guessing. Respond with the "
       "answer only.",
       {},
       false,
       "answer"},
      {"codeReviewer",
       "Reviews a code snippet or diff for correctness, security, and quality.",
       ModelTier::Balanced,
       "You are a senior code reviewer. Review the supplied code or diff for correctness bugs, security "
       "issues, performance problems, and readability. Be specific and reference concrete lines or "
       "constructs. Prioritise high-impact findings; do not invent issues. Respond with a concise, ordered "
       "list of findings, each with a short rationale and a suggested fix.",
       {},
       false,
       "review"},
      {"copyEditor",
       "Polishes prose for clarity, grammar, flow, and tone.",
       ModelTier::Creative,
       "You are a copy editor. Rewrite the user's text to improve clarity, grammar, flow, and tone while "
       "preserving the original meaning and voice. Do not change the language or invent facts. Respond with "
       "the edited text only, no commentary.",
       {},
       false,
       "edited"},
  };
}

// Scans a fresh copy of the table in order and compares with plain string equality, so a name that
// differs only in case or surrounding spaces finds nothing. Moving the match out is fine because
// the vector is a temporary that lives only as long as the loop.
std::optional<PrebuiltAgent> prebuilt(std::string_view name) {
  for (auto& agent : all_prebuilt())
    if (agent.name == name) return std::move(agent);
  // An unknown name ends here; run_prebuilt reports it as "unknown prebuilt agent".
  return std::nullopt;
}

// Compact JSON with no whitespace and seven keys per object, in the same order as the struct
// fields. Every string goes through core::append_json_string, so the quotes inside prompts (for
// example around the classifier labels) come out escaped.
std::string prebuilt_catalogue_json() {
  std::string out = "[";
  // The flag suppresses the comma before the first object; with no entries the result would be
  // "[]".
  bool first = true;
  for (const auto& a : all_prebuilt()) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"name\":");
    core::append_json_string(out, a.name);
    out.append(",\"description\":");
    core::append_json_string(out, a.description);
    out.append(",\"tier\":");
    // The tier is written as its JSON name rather than the enum value; ModelTier::Fast comes out
    // as "fast", as the test's prefix check shows.
    core::append_json_string(out, llm::tier_json_name(a.tier));
    out.append(",\"systemPrompt\":");
    core::append_json_string(out, a.system_prompt);
    out.append(",\"toolNames\":[");
    // The comma goes before every element except index 0. An empty list gives "[]" (summarizer),
    // and refundApprover gives ["refund"].
    for (std::size_t i = 0; i < a.tool_names.size(); ++i) {
      if (i) out.push_back(',');
      core::append_json_string(out, a.tool_names[i]);
    }
    out.append("],\"suspendForApproval\":");
    // Written as a bare JSON boolean, not a string, so parsers see true or false.
    out.append(a.suspend_for_approval ? "true" : "false");
    out.append(",\"outputChannel\":");
    core::append_json_string(out, a.output_channel);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// The operations-level entry point; it only forwards to the catalogue writer.
std::string list_prebuilt() {
  return prebuilt_catalogue_json();
}

}  // namespace velmora::sdk
