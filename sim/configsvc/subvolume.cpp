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

// The folder abs opened beneath the tree (with flags), checked to resolve inside the
// tree's real root; path, when given, gets what it resolved to.
pellix::Result<core::UniqueFd> OpenInside(const core::Tree& tree, const std::string& abs, int flags,
                                          std::string* path = nullptr) {
  PX_ASSIGN_OR_RETURN(core::UniqueFd fd, tree.OpenAt(abs, flags | O_DIRECTORY));
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return pellix::Failf("resolve {}: {}", abs, std::strerror(errno));
  std::string resolved(buf, static_cast<std::size_t>(n));
  char root[PATH_MAX];
  if (::realpath(tree.root().c_str(), root) == nullptr) return pellix::Failf("resolve {}: {}", tree.root(), std::strerror(errno));
  const std::string real_root(root);
  if (resolved != real_root && !resolved.starts_with(real_root + "/")) {
    return pellix::Fail(pellix::Error(core::kOutsideRoot, fmt::format("{} resolves outside its pool", abs)));
  }
  if (path != nullptr) *path = std::move(resolved);
  return fd;
}

// Copies a subvolume name into an ioctl's name field; false when it does not fit.
template <std::size_t N>
bool CopyName(char (&field)[N], const std::string& name) {
  if (name.empty() || name.size() >= N) return false;
  std::memcpy(field, name.data(), name.size());
  field[name.size()] = '\0';
  return true;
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

// A new path's folder above, checked, made and opened, with its last name checked.
struct NewPlace {
  core::UniqueFd parent;  // opened for the subvolume ioctls
  std::string parent_path;
  std::string leaf;
  [[nodiscard]] std::string Path() const { return parent_path + "/" + leaf; }
};

pellix::Result<NewPlace> OpenNewPath(const core::Tree& tree, const std::string& abs) {
  const std::string clean = core::CleanAbsolute(abs);
  if (clean == tree.root() || !tree.Contains(clean)) {
    return pellix::Fail(pellix::Error(core::kOutsideRoot, fmt::format("{} is not a path inside the pool", abs)));
  }
  NewPlace place;
  place.leaf = Leaf(clean);
  if (!core::SafeSegment(place.leaf)) return pellix::Failf("{:?} is not a folder name", place.leaf);
  PX_ASSIGN_OR_RETURN(bool exists, tree.Exists(clean));
  if (exists) return pellix::Fail(pellix::Error(core::kAlreadyExists, fmt::format("{} already exists", clean)));
  PX_TRY(tree.MakeDirs(Parent(clean)));
  PX_ASSIGN_OR_RETURN(place.parent, OpenInside(tree, Parent(clean), O_RDONLY, &place.parent_path));
  return place;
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

pellix::Status SetLimit(const core::Tree& tree, const std::string& abs, std::int64_t limit) {
  PX_ASSIGN_OR_RETURN(bool sub, IsSubvolume(tree, abs));
  if (!sub) return pellix::Failf("{} is not a subvolume", abs);
  PX_ASSIGN_OR_RETURN(core::UniqueFd fd, OpenInside(tree, abs, O_RDONLY));
  btrfs_ioctl_quota_ctl_args ctl{};
  ctl.cmd = BTRFS_QUOTA_CTL_ENABLE;
  if (::ioctl(fd.get(), BTRFS_IOC_QUOTA_CTL, &ctl) != 0 && errno != EEXIST) {
    return pellix::Failf("switch on quota groups for {}: {}", abs, std::strerror(errno));
  }
  btrfs_ioctl_qgroup_limit_args args{};
  args.qgroupid = 0;  // the subvolume of the descriptor
  args.lim.flags = BTRFS_QGROUP_LIMIT_MAX_RFER;
  args.lim.max_rfer = limit < 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(limit);
  if (::ioctl(fd.get(), BTRFS_IOC_QGROUP_LIMIT, &args) != 0) {
    return pellix::Failf("limit {} to {} bytes: {}", abs, limit, std::strerror(errno));
  }
  return pellix::Ok();
}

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
  PX_ASSIGN_OR_RETURN(NewPlace place, OpenNewPath(tree, abs));
  return Btrfs({"subvolume", "create", "--", place.Path()});
}

// The file system's own snapshot call, made on the descriptors opened beneath the pool:
// no program is started and no path is looked up again.
pellix::Status Snapshot(const core::Tree& tree, const std::string& from, const std::string& to, bool read_only) {
  PX_ASSIGN_OR_RETURN(bool sub, IsSubvolume(tree, from));
  if (!sub) return pellix::Failf("{} is no subvolume", from);
  PX_ASSIGN_OR_RETURN(core::UniqueFd source, OpenInside(tree, from, O_RDONLY | O_NOFOLLOW));
  PX_ASSIGN_OR_RETURN(NewPlace place, OpenNewPath(tree, to));
  btrfs_ioctl_vol_args_v2 args{};
  args.fd = source.get();
  args.flags = read_only ? BTRFS_SUBVOL_RDONLY : 0;
  if (!CopyName(args.name, place.leaf)) return pellix::Failf("{:?} is not a subvolume name", place.leaf);
  if (::ioctl(place.parent.get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) {
    return pellix::Failf("snapshot {} at {}: {}", from, place.Path(), std::strerror(errno));
  }
  return pellix::Ok();
}

namespace {

// Deletes the subvolume named leaf in the folder parent with the file system's own call,
// which leaves its tree to the kernel's cleaner. ENOTEMPTY when it holds subvolumes.
int DestroySubvolume(int parent, const std::string& leaf) {
  btrfs_ioctl_vol_args_v2 args{};
  if (!CopyName(args.name, leaf)) return ENAMETOOLONG;
  if (::ioctl(parent, BTRFS_IOC_SNAP_DESTROY_V2, &args) == 0) return 0;
  if (errno != ENOTTY && errno != EOPNOTSUPP) return errno;
  // Kernels before the second version know the first.
  btrfs_ioctl_vol_args old{};
  if (!CopyName(old.name, leaf)) return ENAMETOOLONG;
  return ::ioctl(parent, BTRFS_IOC_SNAP_DESTROY, &old) == 0 ? 0 : errno;
}

// The kernel frees a deleted subvolume's tree only after the transaction that recorded the
// deletion is committed; left to the periodic commit, the clean-up (and the space) waits up
// to half a minute. The transaction is committed before the deletion answers, as
// `btrfs subvolume delete --commit-after` does. The deletion itself already stands: a
// commit that fails leaves the clean-up to the next periodic commit.
void CommitDeletions(int fd) {
  __u64 transid = 0;
  if (::ioctl(fd, BTRFS_IOC_START_SYNC, &transid) == 0) (void)::ioctl(fd, BTRFS_IOC_WAIT_SYNC, &transid);
}

}  // namespace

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
  // A subvolume (a snapshot, a drive) is deleted whole without reading its tree; only
  // one that holds subvolumes of its own, or a plain folder, is searched for them.
  PX_ASSIGN_OR_RETURN(bool sub, IsSubvolume(tree, clean));
  if (sub) {
    PX_ASSIGN_OR_RETURN(core::UniqueFd dir, OpenInside(tree, Parent(clean), O_RDONLY));
    const int err = DestroySubvolume(dir.get(), Leaf(clean));
    if (err == 0) {
      CommitDeletions(dir.get());
      return pellix::Ok();
    }
    if (err != ENOTEMPTY) return pellix::Failf("delete subvolume {}: {}", clean, std::strerror(err));
  }
  std::vector<std::string> subvolumes;
  if (S_ISDIR(st.st_mode)) PX_TRY(Collect(tree, clean, 0, subvolumes));
  core::UniqueFd deleted_in;  // a folder of the pool where a subvolume was deleted
  for (const auto& inner : subvolumes) {
    PX_ASSIGN_OR_RETURN(core::UniqueFd dir, OpenInside(tree, Parent(inner), O_RDONLY));
    if (const int err = DestroySubvolume(dir.get(), Leaf(inner)); err != 0) {
      if (deleted_in) CommitDeletions(deleted_in.get());
      return pellix::Failf("delete subvolume {}: {}", inner, std::strerror(err));
    }
    deleted_in = std::move(dir);
  }
  if (deleted_in) CommitDeletions(deleted_in.get());
  // Gone with its last subvolume, or left for removing file by file.
  if (::fstatat(parent.get(), Leaf(clean).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return pellix::Ok();
  return tree.RemoveTree(clean);
}

}  // namespace tavsim::configsvc::subvolume
