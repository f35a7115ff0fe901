#include "components/kinds.hpp"

namespace velmora::components {

std::span<const KindEntry> retrieval_kinds() { return {}; }

}  // namespace velmora::components
