// The managers' retention actions on files: lock by hand, extend a retention, turn an
// append-only file immutable. This part holds the request body with its binding, the
// validation of the body per action, and the rules on a file's ledger row; the route
// (file-batch operations) runs them path after path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/worm.h"
#include "pellix/error.h"

namespace tavix::worm {

using model::Time;

enum class ActionKind { kLock = 0, kExtend = 1, kConvert = 2 };

struct ActionPath {
  std::string drive_id;
  std::string path;
  std::string task_id;  // not used by these actions
};

struct ActionBody {
  std::vector<ActionPath> paths;
  std::string lock_status;
  std::optional<model::WormRetention> retention;
  std::optional<model::WormDuration> extend_by;
  std::optional<Time> expires_at;
};

// Binds the JSON body. A path needs a non-blank "driveId" and "path"; "retention" is
// "forever" or a duration ("invalid retention %q" for another text).
[[nodiscard]] pellix::Result<ActionBody> ParseActionBody(std::string_view text);

// The body's rules for the action; the error's text is the answer's message.
[[nodiscard]] pellix::Status ValidateActionBody(ActionKind kind, const ActionBody& body, Time now);

// Failures of a single path that clients tell apart by code.
inline constexpr pellix::Sentinel kErrShorterRetention{"new retention must not be shorter than the current one"};
inline constexpr pellix::Sentinel kErrRetentionExpired{"retention has expired; lock the file again to start a new cycle"};
inline constexpr pellix::Sentinel kErrNotRegular{"worm actions apply to regular files only"};
inline constexpr pellix::Sentinel kErrAlreadyLocked{"file is already locked"};
inline constexpr pellix::Sentinel kErrNotLocked{"file is not locked"};
inline constexpr pellix::Sentinel kErrNotAppendOnly{"only append-only files can be converted to immutable"};
inline constexpr pellix::Sentinel kErrLockedForever{"cannot extend a file locked forever"};

// A file may be locked when it has no row or its row is "editable" or expired.
[[nodiscard]] bool Relockable(const std::optional<model::WormFile>& row, Time now);
[[nodiscard]] pellix::Status Extendable(const std::optional<model::WormFile>& row, Time now);
[[nodiscard]] pellix::Status Convertible(const std::optional<model::WormFile>& row, Time now);
// The new expiry of an extension (none: forever), not shorter than the current one.
[[nodiscard]] pellix::Result<std::optional<Time>> ResolveExtendTarget(const model::WormFile& row, const ActionBody& body,
                                                                      Time now);
// The expiry of a lock started now: none for forever (or a retention without duration).
[[nodiscard]] std::optional<Time> LockExpiry(const model::WormRetention& r, Time now);
// "forever" or the instant as RFC 3339 in UTC with whole seconds ("2027-03-01T12:00:00Z").
[[nodiscard]] std::string ExpiryLog(const std::optional<Time>& t);
// The client code of a failed path, or empty for the common file-operation codes.
// ActionErrorStatus: the status of a request whose one path failed so: 409 when the file
// is open for writing (the lock may be tried again once the writer closed it), else 422.
[[nodiscard]] std::string ActionErrorCode(const pellix::Error& err);
[[nodiscard]] int ActionErrorStatus(const pellix::Error& err);

}  // namespace tavix::worm
