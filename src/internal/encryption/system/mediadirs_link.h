// The thumbnail and streaming caches of a ZFS-encrypted drive live inside the drive, in
// its ".unencrypted" folder, so that they are unreadable while the drive is locked and go
// away with it. The pool-wide cache paths of the drive (S/.thumbnails/<drive>,
// S/.streaming/<drive>, and the same for the drive's snapshot root) become symbolic links
// to those folders:
//
//   S/.thumbnails/homes/alice            -> S/homes/alice/.unencrypted/.thumbnails/.main
//   S/.thumbnails/.snapshot/homes/alice  -> S/homes/alice/.unencrypted/.thumbnails/.snapshot
//
// Each operation makes the link (and the folders it needs) unless a link is already
// there, which is kept whatever it points to, and returns the undo step that removes the
// link. A real folder in the link's place is refused, never replaced.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/encryption/system/zfs_path.h"
#include "pellix/error.h"
#include "pkg/rollback/rollback.h"

namespace tavix::encryption::system {

// The pool-wide cache folders of a path in a service folder: S/.thumbnails/<rel> and
// S/.streaming/<rel>.
[[nodiscard]] pellix::Result<std::string> ThumbDrivePath(const std::string& full_path);
[[nodiscard]] pellix::Result<std::string> StreamingDrivePath(const std::string& full_path);

[[nodiscard]] pellix::Result<rollback::Fn> SymlinkThumbnailMainDir(const ZfsEncryptionPath& p);
[[nodiscard]] pellix::Result<rollback::Fn> SymlinkStreamingMainDir(const ZfsEncryptionPath& p);
[[nodiscard]] pellix::Result<rollback::Fn> SymlinkThumbnailSnpDir(const ZfsEncryptionPath& p);
[[nodiscard]] pellix::Result<rollback::Fn> SymlinkStreamingSnpDir(const ZfsEncryptionPath& p);

// The four links of an encrypted drive in the order they are made, each with the words
// that name its failure.
struct CacheLink {
  pellix::Result<rollback::Fn> (*make)(const ZfsEncryptionPath&);
  std::string_view what;
};
inline constexpr std::array<CacheLink, 4> kCacheLinks{{
    {SymlinkThumbnailMainDir, "symlink thumbnail main dir"},
    {SymlinkStreamingMainDir, "symlink streaming main dir"},
    {SymlinkThumbnailSnpDir, "symlink thumbnail snapshot dir"},
    {SymlinkStreamingSnpDir, "symlink streaming snapshot dir"},
}};

}  // namespace tavix::encryption::system
