/*
 * Maps the prompt, routing, evaluation and council kind names to their builders. The registry
 * searches this table after the retrieval and text tables. Each name must also be in the
 * registry's listing to be buildable.
 */
#include "components/council_kinds.hpp"
#include "components/eval_evaluator.hpp"
#include "components/kinds.hpp"
#include "components/prompt_builders.hpp"
#include "components/routing_router.hpp"

namespace velmora::components {

namespace {
constexpr KindEntry kRoutingKinds[] = {
    {"promptBuilder", build_prompt_builder},
    {"router", build_router},
    {"answerBuilder", build_answer_builder},
    {"evaluator", build_evaluator},
    {"chatMessageBuilder", build_chat_message_builder},
    {"conditionalRouter", build_conditional_router},
    {"councilAnonymize", build_council_anonymize},
    {"councilAggregate", build_council_aggregate},
};
}  // namespace

std::span<const KindEntry> routing_kinds() {
  return kRoutingKinds;
}

}  // namespace velmora::components
