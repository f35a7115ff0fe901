#include "components/kinds.hpp"

namespace velmora::components {

std::span<const KindEntry> text_kinds() { return {}; }

}  // namespace velmora::components
