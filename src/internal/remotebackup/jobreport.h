// What a backend (the rclone job runner, the rsync pulls, the cloud-storage runs) reports
// about one job, one source folder of a run, with the errors themselves; the run records
// keep only its error codes (JobReport in runs.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/remotebackup/runs.h"
#include "pellix/error.h"

namespace tavix::remotebackup {

struct BackendJobReport {
  bool finished = false;       // the transfer was started and has ended
  bool started = false;        // the transfer was started
  bool has_checks = false;     // at least one item was checked
  bool has_transfers = false;  // at least one item was transferred
  bool success = false;        // the job ended without failure
  std::optional<pellix::Error> general_err;  // of the job as a whole
  std::vector<pellix::Error> rclone_errs;    // of single items
  std::vector<pellix::Error> skip_errs;      // items that were skipped
  // The exported error list, relative to the export-log folder; set only for a job that
  // did not succeed and whose list was written.
  std::string export_log;

  // The codes of all the job's errors, each once, sorted.
  [[nodiscard]] std::vector<std::string> ErrorCodes() const;
  // The summary the run records keep.
  [[nodiscard]] JobReport ToJobReport() const;
};

}  // namespace tavix::remotebackup
