// The repair of files that NFS clients leave without group access: every entry of a tree
// that the NFS user owns gets group read and write (folders also search), owner bits too.
// The walk goes by directory descriptors, never follows a link, reads folders in batches
// of 4096 entries, syncs the file system after every 10,000 changes and keeps the first
// 100 errors; nothing stops it but the time limit.
//
//   auto st = workarounds::CheckNFSPermissionAndChmodAll(ctx, "/volume/p1/.srv/.tavix-drive/Team/.data",
//                                                        std::chrono::minutes(30), {.nfs_uid = 977});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::workarounds {

inline constexpr std::size_t kChangesPerSync = 10000;
inline constexpr std::size_t kErrorsKept = 100;
inline constexpr std::size_t kEntriesPerBatch = 4096;

// Required: none (the arguments of one call).
struct RepairOptions {
  // The owner whose entries are repaired: the uid the exports map NFS clients to.
  uid_t nfs_uid = 0;
  // The mode change of one entry, relative to its folder (tests fail it); null: fchmodat
  // without following a link.
  std::function<int(int dir, const char* name, mode_t mode)> chmod;
  // Called after each file-system sync with the path it was made for (tests count them);
  // absent: nobody is told.
  std::function<void(const std::string& path)> synced;
};

// Repairs the tree at root, an absolute path that is not a link, within timeout (or until
// ctx ends). The errors met come back joined, one per line.
[[nodiscard]] pellix::Status CheckNFSPermissionAndChmodAll(const pellix::Context& ctx, const std::string& root,
                                                           std::chrono::nanoseconds timeout, const RepairOptions& opts);

// The same below an open folder: dir is a descriptor of it (O_PATH will do), folder its
// path for messages.
[[nodiscard]] pellix::Status ChmodAllAt(const pellix::Context& ctx, int dir, const std::string& folder,
                                        std::chrono::nanoseconds timeout, const RepairOptions& opts);

// The fix of one entry made over NFS: when `name` in the folder `dir` is owned by
// `nfs_uid` and is not a link, group read and write are added to it (folders also get
// search), owner bits too, other bits kept. Whether the mode changed; the failure is
// "stat file failed: ..." or "chmod failed: ...".
[[nodiscard]] pellix::Result<bool> CheckNFSPermissionAndChmodAt(int dir, const std::string& name, uid_t nfs_uid);

// The same for the entry at `rel` (a rooted path) below the folder `root`, reached without
// following a link on the way.
[[nodiscard]] pellix::Result<bool> CheckNFSPermissionAndChmodBeneath(const std::string& root, const std::string& rel,
                                                                     uid_t nfs_uid);

}  // namespace tavix::workarounds
