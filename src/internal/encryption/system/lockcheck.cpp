/*
 * Picks the lock rules by the pool's file system and hands the question to the eCryptfs or the ZFS
 * side. The file system type is asked for anew on each call, so nothing is remembered here between
 * two checks.
 */
#include "internal/encryption/system/lockcheck.h"

#include "internal/encryption/system/lockrules.h"
#include "pkg/storage/kind.h"

namespace tavix::encryption::system {

namespace {
// Btrfs pools encrypt drives with eCryptfs; every other kind follows the ZFS rules.
bool EcryptfsKind() { return pkg::storage::GetFileSystemType() == pkg::storage::kFileSystemBtrfs; }
}  // namespace

pellix::Result<bool> CheckDriveDataFolderLocked(const std::string& data_path) {
  return EcryptfsKind() ? rules::EcryptfsDriveDataFolderLocked(data_path) : rules::ZfsDriveDataFolderLocked(data_path);
}

pellix::Result<bool> CheckIfResourceDriveLocked(const std::string& path, const std::vector<CheckOption>& opts) {
  const CheckConfig cfg = ApplyCheckOptions(opts);
  return EcryptfsKind() ? rules::EcryptfsResourceDriveLocked(path, cfg) : rules::ZfsResourceDriveLocked(path, cfg);
}

pellix::Result<bool> CheckIfResourceDriveLockedV2(const tvpath::DrivePath& drive, const std::vector<CheckOption>& opts) {
  // The eCryptfs rule takes the drive alone, so on Btrfs the options are not even applied.
  if (EcryptfsKind()) return rules::EcryptfsResourceDriveLockedV2(drive);
  CheckConfig cfg = ApplyCheckOptions(opts);
  cfg.stat = nullptr;
  return rules::ZfsResourceDriveLockedV2(drive, cfg);
}

pellix::Result<bool> CheckIfExistingResourceDriveLocked(const std::string& path, const std::vector<CheckOption>& opts) {
  auto locked = CheckIfResourceDriveLocked(path, opts);
  // Not found may also come from the caller's own stat option; it then reads as unlocked too.
  if (!locked && pellix::Is(locked.error(), pellix::kNotFound)) return false;
  return locked;
}

}  // namespace tavix::encryption::system
