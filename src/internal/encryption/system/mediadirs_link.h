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
// link. A real folder in the link's place is refused, never replaced. The target folder
// is made inside the drive without following links (a link there, which the drive's user
// may have planted, is refused), and only while the drive is mounted.
#pragma once

#include <array>
#include <span>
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

// The links a path needs: all four for a drive. A drive snapshot's cache folders lie
// below the drive's two snapshot-root links, which lead into the drive: a snapshot needs
// only those (a link of its own would be made through them, and made before them its
// parent would become a real folder in the place the drive's link must take).
[[nodiscard]] inline std::span<const CacheLink> CacheLinksOf(const ZfsEncryptionPath& p) {
  if (p.DrivePath() && p.DrivePath()->IsSnapshot()) return std::span<const CacheLink>(kCacheLinks).subspan(2);
  return kCacheLinks;
}

}  // namespace tavix::encryption::system
