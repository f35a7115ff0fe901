#include "components/kinds.hpp"

namespace velmora::components {

std::span<const KindEntry> routing_kinds() { return {}; }

}  // namespace velmora::components
