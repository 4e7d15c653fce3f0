// A folder tree confined to its root: every path is cleaned lexically, must lie under
// the root, and is resolved beneath the root's descriptor, so neither ".." nor a
// symbolic link can lead out of it.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"
#include "sim/core/fd.h"

namespace tavsim::core {

inline constexpr pellix::Sentinel kOutsideRoot{"path leaves its root", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kAlreadyExists{"already exists", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kChangedWhileWalked{"folder changed while it was walked", pellix::Kind::kConflict};

// True for a name that is one safe folder name: not empty, no "/" or NUL, not "." or
// "..", no leading "-".
bool SafeSegment(std::string_view name);

// "/a/./b//../c/" -> "/a/c"; ".." stops at "/". The input must be absolute.
std::string CleanAbsolute(std::string_view path);

// What WalkBelow calls on its way; `entry` is required, the others may be left empty.
struct FolderWalk {
  // An entry of the open folder dir, with its lstat; true descends into it (a folder).
  std::function<pellix::Result<bool>(int dir, const std::string& name, const struct stat& st)> entry;
  // The folder just descended into, open as dir, before its entries are read.
  std::function<pellix::Status(int dir)> enter;
  // The folder dir once its entries are all met, before the walk climbs back out of it.
  std::function<pellix::Status(int dir)> leave;
  // Back in the folder parent, out of its folder name.
  std::function<pellix::Status(int parent, const std::string& name)> left;
};

// Walks the entries below the open folder top, parents before children, without
// recursion and with two descriptors open whatever the depth (a user's folders can nest
// deeper than a thread's stack or the process's descriptors reach): it climbs back through
// ".." and fails with kChangedWhileWalked unless that is the folder it came from. A
// folder is entered without following a link and must be the one its entry showed; an
// entry gone before the walk reaches it is passed over.
[[nodiscard]] pellix::Status WalkBelow(int top, const FolderWalk& walk);

class Tree {
 public:
  // Opens the tree whose root is the absolute folder root, creating it (and its
  // parents) when create is set.
  [[nodiscard]] static pellix::Result<Tree> Open(std::string_view root, bool create);

  // The tree rooted at the folder abs inside this one (made first when create is set),
  // opened beneath this tree's root.
  [[nodiscard]] pellix::Result<Tree> Subtree(std::string_view abs, bool create) const;

  const std::string& root() const { return root_; }
  // The path of abs below the root ("" for the root itself); kOutsideRoot when abs is
  // not absolute, holds a NUL, or lies outside.
  [[nodiscard]] pellix::Result<std::string> Relative(std::string_view abs) const;
  bool Contains(std::string_view abs) const { return Relative(abs).has_value(); }

  // Opens abs beneath the root (O_CLOEXEC added); kNotFound when it does not exist.
  [[nodiscard]] pellix::Result<UniqueFd> OpenAt(std::string_view abs, int flags, mode_t mode = 0) const;
  [[nodiscard]] pellix::Result<bool> Exists(std::string_view abs) const;
  [[nodiscard]] pellix::Result<bool> IsDir(std::string_view abs) const;
  // Creates abs and the folders above it; an existing folder is fine.
  [[nodiscard]] pellix::Status MakeDirs(std::string_view abs, mode_t mode = 0755) const;
  // Removes abs and everything below it (links are removed, never followed);
  // kNotFound when it does not exist. The root itself cannot be removed.
  [[nodiscard]] pellix::Status RemoveTree(std::string_view abs) const;
  // Renames from to to, creating the folders above to; kAlreadyExists when to exists.
  [[nodiscard]] pellix::Status Rename(std::string_view from, std::string_view to) const;
  // Copies the tree at from to the new path to (reflinked where the file system
  // allows it), keeping modes (without set-id bits) and times, and owners and extended
  // attributes where this process may set them; read_only drops every
  // write bit of the copy. kAlreadyExists when to exists.
  [[nodiscard]] pellix::Status CopyTree(std::string_view from, std::string_view to, bool read_only) const;
  // The names in the folder abs, without "." and "..".
  [[nodiscard]] pellix::Result<std::vector<std::string>> List(std::string_view abs) const;
  // Bytes in the regular files at or below abs.
  [[nodiscard]] pellix::Result<std::uint64_t> Usage(std::string_view abs) const;
  // Replaces the file at abs with data (written beside it and renamed into place).
  [[nodiscard]] pellix::Status WriteFile(std::string_view abs, std::string_view data, mode_t mode = 0644) const;
  // Reads the regular file at abs, refusing files larger than max_bytes.
  [[nodiscard]] pellix::Result<std::string> ReadFile(std::string_view abs, std::size_t max_bytes) const;
  [[nodiscard]] pellix::Result<struct statvfs> StatFs(std::string_view abs) const;

 private:
  Tree(std::string root, UniqueFd fd) : root_(std::move(root)), fd_(std::make_shared<UniqueFd>(std::move(fd))) {}
  // The parent folder of abs (opened) and abs's last name; abs must not be the root.
  struct Parent {
    UniqueFd fd;
    std::string name;
  };
  [[nodiscard]] pellix::Result<Parent> OpenParent(std::string_view abs, bool create) const;

  std::string root_;
  std::shared_ptr<UniqueFd> fd_;
};

}  // namespace tavsim::core
