#pragma once
// Syntax tree to graph definition, field by field; never fails.
#include "dsl/ast.hpp"
#include "graph/model.hpp"

namespace velmora::dsl {

graph::GraphDefinition transform_graph(const GraphAst& ast);

}  // namespace velmora::dsl
