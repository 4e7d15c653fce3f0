#include "internal/drivetrash/drivetrash.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/utils/version_suffix.h"
#include "internal/fileops/fileops.h"
#include "internal/xattr/xattr.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"

namespace tavix::drivetrash {
namespace {

namespace fio = pellix::fileio;

// "a/b/c" as "a/b" and "c" (the path is clean and relative).
std::pair<std::string, std::string> SplitLast(std::string_view rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

// The cleaned in-drive path without its leading "/" ("" for the root).
std::string Relative(std::string_view path) {
  std::string clean = pellix::path::Clean("/" + std::string(path));
  return clean == "/" ? std::string() : clean.substr(1);
}

// The trash folder, made when it is missing (the drive's own folder is configuration).
pellix::Result<fio::UniqueFd> OpenTrash(const std::string& dir) {
  auto fd = fio::OpenRoot(dir);
  if (fd || !pellix::Is(fd.error(), pellix::kNotFound)) return fd;
  if (::mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST) {
    const int err = errno;
    const std::string text = fmt::format("make trash folder {}: {}", dir, std::strerror(err));
    // A drive too full for the folder has no room for the entry either.
    if (err == EDQUOT || err == ENOSPC) return pellix::Fail(pellix::Error(kNoRoom, text));
    return pellix::Fail(pellix::Error(text));
  }
  return fio::OpenRoot(dir);
}

// Takes the tags off an item that stayed in place; a failure leaves tags that the next
// delete overwrites.
void Untag(int dir, const std::string& name) {
  auto item = fio::OpenBeneath(dir, name, O_PATH | O_NOFOLLOW, fio::Links::kNone);
  if (!item) return;
  (void)xattr::RemoveFd(item->get(), xattr::kDeleteBy);
  (void)xattr::RemoveFd(item->get(), xattr::kDeleteFrom);
}

}  // namespace

pellix::Result<std::string> MoveUnique(int from_dir, std::string_view name, int to_dir, std::string_view want,
                                       bool is_dir) {
  const std::string from(name);
  for (int n = 0; n <= kMaxNameTries; ++n) {
    const std::string candidate = utils::VersionSuffixName(std::string(want), is_dir, n);
    if (::renameat2(from_dir, from.c_str(), to_dir, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    const int err = errno;
    if (err == EEXIST) continue;
    const std::string text = fmt::format("move {} to {}: {}", from, candidate, std::strerror(err));
    if (err == ENOENT) return pellix::Fail(pellix::Error(pellix::kNotFound, text));
    if (err == EXDEV) return pellix::Fail(pellix::Error(kCrossDevice, text));
    if (err == EDQUOT || err == ENOSPC) return pellix::Fail(pellix::Error(kNoRoom, text));
    return pellix::Fail(pellix::Error(text));
  }
  return pellix::Fail(pellix::Error(kNoFreeName, fmt::format("move {}: {} ({} names tried)", from, kNoFreeName.text(),
                                                             kMaxNameTries + 1)));
}

pellix::Status Tag(int dir, std::string_view name, const Tags& tags) {
  PX_ASSIGN_OR_RETURN(auto item, fio::OpenBeneath(dir, name, O_PATH | O_NOFOLLOW, fio::Links::kNone));
  struct stat st{};
  if (::fstat(item.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return pellix::Failf("tag {}: a link carries no attributes", name);
  }
  auto by = xattr::SetFd(item.get(), xattr::kDeleteBy, tags.deleted_by);
  auto from = xattr::SetFd(item.get(), xattr::kDeleteFrom, tags.deleted_from);
  if (!by && !from) return pellix::Failf("{}; {}", by.error().message(), from.error().message());
  if (!by) return by;
  return from;
}

std::string DeletedFrom(const drives::Drive& drive, std::string_view path) {
  std::string clean = pellix::path::Clean("/" + std::string(path));
  const auto slash = clean.rfind('/');
  std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
  return tvpath::URLPath(drive.DrivePath()->GetDataPath(parent));
}

pellix::Result<Moved> MoveToTrash(const drives::Drive& drive, std::string_view path, const Tags& tags) {
  // The system calls would take the name as it stands before a NUL: another item.
  PX_TRY(fileops::CheckName(path));
  const std::string rel = Relative(path);
  if (rel.empty()) return pellix::Fail(kDriveRoot);
  auto dp = drive.DrivePath();
  PX_ASSIGN_OR_RETURN(auto data, fio::OpenRoot(dp->GetDataPath("").RootDir()));
  auto [parent_rel, name] = SplitLast(rel);
  PX_ASSIGN_OR_RETURN(auto parent, fio::OpenDirBeneath(data.get(), parent_rel, fio::Links::kInside));
  struct stat st{};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    const std::string text = fmt::format("move to trash {}: {}", rel, std::strerror(err));
    return pellix::Fail(err == ENOENT ? pellix::Error(pellix::kNotFound, text) : pellix::Error(text));
  }
  PX_ASSIGN_OR_RETURN(auto trash, OpenTrash(dp->GetTrashPath("").RootDir()));
  Moved moved{.is_dir = S_ISDIR(st.st_mode), .is_link = S_ISLNK(st.st_mode)};
  // Both tags go on the item while it is still in place: the rename is the one step that
  // makes it a trash entry, so a crash leaves the item where it was or a whole entry.
  if (auto st_tag = Tag(parent.get(), name, tags); !st_tag) moved.tag_error = std::move(st_tag).error();
  auto got = MoveUnique(parent.get(), name, trash.get(), name, moved.is_dir);
  if (!got && pellix::Is(got.error(), kCrossDevice)) {
    // The copy keeps the tags (user attributes) and removes the item only once whole.
    auto copied = fileops::MoveTrash(pellix::Context::Background(),
                                     {.root = dp->GetDataPath("").RootDir(), .path = "/" + rel, .area = fileops::Area::kData},
                                     {.root = dp->GetTrashPath("").RootDir(), .path = "/" + name, .area = fileops::Area::kTrash},
                                     false);
    if (copied) {
      moved.trash_path = copied->path;
      return moved;
    }
    // A trash whose file system cannot hold the whole copy has no room for the item.
    pellix::Error cause = std::move(copied).error();
    if (pellix::Is(cause, fileops::kNoSpace) || pellix::Is(cause, fileops::kQuotaExceeded)) {
      cause = pellix::Wrap(std::move(cause), kNoRoom, "move to trash " + rel);
    }
    got = pellix::Result<std::string>(pellix::Fail(std::move(cause)));
  }
  if (!got) {
    if (!moved.tag_error) Untag(parent.get(), name);
    return pellix::Fail(std::move(got).error());
  }
  moved.trash_path = "/" + *got;
  return moved;
}

pellix::Result<Deleted> TrashOrRemove(const drives::Drive& drive, std::string_view path, const Tags& tags) {
  std::optional<pellix::Error> why;
  if (drive.SupportTrash()) {
    auto moved = MoveToTrash(drive, path, tags);
    if (moved) {
      const bool is_dir = moved->is_dir;
      return Deleted{.moved = std::move(*moved), .is_dir = is_dir};
    }
    if (!pellix::Is(moved.error(), kNoRoom)) return pellix::Fail(std::move(moved).error());
    why = std::move(moved).error();
  } else {
    PX_TRY(fileops::CheckName(path));
    if (Relative(path).empty()) return pellix::Fail(kDriveRoot);
    why = pellix::Error("the drive has no trash");
  }
  // The item's kind, read before it goes, for those who hear of the removal.
  const std::string what = fmt::format("remove {} for good", path);
  auto info = drive.StatFile(drives::RootType{}, path);
  if (!info) return pellix::Fail(pellix::Wrap(std::move(info).error(), kRemoveFailed, what));
  if (auto st = drive.RemoveFile(path); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), kRemoveFailed, what));
  return Deleted{.is_dir = info->is_dir, .removed_because = std::move(why)};
}

}  // namespace tavix::drivetrash
