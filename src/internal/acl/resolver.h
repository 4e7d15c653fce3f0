// Where a node of a shared drive lives: its absolute path on the storage pool (for caches,
// space checks and stat calls) and the SMB address under which its descriptor is read and
// written. And the job error lists: the CSV file in which an ACL job records every node it
// failed to update, offered for download.
//
//   PX_ASSIGN_OR_RETURN(auto where, resolver->Resolve(ctx, Ref{drive, "docs/a.txt"}));
//   auto errors = NewJobErrorRecorder(ctx, *store, job.id, job.drive_id, log);
//   errors->Record("/docs/a.txt", err);
//   job.error_list_path = CloseErrorRecorder(*errors, status, log);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/acl/interfaces.h"
#include "internal/acl/types.h"
#include "pellix/logger/logger.h"
#include "pkg/util/errorlog/errorlog.h"

namespace tavix::acl {

inline constexpr std::string_view kJobLogsDir = ".acl_job_logs";
inline constexpr std::string_view kErrorListName = "errors.csv";

struct Resolved {
  std::string fs_path;
  Target target;
};

class DriveResolver {
 public:
  virtual ~DriveResolver() = default;
  [[nodiscard]] virtual pellix::Result<Resolved> Resolve(const pellix::Context& ctx, const Ref& ref) = 0;
  // One result per path, in order, each with its own error.
  [[nodiscard]] virtual pellix::Result<std::vector<ResolvedPath>> ResolveBatch(const pellix::Context& ctx, const Uuid& drive_id,
                                                                               const std::vector<std::string>& paths,
                                                                               bool is_trash) = 0;
  virtual ResolvedPath ResolveNamed(const pellix::Context& ctx, std::string_view drive_name, const Uuid& drive_id,
                                    std::string_view path) = 0;
};

std::unique_ptr<DriveResolver> NewDriveResolver(std::shared_ptr<ACLStore> store);

// The shared resolution: the share is the drive's name (".trash-<drive id>" for the
// trash), the node's path stays beneath the drive (or its trash); a path that leaves it
// is "ACL_BAD_REQUEST" "invalid path".
[[nodiscard]] pellix::Result<Resolved> PathFor(std::string_view drive_name, std::string_view drive_id_text, std::string_view path,
                                               bool is_trash);

// The nodes of one drive (or its trash) resolved as PathFor resolves them, the drive's root
// resolved once: a listing or a walk resolves thousands of nodes of the same drive, and
// below its root a node's place is the root's joined with the node's clean path.
class DrivePaths {
 public:
  DrivePaths(std::string drive_name, std::string drive_id_text, bool is_trash);
  [[nodiscard]] pellix::Result<Resolved> Resolve(std::string_view path) const;
  // Resolve's `fs_path` alone: a cache lookup needs no SMB target, and a path that is
  // clean already (a listing's children) is joined without being cleaned again.
  // It is written into `out`, whose room is reused: a batch resolves thousands in a row.
  [[nodiscard]] pellix::Status FSPathInto(std::string_view path, std::string& out) const;

 private:
  std::string name_, id_;
  bool is_trash_;
  std::optional<Resolved> root_;  // empty when the root itself cannot be resolved
};

// The pool's service directory joined with ".acl_job_logs" and `relative`.
std::string ErrorListPath(std::string_view pool_id, std::string_view relative);
// "<job id>/errors.csv" below the pool's job-log folder, as the job record keeps it.
std::string ErrorListRelPath(const Uuid& job_id);

// One job's error list; safe to feed from several walker threads of the job.
class JobErrorRecorder {
 public:
  // The list goes beneath `service_dir` (the drive's pool's service directory).
  JobErrorRecorder(std::string service_dir, const Uuid& job_id, std::string drive_name, pellix::logger::LoggerPtr log);
  // Writes the header once, then the row of the failure. Always true.
  bool Record(std::string_view path, const pellix::Error& err);
  // Flushes, syncs and closes; the relative path when the file was made, else empty.
  [[nodiscard]] pellix::Result<std::string> Close();
  const std::string& FilePath() const { return writer_->FilePath(); }

 private:
  const Uuid job_id_;
  const std::string drive_name_;
  std::shared_ptr<util::errorlog::Logger> writer_;
  std::once_flag header_;
};

// The recorder of a job: the drive gives its name and pool; when it cannot be read the
// warning is logged and both stay empty. Nothing is made on disk yet.
std::unique_ptr<JobErrorRecorder> NewJobErrorRecorder(const pellix::Context& ctx, ACLStore& store, const Uuid& job_id,
                                                      const Uuid& drive_id, pellix::logger::LoggerPtr log);

// Closes the recorder (a failure is a warning) and gives the path to store in the job: the
// relative path for a "partially-successful" job that recorded failures, else empty.
std::string CloseErrorRecorder(JobErrorRecorder& recorder, const Uuid& job_id, std::string_view status,
                               const pellix::logger::LoggerPtr& log);

}  // namespace tavix::acl
