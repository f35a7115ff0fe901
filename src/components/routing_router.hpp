#pragma once
// Routers: write the name of the route a run should take into a channel.
#include "components/component.hpp"

namespace velmora::components {

// router: the first rule whose equals/contains match the text of `from`, else defaultRoute.
Built<ComponentFn> build_router(const Json& params);
// conditionalRouter: the first branch whose `when` predicate holds on the channels.
Built<ComponentFn> build_conditional_router(const Json& params);

}  // namespace velmora::components
