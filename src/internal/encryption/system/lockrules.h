// The lock rules of each pool file system, behind the package-level lock checks and the
// encryptors' own check methods. eCryptfs (Btrfs pools): ecryptfs_lock.cpp; ZFS: lockrules.cpp.
#pragma once

#include <string>

#include "internal/encryption/system/encryptor.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/clock/clock.h"
#include "pellix/error.h"

namespace tavix::encryption::system::rules {

[[nodiscard]] pellix::Result<bool> EcryptfsDriveDataFolderLocked(const std::string& data_path);
[[nodiscard]] pellix::Result<bool> EcryptfsResourceDriveLocked(const std::string& path, const CheckConfig& cfg);
[[nodiscard]] pellix::Result<bool> EcryptfsResourceDriveLockedV2(const tvpath::DrivePath& drive);

[[nodiscard]] pellix::Result<bool> ZfsDriveDataFolderLocked(const std::string& data_path);
[[nodiscard]] pellix::Result<bool> ZfsResourceDriveLocked(const std::string& path, const CheckConfig& cfg);
[[nodiscard]] pellix::Result<bool> ZfsResourceDriveLockedV2(const tvpath::DrivePath& drive, const CheckConfig& cfg);

// Whether a snapshot's data folder can be read: three attempts with back-off (0.5 s
// first, ×1.5, ±50 % spread), waiting on `clock`.
[[nodiscard]] bool IsSnapshotReady(const std::string& path, pellix::clock::Clock& clock);

}  // namespace tavix::encryption::system::rules
