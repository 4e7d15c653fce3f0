// Whether the drive that holds a path is encrypted and locked. Every part of the system
// that touches a drive asks here first; the checks need no encryptor instance and keep no
// state, so they may run on any thread at once. Each may wait up to about two seconds for
// a snapshot's data folder to appear.
#pragma once

#include <string>
#include <vector>

#include "internal/encryption/system/encryptor.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/error.h"

namespace tavix::encryption::system {

// `data_path` must name a drive's ".data" folder.
[[nodiscard]] pellix::Result<bool> CheckDriveDataFolderLocked(const std::string& data_path);
// Any path inside a drive or a drive snapshot; what follows the drive part is ignored.
[[nodiscard]] pellix::Result<bool> CheckIfResourceDriveLocked(const std::string& path,
                                                              const std::vector<CheckOption>& opts = {});
// A parsed drive path, possibly naming a snapshot; always the real file system (a stat
// option is left out, a clock option is kept).
[[nodiscard]] pellix::Result<bool> CheckIfResourceDriveLockedV2(const tvpath::DrivePath& drive,
                                                                const std::vector<CheckOption>& opts = {});
// CheckIfResourceDriveLocked for callers that ask about drives which may be gone: a drive
// (or drive folder) that does not exist holds nothing that could be locked, so not found
// answers false; every other failure is passed on.
[[nodiscard]] pellix::Result<bool> CheckIfExistingResourceDriveLocked(const std::string& path,
                                                                      const std::vector<CheckOption>& opts = {});

}  // namespace tavix::encryption::system
