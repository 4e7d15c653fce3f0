#include "sim/configsvc/subvolume.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "pellix/context.h"
#include "pellix/process/process.h"

namespace tavsim::configsvc::subvolume {
namespace {

constexpr long kBtrfsMagic = 0x9123683e;
// The inode of every subvolume's root folder.
constexpr ino_t kSubvolumeRootInode = 256;

std::string Parent(const std::string& abs) {
  auto slash = abs.rfind('/');
  return slash == 0 ? "/" : abs.substr(0, slash);
}
std::string Leaf(const std::string& abs) { return abs.substr(abs.rfind('/') + 1); }

// The folder abs opened beneath the tree, and the path it resolved to, which must lie
// inside the tree's real root.
pellix::Result<std::string> Resolved(const core::Tree& tree, const std::string& abs) {
  PX_ASSIGN_OR_RETURN(core::UniqueFd fd, tree.OpenAt(abs, O_PATH | O_DIRECTORY));
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return pellix::Failf("resolve {}: {}", abs, std::strerror(errno));
  std::string path(buf, static_cast<std::size_t>(n));
  char root[PATH_MAX];
  if (::realpath(tree.root().c_str(), root) == nullptr) return pellix::Failf("resolve {}: {}", tree.root(), std::strerror(errno));
  const std::string real_root(root);
  if (path != real_root && !path.starts_with(real_root + "/")) {
    return pellix::Fail(pellix::Error(core::kOutsideRoot, fmt::format("{} resolves outside its pool", abs)));
  }
  return path;
}

pellix::Status Btrfs(std::vector<std::string> args) {
  pellix::process::Command cmd{.name = "btrfs", .args = std::move(args), .search_dirs = {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}};
  cmd.output_limit = 1u << 20;
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::minutes(2));
  auto out = pellix::process::RunCombined(ctx, cmd);
  cancel();
  if (!out) return pellix::Fail(out.error());
  return pellix::Ok();
}

// A new path's folder above, resolved, with its last name checked: the path to give btrfs.
pellix::Result<std::string> NewPath(const core::Tree& tree, const std::string& abs) {
  const std::string clean = core::CleanAbsolute(abs);
  if (clean == tree.root() || !tree.Contains(clean)) {
    return pellix::Fail(pellix::Error(core::kOutsideRoot, fmt::format("{} is not a path inside the pool", abs)));
  }
  const std::string leaf = Leaf(clean);
  if (!core::SafeSegment(leaf)) return pellix::Failf("{:?} is not a folder name", leaf);
  PX_ASSIGN_OR_RETURN(bool exists, tree.Exists(clean));
  if (exists) return pellix::Fail(pellix::Error(core::kAlreadyExists, fmt::format("{} already exists", clean)));
  PX_TRY(tree.MakeDirs(Parent(clean)));
  PX_ASSIGN_OR_RETURN(std::string parent, Resolved(tree, Parent(clean)));
  return parent + "/" + leaf;
}

// Subvolumes are made only where drives and snapshots live, a few folders below a queued
// entry; deeper lies the users' own data, which is removed file by file.
constexpr int kSubvolumeSearchDepth = 16;

// The subvolume roots at or below abs, innermost first. Links are never followed.
pellix::Status Collect(const core::Tree& tree, const std::string& abs, int depth, std::vector<std::string>& out) {
  if (depth > kSubvolumeSearchDepth) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(bool sub, IsSubvolume(tree, abs));
  PX_ASSIGN_OR_RETURN(auto names, tree.List(abs));
  PX_ASSIGN_OR_RETURN(core::UniqueFd dir, tree.OpenAt(abs, O_PATH | O_DIRECTORY | O_NOFOLLOW));
  for (const auto& name : names) {
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    PX_TRY(Collect(tree, abs + "/" + name, depth + 1, out));
  }
  if (sub) out.push_back(abs);
  return pellix::Ok();
}

// The subvolume flags of the subvolume root abs.
pellix::Result<std::uint64_t> Flags(const core::Tree& tree, const std::string& abs, core::UniqueFd& fd) {
  PX_ASSIGN_OR_RETURN(fd, tree.OpenAt(abs, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  std::uint64_t flags = 0;
  if (::ioctl(fd.get(), BTRFS_IOC_SUBVOL_GETFLAGS, &flags) != 0) return pellix::Failf("flags of {}: {}", abs, std::strerror(errno));
  return flags;
}

pellix::Status SetFlags(int fd, std::uint64_t flags, const std::string& abs) {
  if (::ioctl(fd, BTRFS_IOC_SUBVOL_SETFLAGS, &flags) != 0) return pellix::Failf("set flags of {}: {}", abs, std::strerror(errno));
  return pellix::Ok();
}

}  // namespace

pellix::Status Move(const core::Tree& tree, const std::string& from, const std::string& to) {
  PX_ASSIGN_OR_RETURN(bool sub, IsSubvolume(tree, from));
  if (!sub) return tree.Rename(from, to);
  core::UniqueFd fd;
  PX_ASSIGN_OR_RETURN(std::uint64_t flags, Flags(tree, from, fd));
  if ((flags & BTRFS_SUBVOL_RDONLY) == 0) return tree.Rename(from, to);
  PX_TRY(SetFlags(fd.get(), flags & ~BTRFS_SUBVOL_RDONLY, from));
  if (auto st = tree.Rename(from, to); !st) {
    (void)SetFlags(fd.get(), flags, from);
    return st;
  }
  // The descriptor follows the subvolume to its new place.
  return SetFlags(fd.get(), flags, to);
}

pellix::Result<bool> IsSubvolume(const core::Tree& tree, const std::string& abs) {
  // Missing, a link, or a file where a folder was expected: no subvolume.
  auto fd = tree.OpenAt(abs, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return false;
  struct stat st{};
  struct statfs fs{};
  if (::fstat(fd->get(), &st) != 0 || ::fstatfs(fd->get(), &fs) != 0) return pellix::Failf("stat {}: {}", abs, std::strerror(errno));
  return static_cast<long>(fs.f_type) == kBtrfsMagic && S_ISDIR(st.st_mode) && st.st_ino == kSubvolumeRootInode;
}

pellix::Status Create(const core::Tree& tree, const std::string& abs) {
  PX_ASSIGN_OR_RETURN(std::string path, NewPath(tree, abs));
  return Btrfs({"subvolume", "create", "--", path});
}

pellix::Status Snapshot(const core::Tree& tree, const std::string& from, const std::string& to, bool read_only) {
  PX_ASSIGN_OR_RETURN(bool sub, IsSubvolume(tree, from));
  if (!sub) return pellix::Failf("{} is no subvolume", from);
  PX_ASSIGN_OR_RETURN(std::string source, Resolved(tree, from));
  PX_ASSIGN_OR_RETURN(std::string dest, NewPath(tree, to));
  std::vector<std::string> args{"subvolume", "snapshot"};
  if (read_only) args.emplace_back("-r");
  args.insert(args.end(), {"--", source, dest});
  return Btrfs(std::move(args));
}

pellix::Status RemoveAll(const core::Tree& tree, const std::string& abs) {
  // A link at abs is removed itself; only a real folder is searched for subvolumes.
  const std::string clean = core::CleanAbsolute(abs);
  if (clean == tree.root()) return pellix::Failf("the pool's folder itself cannot be removed");
  PX_ASSIGN_OR_RETURN(core::UniqueFd parent, tree.OpenAt(Parent(clean), O_PATH | O_DIRECTORY));
  struct stat st{};
  if (::fstatat(parent.get(), Leaf(clean).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("{} does not exist", abs)));
    return pellix::Failf("stat {}: {}", abs, std::strerror(errno));
  }
  std::vector<std::string> subvolumes;
  if (S_ISDIR(st.st_mode)) PX_TRY(Collect(tree, clean, 0, subvolumes));
  for (const auto& sub : subvolumes) {
    PX_ASSIGN_OR_RETURN(std::string path, Resolved(tree, sub));
    PX_TRY(Btrfs({"subvolume", "delete", "--", path}));
  }
  // Gone with its last subvolume, or left for removing file by file.
  if (::fstatat(parent.get(), Leaf(clean).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return pellix::Ok();
  return tree.RemoveTree(clean);
}

}  // namespace tavsim::configsvc::subvolume
