// Everything the ZFS drive encryptor touches for one drive, named from the drive's full
// path: the drive's dataset, its encryption folder under the pool's ".encryption_drive"
// dataset and the datasets a run makes there (the new drive "<status>-<unix seconds>"
// and, while the two are swapped, the previous drive "<new name>_temp"), the drive's
// ".unencrypted" folder that holds its thumbnail and streaming caches while it is
// encrypted, and the two dataset properties the phases are read from.
//
//   PX_ASSIGN_OR_RETURN(auto p, ZfsEncryptionPath::New(drive_path));
//   PX_ASSIGN_OR_RETURN(auto runs, p.ExistingEncryptionDrives());   // newest first
//
// A value is made per operation and not shared between tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tvpath/drivepath.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::drive_config::client {
class Client;
}

namespace tavix::encryption::system {

// The pool-wide dataset that holds all encryption work.
inline constexpr std::string_view kEncryptionDriveDir = ".encryption_drive";
inline constexpr std::string_view kZfsUnencryptedDir = ".unencrypted";
inline constexpr std::string_view kZfsTempSuffix = "_temp";

// One run's dataset found in a drive's encryption folder.
struct EncryptionDriveDir {
  std::string path;
  std::int64_t create_time = 0;  // Unix seconds from its name
  bool operator==(const EncryptionDriveDir&) const = default;
};

// The Unix seconds in a run dataset's name ("encrypting-1700000000"); temp datasets and
// names of another shape are refused. The number's base follows its prefix (0x, 0o, 0b,
// a leading 0) and underscores may sit between digits.
[[nodiscard]] pellix::Result<std::int64_t> GetEncryptionDriveTime(std::string_view name);

// The top-level folders of a drive the copy leaves out (".uploads", ".zfs",
// ".unencrypted"); `rel` is relative to the drive folder.
[[nodiscard]] bool SkipCopyDir(std::string_view rel);

class ZfsEncryptionPath {
 public:
  // `drive_full_path` must name a drive (or a drive snapshot) in a pool's service folder.
  [[nodiscard]] static pellix::Result<ZfsEncryptionPath> New(const std::string& drive_full_path);

  [[nodiscard]] const std::string& ServicePath() const { return srv_; }
  [[nodiscard]] const std::string& FilePath() const { return file_path_; }  // begins with "/"
  [[nodiscard]] const std::string& PoolID() const { return pool_id_; }
  [[nodiscard]] const tvpath::DrivePathPtr& DrivePath() const { return drive_; }
  // The removed personal drive of a user, kept in the pool's trash of users.
  [[nodiscard]] bool IsTrashcanDrive() const;

  void SetEncryptionDriveName(std::string name) { encryption_drive_name_ = std::move(name); }
  [[nodiscard]] const std::string& EncryptionDriveName() const { return encryption_drive_name_; }

  // S joined with the drive's relative path: the drive's dataset.
  [[nodiscard]] std::string DriveDataset() const;
  // S/.encryption_drive/<relative path>: the drive's encryption folder (a dataset).
  [[nodiscard]] std::string EncryptionDir() const;
  [[nodiscard]] std::string EncryptionDrivePath() const;
  [[nodiscard]] std::string TempDrivePath() const { return EncryptionDrivePath() + std::string(kZfsTempSuffix); }

  // The live drive's folder (also for a path in a snapshot): the unencrypted folders lie in it.
  [[nodiscard]] std::string LiveDrivePath() const;
  [[nodiscard]] std::string UnencryptedPath() const;
  [[nodiscard]] std::string UnencryptedThumbnailDir() const;
  [[nodiscard]] std::string UnencryptedThumbnailSnapshotRootDir() const;
  [[nodiscard]] std::string UnencryptedStreamingDir() const;
  [[nodiscard]] std::string UnencryptedStreamingSnapshotRootDir() const;

  // The run datasets of the drive, newest first (none without an encryption folder).
  [[nodiscard]] pellix::Result<std::vector<EncryptionDriveDir>> ExistingEncryptionDrives() const;
  // The temp dataset, with an empty path when there is none. `umounted`: its mount point
  // belongs to root, so it is a dataset that is not mounted (its key not loaded) or no
  // dataset at all; the caller asks the configuration service which.
  struct TempDrive {
    std::string path;
    bool umounted = false;
  };
  [[nodiscard]] pellix::Result<TempDrive> ExistingTempDrive() const;

  [[nodiscard]] pellix::Result<bool> IsPreLocked(const pellix::Context& ctx, drive_config::client::Client& tvdc) const;
  [[nodiscard]] pellix::Result<bool> IsDriveEncrypted(const pellix::Context& ctx, drive_config::client::Client& tvdc) const;

 private:
  ZfsEncryptionPath() = default;

  std::string srv_;
  tvpath::DrivePathPtr drive_;
  std::string file_path_;
  std::string pool_id_;
  std::string encryption_drive_name_;
};

}  // namespace tavix::encryption::system
