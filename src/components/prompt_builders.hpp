#pragma once
// Builders of prompts, chat message lists and final answers.
#include "components/component.hpp"

namespace velmora::components {

// promptBuilder: renders its template; with a capsule, also records how the prompt was built
// (chunk order and provenance, discarded items, hashes of the prompt and the query).
Built<ComponentFn> build_prompt_builder(const Json& params);
// chatMessageBuilder: a list of {"role", "content"} messages from templates and channels.
Built<ComponentFn> build_chat_message_builder(const Json& params);
// answerBuilder: an answer text followed by numbered sources from a context list.
Built<ComponentFn> build_answer_builder(const Json& params);

}  // namespace velmora::components
