// What the rest of the cloud backup engine asks of restorations without knowing the
// restoration manager: whether a task has one queued or running, and the refusals of the
// restore and archive sides that other parts test for (each defined once, here).
#pragma once

#include "internal/model/basic.h"
#include "pellix/error.h"

namespace tavix::xqsbackup {

inline constexpr pellix::Sentinel kErrRestoreAlreadyInFlight{"xqsbackup: restore: already in flight for task",
                                                         pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrRestorationAlreadyTerminal{"xqsbackup: restoration already terminal",
                                                             pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrSnapshotInFlight{"xqsbackup: snapshot is still in flight", pellix::Kind::kConflict};
// Refusals of the archive side that the wipe's conflict test and the reason codes know too.
inline constexpr pellix::Sentinel kErrArchiveNotReady{"xqsbackup: archive: not ready", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrArchiveTooManyFiles{"xqsbackup: archive: too many files", pellix::Kind::kTooMany};

class RestoreActivityProbe {
 public:
  virtual ~RestoreActivityProbe() = default;
  [[nodiscard]] virtual bool HasActiveRestorationForTask(const model::Uuid& task_id) = 0;
};

}  // namespace tavix::xqsbackup
