// Copying one item out of a drive's snapshot back into the live drive. The item goes back
// to its own path, overwriting what is there; when its folder is gone from the live drive
// it goes to the drive root under its name, renamed when that name is taken. Both ends are
// resolved beneath their roots: ".." stops at the root and links that leave it are
// refused. The caller has checked the drive (no WORM drive restores) and the user.
//
//   auto done = RestoreItem(ctx, {.snapshot_root = snap, .live_root = live, .path = "/a/b.txt",
//                                 .available = [&] { return quota_left(); }});
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/fileops/fileops.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::snapshot::item {

inline constexpr pellix::Sentinel kErrSnapshotItemNotFound{"snapshot resourse not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrInsufficientQuota{"insufficient disk quota", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrWormRestoreBlocked{"snapshot restore is disabled on WORM drives",
                                                     pellix::Kind::kPermission};
inline constexpr std::string_view kCodeInsufficientQuota = "ErrInsufficientDiskQuota";
inline constexpr std::string_view kCodeWormRestoreBlocked = "E_WORM_RESTORE_BLOCKED";

struct RestoreTarget {
  std::string path;    // in-drive path the item goes to
  bool overwrite = false;  // true: the item's own place; false: at the root, renamed when taken
};
// The item's own path when its parent folder exists in the live drive, else its name at
// the drive root. `path` is cleaned as a rooted path first.
[[nodiscard]] pellix::Result<RestoreTarget> GetRestorePath(const std::string& live_root, const std::string& path);

struct ItemRestore {
  std::string snapshot_root;  // the snapshot's data root on disk
  std::string live_root;      // the live drive's data root on disk
  std::string path;           // in-drive path of the item
  // Bytes the drive may still take; absent: not checked.
  std::function<pellix::Result<std::int64_t>()> available;
  std::optional<uid_t> owner;  // whom the restored entries belong to
};

struct ItemRestored {
  fileops::Outcome outcome;  // the final place and the entries made
  bool overwritten = false;  // restored in its own place, overwriting what is there
  bool replaced = false;     // and an item was there before
  std::int64_t bytes = 0;
};

// Size, quota, target and copy (a copy-on-write clone where the file system offers one).
[[nodiscard]] pellix::Result<ItemRestored> RestoreItem(const pellix::Context& ctx, const ItemRestore& r);

}  // namespace tavix::snapshot::item
