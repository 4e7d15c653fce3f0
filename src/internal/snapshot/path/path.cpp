/*
 * Turns a snapshot's path helper into the folders that hold its side data, and maps drive paths
 * between a snapshot and its live drive. NewSnapshotPath checks the location and id once, so the
 * SnapshotPath methods can build paths without an error result of their own. They start from
 * SnapshotRelDir, form a path relative to the service directory, and join it to ServiceDir() for
 * the full form. The metadata folder name is process-wide state behind a mutex and is read anew
 * whenever a metadata path is built, so a later SetMetadataDir also changes the answers of
 * existing SnapshotPath objects.
 */
#include "internal/snapshot/path/path.h"

#include <fcntl.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "internal/tvpath/servicepath.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"

namespace tavix::snapshot::path {
namespace pp = pellix::path;

namespace {
std::mutex& DirMu() {
  static std::mutex mu;
  return mu;
}
// Use the returned reference only while holding DirMu; it points at the shared string itself, not
// at a copy.
std::string& DirValue() {
  static std::string dir;
  return dir;
}
// The parent of a rooted, cleaned path ("/.snapshot/a/id/.data" -> "/.snapshot/a/id").
std::string Parent(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}
// Expects a path that starts with '/', since substr(1) drops the first character unchecked:
// "/.thumbnails/x" becomes ".thumbnails/x" and "/" becomes "".
std::string Rel(const std::string& rooted) { return pp::Clean(rooted).substr(1); }
}  // namespace

void SetMetadataDir(std::string dir) {
  std::lock_guard lock(DirMu());
  DirValue() = std::move(dir);
}

std::string MetadataDir() {
  std::lock_guard lock(DirMu());
  // The returned copy is made before the lock is released, so callers never hold a reference into
  // the shared string.
  return DirValue();
}

pellix::Result<SnapshotPath> NewSnapshotPath(const drivepath::PathHelper& ph) {
  const auto loc = ph.location();
  if ((loc != drivepath::Location::kMyDriveSnapshot && loc != drivepath::Location::kSharedDriveSnapshot) ||
      ph.SnapshotID().empty()) {
    return pellix::Fail(drivepath::kErrInvalidPath);
  }
  auto file = drivepath::ToTVDriveFilePath(ph);
  if (!file) return pellix::Fail(pellix::Wrap(std::move(file).error(), "to drive file path"));
  return SnapshotPath(ph, file->GetDrivePath());
}

std::string SnapshotPath::SnapshotRelDir() const { return Rel(Parent(ph_.BasePath())); }

std::string SnapshotPath::ThumbnailRelDir() const { return Rel(pp::Join({"/.thumbnails", SnapshotRelDir()})); }
std::string SnapshotPath::StreamingRelDir() const { return Rel(pp::Join({"/.streaming", SnapshotRelDir()})); }
std::string SnapshotPath::MetadataRelDir() const {
  // The snapshot's folder relative to the root snapshot folder ".snapshot".
  std::string rel = SnapshotRelDir();
  constexpr std::string_view kRoot = ".snapshot/";
  // ".snapshot/homes/alice/<id>" shrinks to "homes/alice/<id>", which with the name ".snapmeta"
  // gives ".snapmeta/homes/alice/<id>". Thumbnails and streaming keep the ".snapshot" part.
  if (rel.starts_with(kRoot)) rel.erase(0, kRoot.size());
  return Rel(pp::Join({"/", MetadataDir(), rel}));
}

std::string SnapshotPath::SnapshotThumbnailDirFullPath() const { return pp::Join({ServiceDir(), ThumbnailRelDir()}); }
std::string SnapshotPath::SnapshotStreamingDirFullPath() const { return pp::Join({ServiceDir(), StreamingRelDir()}); }
std::string SnapshotPath::SnapshotMetadataDirFullPath() const { return pp::Join({ServiceDir(), MetadataRelDir()}); }
std::string SnapshotPath::SnapshotMetadataFileFullPath() const {
  return pp::Join({SnapshotMetadataDirFullPath(), kMetadataFile});
}

pellix::Result<LiveDriveAndID> SnapshotDrivePathToDrivePathAndID(std::string_view snapshot_drive_path) {
  auto parsed = tvpath::ParseDrivePath(snapshot_drive_path);
  if (!parsed || !parsed->drive || parsed->drive->IsUSB() || !parsed->drive->IsSnapshot()) {
    return pellix::Fail(kErrNotSnapshotDrivePath);
  }
  auto id = tvorm::ParseUuid(parsed->drive->SnapshotID());
  if (!id) return pellix::Fail(kErrNotSnapshotDrivePath);
  auto live = parsed->drive->Copy();
  // With the id cleared, String() gives the live drive: "<srv>/.snapshot/homes/alice/<id>" turns
  // into "<srv>/homes/alice".
  live->SetSnapshotID("");
  return LiveDriveAndID{live->String(), *id};
}

pellix::Result<std::string> DrivePathToRootSnapshotDrivePath(std::string_view drive_path) {
  auto parsed = tvpath::ParseDrivePath(drive_path);
  if (!parsed || !parsed->drive || parsed->drive->IsUSB()) return pellix::Fail(kErrNotDrivePath);
  return parsed->drive->RootSnapshotPath();
}

ConfigManager::ConfigManager(pellix::logger::LoggerPtr logger)
    : logger_(logger ? logger->WithTopic("snapshotConfigManager") : pellix::logger::Discard()) {}

void ConfigManager::OnStoragePoolReady(const std::string& pool_id) const {
  EnsureMetadataDir(tvpath::GetServicePathByStoragePoolID(pool_id).String(), pool_id);
}

void ConfigManager::EnsureMetadataDir(const std::string& service_dir, const std::string& pool_id) const {
  const std::string rel = Rel(pp::Join({"/", MetadataDir()}));
  // An empty name cleans to "/" and then to "", so there is no separate folder to make.
  if (rel.empty()) return;
  std::error_code ec;
  // ec keeps this call from throwing; if the directory is still missing afterwards, OpenRoot fails
  // and that error is logged.
  std::filesystem::create_directories(service_dir, ec);  // the service directory is our own
  auto root = pellix::fileio::OpenRoot(service_dir);
  if (root) {
    // The folder is made relative to the opened root, and a symlink standing in its place is
    // refused instead of followed.
    auto made = pellix::fileio::MkdirAllBeneath(root->get(), rel, 0700);
    if (made) return;
    logger_->Error("failed to create snapshot metadata dir for storage pool {}: {}", pool_id, made.error());
    return;
  }
  logger_->Error("failed to create snapshot metadata dir for storage pool {}: {}", pool_id, root.error());
}

}  // namespace tavix::snapshot::path
