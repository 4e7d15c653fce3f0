// The failures every snapshot operation shares, and the client code each one is reported
// under ("E_" and a name). The sentinels are compared by identity through any wrapping,
// so a core may wrap them in its own words ("snapshot: not found") and the code stays.
// A pause of scheduled snapshots is carried as a PausedError detail, recognised by type.
//
//   return pellix::Wrap(snaperrors::kErrNotFound, "snapshot");
//   record.error_codes.push_back(snaperrors::ToErrCode(err));  // "E_NOT_FOUND"
#pragma once

#include <optional>
#include <string>

#include "pellix/error.h"

namespace tavix::snapshot::errors {

inline constexpr pellix::Sentinel kErrTimeout{"snapshot operation timeout", pellix::Kind::kDeadline};
inline constexpr pellix::Sentinel kErrConcurrent{"concurrent snapshot operation", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrRetention{"snapshot retention can't be performed", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrStoragePoolFull{"storage pool is full", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrNotFound{"not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrLockUnsupported{"snapshot standard lock is not supported on ZFS", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrWormRetentionConflict{"worm lock retention condition conflict", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrWormExpiryOutOfRange{"worm lock expiresAt is out of the allowed range",
                                                       pellix::Kind::kInvalid};
// Raised by the retention check when the blocking snapshots already exceed the maximum;
// it has no code of its own.
inline constexpr pellix::Sentinel kErrLimitExceeded{"snapshot limit exceeded", pellix::Kind::kConflict};

// Scheduled snapshots of a drive are held back (a pool short of room, deletion lagging).
struct PausedError {
  std::string reason;
};
[[nodiscard]] pellix::Error NewPausedError(std::string reason);
// The pause carried by the error or one of its causes, if any.
[[nodiscard]] std::optional<PausedError> AsPausedError(const pellix::Error& err);

// "" for no failure, "E_<NAME>" for a known sentinel, "E_UNKNOWN" otherwise.
[[nodiscard]] std::string ToErrCode(const pellix::Error* err);
[[nodiscard]] std::string ToErrCode(const pellix::Status& st);

}  // namespace tavix::snapshot::errors
