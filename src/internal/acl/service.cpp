/*
 * Runs the ACL service's background tasks, answers for the state of drives and jobs, and keeps
 * cached identities in step with user changes and restores. New completes the collaborators, puts
 * the WORM guard in front of SMB and sweeps orphaned jobs before it hands the service out. Tasks
 * go through TaskManager, which admits one task per name at a time, while job records live in the
 * store. Destruction stops the tasks before the members they may use go away.
 */
#include "internal/acl/service.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/acl/worm.h"
#include "internal/model/basic.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::acl {

// --- tasks ---

pellix::Status FuncTask::Run(const pellix::Context& ctx) {
  // An empty callable counts as success.
  result_ = run_ ? run_(ctx) : pellix::Ok();
  return result_;
}

TaskManager::TaskManager(std::size_t workers, std::size_t max_queued, pellix::logger::LoggerPtr log)
    : log_(std::move(log)),
      pool_(pellix::executor::PoolOptions{.name = "acl-jobs", .workers = workers, .max_queued = max_queued, .logger = log_}),
      group_(pool_) {}

TaskManager::~TaskManager() { Stop(); }

// The name is reserved before the task is queued and given up when it ends, so a second Add of
// that name fails while the first waits or runs. The lock is not held across Go, because the
// task's end takes it too.
pellix::Status TaskManager::Add(std::shared_ptr<FuncTask> task) {
  const std::string name = task->Name();
  {
    std::lock_guard lock(mu_);
    if (stopped_) return pellix::Fail(kTasksStopped);
    if (!names_.insert(name).second) {
      return pellix::Fail(pellix::Error(kTaskExists, fmt::format("task {} already exists", name)));
    }
  }
  auto st = group_.Go([this, task, name](const pellix::Context& ctx) {
    try {
      // A failed result is a warning. Exceptions are caught here so that the name is released
      // below however the task ended.
      if (auto r = task->Run(ctx); !r) log_->Warn("acl task {}: {}", name, r.error());
    } catch (const std::exception& e) {
      log_->Error("acl task {} stopped: {}", name, e.what());
    } catch (...) {
      log_->Error("acl task {} stopped: unknown exception", name);
    }
    std::lock_guard lock(mu_);
    names_.erase(name);
  });
  // A refused task does not reach its own clean-up, so the name is released here. A full pool
  // gives kQueueAtCapacity; any other refusal is reported as kTasksStopped.
  if (!st) {
    std::lock_guard lock(mu_);
    names_.erase(name);
    if (pellix::Is(st.error(), pellix::executor::kPoolFull)) return pellix::Fail(kQueueAtCapacity);
    return pellix::Fail(pellix::Wrap(std::move(st).error(), kTasksStopped, "add task"));
  }
  return pellix::Ok();
}

// The flag turns new tasks away first. The lock is let go before the group stops, because a
// finishing task needs it to release its name. Shutdown comes here more than once: from
// CoreService's destructor, then from TaskManager's.
void TaskManager::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  group_.Stop();
  pool_.Stop();
}

// --- construction ---

pellix::Result<std::unique_ptr<CoreService>> CoreService::New(Collaborators d, Options opts) {
  PX_TRY(d.Check());
  // Accounts are settled before shadows, because the default shadow lookup is built on them.
  if (!d.accounts) d.accounts = SystemAccounts();
  if (!d.shadows) d.shadows = NewAccountShadowLookup(d.accounts, d.mapper);
  // Every write of the service goes through the WORM guard.
  auto worm = std::make_shared<WormClassifier>();
  worm->store = d.store;
  worm->ledger = d.ledger;
  worm->log = d.logger;
  d.smb = NewWormGuard(std::move(d.smb), std::move(worm));
  std::unique_ptr<CoreService> s(new CoreService(std::move(d), opts));
  // Done before the caller can add a job, so the sweep cannot hit one started through this
  // service. A failed sweep is logged and does not stop construction.
  s->FailOrphans();
  if (s->d_.user_changed != nullptr) {
    s->d_.user_changed->Register("acl", [svc = s.get()](const Uuid& user_id) { svc->OnUserChanged(user_id); });
  }
  return s;
}

// The two descriptor caches have the same limits, each for itself. `id_cache_` is shared with the
// identity resolver, so what OnUserChanged and PostRestore drop from it is gone for the resolver
// as well.
CoreService::CoreService(Collaborators d, Options opts)
    : d_(std::move(d)),
      opts_(opts),
      clock_(d_.clock != nullptr ? *d_.clock : pellix::clock::System()),
      sd_cache_(
          cache::WithTTL(std::chrono::seconds(300), cache::Options{.max_entries = opts.sd_cache_entries, .max_bytes = opts.sd_cache_bytes, .clock = &clock_})),
      composed_cache_(
          cache::WithTTL(std::chrono::seconds(300), cache::Options{.max_entries = opts.sd_cache_entries, .max_bytes = opts.sd_cache_bytes, .clock = &clock_})),
      id_cache_(std::make_shared<IdentityCache>(clock_)),
      identities_(std::make_unique<IdentityResolver>(
          IdentityResolver::Deps{d_.store, d_.mapper, d_.groups, d_.accounts, d_.shadows, id_cache_, d_.logger})),
      drives_(NewDriveResolver(d_.store)),
      tasks_(opts.workers, opts.max_queued, d_.logger) {}

