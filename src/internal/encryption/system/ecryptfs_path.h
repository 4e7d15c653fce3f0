// Where an eCryptfs-encrypted drive keeps its parts. The drive folder D keeps its place;
// inside it:
//
//   D/.data D/.trashcan D/.uploads   the sub-folders (bits 0 on all three: access forbidden)
//   D/.encrypted                     the cipher text; its existence marks the drive encrypted
//   D/.unencrypted                   mount point of the plain view (plain sub-folders,
//                                    .thumbnails/.main, .streaming/.main, .../.snapshot/<id>)
//   D/<sub>.tmp                      transient while the drive is emptied or refilled
//
// and beside the pool's drives, S/.encryption_snapshot/<R>/<word>-<unix seconds> holds the
// rollback snapshots of a run (R: the drive's path inside the service directory S). The
// phase of a drive is read from these alone, every time it is asked.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/system/mediadirs_mount.h"
#include "pellix/error.h"

namespace tavix::encryption::system::ecryptfs {

inline constexpr std::string_view kEncryptedDir = ".encrypted";
inline constexpr std::string_view kUnencryptedDir = ".unencrypted";
inline constexpr std::string_view kSnapshotFolder = ".encryption_snapshot";
inline constexpr std::string_view kTmpSuffix = ".tmp";
inline constexpr std::string_view kDataDir = ".data";
inline constexpr std::string_view kTrashDir = ".trashcan";
inline constexpr std::string_view kUploadsDir = ".uploads";
inline constexpr mode_t kDirMode = 0770;

// A drive's sub-folders, always handled in this order, with their bits while accessible.
struct SubDir {
  std::string_view name;
  mode_t mode;
};
inline constexpr std::array<SubDir, 3> kSubDirs{{{kDataDir, 0770}, {kTrashDir, 0770}, {kUploadsDir, 0700}}};

// One sub-folder as a copy or permission step sees it.
struct Dir {
  std::string full_path;
  std::string sub_dir;  // the sub-folder name, or empty
  mode_t mode = 0;
};

// One sub-folder on the cipher-text side.
struct EncryptionDir {
  std::string encrypted_dir;  // D/.encrypted
  std::string sub_dir;
  mode_t mode = 0;
  std::string file_path;  // R
  [[nodiscard]] std::string FullPath() const { return encrypted_dir + "/" + sub_dir; }
};

// One rollback snapshot found on disk.
struct SnapshotDir {
  std::string path;
  std::int64_t create_time = 0;
};

// The folders of one drive for one operation; pure path work except where noted.
class EncryptionPath : public UnencryptedPaths {
 public:
  // D must lie in a pool's service directory.
  [[nodiscard]] static pellix::Result<EncryptionPath> New(const std::string& drive_path);

  void SetSnapshotName(std::string name) { snapshot_name_ = std::move(name); }
  [[nodiscard]] const std::string& DrivePath() const { return drive_path_; }
  [[nodiscard]] const std::string& SrvPath() const { return srv_path_; }
  [[nodiscard]] const std::string& FilePath() const { return file_path_; }
  [[nodiscard]] bool IsSnapshot() const { return is_snapshot_; }

  [[nodiscard]] std::string SnapshotDir() const;               // S/.encryption_snapshot/R
  [[nodiscard]] std::string SnapshotPath() const;              // .../R/N
  [[nodiscard]] std::string EncryptedPath() const;             // D/.encrypted
  [[nodiscard]] std::string SnapshotEncryptedPath() const;     // .../R/N/.encrypted
  [[nodiscard]] std::string UnencryptedPath() const override;  // D/.unencrypted

  [[nodiscard]] std::vector<Dir> DriveSubDirs() const;
  [[nodiscard]] std::vector<Dir> UnencryptedDirs() const;
  [[nodiscard]] std::vector<Dir> EncryptionSnapshotDirs() const;
  [[nodiscard]] std::vector<EncryptionDir> EncryptedDirs() const;

  // The plain thumbnail and streaming folders inside the encrypted data: .../.main for a
  // drive, .../.snapshot/<id> for a snapshot drive (kept by the drive it belongs to).
  [[nodiscard]] pellix::Result<std::string> UnencryptedThumbnailDir() const override;
  [[nodiscard]] pellix::Result<std::string> UnencryptedStreamingDir() const override;

  // Reads the disk.
  [[nodiscard]] pellix::Result<bool> ExistEncryptedDir() const;
  [[nodiscard]] bool IsPreLocked() const;
  [[nodiscard]] pellix::Result<std::vector<ecryptfs::SnapshotDir>> ExistingSnapshots() const;

  // Copy rules: what is never copied, and where a copied path lands.
  [[nodiscard]] static bool SkipCopyDir(std::string_view rel);
  [[nodiscard]] std::string CopyToUnencryptedDstFn(std::string_view path) const;
  [[nodiscard]] std::string CopyToDriveDstFn(std::string_view path) const;

 private:
  [[nodiscard]] pellix::Result<std::string> MediaDir(std::string_view kind) const;

  std::string srv_path_;
  std::string drive_path_;
  std::string file_path_;
  std::string snapshot_name_;
  bool is_snapshot_ = false;
};

// The phase of the drive at D as its layout shows it (never "decrypt-preparing").
[[nodiscard]] Phase GetEncryptionPhase(const std::string& drive_path);

// A path mapped into the plain view: a path whose first component below its drive folder
// is exactly ".data", ".trashcan" or ".uploads" gets ".unencrypted/" put in front of it;
// others (a user's folder "my.data", a ".data" deeper down, a path under no drive) come
// back unchanged. Used to retry a rename that failed across devices on an unlocked
// encrypted drive.
[[nodiscard]] std::string CrossDeviceFallbackPathFn(std::string_view path);

// Whether bits show the folder locked (all permission bits 0).
[[nodiscard]] inline bool LockedMode(mode_t mode) { return (mode & 07777) == 0; }

}  // namespace tavix::encryption::system::ecryptfs
