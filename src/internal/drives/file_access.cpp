// A drive's files: every access opens the drive's root first (or uses the one held open,
// see root_cache.h) and reaches the item beneath it by descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/drives/attr_memo.h"
#include "internal/drives/drives.h"
#include "internal/drives/folder.h"
#include "internal/drives/root_cache.h"
#include "internal/tvpath/servicepath.h"
#include "internal/xattr/xattr.h"
#include "pellix/fileio/beneath.h"
#include "pkg/osext/owner.h"
#include "pkg/osext/remove.h"

namespace tavix::drives {
namespace {

namespace fio = pellix::fileio;

// The item's file path in the chosen root of the drive.
tvpath::DriveFilePath FilePath(const Drive& drive, const RootType& root, std::string_view path) {
  auto dp = drive.DrivePath();
  if (!root.snapshot_id.empty()) dp->SetSnapshotID(root.snapshot_id);
  return root.is_trash ? dp->GetTrashPath(path) : dp->GetDataPath(path);
}

// Where a folder of a drive lies: its root's folder and its path beneath that. Each
// thread keeps the last one it asked for, so that a folder listed again and again builds
// no paths; the answer follows from the drive's fields, the root asked and the resolver
// in force alone.
struct FolderPlace {
  const void* layout = nullptr;
  std::string type, volume, dir, snapshot, path;
  bool trash = false;
  std::string root_dir, rel;
};

const FolderPlace& PlaceOf(const Drive& drive, const RootType& root, std::string_view path) {
  thread_local FolderPlace last;
  const void* layout = tvpath::LayoutIdentity();
  const std::string& dir = drive.type == kDriveTypePersonal ? drive.name : drive.DirName();
  if (last.layout == layout && last.trash == root.is_trash && last.path == path && last.dir == dir &&
      last.volume == drive.volume_uuid && last.type == drive.type && last.snapshot == root.snapshot_id) {
    return last;
  }
  const auto fp = FilePath(drive, root, path);
  std::string_view rel = fp.FilePath();
  while (rel.starts_with('/')) rel.remove_prefix(1);
  while (rel.ends_with('/')) rel.remove_suffix(1);
  last.root_dir = fp.RootDir();
  last.rel.assign(rel);
  last.layout = layout;
  last.type = drive.type;
  last.volume = drive.volume_uuid;
  last.dir = dir;
  last.snapshot = root.snapshot_id;
  last.path.assign(path);
  last.trash = root.is_trash;
  return last;
}

// The drive root's descriptor and the item's path relative to it ("" for the root).
struct Beneath {
  RootFd root;
  std::string rel;
  tvpath::DriveFilePath path;  // its full path (String()) is built only where it is shown
};

pellix::Result<Beneath> OpenBeneathRoot(const Drive& drive, const RootType& root, std::string_view path) {
  const auto fp = FilePath(drive, root, path);
  // USB volumes go without an unmount hook that would let a held root go in time.
  auto fd = OpenDriveRoot(fp.RootDir(), drive.type != kDriveTypeUSB);
  if (!fd) return pellix::Fail(pellix::Wrap(std::move(fd).error(), "get full path failed"));
  std::string_view rel = fp.FilePath();
  while (rel.starts_with('/')) rel.remove_prefix(1);
  return Beneath{.root = std::move(*fd), .rel = std::string(rel), .path = fp};
}

// The attribute's value, or nothing when it is missing or cannot be read.
std::optional<std::string> Attr(int fd, const char* name) {
  auto v = xattr::GetFd(fd, name);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The attribute of the path's last element itself (lgetxattr), or nothing when it is
// missing or cannot be read.
std::optional<std::string> LinkAttr(const std::string& path, const char* name) {
  std::string value(256, '\0');
  for (;;) {
    const ssize_t got = ::lgetxattr(path.c_str(), name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE || value.size() >= (1u << 16)) return std::nullopt;
    value.resize(value.size() * 4);
  }
}

#ifndef SYS_getxattrat
#define SYS_getxattrat 464  // the same on every architecture since the numbers were unified
#endif

// The attribute of the folder's entry itself, never followed: by getxattrat where the
// kernel has it, else through the folder's /proc entry (a path walk of its own).
std::optional<std::string> EntryAttr(int dir, std::string_view entry, const char* name) {
  static std::atomic<bool> without_at{false};
  if (!without_at.load(std::memory_order_relaxed)) {
    const std::string entry_name(entry);
    // Most entries have no such attribute: the first try needs no allocation.
    char small[256];
    std::string value;
    for (std::size_t size = sizeof small;;) {
      char* into = size == sizeof small ? small : value.data();
      struct {
        std::uint64_t value;
        std::uint32_t size;
        std::uint32_t flags;
      } args{.value = reinterpret_cast<std::uintptr_t>(into), .size = static_cast<std::uint32_t>(size), .flags = 0};
      const long got = ::syscall(SYS_getxattrat, dir, entry_name.c_str(), AT_SYMLINK_NOFOLLOW, name, &args, sizeof args);
      if (got >= 0) return std::string(into, static_cast<std::size_t>(got));
      if (errno == ENOSYS) {
        without_at.store(true, std::memory_order_relaxed);
        break;
      }
      // A system call filter may refuse a call it does not know as not permitted: the
      // /proc way answers for this entry.
      if (errno == EPERM) break;
      if (errno != ERANGE || size >= (1u << 16)) return std::nullopt;
      size *= 4;
      value.resize(size);
    }
  }
  return LinkAttr(fmt::format("/proc/self/fd/{}/{}", dir, entry), name);
}

}  // namespace

std::string Drive::OSPath(const RootType& root, std::string_view path) const {
  return FilePath(*this, root, path).String();
}

pellix::Result<FileInfo> StatWithAttributes(int root, std::string_view rel, bool trash) {
  auto info = StatBeneath(root, rel);
  if (!info) return pellix::Fail(pellix::Wrap(std::move(info).error(), "stat file failed"));
  if (trash || !info->is_dir) {
    // Attributes are read from the item itself (a link inside the root: its target).
    if (auto fd = fio::OpenBeneath(root, rel, O_PATH, fio::Links::kInside)) {
      if (trash) info->attr_delete_by = Attr(fd->get(), xattr::kDeleteBy);
      if (!info->is_dir) info->attr_guest_upload_name = Attr(fd->get(), xattr::kGuestUploadName);
    }
  }
  if (rel.empty()) info->name.clear();
  return info;
}

pellix::Result<FileInfo> Drive::StatFile(const RootType& root, std::string_view path) const {
  PX_ASSIGN_OR_RETURN(auto at, OpenBeneathRoot(*this, root, path));
  return StatWithAttributes(at.root->get(), at.rel, root.is_trash);
}

pellix::Result<Folder> Folder::Open(const Drive& drive, const RootType& root, std::string_view path,
                                    PathWatch::Companion* also) {
  if (also != nullptr) also->quiet = false;
  // A folder listed before is found held with its root while nothing moved its path.
  if (drive.type != kDriveTypeUSB) {
    const FolderPlace& place = PlaceOf(drive, root, path);
    if (auto held = OpenDriveFolder(place.root_dir, place.rel, also)) {
      Folder out(std::move(held->root), std::move(held->dir), place.rel, root.is_trash);
      out.plain_ = true;
      out.identity_known_ = held->known;
      out.dev_ = held->dev;
      out.ino_ = held->ino;
      return out;
    }
  }
  if (also != nullptr) also->quiet = false;  // a check of a folder not held vouches for nothing
  PX_ASSIGN_OR_RETURN(auto at, OpenBeneathRoot(drive, root, path));
  // Most folders are reached without a link at the last step; a link inside the root
  // is followed the second time. The folder is held as a path: its entries are stated
  // through it, and a listing opens it for reading only when it reads the entries (most
  // listings are answered from kept statuses, and a path costs less to open and close).
  auto open = [&](int flags) {
    return fio::OpenBeneath(at.root->get(), at.rel, O_PATH | O_DIRECTORY | flags, fio::Links::kInside);
  };
  bool linked = false;
  auto dir = open(O_NOFOLLOW);
  if (!dir) {
    dir = open(0);
    linked = true;
  }
  Folder out(std::move(at.root), dir ? std::make_shared<const fio::UniqueFd>(std::move(*dir)) : RootFd(),
             std::move(at.rel), root.is_trash);
  out.plain_ = out.dir_ && !linked;
  return out;
}

pellix::Result<FileInfo> Folder::Stat(std::string_view name, bool guest_name) const {
  const bool one_segment = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
                           name.find('\0') == std::string_view::npos;
  if (dir_ && one_segment) {
    auto info = StatEntryAt(dir_->get(), std::string(name));
    if (!info) return pellix::Fail(pellix::Wrap(std::move(info).error(), "stat file failed"));
    // A link is described by its target while that stays inside the root: the slow way.
    if (!info->is_symlink) {
      if (trash_ || (guest_name && !info->is_dir)) {
        // The entry itself, never followed, through the folder's descriptor.
        if (trash_) info->attr_delete_by = EntryAttr(dir_->get(), name, xattr::kDeleteBy);
        if (guest_name && !info->is_dir) {
          // Most files of a folder listed again carry the same attribute as before.
          AttrMemo& memo = GuestNameMemo();
          if (auto kept = memo.Find(info->dev, info->inode, info->ctime)) {
            info->attr_guest_upload_name = std::move(*kept);
          } else {
            errno = 0;
            info->attr_guest_upload_name = EntryAttr(dir_->get(), name, xattr::kGuestUploadName);
            // A read that failed for another reason than a missing attribute is not kept.
            if (info->attr_guest_upload_name || errno == ENODATA) {
              memo.Keep(info->dev, info->inode, info->ctime, info->attr_guest_upload_name);
            }
          }
        }
      }
      return info;
    }
  }
  std::string rel = rel_;
  if (!rel.empty() && !rel.ends_with('/')) rel += '/';
  rel += name;
  return StatWithAttributes(root_->get(), rel, trash_);
}

pellix::Result<struct ::stat> Folder::StatSelf() const {
  if (!dir_) return pellix::Fail(pellix::Errorf("stat folder {}: not open", rel_));
  struct ::stat st {};
  if (::fstat(dir_->get(), &st) != 0) return pellix::Fail(pellix::Errorf("stat folder {}: {}", rel_, std::strerror(errno)));
  return st;
}

pellix::Status Folder::ReadDir(const pellix::Context& ctx, const osext::DirVisitor& visit) const {
  if (!dir_) return pellix::Fail(pellix::Errorf("read folder {}: not open", rel_));
  return osext::ReadDirAt(ctx, dir_->get(), visit);
}

pellix::Status Drive::ReadDir(const pellix::Context& ctx, const RootType& root, std::string_view path,
                              const osext::DirVisitor& visit, const NFSPermissionRepair* repair) const {
  auto pass = [&](bool& delivered, bool& stopped) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto at, OpenBeneathRoot(*this, root, path));
    PX_ASSIGN_OR_RETURN(auto dir, fio::OpenDirBeneath(at.root->get(), at.rel, fio::Links::kInside));
    return osext::ReadDirAt(ctx, dir.get(), [&](const osext::DirEntry& e) {
      delivered = true;
      stopped = !visit(e);
      return !stopped;
    });
  };
  bool delivered = false, stopped = false;
  auto first = pass(delivered, stopped);
  if (first || stopped || repair == nullptr) return first;
  auto repaired = CheckAndHandleNFSPermissionError(first.error(), root, path, *repair);
  if (!repaired) {
    return pellix::Fail(
        pellix::Wrapf(first.error(), "check NFS permission failed: {}", repaired.error().message()));
  }
  if (!*repaired || delivered) return first;
  return pass(delivered, stopped);  // once only
}

