#pragma once
// Builders of the text processing and extraction kinds, one per kind.
#include "components/component.hpp"

// Unwraps a Built<T> into `var`, returning its error from the enclosing builder.
#define VELMORA_TEXT_TRY(var, expr) \
  auto var = (expr);                \
  if (!var) return std::unexpected(std::move(var).error())

namespace velmora::components {

Built<ComponentFn> build_text_cleaner(const Json& params);
Built<ComponentFn> build_html_to_text(const Json& params);
Built<ComponentFn> build_truncator(const Json& params);

Built<ComponentFn> build_document_splitter(const Json& params);
Built<ComponentFn> build_sentence_window_splitter(const Json& params);
Built<ComponentFn> build_csv_parser(const Json& params);

Built<ComponentFn> build_regex_extractor(const Json& params);
Built<ComponentFn> build_field_extractor(const Json& params);
Built<ComponentFn> build_field_mapper(const Json& params);
Built<ComponentFn> build_json_validator(const Json& params);
Built<ComponentFn> build_output_parser(const Json& params);
Built<ComponentFn> build_language_detector(const Json& params);

Built<ComponentFn> build_list_joiner(const Json& params);
Built<ComponentFn> build_deduplicator(const Json& params);

// The single-entry update most kinds return.
inline graph::ChannelMap one_channel(const std::string& name, Json value) {
  graph::ChannelMap out;
  out.emplace(name, std::move(value));
  return out;
}

}  // namespace velmora::components
