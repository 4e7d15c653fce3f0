// The checks a drive passes before its task is queued, the per-drive error list of file
// names too long to survive encryption, and the reduction of any failure to the four
// codes clients know.
//
// Space: the drive must be below its quota limit and the pool must have free room of at
// least 1.5 times what the drive uses (the encryptor copies the data). Names: a name of
// 144 bytes or more (in the data or the trash) cannot be encrypted; every such name is
// listed, one line each, in "<service directory>/.encryption_error_list/<drive id>.log",
// which stays for the user to download until a later encryption of the drive succeeds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/encryption/drive/manager.h"
#include "pellix/fileio/fd.h"
#include "pellix/logger/logger.h"

namespace tavix::encryption::drive {

inline constexpr std::string_view kErrorListDir = ".encryption_error_list";
// The longest name (in bytes) that survives encryption.
inline constexpr std::size_t kMaxEncryptableNameBytes = 143;

// "<count> of file names too long"; its count is in the error's detail.
inline constexpr pellix::Sentinel kErrFileNameTooLong{"file names too long"};
struct FileNameTooLong {
  std::int64_t cnt = 0;
};
[[nodiscard]] pellix::Error FileNameTooLongErr(std::int64_t cnt);

// Opens (with make, first makes) the folder list_dir of the service folder without
// following a link to it or on the way.
[[nodiscard]] pellix::Result<pellix::fileio::UniqueFd> OpenErrorListDir(const std::string& service_path, const std::string& list_dir,
                                                                      bool make);

// The error list of a drive of the pool whose service directory is given.
[[nodiscard]] std::string ErrListPath(const std::string& service_path, const Uuid& drive_id);

// The drive below its quota limit (kErrInsufficientSpace) and the pool's free space at
// least 1.5 times the drive's usage (kErrInsufficientPoolSpace). Figures missing from a
// reply are read once more; still missing (or a drive without a limit), they pass.
[[nodiscard]] pellix::Status CheckDriveAndPoolLeftSpace(const pellix::Context& ctx, QuotaSource& quota,
                                                        const drivepath::PathHelper& ph);

// Walks the drive's data and trash and lists every name too long in the error list;
// FileNameTooLongErr with their number when there are any (the list stays), else the
// list is removed. A removed personal drive in the system trash is refused.
[[nodiscard]] pellix::Status CheckFileNamesInDrive(const pellix::Context& ctx, const pellix::logger::LoggerPtr& logger,
                                                   const std::string& drive_name, const drivepath::PathHelper& ph,
                                                   const std::string& err_list_path);

// The code and details a failure is reported with.
[[nodiscard]] model::EncryptionError ToEncryptionError(const pellix::Error& err);
// A copy by the encryptor that ran out of room on the device.
[[nodiscard]] bool IsInsufficientConsoleCapacityError(const pellix::Error& err);

}  // namespace tavix::encryption::drive