pellix::Result<bool> Drive::CheckAndHandleNFSPermissionError(const pellix::Error& err, const RootType& root,
                                                             std::string_view path,
                                                             const NFSPermissionRepair& repair) const {
  if (!pellix::Is(err, fio::kAccessDenied)) return false;
  if (!IsSharedDrive() || nfs_isolated || repair.nfs_user.empty() || !repair.chmod_all) return false;
  PX_ASSIGN_OR_RETURN(auto at, OpenBeneathRoot(*this, root, path));
  auto folder = fio::OpenBeneath(at.root->get(), at.rel, O_PATH | O_DIRECTORY, fio::Links::kInside);
  if (!folder) return pellix::Fail(pellix::Wrap(std::move(folder).error(), "get owner failed"));
  auto owner = osext::GetOwnerFd(folder->get());
  if (!owner) return pellix::Fail(pellix::Wrap(std::move(owner).error(), "get owner failed"));
  if (*owner != repair.nfs_user) return false;
  if (auto st = repair.chmod_all(folder->get(), at.path.String(), kNFSRepairTimeLimit); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "change perms failed"));
  }
  return true;
}

pellix::Status Drive::RemoveFile(std::string_view path) const {
  auto at = OpenBeneathRoot(*this, RootType{}, path);
  if (!at) return pellix::Fail(pellix::Wrap(std::move(at).error(), "remove file failed"));
  if (at->rel.empty()) return pellix::Fail(pellix::Errorf("remove file failed: {}: the drive's root", at->path.String()));
  const auto slash = at->rel.find_last_of('/');
  const std::string_view parent = slash == std::string::npos ? std::string_view() : std::string_view(at->rel).substr(0, slash);
  const std::string_view name = slash == std::string::npos ? std::string_view(at->rel) : std::string_view(at->rel).substr(slash + 1);
  auto dir = fio::OpenDirBeneath(at->root->get(), parent, fio::Links::kInside);
  if (!dir) {
    if (pellix::Is(dir.error(), pellix::kNotFound)) return pellix::Ok();  // nothing there to remove
    return pellix::Fail(pellix::Wrap(std::move(dir).error(), "remove file failed"));
  }
  // Never into another file system mounted below the item (a remote or USB mount placed
  // in a drive's folder): what lies there is not the drive's, and the removal fails.
  if (auto st = osext::RemoveAllAtOnDevice(dir->get(), name); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "remove file failed"));
  }
  return pellix::Ok();
}

}  // namespace tavix::drives
