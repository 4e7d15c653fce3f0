// The failures of the retention engine that callers tell apart.
#pragma once

#include "pellix/error.h"

namespace tavix::worm {

// The configuration service refused a seal because the file is open for writing.
inline constexpr pellix::Sentinel kErrSealDeferred{"worm: seal deferred, file open for write", pellix::Kind::kUnavailable};
// The file vanished before its seal took effect.
inline constexpr pellix::Sentinel kErrSealFileGone{"worm: file gone before seal committed", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrRollTimedOut{"worm: roll+diff timed out", pellix::Kind::kDeadline};
inline constexpr pellix::Sentinel kErrRollOverCap{"worm: roll+diff change set over cap", pellix::Kind::kTooMany};
inline constexpr pellix::Sentinel kErrRollCanceled{"worm: roll+diff canceled by a concurrent reset", pellix::Kind::kCanceled};
// The data root of a drive cannot be reached (missing, not mounted, unreadable).
inline constexpr pellix::Sentinel kErrDataRootUnavailable{"worm: data root unavailable (drive not mounted)",
                                                      pellix::Kind::kUnavailable};
// A due file is no longer the regular file that was enrolled (replaced, a link, gone).
inline constexpr pellix::Sentinel kErrNotSealable{"worm: file is no longer the regular file enrolled"};

}  // namespace tavix::worm
