#pragma once
// The component kinds each family can build. The registry looks kinds up in these tables;
// a kind appears in a table only once its builder works.
#include <span>
#include <string_view>

#include "components/component.hpp"

namespace velmora::components {

struct KindEntry {
  std::string_view kind;
  Builder build;
};

std::span<const KindEntry> retrieval_kinds();  // retrieval and ranking
std::span<const KindEntry> text_kinds();       // text processing and extraction
std::span<const KindEntry> routing_kinds();    // routing, prompting, evaluation, council

}  // namespace velmora::components
