#pragma once
// YAML text to a checked graph definition: read, build the tree, check it, transform it,
// and validate the structure of the result.
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dsl/validator.hpp"
#include "graph/model.hpp"
#include "graph/validation.hpp"

namespace velmora::dsl {

struct DslError {
  struct Parse {
    std::string message;
  };
  struct Validation {
    std::vector<Diagnostic> errors;
  };
  struct Structural {
    std::vector<graph::ValidationError> errors;
  };
  std::variant<Parse, Validation, Structural> kind;
};

// "failed to parse graph YAML: ...", "graph DSL validation failed: ..." or
// "graph structural validation failed: ...", findings joined by "; ".
std::string to_string(const DslError& error);

std::expected<graph::GraphDefinition, DslError> compile_graph_yaml(std::string_view yaml);

}  // namespace velmora::dsl
