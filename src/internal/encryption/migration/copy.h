// The verified file copy of the encryption-mode migration, and the codes its failures
// are reported with.
//
// A migrated file is read once from the drive's old view and written into the new one;
// the CRC-32 of the bytes read is compared with the CRC-32 of the destination read back
// from disk, so a file is only counted as migrated when its new copy holds exactly what
// the old one held. The copy keeps the source's owner user, permission bits, NT ACL
// ("security.NTACL") and modification time. Links are recreated as links, never followed.
//
//   struct stat st{}; ::lstat(src.c_str(), &st);
//   PX_TRY(migration::CopyFile(st, src, dst));   // dst must not exist
//   record.error_code = migration::ToErrorCode(err);
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace tavix::encryption::migration {

inline constexpr pellix::Sentinel kErrChecksumNotMatch{"checksum not match", pellix::Kind::kInternal};
// The source changed between its listing and the end of its copy.
inline constexpr pellix::Sentinel kErrSourceChanged{"source changed during copy", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrMigratingAlready{"system is already being used for migration",
                                                   pellix::Kind::kConflict};

// The error codes migration failures are recorded and reported with.
inline constexpr std::string_view kCodeInsufficientCapacity = "E_INSUFFICIENT_CONSOLE_CAPACITY";
inline constexpr std::string_view kCodeMigratingAlready = "E_MIGRATING_ALREADY";
inline constexpr std::string_view kCodeDriveSnapshotInProgress = "E_DRIVE_SNAPSHOT_IN_PROGRESS";
inline constexpr std::string_view kCodeUnknown = "E_UNKNOWN";

// The system error number a failed system call left, carried as the error's detail.
struct SysErrno {
  int number = 0;
};
// "<what>: <system text>" with the number as detail.
[[nodiscard]] pellix::Error SysError(std::string_view what, int number);
// Whether a SysError with that number is anywhere in err (its causes and joined errors).
[[nodiscard]] bool HasSysErrno(const pellix::Error& err, int number);

// The checksum text of a CRC-32 (IEEE): eight lower-case hex digits, most significant
// byte first.
[[nodiscard]] std::string ChecksumText(unsigned int crc);
// The checksum text of the regular file at `path` (a link is not followed).
[[nodiscard]] pellix::Result<std::string> FileCRC32(const std::string& path);

// `info` is the source's lstat record as it was listed. A link is recreated; anything
// else is copied as a regular file and verified. `dst` is created, never reused: when
// anything stands under its name already the copy fails with "create dst: open: File
// exists" (EEXIST as detail) and that entry is left as it was.
// `after_data`, when given, runs on the destination's descriptor once the bytes are
// written (tests use it to stand in for a device that changes what was written).
[[nodiscard]] pellix::Status CopyFile(const struct stat& info, const std::string& src, const std::string& dst,
                                      const std::function<void(int fd)>& after_data = {});
// Copies and returns the checksum text of the bytes read from `src`.
[[nodiscard]] pellix::Result<std::string> CopyFileWithSourceCRC32(const struct stat& info, const std::string& src,
                                                                  const std::string& dst,
                                                                  const std::function<void(int fd)>& after_data = {});
[[nodiscard]] pellix::Status CopySymlink(const struct stat& info, const std::string& src, const std::string& dst);

// "E_INSUFFICIENT_CONSOLE_CAPACITY" for a full pool (by text or by error number),
// "E_MIGRATING_ALREADY", "E_DRIVE_SNAPSHOT_IN_PROGRESS" (the drive is held by a snapshot
// take), otherwise "E_UNKNOWN".
[[nodiscard]] std::string ToErrorCode(const pellix::Error& err);

// Whether the failure's text says "input/output error" (any case).
[[nodiscard]] bool IsInputOutputError(const pellix::Error& err);

}  // namespace tavix::encryption::migration
