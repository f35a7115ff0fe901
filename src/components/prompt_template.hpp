#pragma once
// "{{name}}" placeholders filled with the text of channels.
#include <string>
#include <string_view>

#include "graph/model.hpp"

namespace velmora::components {

// Replaces every "{{name}}" (name trimmed of white space) by the text of the channel called name,
// or by nothing when there is no such channel. A "{{" without a later "}}" is copied as it is.
// Substituted text is never scanned again, and the whole pass is linear in the template's length.
std::string render_template(std::string_view tmpl, const graph::ChannelMap& channels);

}  // namespace velmora::components
