// The restore worker as the walk of a restoration run: builds one RestoreWorker per run
// with the manager's notifier, reason codes, drive roots and snapshot reads as its hooks,
// and drives it through its steps in the order the run asks for them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/xqsbackup/restore_run.h"
#include "internal/xqsbackup/restore_walk.h"

namespace tavix::xqsbackup {

// What the worker needs beyond the manager: the writers of file bodies and links (when
// absent, the bodies are restored from the cloud content objects). Restored items reach
// file activity through the manager's reporter.
// Required: none (without the writers the bodies come from the cloud content objects).
struct WorkerWalkParts {
  std::function<pellix::Result<bool>(const pellix::Context&, const RestoreFileRequest&)> restore_file;
  std::function<pellix::Status(const pellix::Context&, const RestoreSymlinkRequest&)> restore_symlink;
};

[[nodiscard]] RestoreWalkFactory WorkerWalkFactory(WorkerWalkParts parts);

}  // namespace tavix::xqsbackup
