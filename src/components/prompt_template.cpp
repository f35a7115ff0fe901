/*
 * Expands "{{name}}" placeholders in one left-to-right pass. It finds an opener and the first
 * closer after it, copies the literal text before the opener, and substitutes the channel text for
 * the trimmed name. It then resumes after the closer. Each search starts past the previous match,
 * so the work stays linear in the template's length.
 */
#include "components/prompt_template.hpp"

#include "components/component.hpp"
#include "core/unicode.hpp"

namespace velmora::components {

std::string render_template(std::string_view tmpl, const graph::ChannelMap& channels) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    std::size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    // Searching from open + 2 lets "{{}}" close at once, with an empty name.
    std::size_t close = tmpl.find("}}", open + 2);
    // No "}}" after this "{{" means none after any later one either: the rest is literal.
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(pos, open - pos));
    std::string_view name = core::trim(tmpl.substr(open + 2, close - open - 2));
    auto it = channels.find(std::string(name));
    if (it != channels.end()) out += value_to_text(it->second);
    pos = close + 2;
  }
  if (pos < tmpl.size()) out.append(tmpl.substr(pos));
  return out;
}

}  // namespace velmora::components
