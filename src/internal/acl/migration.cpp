// The service-wide migration: every shared drive still on roles gets its roles projected
// into its root entries, one drive after another, each as a job of its own.
#include <fcntl.h>

#include "internal/acl/service.h"
#include "pkg/tvorm/codec.h"

namespace tavix::acl {

namespace {

using pellix::Context;

// Store writes and events happen once per this many items, not for each one.
constexpr std::int64_t kProgressEvery = 1000;

}  // namespace

// One unfinished job keeps the whole run in progress. Otherwise succeeded and skipped jobs are
// counted: two of those and one failed job give a partial success. An empty list compares 0 with 0
// and reads as succeeded.
RunStatus MigrationStatus(const std::vector<Job>& jobs) {
  std::size_t ok = 0;
  for (const auto& j : jobs) {
    if (!j.IsTerminal()) return RunStatus(kStatusInProgress);
    if (j.status == kStatusSucceeded || j.status == kStatusSkipped) ++ok;
  }
  if (ok == jobs.size()) return RunStatus(kStatusSucceeded);
  if (ok > 0) return RunStatus(kStatusPartiallySuccessful);
  return RunStatus(kStatusFailed);
}

// Each way to fail after the job has been found gives kNotFound, with the underlying cause
// attached where there is one. The caller owns the returned descriptor.
pellix::Result<pellix::fileio::UniqueFd> CoreService::JobErrorList(const Context& ctx, const Uuid& id) {
  PX_ASSIGN_OR_RETURN(auto job, d_.store->GetJob(ctx, id));
  const std::string text = tvorm::ToString(id);
  if (job.error_list_path.empty()) return pellix::Fail(NewError(kNotFound, fmt::format("job {} has no error list", text)));
  auto drive = d_.store->SharedDriveByID(ctx, job.drive_id);
  if (!drive) {
    return pellix::Fail(NewError(kNotFound, fmt::format("error list for job {} is unavailable", text), std::move(drive).error()));
  }
  // The path is made again from the pool and the job; the stored one only says a list exists.
  const std::string path = ErrorListPath(drive->storage_pool_id, ErrorListRelPath(id));
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  pellix::fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return pellix::Fail(NewError(kNotFound, fmt::format("error list for job {} is unavailable", text),
                                 pellix::Errorf("open {}: {}", path, std::strerror(errno))));
  }
  return fd;
}

// The list has no lock, so handlers have to be registered before jobs start publishing. They run
// in order on the publishing thread.
void CoreService::OnJobEvent(JobEventHandler handler) { job_handlers_.push_back(std::move(handler)); }

void CoreService::Publish(const JobEvent& e) {
  for (const auto& h : job_handlers_) h(e);
}

// Reads the job back from the store, so an event carries what was saved; callers therefore write
// the row first. With no handlers the read is spared.
void CoreService::PublishJob(JobEvent::Kind kind, const Uuid& id) {
  if (job_handlers_.empty()) return;
  auto job = d_.store->GetJob(Context::Background(), id);
  if (!job) {
    d_.logger->Warn("acl: publish job {}: {}", tvorm::ToString(id), job.error());
    return;
  }
  Publish(JobEvent{.kind = kind, .job = std::move(*job)});
}

// Writes one row per candidate drive and queues a single task for them all. The id returned is the
// same for every run.
pellix::Result<Uuid> CoreService::EnableAll(const Context& ctx) {
  // Held from the check to the queueing, so two callers cannot both find no run in progress and
  // replace each other's rows.
  std::lock_guard lock(enable_mu_);
  PX_ASSIGN_OR_RETURN(auto existing, d_.store->DriveMigrationJobs(ctx));
  for (const auto& j : existing) {
    // A run still under way is joined, not restarted: the caller gets the shared id and no row
    // changes.
    if (!j.IsTerminal()) return ServiceMigrationJobID();
  }
  PX_ASSIGN_OR_RETURN(auto candidates, d_.store->MigrationCandidates(ctx));
  if (candidates.empty()) return pellix::Fail(NewError(kNothingToMigrate, "no shared drives need migration"));
  std::vector<Job> jobs;
  jobs.reserve(candidates.size());
  for (const auto& c : candidates) {
    if (c.status == model::kSharedDriveActive) {
      Job j;
      j.type = JobType(kJobDriveMigration);
      j.drive_id = c.id;
      j.target_type = TargetType(kTargetDrive);
      j.status = RunStatus(kStatusPending);
      jobs.push_back(std::move(j));
    } else {
      // An inactive drive gets a row with its error at once, so it shows in the result of the run
      // instead of being left out.
      const auto err = NewError(kDriveDeactivated, fmt::format("shared drive is not active (status={})", c.status));
      jobs.push_back(NewSettledDriveMigrationJob(&err, c.id, tvorm::Now()));
    }
  }
  // The rows must be stored before the task is queued, because the task reads its work from the
  // store.
  PX_TRY(d_.store->ReplaceMigrationJobs(ctx, jobs));
  auto task = std::make_shared<FuncTask>("serviceMigration:" + tvorm::ToString(ServiceMigrationJobID()),
                                         [this](const Context& task_ctx) { return RunServiceMigration(task_ctx); });
  if (auto st = tasks_.Add(task); !st) {
    auto code = FindCode(st.error());
    // Without this the pending rows would stay unfinished, and every later call would take them
    // for a running migration.
    SettlePendingMigration(ctx, kStatusFailed, code ? *code : kInternal.text());
    return pellix::Fail(std::move(st).error());
  }
  return ServiceMigrationJobID();
}

