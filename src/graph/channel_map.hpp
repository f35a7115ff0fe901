#pragma once
// A run's channel values by name, in ascending byte order of the names: one shared JSON object.
//
// Copying a channel map adds a reference, so handing a state to a node, checkpointing it, fanning
// it out or seeding map items copies nothing. A change copies the member list only while another
// copy still holds it (copy on write), and never the values below it: those stay shared until they
// are changed themselves.
//
// Reading goes through the const members (begin/end/find/at ...); a change through operator[],
// insert_or_assign, erase, merge or mut(). As with any object of the engine's JSON value, a
// reference into the map is invalidated by the next change of it.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace velmora::graph {

class ChannelMap {
 public:
  using Object = core::Json::object_t;
  using value_type = Object::value_type;
  using const_iterator = Object::const_iterator;
  using iterator = Object::const_iterator;

  ChannelMap() : value_(core::Json::object()) {}
  ChannelMap(Object members) : value_(std::move(members)) {}
  ChannelMap(std::initializer_list<value_type> items) : value_(Object(items)) {}
  // Shares a JSON object as it is; a value of any other type gives an empty map.
  static ChannelMap share(core::Json object) {
    ChannelMap out;
    if (object.is_object()) out.value_ = std::move(object);
    return out;
  }

  // The members, read only; and the map as a JSON object value (shared, not copied).
  const Object& members() const { return value_.get_ref<const Object&>(); }
  const core::Json& value() const { return value_; }
  operator const core::Json&() const { return value_; }
  // Hands the object over, leaving this map empty.
  core::Json release() {
    core::Json out = std::move(value_);
    value_ = core::Json::object();
    return out;
  }
  // The members to change: copied first when another map shares them.
  Object& mut() { return value_.get_ref<Object&>(); }

  const_iterator begin() const { return members().begin(); }
  const_iterator end() const { return members().end(); }
  std::size_t size() const { return members().size(); }
  bool empty() const { return members().empty(); }
  const_iterator find(std::string_view key) const { return members().find(key); }
  const_iterator lower_bound(std::string_view key) const { return members().lower_bound(key); }
  bool contains(std::string_view key) const { return members().contains(key); }
  std::size_t count(std::string_view key) const { return members().count(key); }
  const core::Json& at(std::string_view key) const { return members().at(key); }

  core::Json& operator[](std::string_view key) { return mut()[key]; }
  core::Json& operator[](const char* key) { return mut()[std::string_view(key)]; }
  core::Json& operator[](const std::string& key) { return mut()[std::string_view(key)]; }
  template <typename K, typename V>
  void insert_or_assign(K&& key, V&& value) {
    mut().insert_or_assign(std::forward<K>(key), std::forward<V>(value));
  }
  template <typename K, typename... A>
  bool try_emplace(K&& key, A&&... args) {
    return mut().try_emplace(std::forward<K>(key), std::forward<A>(args)...).second;
  }
  template <typename K, typename V>
  bool emplace(K&& key, V&& value) {
    return try_emplace(std::forward<K>(key), std::forward<V>(value));
  }
  std::size_t erase(std::string_view key) {
    // A name that is not there changes nothing, and so copies nothing.
    return contains(key) ? mut().erase(key) : 0;
  }
  void merge(Object&& other) {
    if (!other.empty()) mut().merge(std::move(other));
  }
  void merge(ChannelMap other) {
    if (other.empty()) return;
    if (empty()) {
      value_ = std::move(other.value_);
      return;
    }
    mut().merge(std::move(other.mut()));
  }

  friend bool operator==(const ChannelMap& a, const ChannelMap& b) { return a.value_ == b.value_; }

 private:
  core::Json value_;  // always an object
};

}  // namespace velmora::graph
