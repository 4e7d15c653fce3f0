// What the rest of the cloud backup engine asks of restorations without knowing the
// restoration manager: whether a task has one queued or running, and the refusals of the
// restore side that the API answers as conflicts.
#pragma once

#include "internal/model/basic.h"
#include "pellix/error.h"

namespace tavix::xqsbackup {

inline const pellix::Sentinel kErrRestoreAlreadyInFlight{"xqsbackup: restore: already in flight for task",
                                                         pellix::Kind::kConflict};
inline const pellix::Sentinel kErrRestorationAlreadyTerminal{"xqsbackup: restoration already terminal",
                                                             pellix::Kind::kConflict};
inline const pellix::Sentinel kErrSnapshotInFlight{"xqsbackup: snapshot is still in flight", pellix::Kind::kConflict};

class RestoreActivityProbe {
 public:
  virtual ~RestoreActivityProbe() = default;
  [[nodiscard]] virtual bool HasActiveRestorationForTask(const model::Uuid& task_id) = 0;
};

}  // namespace tavix::xqsbackup
