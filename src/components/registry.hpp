#pragma once
// Builds component kinds by name.
#include <span>
#include <string>
#include <string_view>

#include "components/component.hpp"
#include "runtime/node.hpp"

namespace velmora::components {

class ComponentRegistry {
 public:
  // Every kind name, in listing order.
  static std::span<const std::string_view> kind_names();
  // The computation of a kind over the given parameters; a kind without a builder is
  // unknown.
  static Built<ComponentFn> build(std::string_view kind, const Json& params);
  // The same computation as a node handler whose result is ready at once.
  static Built<runtime::NodeHandler> build_handler(std::string_view kind, const Json& params);
  // The compact JSON array of the kinds that can be built, in listing order.
  static std::string list_components();
};

}  // namespace velmora::components
