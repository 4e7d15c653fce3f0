// Where the data that belongs to one snapshot lives outside the snapshot itself (its
// metadata file, thumbnails and streaming cache), and conversions between a snapshot's
// drive path and the live drive's path.
//
// Below a pool's service directory:
//   snapshots        .snapshot/homes/<user>/<id>   .snapshot/<drive folder>/<id>
//   metadata folder  <metadataDir>/homes/<user>/<id> (meta.json in it)
//   thumbnails       .thumbnails/.snapshot/...      streaming  .streaming/.snapshot/...
//
// The metadata folder name is read once at start (SetMetadataDir) before any snapshot
// operation runs; an empty name puts metadata folders straight under the service directory.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/drivepath/drivepath.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::path {

inline constexpr pellix::Sentinel kErrNotSnapshotDrivePath{"not snapshot drive path", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrNotDrivePath{"not drive path", pellix::Kind::kInvalid};

inline constexpr std::string_view kMetadataFile = "meta.json";

void SetMetadataDir(std::string dir);
[[nodiscard]] std::string MetadataDir();

class SnapshotPath {
 public:
  [[nodiscard]] const drivepath::PathHelper& Helper() const { return ph_; }
  [[nodiscard]] const tvpath::DrivePathPtr& DrivePath() const { return drive_; }
  // The snapshot's own folder below the service directory (".snapshot/.../<id>").
  [[nodiscard]] std::string SnapshotRelDir() const;
  [[nodiscard]] std::string SnapshotThumbnailDirFullPath() const;
  [[nodiscard]] std::string SnapshotStreamingDirFullPath() const;
  [[nodiscard]] std::string SnapshotMetadataDirFullPath() const;
  [[nodiscard]] std::string SnapshotMetadataFileFullPath() const;
  // The same three folders relative to the service directory, for removal beneath it.
  [[nodiscard]] std::string ThumbnailRelDir() const;
  [[nodiscard]] std::string StreamingRelDir() const;
  [[nodiscard]] std::string MetadataRelDir() const;
  [[nodiscard]] std::string ServiceDir() const { return drive_->GetServicePath().String(); }

 private:
  friend pellix::Result<SnapshotPath> NewSnapshotPath(const drivepath::PathHelper& ph);
  SnapshotPath(drivepath::PathHelper ph, tvpath::DrivePathPtr drive) : ph_(std::move(ph)), drive_(std::move(drive)) {}
  drivepath::PathHelper ph_;
  tvpath::DrivePathPtr drive_;
};

// Only helpers of a personal-drive or shared-drive snapshot location with a snapshot id.
[[nodiscard]] pellix::Result<SnapshotPath> NewSnapshotPath(const drivepath::PathHelper& ph);

struct LiveDriveAndID {
  std::string drive_path;
  tvorm::Uuid snapshot_id{};
};
// "<srv>/.snapshot/<drive>/<uuid>[/...]" -> the live drive's path and the id.
[[nodiscard]] pellix::Result<LiveDriveAndID> SnapshotDrivePathToDrivePathAndID(std::string_view snapshot_drive_path);
// A drive's path -> the folder holding its snapshots.
[[nodiscard]] pellix::Result<std::string> DrivePathToRootSnapshotDrivePath(std::string_view drive_path);

// Creates the metadata folder of a pool once the pool is ready.
class ConfigManager {
 public:
  explicit ConfigManager(pellix::logger::LoggerPtr logger);
  // Makes <service dir>/<metadataDir> (mode 0700, parents too); failures are only logged.
  void OnStoragePoolReady(const std::string& pool_id) const;
  // The same for a service directory given directly.
  void EnsureMetadataDir(const std::string& service_dir, const std::string& pool_id) const;

 private:
  pellix::logger::LoggerPtr logger_;
};

}  // namespace tavix::snapshot::path
