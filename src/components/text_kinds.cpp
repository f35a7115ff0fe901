/*
 * Registers the text-processing component kinds: a fixed table pairs each kind name with the
 * builder that makes a component from its params, and text_kinds hands the table out as a span
 * without copying it.
 */
#include "components/kinds.hpp"
#include "components/text_builders.hpp"

namespace velmora::components {

namespace {
constexpr KindEntry kTextKinds[] = {
    {"jsonValidator", build_json_validator},
    {"outputParser", build_output_parser},
    {"textCleaner", build_text_cleaner},
    {"documentSplitter", build_document_splitter},
    {"htmlToText", build_html_to_text},
    {"csvParser", build_csv_parser},
    {"deduplicator", build_deduplicator},
    {"truncator", build_truncator},
    {"regexExtractor", build_regex_extractor},
    {"fieldMapper", build_field_mapper},
    {"fieldExtractor", build_field_extractor},
    {"sentenceWindowSplitter", build_sentence_window_splitter},
    {"languageDetector", build_language_detector},
    {"listJoiner", build_list_joiner},
};
}  // namespace

// The span views a namespace-scope array, so it stays valid for the whole program.
std::span<const KindEntry> text_kinds() {
  return kTextKinds;
}

}  // namespace velmora::components
