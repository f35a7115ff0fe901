// Graph definition reading and validation (the operation behind validate_graph_json). A
// definition that reads must write back to a text that reads as the same definition with the
// same findings, and the findings must be a JSON array.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "graph/model.hpp"
#include "graph/validation.hpp"
#include "sdk/operations.hpp"

using velmora::fuzz::check;
using velmora::fuzz::fail;
namespace graph = velmora::graph;

namespace {

void one(std::string_view text) {
  auto findings = velmora::sdk::validate_graph_json(text);
  auto def = graph::parse_graph_definition(text);
  check(findings.has_value() == def.has_value(), "the operation and the reader disagree on the text", text);
  if (!def) return;

  auto listed = velmora::core::parse_json(*findings, true);
  check(listed && listed->is_array(), "the findings are not a JSON array", *findings);

  std::string written = graph::write_graph_definition(*def);
  auto again = graph::parse_graph_definition(written);
  if (!again) fail("a written definition does not read back", written + " -> " + again.error());
  check(*again == *def, "a written definition reads as another definition", written);
  check(graph::write_graph_definition(*again) == written, "writing the definition again gives another text",
        written);
  check(graph::write_validation_errors(graph::validate_graph(*again)) == *findings,
        "the written definition has other findings", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    one(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& e) {
    velmora::fuzz::fail("an exception left validation", e.what());
  }
  return 0;
}