CoreService::~CoreService() { Stop(); }

void CoreService::Stop() { tasks_.Stop(); }

void CoreService::FailOrphans() {
  auto n = d_.store->FailOrphans(pellix::Context::Background());
  if (!n) {
    d_.logger->Error("acl: sweep orphaned ACL jobs at startup: {}", n.error());
    return;
  }
  if (*n > 0) d_.logger->Warn("acl: swept {} orphaned in-progress ACL job(s) to failed after restart", *n);
}

// --- settings and state ---

pellix::Result<bool> CoreService::ACLEnabled(const pellix::Context& ctx) { return d_.store->ServiceEnabled(ctx); }

pellix::Result<bool> CoreService::EnabledByDefault(const pellix::Context& ctx) { return d_.store->EnabledByDefault(ctx); }

pellix::Status CoreService::MarkEnabledByDefault(const pellix::Context& ctx) { return d_.store->MarkEnabledByDefault(ctx); }

pellix::Result<std::vector<ActiveDrive>> CoreService::ActiveSharedDrives(const pellix::Context& ctx) {
  return d_.store->ActiveSharedDrives(ctx);
}

// With the service off, the default state is returned without looking at jobs or the drive.
// `status` comes from an overlapping job and is kept even when the drive is not found; other read
// errors are passed on. `expected` follows from the drive's type and NFS isolation, `state` from
// its `acl_type`, so the two can differ.
pellix::Result<DriveState> CoreService::State(const pellix::Context& ctx, const Ref& ref) {
  PX_ASSIGN_OR_RETURN(bool on, ACLEnabled(ctx));
  if (!on) return DriveState{};
  DriveState st;
  PX_ASSIGN_OR_RETURN(auto job, InFlightFor(ctx, ref));
  if (job) st.status = ToStatus(job->type);
  auto drive = d_.store->SharedDriveByID(ctx, ref.drive_id);
  if (!drive) {
    if (!IsErrCode(drive.error(), kNotFound)) return pellix::Fail(std::move(drive).error());
    return st;
  }
  if (drive->type == model::kDriveTypeShared && !drive->nfs_isolated) st.expected = acl::State::kACL;
  if (drive->acl_type == "acl") st.state = acl::State::kACL;
  return st;
}

pellix::Result<bool> CoreService::DriveInACLState(const pellix::Context& ctx, const Uuid& drive_id) {
  PX_ASSIGN_OR_RETURN(auto st, State(ctx, Ref{drive_id, "", false}));
  return st.state == acl::State::kACL;
}

// --- jobs ---

pellix::Result<std::optional<Job>> CoreService::InFlightFor(const pellix::Context& ctx, const Ref& ref) {
  PX_ASSIGN_OR_RETURN(auto jobs, d_.store->RunningInFlight(ctx, ref.drive_id));
  for (auto& j : jobs) {
    if (PathsOverlap(j.file_path, ref.file_path)) return std::optional<Job>(std::move(j));
  }
  return std::optional<Job>();
}

pellix::Result<std::map<std::string, Job>> CoreService::InFlightForPaths(const pellix::Context& ctx, const Uuid& drive_id,
                                                                         const std::vector<std::string>& paths) {
  // One read of the store serves all paths. Each path gets the first job that overlaps it, in the
  // store's order; a path without one is absent from the map.
  PX_ASSIGN_OR_RETURN(auto jobs, d_.store->RunningInFlight(ctx, drive_id));
  std::map<std::string, Job> out;
  for (const auto& p : paths) {
    for (const auto& j : jobs) {
      if (PathsOverlap(j.file_path, p)) {
        out.emplace(p, j);
        break;
      }
    }
  }
  return out;
}

pellix::Result<Job> CoreService::GetJob(const pellix::Context& ctx, const Uuid& id) { return d_.store->GetJob(ctx, id); }

pellix::Result<std::vector<Job>> CoreService::Jobs(const pellix::Context& ctx, const Filter& filter) {
  return d_.store->ListJobs(ctx, filter);
}

