/*
 * Turns one backup run into rclone jobs and reports how they went. Sync checks the destination,
 * builds one job per source with GetSyncRunParameters and hands them to Enqueue, which puts a
 * shared Request on waiting_, posts a pool task and blocks. RunNext, on a pool thread, takes the
 * oldest request, runs its jobs in order through runner_ and wakes the caller, which gathers the
 * reports' errors into one outcome. mu_ guards the queue, the request flags and the start and stop
 * state, and cv_ signals their changes. Start has to come before Sync, or no job runs and the
 * reports carry kErrWorkerStopped.
 */
#include "internal/remotebackup/syncworker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/encryption/system/lockcheck.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/rclonelog.h"
#include "pellix/path/path.h"

namespace tavix::remotebackup {
namespace {

using pellix::Context;
using pellix::Error;

// The parent of a slash path: "a/b" gives "a", "a" gives ".", "/a" gives "/".
std::string Dir(std::string_view p) {
  const std::string clean = pellix::path::Clean(p);
  const auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the slash is at 0, and the substr below would give an empty text instead of the root.
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// Sync skips the destination check for these types, so a path such as "bucket/missing/deeper/x" is
// accepted without asking the remote.
bool IsObjectStore(std::string_view type) {
  return type == model::kRemoteB2 || type == model::kRemoteS3 || type == model::kRemoteWasabi;
}

}  // namespace

SyncTaskWorkerConfig ReadSyncTaskWorkerConfig(const brevane::application::Config& section) {
  // The clamp comes before the cast so that the 64-bit setting fits an int: -3 becomes 0 and
  // 100000 becomes 65536. The constructor later raises 0 to 1.
  return SyncTaskWorkerConfig{
      .parallel_tasks = static_cast<int>(std::clamp<std::int64_t>(section.GetInt("parallelTasks"), 0, 1 << 16)),
      .export_log_dir = section.GetString("exportLogDir"),
      .connection_timeout = section.GetDuration("connectionTimeout"),
      .rclone_executable = section.GetString("rcloneExecutable"),
      .rclone_config_file = section.GetString("rcloneConfigFile"),
      .rclone_kill_delay = section.GetDuration("rcloneKillDelay"),
      .stats_interval = section.GetDuration("statsInterval"),
  };
}

// Shared by the caller in Enqueue and the pool task in RunNext. Both flags change only under mu_
// and go from false to true: `taken` once the request has left waiting_, `done` once its last job
// has returned.
struct RcloneSyncTaskWorker::Request {
  SyncJobRequest job;
  bool taken = false;
  bool done = false;
};

// The options are checked in the first initializer, before any other member uses them. runner_
// copies drive_locked, and the member drive_locked_ is moved from the same option afterwards;
// since members are initialized in declaration order, swapping the two declarations would hand the
// runner an emptied function.
RcloneSyncTaskWorker::RcloneSyncTaskWorker(SyncTaskWorkerOptions options)
    : log_((pellix::MustHave(options.Check()), options.log ? options.log : pellix::logger::Discard())),
      rc_(std::move(options.rc_client)),
      conn_timeout_(options.config.connection_timeout),
      parallel_tasks_(std::max(options.config.parallel_tasks, 1)),
      log_dir_(options.config.export_log_dir),
      runner_(SyncJobRunnerOptions{.log = log_,
                                   .executable = options.config.rclone_executable,
                                   .config = options.config.rclone_config_file,
                                   .kill_delay = options.config.rclone_kill_delay,
                                   .stats_interval = options.config.stats_interval,
                                   .log_dir = options.config.export_log_dir,
                                   .drive_locked = options.drive_locked}),
      drive_locked_(std::move(options.drive_locked)),
      drive_type_(std::move(options.drive_type)) {
  if (!drive_locked_) {
    drive_locked_ = [](const std::string& path) { return encryption::system::CheckIfResourceDriveLocked(path); };
  }
  if (!drive_type_) {
    // A path that cannot be parsed comes back as the error of the result, which
    // CheckDestinationLocal wraps and returns.
    drive_type_ = [](const std::string& path) -> pellix::Result<tvpath::DriveType> {
      PX_ASSIGN_OR_RETURN(tvpath::ParsedDrivePath parsed, tvpath::ParseDrivePath(path));
      return parsed.drive->driveType();
    };
  }
}

// The pool's tasks use runner_, mu_ and cv_ through `this`, so they must have ended before the
// members are destroyed.
RcloneSyncTaskWorker::~RcloneSyncTaskWorker() { Stop(); }

std::shared_ptr<RcloneSyncTaskWorker> NewSyncTaskWorker(SyncTaskWorkerOptions options) {
  return std::make_shared<RcloneSyncTaskWorker>(std::move(options));
}

void RcloneSyncTaskWorker::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  std::error_code ec;
  std::filesystem::create_directories(log_dir_, ec);
  if (!ec) {
    // 0750 gives the owner full access, the group reading and listing, and others nothing. A
    // failure here or in creating the folder is logged, and the worker starts all the same.
    std::filesystem::permissions(log_dir_, std::filesystem::perms(0750), ec);
  }
  if (ec) log_->Error("failed to create remote backup logs directory: {}", ec.message());
  parent_ = pellix::WithCancel(Context::Background());
  // At most parallel_tasks_ requests run at once; the workers start with requests and end
  // when none is left.
  pool_ = std::make_unique<pellix::executor::Pool>(pellix::executor::PoolOptions{
      .name = "rclone-sync", .workers = static_cast<std::size_t>(parallel_tasks_), .max_queued = 4096, .logger = log_});
  tasks_ = std::make_unique<pellix::executor::TaskGroup>(*pool_, parent_->first);
}

// Cancels first, then waits. parent_ stays set but canceled, which is how Enqueue recognizes a
// stopped worker; a second call finds both pointers empty and has nothing left to wait for.
void RcloneSyncTaskWorker::Stop() {
  std::unique_ptr<pellix::executor::TaskGroup> tasks;
  std::unique_ptr<pellix::executor::Pool> pool;
  {
    std::lock_guard lock(mu_);
    if (!parent_) return;
    parent_->second();
    // Moved out under the lock but stopped after it is released: a running RunNext needs mu_ to
    // mark its request done, so waiting for it with the lock held would deadlock.
    tasks.swap(tasks_);
    pool.swap(pool_);
  }
  cv_.notify_all();
  // The group goes first because its tasks run on the pool.
  if (tasks) tasks->Stop();
  if (pool) pool->Stop();
}

void RcloneSyncTaskWorker::RunNext(const Context& parent) {
  std::shared_ptr<Request> req;
  {
    std::lock_guard lock(mu_);
    // The queue can be empty here because Enqueue withdraws requests it gives up on. After a
    // cancel the request is left in place, and its caller takes it out.
    if (waiting_.empty() || parent.Done()) return;
    req = waiting_.front();
    waiting_.pop_front();
    req->taken = true;
  }
  cv_.notify_all();
  // "syncing" before the first job's statistics can reach the run's events.
  req->job.em.Send(req->job.ctx, SyncEvent{.type = std::string(kSyncEventSyncing), .err = std::nullopt, .stats = {}});
  // A failed job does not end the loop; its error stays in its own report, and the next source
  // still gets its turn.
  for (std::size_t i = 0; i < req->job.runs.size(); ++i) runner_.Run(parent, req->job, i);
  {
    std::lock_guard lock(mu_);
    // The reports are filled without the lock. Setting the flag under mu_ hands them over, so the
    // caller sees them complete once it has seen `done`.
    req->done = true;
  }
  cv_.notify_all();
}

std::vector<BackendJobReport> RcloneSyncTaskWorker::Enqueue(const Context& ctx, std::vector<SyncRunParameters> runs,
                                                            const SyncEventEmitter& em,
                                                            const ExecuteSyncParameters& params) {
  auto req = std::make_shared<Request>();
  req->job.ctx = ctx;
  // Sized before any job runs, so that report i belongs to run i even when the run fails before it
  // is taken.
  req->job.reports.resize(runs.size());
  req->job.runs = std::move(runs);
  req->job.params = params;
  req->job.em = em;
  {
    std::unique_lock lock(mu_);
    // This also guards the use of tasks_ below: it is set together with parent_ in Start and
    // emptied by Stop under the same lock that cancels parent_.
    if (!parent_ || parent_->first.Done()) {
      // Nothing can run these jobs: the run fails instead of passing without a transfer.
      for (auto& r : req->job.reports) r.general_err = Error(kErrWorkerStopped);
      return std::move(req->job.reports);
    }
    const Context parent = parent_->first;
    waiting_.push_back(req);
    // One task per request: it takes the oldest request still waiting.
    if (auto st = tasks_->Go([this](const Context& task_ctx) { RunNext(task_ctx); }); !st) {
      // The request has to leave the queue, or another task could run jobs whose caller has
      // already returned with an error.
      std::erase(waiting_, req);
      for (auto& r : req->job.reports) r.general_err = Error(kErrWorkerStopped);
      return std::move(req->job.reports);
    }
    // Not bounded by the run's context: the run's slot makes this wait short.
    if (!pellix::Wait(parent, cv_, lock, [&] { return req->taken; })) {
      std::erase(waiting_, req);
      for (auto& r : req->job.reports) r.general_err = Error(kErrWorkerStopped);
      return std::move(req->job.reports);
    }
  }
  std::unique_lock lock(mu_);
  // Once taken, the request is waited for without regard to a stop: the pool task still writes to
  // the reports, and RunNext marks the request done after interrupted jobs too.
  cv_.wait(lock, [&] { return req->done; });
  return std::move(req->job.reports);
}

SyncOutcome RcloneSyncTaskWorker::Sync(const Context& ctx, const SyncEventEmitter& em, const ExecuteSyncParameters& params) {
  const std::string& type = params.task.remote.type;
  pellix::Status checked = pellix::Ok();
  if (type == model::kRemoteLocal) {
    // The answer names the folder by its drive; where it lies on disk goes to the log only.
    const std::string& shown = params.shown_destination.empty() ? params.destination : params.shown_destination;
    if (auto st = CheckDestinationLocal(params.destination, shown); !st) {
      if (shown != params.destination) {
        log_->Warn("task {}: destination {} ({}) refused: {}", tvorm::ToString(params.task.id), shown, params.destination,
                   st.error());
      }
      checked = pellix::Fail(pellix::Wrapf(st.error(), "check destination for local {}", shown));
    }
  } else if (!IsObjectStore(type)) {
    if (auto st = CheckDestination(ctx, params.remote_name, params.destination); !st) {
      checked = pellix::Fail(pellix::Wrapf(st.error(), "check destination {}", params.destination));
    }
  }
  if (!checked) {
    em.Send(ctx, SyncEvent{.type = std::string(kSyncEventError), .err = checked.error(), .stats = {}});
    // A refused destination gives no reports at all and a single "error" event, with no "syncing"
    // before it.
    return SyncOutcome{.reports = {}, .err = checked.error()};
  }

  SyncOutcome out;
  out.reports = Enqueue(ctx, GetSyncRunParameters(params), em, params);
  std::vector<Error> errs;
  for (const auto& r : out.reports) {
    // One error in any report makes the whole run fail, while the reports of the successful jobs
    // are still returned beside it.
    if (r.general_err) errs.push_back(*r.general_err);
    errs.insert(errs.end(), r.rclone_errs.begin(), r.rclone_errs.end());
    errs.insert(errs.end(), r.skip_errs.begin(), r.skip_errs.end());
  }
  if (!errs.empty()) {
    out.err = pellix::Join(std::move(errs));
    em.Send(ctx, SyncEvent{.type = std::string(kSyncEventError), .err = out.err, .stats = {}});
  } else {
    em.Send(ctx, SyncEvent{.type = std::string(kSyncEventSuccess), .err = std::nullopt, .stats = {}});
  }
  return out;
}

std::string RcloneSyncTaskWorker::LogFileFullPath(std::string_view file_name, const Uuid& run_id) const {
  return pellix::path::JoinBeneath(pellix::path::Join({log_dir_, tvorm::ToString(run_id)}), file_name);
}

pellix::Status RcloneSyncTaskWorker::CheckDestination(const Context& ctx, std::string_view remote_name,
                                                      std::string_view destination) const {
  // A timeout of zero or less means no limit of its own; the call then ends with the run's
  // context.
  auto [call_ctx, cancel] = conn_timeout_.count() > 0 ? pellix::WithTimeout(ctx, conn_timeout_) : pellix::WithCancel(ctx);
  // Only the parent is looked up, as the last folder of the destination may not exist yet.
  const std::string parent = Dir(destination);
  auto entry = rc_->Stat(call_ctx, fmt::format("{}:", remote_name), parent);
  cancel();
  if (!entry) return pellix::Fail(ParseRcloneError(entry.error()));
  if (*entry) {
    if (!(*entry)->is_dir) return pellix::Fail(kErrDstNotDir);
    return pellix::Ok();
  }
  // For "Top/Console_Task" the parent is "Top" and its own parent ".", which passes. For
  // "Top/Sub/Console_Task" the parent "Top/Sub" has the parent "Top", so the run is refused.
  if (Dir(parent) == ".") return pellix::Ok();  // rclone creates a missing top-level folder
  return pellix::Fail(kErrDstNotFound);
}

pellix::Status RcloneSyncTaskWorker::CheckDestinationLocal(const std::string& destination, std::string_view shown) const {
  if (destination.empty()) return pellix::Fail(kErrDstNotFound);
  const std::string parent = Dir(destination);
  struct stat st{};
  // lstat does not follow links, so a parent that is a symbolic link is refused below as not being
  // a folder, even if it points to one.
  if (::lstat(parent.c_str(), &st) != 0) {
    if (errno == ENOENT) return pellix::Fail(kErrDstNotFound);
    // The message names the parent of `shown`, so the place on disk stays out of it when the two
    // differ.
    return pellix::Failf("lstat {}: {}", shown.empty() ? parent : Dir(shown), std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return pellix::Fail(kErrDstNotDir);
  auto type = drive_type_(destination);
  if (!type) return pellix::Fail(pellix::Wrap(type.error(), "parse destination drive path"));
  // A USB drive passes without the lock check; for the other types a check that fails refuses the
  // destination just as a lock does.
  if (*type != tvpath::DriveType::kUSB) {
    PX_ASSIGN_OR_RETURN(bool locked, drive_locked_(parent));
    if (locked) return pellix::Fail(kErrDstDriveLocked);
  }
  return pellix::Ok();
}

std::vector<SyncRunParameters> GetSyncRunParameters(const ExecuteSyncParameters& params) {
  std::vector<SyncRunParameters> runs;
  runs.reserve(params.src_phs.size());
  // An overwrite without a name counts as none, and the task's own remote is used.
  const bool overwrite = params.overwrite_remote && !params.overwrite_remote->name.empty();
  const std::string& remote = overwrite ? params.overwrite_remote->name : params.remote_name;
  for (std::size_t k = 0; k < params.src_phs.size(); ++k) {
    const auto& ph = params.src_phs[k];
    if (!ph) {
      // The empty entry keeps the positions in step: job k stands for source k.
      runs.emplace_back();
      continue;
    }
    const std::string name = k < params.src_drive_names.size() ? params.src_drive_names[k] : std::string();
    std::string dst = pellix::path::Join({params.destination, name});
    // A source that is a whole drive has no resource path and ends at the drive name, as in
    // "Backups/Console_Task/Team"; its folder Photos gives "Backups/Console_Task/Team/Photos".
    if (!ph->ResourcePath().empty()) dst = pellix::path::Join({dst, BaseName(ph->ResourcePath())});
    runs.push_back(SyncRunParameters{.src_fs = ph->FileFullPath(), .dst_fs = fmt::format("{}:{}", remote, dst)});
  }
  return runs;
}

pellix::Result<std::pair<std::string, std::string>> ParseDestinationFs(std::string_view dst_fs) {
  const auto colon = dst_fs.find(':');
  // Later colons stay in the path: "task-1:a/b:c" gives "task-1" and "a/b:c".
  if (colon == std::string_view::npos) return pellix::Fail(kErrInvalidDstFs);
  return std::pair<std::string, std::string>(std::string(dst_fs.substr(0, colon)), std::string(dst_fs.substr(colon + 1)));
}

}  // namespace tavix::remotebackup
