#pragma once
// The council: several members' outputs shown to each other under neutral labels, then ranked
// by the members' reviews.
#include <cstdint>
#include <string>
#include <string_view>

#include "components/component.hpp"

namespace velmora::components {

// A string as it is; an object's "content", else its "output" (strings only); else empty.
std::string council_content(const Json& value);
// 32-bit FNV-1a over the bytes.
std::uint32_t fnv1a32(std::string_view bytes);
// "A" ... "Z" for positions 0 to 25, then "M26", "M27", ...
std::string council_label(std::size_t position);

// councilAnonymize: labelled entries in an order fixed by the seed.
Built<ComponentFn> build_council_anonymize(const Json& params);
// councilAggregate: the labels ranked by a Borda count over the reviews.
Built<ComponentFn> build_council_aggregate(const Json& params);

}  // namespace velmora::components