pellix::Result<std::int64_t> CoreService::DeleteJobs(const pellix::Context& ctx, const std::vector<Uuid>& ids) {
  std::vector<Uuid> targets;
  for (const auto& id : ids) {
    if (id != ServiceMigrationJobID()) {
      targets.push_back(id);
      continue;
    }
    PX_ASSIGN_OR_RETURN(auto migration, d_.store->DriveMigrationJobs(ctx));
    for (const auto& j : migration) targets.push_back(j.id);
  }
  if (targets.empty()) return std::int64_t{0};
  // The error lists of the jobs that may go, found while their rows still say where.
  std::vector<std::pair<Uuid, std::string>> lists;  // job id, its job-log folder
  // A job that is unreadable or not terminal gets no entry here, but its id still goes to the
  // store's DeleteJobs. An unreadable drive gives an empty pool, as it does in
  // NewJobErrorRecorder, so both arrive at the same folder.
  for (const auto& id : targets) {
    auto job = d_.store->GetJob(ctx, id);
    if (!job || !job->IsTerminal()) continue;
    auto drive = d_.store->SharedDriveByID(ctx, job->drive_id);
    const std::string pool = drive ? drive->storage_pool_id : std::string();
    lists.emplace_back(id, ErrorListPath(pool, tvorm::ToString(id)));
  }
  // Rows go before files: if this fails, the lists are still there for the jobs that remain.
  PX_ASSIGN_OR_RETURN(auto n, d_.store->DeleteJobs(ctx, targets));
  for (const auto& [id, dir] : lists) {
    // Only kNotFound proves that the row is gone; after any other read error the list is kept.
    auto still = d_.store->GetJob(ctx, id);
    if (still || !IsErrCode(still.error(), kNotFound)) continue;  // not deleted after all
    // The job-log folder must be a real folder of the service directory: a link there
    // is never followed into somewhere else.
    std::error_code ec;
    // For "<service dir>/.acl_job_logs/<job id>" this is the ".acl_job_logs" folder.
    // symlink_status reports a link as a link, so is_directory is false for it even when it points
    // at a folder.
    const auto logs = std::filesystem::path(dir).parent_path();
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(logs, ec))) continue;
    // A folder that does not exist is no error to remove_all, so a job without a list causes no
    // warning.
    std::filesystem::remove_all(dir, ec);
    if (ec) d_.logger->Warn("acl: remove error list {}: {}", dir, ec.message());
  }
  return n;
}

pellix::Status CoreService::AddTask(std::shared_ptr<FuncTask> task) { return tasks_.Add(std::move(task)); }

// --- identities ---

Identity CoreService::FromSID(const pellix::Context& ctx, const ntacl::SID& sid) { return identities_->FromSID(ctx, sid); }

pellix::Result<WriteClassification> CoreService::ClassifySIDForWrite(const pellix::Context& ctx, const ntacl::SID& sid) {
  return identities_->ClassifySIDForWrite(ctx, sid);
}

// --- hooks ---

PreUserDeleteFn CoreService::PreUserDelete() {
  // Both the user's own name and the shadow name are looked up, as each may have its own uid. A
  // failed lookup is logged and the other name still tried; a name without an account is passed
  // over. The hook returns Ok in all cases, so it does not hold up the deletion.
  return [this](model::User user) -> pellix::Status {
    if (user.username.empty()) return pellix::Ok();
    for (const std::string& name : {user.username, model::GenShadowUsername(user.id)}) {
      auto uid = d_.accounts->UIDByName(name);
      if (!uid) {
        d_.logger->Warn("acl: pre-delete uid evict: lookup {:?}: {}", name, uid.error());
        continue;
      }
      if (*uid) d_.mapper->PreLocalUserDelete(**uid);
    }
    return pellix::Ok();
  };
}

void CoreService::OnUserChanged(const Uuid& user_id) {
  const std::string id = tvorm::ToString(user_id);
  // The mapper goes first: with the cache cleared before it, a lookup in between could store an
  // answer from the mapper's earlier state.
  d_.mapper->OnUserChanged(id);
  id_cache_->InvalidateUser(id);
}

void CoreService::PostRestore() {
  id_cache_->PurgeAll();
  if (auto changed = d_.mapper->RefreshMachineSID(); !changed) {
    d_.logger->Error("failed to refresh machine SID after restore: {}", changed.error());
  } else if (*changed) {
    d_.logger->Info("machine SID refreshed after restore: {}", d_.mapper->MachineSID().String());
  }
  const auto ctx = pellix::Context::Background();
  auto on = ACLEnabled(ctx);
  // An unreadable flag is not taken as "off": the reset below is meant for a disabled service, and
  // the drives keep their migration state.
  if (!on) {
    d_.logger->Error("failed to read advanced-acl service flag after restore: {}", on.error());
    return;
  }
  if (*on) return;
  auto n = d_.store->ResetMigrationState(ctx);
  if (!n) {
    d_.logger->Error("failed to reset acl migration state after restore: {}", n.error());
  } else if (*n > 0) {
    d_.logger->Info("reset acl migration state for {} drives after restore (service disabled)", *n);
  }
}

void CoreService::AppendPreMigrationFns(std::vector<std::function<void()>> fns) {
  // The functions are only stored here, after those already present and in the order given.
  for (auto& f : fns) pre_migration_fns_.push_back(std::move(f));
}

}  // namespace tavix::acl
