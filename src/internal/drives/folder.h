// A drive folder held open while many of its entries' statuses are read (a listing
// ordered by size or times): the drive root is opened once, and each entry is still
// reached beneath it by descriptor, so a link planted in the folder never leads out.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/drives/drives.h"
#include "internal/drives/fileinfo.h"
#include "internal/drives/root_cache.h"
#include "pellix/error.h"
#include "pellix/fileio/fd.h"

namespace tavix::drives {

class Folder {
 public:
  // The folder `path` of the drive under `root`. With `also`, a folder found held tells
  // whether the companion had anything to read when its watches were checked; otherwise
  // `also` is left unquiet.
  [[nodiscard]] static pellix::Result<Folder> Open(const Drive& drive, const RootType& root, std::string_view path,
                                                   PathWatch::Companion* also = nullptr);
  // What Drive::StatFile gives for the folder's entry `name`. Without `guest_name` a
  // file's guest upload name is left unread (a listing reads it for its page only).
  [[nodiscard]] pellix::Result<FileInfo> Stat(std::string_view name, bool guest_name = true) const;
  // The folder's own status through its descriptor (device, inode and the times that an
  // entry made, removed or renamed in it moves).
  [[nodiscard]] pellix::Result<struct ::stat> StatSelf() const;
  // True when the folder itself was reached (it is a directory); false when only its
  // entries' slow way is left (Drive::StatFile and Drive::ReadDir tell why).
  [[nodiscard]] bool IsOpen() const { return dir_ != nullptr; }
  // The folder's device and inode when they are known without a call (a folder held
  // between listings); nullopt otherwise (StatSelf tells them).
  [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> Identity() const {
    if (!identity_known_) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{dev_, ino_};
  }
  // The held descriptor of the folder (-1 when it is not open), for watching it.
  [[nodiscard]] int Descriptor() const { return dir_ ? dir_->get() : -1; }
  // The folder was reached beneath the root and its last element is no link: what a
  // check of the path for links leading out or a link at its end would pass.
  [[nodiscard]] bool Plain() const { return plain_; }
  // Streams the folder's entries as Drive::ReadDir does (without its repair of folders
  // NFS clients left unreadable), through the held descriptor.
  [[nodiscard]] pellix::Status ReadDir(const pellix::Context& ctx, const osext::DirVisitor& visit) const;

 private:
  Folder(RootFd root, RootFd dir, std::string rel, bool trash)
      : root_(std::move(root)), dir_(std::move(dir)), rel_(std::move(rel)), trash_(trash) {}
  RootFd root_;  // never null
  // The folder itself (a path descriptor), reached beneath the root once (or held between
  // listings with its root): an entry is then one status call relative to it, and a
  // listing opens it for reading through it. Null when the folder could not be reached.
  RootFd dir_;
  std::string rel_;  // the folder beneath the root, "" for the root itself
  bool trash_ = false;
  bool plain_ = false;
  bool identity_known_ = false;
  std::uint64_t dev_ = 0, ino_ = 0;
};

// The status of `rel` beneath the open drive root, with who deleted it (`trash`) and the
// guest upload name (files).
[[nodiscard]] pellix::Result<FileInfo> StatWithAttributes(int root, std::string_view rel, bool trash);

}  // namespace tavix::drives
