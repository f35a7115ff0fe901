#pragma once
// Structural validation of a graph definition: every finding, never a failure.
#include <string>
#include <string_view>
#include <vector>

#include "graph/model.hpp"

namespace velmora::graph {

enum class ValidationErrorCode {
  DuplicateNodeId,
  DuplicateEdgeId,
  MissingEntryNode,
  InvalidEdgeReference,
  CycleDetected,
  InvalidConditionFormat,
  MultipleErrorEdges,
};

std::string_view to_string(ValidationErrorCode code);

struct ValidationError {
  ValidationErrorCode code;
  std::string message;
  std::vector<std::string> path;
  bool operator==(const ValidationError&) const = default;
};

std::vector<ValidationError> validate_graph(const GraphDefinition& def);

// `[{"code":..,"message":..,"path":[..]},...]`, compact; "[]" when empty.
std::string write_validation_errors(const std::vector<ValidationError>& errors);

}  // namespace velmora::graph
