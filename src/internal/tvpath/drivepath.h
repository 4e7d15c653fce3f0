// Drive paths and drive file paths. A drive path names one drive on disk (a shared drive
// or a user's personal drive in a pool's service directory, or a USB drive), optionally
// seen through one of its snapshots; a drive file path names a file inside it: the drive,
// its root (".data", ".trashcan", none for USB) and the path inside the root.
//
//   shared    <S>/<dir>/<root>/<f>          <S>/.snapshot/<dir>/<id>/<root>/<f>
//   personal  <S>/homes/<user>/<root>/<f>   <S>/.snapshot/homes/<user>/<id>/<root>/<f>
//   USB       /usbvolume/<uuid>/<f>         /usbvolume/<uuid>/.snapshot/<id>/<f>
//
// In-drive paths are always cleaned as rooted paths, so ".." stops at the root; names that
// become folders (folder names, user names, volume UUIDs, snapshot ids) are reduced to one
// safe segment. Every file path made from a drive path refers to that same drive path:
// setting a snapshot through one is seen by all. Neither type locks; take a Copy before
// changing a drive path that other tasks hold.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

#include "internal/tvpath/servicepath.h"
#include "pellix/error.h"

namespace tavix::tvpath {

enum class DriveType : int { kShared = 0, kPersonal = 1, kUSB = 2 };
[[nodiscard]] std::string ToString(DriveType type);

class DriveFilePath;
class DrivePath;
using DrivePathPtr = std::shared_ptr<DrivePath>;

class DrivePath : public std::enable_shared_from_this<DrivePath> {
 public:
  DrivePath(ServicePath srv, DriveType type, std::string dir_name, std::string display_name = {},
            std::string snapshot_id = {});

  [[nodiscard]] DriveType driveType() const { return type_; }
  [[nodiscard]] const std::string& DirName() const { return dir_name_; }
  [[nodiscard]] const ServicePath& GetServicePath() const { return srv_; }
  [[nodiscard]] const std::string& SnapshotID() const { return snapshot_id_; }
  [[nodiscard]] bool IsShared() const { return type_ == DriveType::kShared; }
  [[nodiscard]] bool IsPersonal() const { return type_ == DriveType::kPersonal; }
  [[nodiscard]] bool IsUSB() const { return type_ == DriveType::kUSB; }
  [[nodiscard]] bool IsSnapshot() const { return !snapshot_id_.empty(); }
  DrivePath& SetSnapshotID(std::string_view id);

  // The display name, looked up once (shared drives) and kept; the folder name otherwise.
  [[nodiscard]] const std::string& DriveName();

  [[nodiscard]] std::string String() const;
  [[nodiscard]] std::string RootSnapshotPath() const;
  [[nodiscard]] std::string SnapshotPath() const;

  [[nodiscard]] DriveFilePath GetDataPath(std::string_view rel);
  [[nodiscard]] DriveFilePath GetTrashPath(std::string_view rel);
  [[nodiscard]] pellix::Result<DriveFilePath> ParseFilePath(std::string_view path);

  [[nodiscard]] bool Equals(const DrivePath* other) const;
  [[nodiscard]] DrivePathPtr Copy() const;
  // The USB drive id; the nil UUID for shared and personal drives.
  [[nodiscard]] boost::uuids::uuid USBDriveID() const;

 private:
  [[nodiscard]] std::string ServiceRelPath() const;

  ServicePath srv_;
  DriveType type_;
  std::string dir_name_;
  mutable std::string display_name_;
  std::string snapshot_id_;
};

[[nodiscard]] DrivePathPtr NewSharedDrivePath(std::string_view pool_id, std::string_view dir_name);
[[nodiscard]] pellix::Result<DrivePathPtr> NewSharedDrivePathByName(std::string_view name);
[[nodiscard]] DrivePathPtr NewPersonalDrivePath(std::string_view pool_id, std::string_view username);
[[nodiscard]] pellix::Result<DrivePathPtr> NewPersonalDrivePathByName(std::string_view username);
[[nodiscard]] DrivePathPtr NewUSBDrivePath(std::string_view volume_uuid);

struct ParsedDrivePath {
  DrivePathPtr drive;
  std::string rest;  // empty or beginning with "/"
};
[[nodiscard]] pellix::Result<ParsedDrivePath> ParseDrivePath(std::string_view path);

// The id of the USB drive on that volume: a name-based (SHA-1) UUID of the volume UUID's
// text as it stands, so the id is the same on every mount.
[[nodiscard]] boost::uuids::uuid USBVolumeUUIDToDriveID(std::string_view volume_uuid);

enum class DriveFileRoot { kNone, kData, kTrash };
[[nodiscard]] std::string_view ToString(DriveFileRoot root);

class DriveFilePath {
 public:
  DriveFilePath(DrivePathPtr drive, DriveFileRoot root, std::string file_path);

  [[nodiscard]] const DrivePathPtr& GetDrivePath() const { return drive_; }
  [[nodiscard]] const std::string& FilePath() const { return file_path_; }
  [[nodiscard]] DriveFileRoot Root() const { return root_; }
  [[nodiscard]] const std::string& SnapshotID() const { return drive_->SnapshotID(); }
  [[nodiscard]] bool IsSnapshot() const { return drive_->IsSnapshot(); }
  [[nodiscard]] bool IsTrash() const { return root_ == DriveFileRoot::kTrash; }
  [[nodiscard]] bool IsRootDir() const { return file_path_.empty() || file_path_ == "/"; }

  DriveFilePath& SetSnapshotID(std::string_view id);
  DriveFilePath& SetDataRoot();
  DriveFilePath& SetTrashRoot();

  [[nodiscard]] std::string String() const;
  [[nodiscard]] std::string RootDir() const;
  [[nodiscard]] DriveFilePath Dir() const;
  [[nodiscard]] std::string BaseName() const;
  DriveFilePath& ReplaceFilePath(std::string_view path);
  DriveFilePath& Join(std::string_view path);
  [[nodiscard]] DriveFilePath NewJoinedPath(std::string_view path) const;
  [[nodiscard]] bool SameDrive(const DriveFilePath* other) const;
  [[nodiscard]] bool Equals(const DriveFilePath* other) const;

  [[nodiscard]] std::string ThumbnailNoSuffixPath() const;
  [[nodiscard]] std::string ThumbnailPath() const;

 private:
  [[nodiscard]] std::string BaseDir() const;

  DrivePathPtr drive_;
  DriveFileRoot root_;
  std::string file_path_;
};

[[nodiscard]] pellix::Result<DriveFilePath> ParseDriveFilePath(std::string_view path);
[[nodiscard]] pellix::Result<DriveFilePath> ThumbnailFilePathToDriveFilePath(std::string_view path);
// The web path of a file ("/shared/<name>/a", "/trash/mydrive/a", "/drives/<id>/files/a").
[[nodiscard]] std::string URLPath(const DriveFilePath& path);

inline constexpr std::string_view kThumbnailSuffix = ".thumb.jpg";
[[nodiscard]] bool HasThumbnailSuffix(std::string_view name);
[[nodiscard]] bool HasThumbnailStagingSuffix(std::string_view name);

}  // namespace tavix::tvpath
