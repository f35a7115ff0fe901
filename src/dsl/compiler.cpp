/*
 * Compiles graph YAML and renders its failures. compile_graph_yaml reads the YAML, builds the
 * syntax tree, checks it, transforms it and validates the resulting definition, stopping at the
 * first stage that fails. Each stage's failure becomes its own DslError kind. to_string visits
 * that variant and puts the stage's prefix before the joined findings.
 */
#include "dsl/compiler.hpp"

#include <algorithm>

#include "dsl/parser.hpp"
#include "dsl/transformer.hpp"
#include "dsl/yaml_reader.hpp"

namespace velmora::dsl {
namespace {

// Appends each item's text after the prefix with "; " between them; an empty list leaves only the
// prefix.
template <typename Item, typename Text>
std::string joined(std::string prefix, const std::vector<Item>& items, Text text) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) prefix.append("; ");
    prefix.append(text(items[i]));
  }
  return prefix;
}

}  // namespace

std::string to_string(const DslError& error) {
  struct Print {
    std::string operator()(const DslError::Parse& p) const {
      return "failed to parse graph YAML: " + p.message;
    }
    std::string operator()(const DslError::Validation& v) const {
      return joined("graph DSL validation failed: ", v.errors,
                    [](const Diagnostic& d) { return to_string(d); });
    }
    std::string operator()(const DslError::Structural& s) const {
      return joined("graph structural validation failed: ", s.errors,
                    [](const graph::ValidationError& e) -> const std::string& { return e.message; });
    }
  };
  return std::visit(Print{}, error.kind);
}

std::expected<graph::GraphDefinition, DslError> compile_graph_yaml(std::string_view yaml) {
  auto document = read_yaml(yaml);
  if (!document) return std::unexpected(DslError{DslError::Parse{std::move(document.error())}});

  // The file name is fixed, so every diagnostic location reads graph.yaml:1:1.
  GraphAst ast = build_graph_ast(*document, "graph.yaml");
  std::vector<Diagnostic> errors = validate_graph_ast(ast);
  // Only errors block compilation; warnings such as a cycle without a recursion limit are dropped
  // here.
  std::erase_if(errors, [](const Diagnostic& d) { return d.severity != Severity::Error; });
  if (!errors.empty()) return std::unexpected(DslError{DslError::Validation{std::move(errors)}});

  graph::GraphDefinition def = transform_graph(ast);
  auto findings = graph::validate_graph(def);
  // Any structural finding fails the compile, even after the tree checks passed.
  if (!findings.empty()) return std::unexpected(DslError{DslError::Structural{std::move(findings)}});
  return def;
}

}  // namespace velmora::dsl