void CoreService::SettlePendingMigration(const Context& ctx, std::string_view status, std::string_view code) {
  if (auto st = d_.store->SettlePendingMigration(ctx, status, code); !st) {
    d_.logger->Warn("acl: settle pending migration jobs: {}", st.error());
  }
}

// Drives are taken one at a time. MigrateDrive returns nothing, so one drive's failure does not
// stop those after it.
pellix::Status CoreService::RunServiceMigration(const Context& ctx) {
  for (const auto& fn : pre_migration_fns_) fn();
  PX_ASSIGN_OR_RETURN(auto jobs, d_.store->DriveMigrationJobs(ctx));
  const JobEvent migrating{.kind = JobEvent::Kind::kServiceMigrating, .job_id = ServiceMigrationJobID()};
  for (const auto& job : jobs) {
    if (job.IsTerminal()) {
      // Rows settled by EnableAll are not run again, but listeners still hear of their end.
      PublishJob(JobEvent::Kind::kTerminal, job.id);
      Publish(migrating);
      continue;
    }
    MigrateDrive(ctx, job);
    Publish(migrating);
  }
  NotifyServiceMigrationDone(ctx);
  return pellix::Ok();
}

// Takes one drive from running to its final row. Store errors on the way are logged and do not end
// the work.
void CoreService::MigrateDrive(const Context& ctx, const Job& job) {
  const std::string id = tvorm::ToString(job.id);
  if (auto st = d_.store->SetJobRunning(ctx, job.id); !st) {
    d_.logger->Warn("acl: serviceMigration: set running {}: {}", id, st.error());
  }
  PublishJob(JobEvent::Kind::kProgress, job.id);
  auto errors = NewJobErrorRecorder(ctx, *d_.store, job.id, job.drive_id, d_.logger);
  WalkOptions walk;
  walk.progress = [&](std::int64_t done, std::int64_t total) {
    // Passes multiples of 1000 and the last item: with a total of 2500 that is 1000, 2000 and
    // 2500. While the total is unknown only the multiples pass.
    if (done % kProgressEvery != 0 && (total <= 0 || done != total)) return;
    if (total > 0) (void)d_.store->SetJobTotal(ctx, job.id, total);
    if (auto st = d_.store->SetJobProgress(ctx, job.id, done); !st) {
      d_.logger->Warn("acl: serviceMigration: progress {}: {}", id, st.error());
      // No event without a saved count, since the event would show the old one.
      return;
    }
    PublishJob(JobEvent::Kind::kProgress, job.id);
  };
  walk.fail = [&](std::string_view path, const pellix::Error& err) {
    // Items under retention leave no row in the error list; other failures are recorded.
    if (IsErrCode(err, kWormRetention)) return false;
    return errors->Record(path, err);
  };
  auto st = ProjectDriveForMigration(ctx, walk, job.drive_id);
  // Points into st, which therefore has to live until the last use below.
  const pellix::Error* err = st ? nullptr : &st.error();
  auto [status, code] = DriveTerminalStatus(err);
  // Closed before the job is finished, because the list's path goes into the final row.
  const std::string list = CloseErrorRecorder(*errors, job.id, status, d_.logger);
  if (err != nullptr) {
    d_.logger->Warn("acl: serviceMigration: drive {} settled {}: {}", tvorm::ToString(job.drive_id), status, *err);
  }
  if (auto done = d_.store->FinishJob(ctx, job.id, status, code, list); !done) {
    d_.logger->Warn("acl: serviceMigration: finish {}: {}", id, done.error());
  }
  PublishJob(JobEvent::Kind::kTerminal, job.id);
}

void CoreService::NotifyServiceMigrationDone(const Context& ctx) {
  if (job_handlers_.empty()) return;
  // Loaded again, since the rows read at the start of the run hold the statuses from before it.
  auto jobs = d_.store->DriveMigrationJobs(ctx);
  if (!jobs) {
    d_.logger->Warn("acl: serviceMigration {} completion notify: {}", tvorm::ToString(ServiceMigrationJobID()), jobs.error());
    return;
  }
  Publish(JobEvent{.kind = JobEvent::Kind::kServiceMigrationCompleted,
                   .job_id = ServiceMigrationJobID(),
                   .status = MigrationStatus(*jobs)});
}

}  // namespace tavix::acl
