// Files addressed the way the web routes of snapshots, encryption, backups, sharing and
// notifications name them: by a location path read for a user ("/mydrive/docs/a.txt",
// "/shared/Team/a.txt", "/trash/mydrive/a.txt", "/snapshot/shared/Team/<id>/a.txt"). A
// PathHelper built from one knows what it addresses, resolves the service directory of
// the pool holding the drive, and gives paths relative to that directory and on disk.
// It converts to a drive file path and back from absolute paths.
//
// Paths inside a location are cleaned as rooted paths; names that become folders (user
// names, shared drive folders, snapshot ids) are reduced to one safe segment, and the
// constructors that put a name into a location path refuse one that is not a single
// segment. Functions that give a text give kInvalidPathText when they cannot build one.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "internal/model/basic.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/error.h"

namespace tavix::drivepath {

inline constexpr pellix::Sentinel kErrInvalidPath{"invalid path", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrMissingUsername{"missing username", pellix::Kind::kInvalid};
inline constexpr std::string_view kInvalidPathText = "invalid path";

enum class Location : int {
  kRoot = 0,
  kMyDrive = 1,
  kSharedRoot = 2,
  kUSB = 3,
  kSharedDrive = 4,
  kTrashRoot = 5,
  kMyDriveTrash = 6,
  kSharedTrashRoot = 7,
  kSharedDriveTrash = 8,
  kSystemTrash = 9,
  kSharedDriveSnapshotRoot = 10,
  kSharedDriveSnapshot = 11,
  kMyDriveSnapshotRoot = 12,
  kMyDriveSnapshot = 13,
};

// Required: none (the arguments of one call).
struct Options {
  std::string storage_pool_id;  // the pool of a personal drive, when the caller knows it
};

class PathHelper {
 public:
  Location location() const { return location_; }
  const std::string& Endpoint() const { return endpoint_; }
  const std::string& Username() const { return username_; }
  const std::string& SharedDriveName() const { return shared_drive_name_; }
  const std::string& ResourcePath() const { return resource_path_; }  // without a leading "/"
  const std::string& SnapshotID() const { return snapshot_id_; }
  const std::string& ServicePath() const { return srv_path_; }

  bool IsMyDrive() const { return location_ == Location::kMyDrive; }
  bool IsSharedDrive() const { return location_ == Location::kSharedDrive; }
  bool IsMyDriveTrash() const { return location_ == Location::kMyDriveTrash; }
  bool IsSharedDriveTrash() const { return location_ == Location::kSharedDriveTrash; }
  bool IsSystemTrash() const { return location_ == Location::kSystemTrash; }
  bool IsMyDriveSnapshot() const;
  bool IsSharedDriveSnapshot() const;
  bool IsTrash() const { return endpoint_.starts_with("trash"); }
  // The removed user's folder of a system-trash location; empty otherwise.
  std::string SystemTrashName() const;

  // Relative to the service directory; kInvalidPathText where the location has none.
  std::string BasePath() const;
  std::string FilePath() const;
  std::string DrivePath() const;
  // The same joined to the service directory.
  std::string BaseFullPath() const;
  std::string FileFullPath() const;
  std::string DriveFullPath() const;

  // Another place in the same drive (drive locations only; kErrInvalidPath otherwise).
  [[nodiscard]] pellix::Result<PathHelper> ReplacePath(std::string_view path) const;
  [[nodiscard]] pellix::Result<PathHelper> JoinPath(std::initializer_list<std::string_view> elements) const;
  // The same place inside a snapshot.
  [[nodiscard]] pellix::Result<PathHelper> ToSnapshotPath(std::string_view snapshot_id) const;

 private:
  friend pellix::Result<PathHelper> ReadLocationPath(std::string_view username, std::string_view location_path);
  friend pellix::Result<PathHelper> NewPathHelper(std::string_view, std::string_view, const Options&);
  friend pellix::Result<PathHelper> NewPathHelperFromRemovedPersonalDrive(std::string_view, std::string_view,
                                                                         std::string_view);
  friend pellix::Result<PathHelper> NewPathHelperFromRootSnapshotPath(std::string_view);
  bool HasDrive() const;
  std::string DirName() const;
  static std::string Full(const std::string& srv, const std::string& rel);

  std::string srv_path_;
  std::string username_;
  Location location_ = Location::kRoot;
  std::string endpoint_;
  std::string shared_drive_name_;
  std::string shared_drive_dir_;
  std::string resource_path_;
  std::string snapshot_id_;
};

// Reads the location path for the user and resolves its service directory.
[[nodiscard]] pellix::Result<PathHelper> NewPathHelper(std::string_view username, std::string_view location_path,
                                                       const Options& options = {});
[[nodiscard]] pellix::Result<PathHelper> NewPathHelperFromMyDrive(std::string_view username, std::string_view path,
                                                                  const Options& options = {});
[[nodiscard]] pellix::Result<PathHelper> NewPathHelperFromSharedDrive(std::string_view name, std::string_view path,
                                                                     const Options& options = {});
[[nodiscard]] pellix::Result<PathHelper> NewPathHelperFromMyDriveTrash(std::string_view username, std::string_view path,
                                                                      const Options& options = {});
[[nodiscard]] pellix::Result<PathHelper> NewPathHelperFromSharedDriveTrash(std::string_view name, std::string_view path,
                                                                          const Options& options = {});
[[nodiscard]] pellix::Result<PathHelper> NewPathHelperFromMyDriveSnapshot(std::string_view username,
                                                                         std::string_view snapshot_id,
                                                                         std::string_view path);
[[nodiscard]] pellix::Result<PathHelper> NewPathHelperFromSharedDriveSnapshot(std::string_view name,
                                                                             std::string_view snapshot_id,
                                                                             std::string_view path);
// The drive of a removed user in the trash of users; with a pool id no lookup is made.
[[nodiscard]] pellix::Result<PathHelper> NewPathHelperFromRemovedPersonalDrive(std::string_view username,
                                                                              std::string_view pool_id,
                                                                              std::string_view path);
// From a path relative to a service directory, or an absolute path on disk.
[[nodiscard]] pellix::Result<PathHelper> NewPathHelperFromFilePath(std::string_view path);
[[nodiscard]] pellix::Result<PathHelper> NewPathHelperFromFullPath(std::string_view path);
// The snapshots of the drive an absolute path lies in (add the snapshot with ToSnapshotPath).
[[nodiscard]] pellix::Result<PathHelper> NewPathHelperFromRootSnapshotPath(std::string_view path);

// The drive file path of a helper of a drive location.
[[nodiscard]] pellix::Result<tvpath::DriveFilePath> ToTVDriveFilePath(const PathHelper& helper);

// "/" joined with the path, cleaned.
[[nodiscard]] std::string ToAbsolutePath(std::string_view path);
// The path relative to its service directory (or to the configuration service's root
// folder); kInvalidPathText when it lies in neither.
[[nodiscard]] std::string FullPathToFilePath(std::string_view path);
// The user name and location path of a path relative to a service directory; the
// location path is kInvalidPathText when the path addresses no location.
[[nodiscard]] std::pair<std::string, std::string> ParseFilePath(std::string_view path);
[[nodiscard]] std::string FilePathToURLPath(std::string_view path);
// The location path of an absolute path, with a shared drive's display name in place of
// its folder.
[[nodiscard]] std::string FullPathToURLPath(std::string_view path);
[[nodiscard]] bool IsUsersTrashcanDrive(std::string_view path);
[[nodiscard]] bool IsSnapshot(std::string_view path);
[[nodiscard]] std::string GetMyDriveDir(std::string_view username);
[[nodiscard]] std::string GetSharedDriveDir(std::string_view name);
[[nodiscard]] std::string GetMyDriveTrashcanDir(std::string_view username);
[[nodiscard]] std::string GetSharedDriveTrashcanDir(std::string_view name);
[[nodiscard]] bool IsInSameDrive(std::string_view a, std::string_view b);

// Web paths of personal drives by id: "/personal/<uuid>".
[[nodiscard]] bool IsPersonalDriveURLPath(std::string_view path);
[[nodiscard]] pellix::Result<model::Uuid> ParsePersonalDriveID(std::string_view path);
[[nodiscard]] std::string PersonalDriveIDToURLPath(const model::Uuid& id);
// The SMB share name of a shared drive's trash.
[[nodiscard]] std::string SharedDriveTrashShareName(std::string_view drive_id);

}  // namespace tavix::drivepath
