// Lookup from URL paths to values: a tree of path segments in which any node
// may hold a value, with a default value at the root. A lookup gives the
// value of the deepest matching node that holds one and the path below it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace velmarond {

// The non-empty pieces of path between slashes, in order: "/a//b/" and
// "a/b" both give {"a", "b"}.
std::vector<std::string> normalizedSplit(std::string_view path);

namespace detail {
template <typename T>
struct NullableHandle : std::is_pointer<T> {};
template <typename T>
struct NullableHandle<std::shared_ptr<T>> : std::true_type {};
template <typename F>
struct NullableHandle<std::function<F>> : std::true_type {};
}  // namespace detail

template <typename T>
class Router {
 public:
  struct Node {
    std::optional<T> value;
    std::vector<std::pair<int, std::unique_ptr<Node>>> children;

    Node* child(int id) const {
      for (const auto& [childId, node] : children)
        if (childId == id) return node.get();
      return nullptr;
    }
    Node* addChild(int id, std::unique_ptr<Node> node) {
      children.emplace_back(id, std::move(node));
      return children.back().second.get();
    }
  };

  explicit Router(T defaultValue) { setDefault(std::move(defaultValue)); }

  // Attaches value to the node of path, creating the missing nodes and
  // replacing any value the node held. An empty path ("", "/", "//")
  // replaces the default.
  void mount(std::string_view path, T value) {
    checkPresent(value);
    Node* node = &root_;
    for (const std::string& segment : normalizedSplit(path)) {
      auto [it, added] = segmentIds_.try_emplace(segment, static_cast<int>(segmentIds_.size()));
      Node* next = node->child(it->second);
      node = next ? next : node->addChild(it->second, std::make_unique<Node>());
    }
    node->value = std::move(value);
  }

  // The value of the deepest node along path that holds one (the default
  // when none does) and the segments below that node joined by "/". Never
  // fails. The value refers into the router: it stays valid until the node's
  // value is replaced.
  std::pair<const T&, std::string> route(std::string_view path) const {
    const std::vector<std::string> segments = normalizedSplit(path);
    const Node* node = &root_;
    const T* best = &*root_.value;
    size_t depth = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
      auto id = segmentIds_.find(segments[i]);
      if (id == segmentIds_.end()) break;
      node = node->child(id->second);
      if (node == nullptr) break;
      if (node->value) {
        best = &*node->value;
        depth = i + 1;
      }
    }
    std::string remainder;
    for (size_t i = depth; i < segments.size(); ++i) {
      if (i > depth) remainder.push_back('/');
      remainder += segments[i];
    }
    return {*best, std::move(remainder)};
  }

  // Replaces the root's value.
  void setDefault(T value) {
    checkPresent(value);
    root_.value = std::move(value);
  }
  const T& defaultValue() const { return *root_.value; }

  const Node& root() const { return root_; }
  // The id given to a segment text when it was first mounted; none when it
  // never was.
  std::optional<int> segmentId(std::string_view segment) const {
    auto it = segmentIds_.find(std::string(segment));
    if (it == segmentIds_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Handler values (shared pointers, functions) must not be null.
  static void checkPresent(const T& value) {
    if constexpr (detail::NullableHandle<T>::value) {
      if (value == nullptr) throw Defect("a router value must not be null");
    }
  }

  std::unordered_map<std::string, int> segmentIds_;
  Node root_;
};

template <typename T>
std::shared_ptr<Router<T>> newRouter(T defaultValue) {
  return std::make_shared<Router<T>>(std::move(defaultValue));
}

}  // namespace velmarond
