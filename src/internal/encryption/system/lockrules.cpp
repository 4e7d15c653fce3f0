// The lock rules of drives on ZFS pools. A drive's dataset that is not mounted leaves its
// bare mount point behind, owned by root (user 0, group 0); a mounted drive dataset
// belongs to its user or to the drive user.
#include "internal/encryption/system/lockrules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/encryption/system/utils.h"
#include "pellix/path/path.h"

namespace tavix::encryption::system::rules {
namespace pp = pellix::path;

namespace {

std::mutex wait_mu;  // guards wait_fn
BackoffWait wait_fn;

void Sleep(std::chrono::milliseconds d) {
  BackoffWait fn;
  {
    std::lock_guard lock(wait_mu);
    fn = wait_fn;
  }
  if (fn) {
    fn(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

pellix::Result<struct stat> RealStat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return pellix::Fail(SysError(fmt::format("lstat {}", path), errno));
  return st;
}

bool OwnedByRoot(const struct stat& st) { return st.st_uid == 0 && st.st_gid == 0; }

pellix::Result<bool> DriveLocked(const tvpath::DrivePath& drive, const StatFn& stat_fn) {
  // A USB drive is never encrypted; its mount point belongs to root.
  if (drive.IsUSB()) return false;
  PX_ASSIGN_OR_RETURN(auto st, stat_fn ? stat_fn(drive.String()) : RealStat(drive.String()));
  if (OwnedByRoot(st)) return true;
  if (drive.IsSnapshot()) return !IsSnapshotReady(pp::Join({drive.SnapshotPath(), ".data"}));
  return false;
}

}  // namespace

BackoffWait SetSnapshotReadyWait(BackoffWait wait) {
  std::lock_guard lock(wait_mu);
  return std::exchange(wait_fn, std::move(wait));
}

bool IsSnapshotReady(const std::string& path) {
  constexpr int kAttempts = 3;
  constexpr double kFirstWaitMs = 500, kFactor = 1.5, kSpread = 0.5, kMaxWaitMs = 60'000;
  thread_local std::mt19937 rng{std::random_device{}()};
  double base = kFirstWaitMs;
  for (int attempt = 1;; ++attempt) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (attempt == kAttempts) return false;
    std::uniform_real_distribution<double> spread(1 - kSpread, 1 + kSpread);
    const double wait = std::min(base * spread(rng), kMaxWaitMs);
    Sleep(std::chrono::milliseconds(static_cast<std::int64_t>(wait)));
    base *= kFactor;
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
  return DriveLocked(*parsed->drive, cfg.stat);
}

pellix::Result<bool> ZfsResourceDriveLockedV2(const tvpath::DrivePath& drive) { return DriveLocked(drive, nullptr); }

}  // namespace tavix::encryption::system::rules
