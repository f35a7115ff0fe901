#include "agents/approval.hpp"

#include "core/json_write.hpp"
#include "core/sha256.hpp"

namespace velmora::agents {

Json canonical_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& element : value) out.push_back(canonical_json(element));
      return out;
    }
    case Json::value_t::object: {
      // The object type keeps its members sorted by name already; rebuilding by key keeps
      // this correct should that ever change.
      Json out = Json::object();
      for (const auto& [key, member] : value.items()) out[key] = canonical_json(member);
      return out;
    }
    default:
      return value;
  }
}

std::string canonical_json_text(const Json& value) {
  return core::write_json(value, core::FloatForm::Canonical);
}

std::string approval_key(std::string_view name, bool approval_by_arguments, const Json& arguments) {
  if (!approval_by_arguments) return std::string(name);
  std::string key(name);
  key.push_back('#');
  // The object type keeps members in byte order, so the value is written as it stands;
  // canonical_json would only make a copy in the same order.
  key.append(core::sha256_hex(canonical_json_text(arguments)));
  return key;
}

}  // namespace velmora::agents
