// The lock rules of drives on ZFS pools. A drive's dataset that is not mounted leaves its
// bare mount point behind, owned by root (user 0, group 0); a mounted drive dataset
// belongs to its user or to the drive user.
#include "internal/encryption/system/lockrules.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "internal/encryption/system/utils.h"
#include "pellix/path/path.h"

namespace tavix::encryption::system::rules {
namespace pp = pellix::path;

namespace {

pellix::Result<struct stat> RealStat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return pellix::Fail(SysError(fmt::format("lstat {}", path), errno));
  return st;
}

bool OwnedByRoot(const struct stat& st) { return st.st_uid == 0 && st.st_gid == 0; }

pellix::Result<bool> DriveLocked(const tvpath::DrivePath& drive, const CheckConfig& cfg) {
  // A USB drive is never encrypted; its mount point belongs to root.
  if (drive.IsUSB()) return false;
  PX_ASSIGN_OR_RETURN(auto st, cfg.stat ? cfg.stat(drive.String()) : RealStat(drive.String()));
  if (OwnedByRoot(st)) return true;
  if (drive.IsSnapshot()) {
    auto& clock = cfg.clock != nullptr ? *cfg.clock : pellix::clock::System();
    return !IsSnapshotReady(pp::Join({drive.SnapshotPath(), ".data"}), clock);
  }
  return false;
}

}  // namespace

bool IsSnapshotReady(const std::string& path, pellix::clock::Clock& clock) {
  using namespace std::chrono_literals;
  constexpr int kAttempts = 3;
  pellix::clock::Backoff backoff({.initial = 500ms, .max = 1min, .multiplier = 1.5, .jitter = 0.5}, clock);
  for (int attempt = 1;; ++attempt) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (attempt == kAttempts) return false;
    const auto wait = backoff.Next();
    if (!wait || !clock.Sleep(pellix::Context::Background(), *wait)) return false;
  }
}

pellix::Result<bool> ZfsDriveDataFolderLocked(const std::string& data_path) {
  if (!data_path.ends_with(".data")) return pellix::Failf("path {} is not a data directory", data_path);
  struct stat data {};
  const bool data_missing = ::stat(data_path.c_str(), &data) != 0;
  const std::string drive_dir = std::filesystem::path(pp::Clean(data_path)).parent_path().string();
  struct stat st {};
  if (::stat(drive_dir.c_str(), &st) != 0) {
    return pellix::Fail(pellix::Wrapf(SysError("stat", errno), "failed to stat drive directory {}", drive_dir));
  }
  return OwnedByRoot(st) && data_missing;
}

pellix::Result<bool> ZfsResourceDriveLocked(const std::string& path, const CheckConfig& cfg) {
  auto parsed = tvpath::ParseDrivePath(path);
  if (!parsed) return pellix::Fail(pellix::Wrap(parsed.error(), "parse drive path"));
  return DriveLocked(*parsed->drive, cfg);
}

pellix::Result<bool> ZfsResourceDriveLockedV2(const tvpath::DrivePath& drive, const CheckConfig& cfg) {
  return DriveLocked(drive, cfg);
}

}  // namespace tavix::encryption::system::rules
