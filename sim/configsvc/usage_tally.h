// Bytes in the regular files below folders, kept the way a file system keeps its quota
// figures: a folder asked about is read once and its folders are watched (inotify); every
// change reported in them moves the figures of the folders above it, so a later question
// costs what changed since, not the size of the tree. The reports are read when a
// question comes; a lost report (the kernel's queue overflowed) or a watch that cannot be
// added makes the figures be read again from the folders.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pellix/error.h"
#include "sim/core/fd.h"
#include "sim/core/tree.h"

namespace tavsim::configsvc {

class UsageTally {
 public:
  // Fails when the kernel gives no watch instance.
  [[nodiscard]] static pellix::Result<std::unique_ptr<UsageTally>> New();
  ~UsageTally();
  UsageTally(const UsageTally&) = delete;
  UsageTally& operator=(const UsageTally&) = delete;

  // Bytes in the regular files at or below the folder abs of tree (as Tree::Usage).
  [[nodiscard]] pellix::Result<std::uint64_t> Usage(const core::Tree& tree, std::string_view abs);
  // How many times folders were read whole (first questions and re-reads).
  [[nodiscard]] std::size_t scans() const;

 private:
  struct Node {
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node();  // frees the folders below without recursion: trees can nest deep
    std::string name;  // the name in its parent; a root's is its absolute path
    Node* parent = nullptr;
    int wd = -1;
    std::uint64_t total = 0;  // bytes at or below
    std::map<std::string, std::uint64_t> files;
    std::map<std::string, std::unique_ptr<Node>> dirs;
  };
  struct Root {
    core::Tree tree;
    std::unique_ptr<Node> node;
  };
  explicit UsageTally(core::UniqueFd fd) : fd_(std::move(fd)) {}

  [[nodiscard]] pellix::Status Scan(Node& node, int dir);
  [[nodiscard]] pellix::Status Watch(Node& node, int dir);
  static std::string PathOf(const Node& node);
  [[nodiscard]] static pellix::Result<core::UniqueFd> OpenFolder(const Root& root, const Node& node);
  void Add(Node* node, std::int64_t delta);
  void Forget(Node& node);  // unwatches the node's folders
  void DropRoot(const std::string& path);
  // Reads every queued report and applies it; false when a report was lost.
  void Drain();
  void Refresh(Node& node, const std::string& name);
  void Remove(Node& node, const std::string& name);
  Root* RootOf(Node* node);

  core::UniqueFd fd_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Root> roots_;
  std::unordered_map<int, Node*> by_wd_;
  std::size_t scans_ = 0;
};

}  // namespace tavsim::configsvc
