/*
 * Each identifier holds one string, and its ordering, equality, printing and hashing all defer to
 * that string, so two ids of one kind match exactly when their texts do.
 */
#pragma once
// Distinct identifier types over text: a node id cannot stand where an edge id is expected.
#include <compare>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace velmora::graph {

template <typename Tag>
class Id {
 public:
  Id() = default;
  // Explicit, so plain text never turns into an id without naming its kind.
  explicit Id(std::string value) : value_(std::move(value)) {}
  explicit Id(std::string_view value) : value_(value) {}
  explicit Id(const char* value) : value_(value) {}

  const std::string& str() const { return value_; }
  friend auto operator<=>(const Id&, const Id&) = default;
  friend bool operator==(const Id&, const Id&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Id& id) { return os << id.value_; }

 private:
  std::string value_;
};

using NodeId = Id<struct NodeIdTag>;
using EdgeId = Id<struct EdgeIdTag>;
using GraphId = Id<struct GraphIdTag>;
using RunId = Id<struct RunIdTag>;

}  // namespace velmora::graph

// Hashes as the held string does, letting ids key unordered containers.
template <typename Tag>
struct std::hash<velmora::graph::Id<Tag>> {
  std::size_t operator()(const velmora::graph::Id<Tag>& id) const noexcept {
    return std::hash<std::string>{}(id.str());
  }
};
