// The thumbnail and streaming caches of an eCryptfs-encrypted drive live inside its
// encrypted data (D/.unencrypted/.thumbnails/.main, .../.streaming/.main) and are
// bind-mounted where the thumbnail and streaming services look for the drive's caches
// (S/.thumbnails/<R>, S/.streaming/<R>), so they are unreadable while the drive is locked.
//
// Each operation returns the undo step of what it did, for the caller's rollback list:
//
//   PX_ASSIGN_OR_RETURN(auto undo_tb, MountThumbnailDir(ctx, tvdc, drive, paths));
//   undo->Append(undo_tb);
#pragma once

#include <string>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/rollback/rollback.h"

namespace tavix::drive_config::client {
class Client;
}

namespace tavix::encryption::system::ecryptfs {

// The plain-view folders a drive's media mounts take.
class UnencryptedPaths {
 public:
  virtual ~UnencryptedPaths() = default;
  [[nodiscard]] virtual std::string UnencryptedPath() const = 0;
  [[nodiscard]] virtual pellix::Result<std::string> UnencryptedThumbnailDir() const = 0;
  [[nodiscard]] virtual pellix::Result<std::string> UnencryptedStreamingDir() const = 0;
};

[[nodiscard]] pellix::Result<rollback::Fn> MountThumbnailDir(const pellix::Context& ctx, drive_config::client::Client& tvdc,
                                                             const std::string& drive_path, const UnencryptedPaths& paths);
[[nodiscard]] pellix::Result<rollback::Fn> MountStreamingDir(const pellix::Context& ctx, drive_config::client::Client& tvdc,
                                                             const std::string& drive_path, const UnencryptedPaths& paths);
[[nodiscard]] pellix::Result<rollback::Fn> UnmountThumbnailDir(const pellix::Context& ctx, drive_config::client::Client& tvdc,
                                                               const std::string& drive_path, const UnencryptedPaths& paths);
[[nodiscard]] pellix::Result<rollback::Fn> UnmountStreamingDir(const pellix::Context& ctx, drive_config::client::Client& tvdc,
                                                               const std::string& drive_path, const UnencryptedPaths& paths);

}  // namespace tavix::encryption::system::ecryptfs
