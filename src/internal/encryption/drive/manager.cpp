#include "internal/encryption/drive/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/ranges.h>

#include "internal/encryption/drive/precheck.h"
#include "internal/encryption/drive/records.h"
#include "internal/encryption/drive/task.h"
#include "internal/encryption/system/utils.h"
#include "internal/taskqueue/taskqueue.h"
#include "internal/tvpath/servicepath.h"
#include "internal/utils/lookups.h"
#include "internal/utils/path_helpers.h"
#include "pellix/thread/reaper.h"
#include "pkg/syncmap/set.h"
#include "pkg/tvorm/orm.h"

namespace tavix::encryption::drive {
namespace {

namespace db = pellix::database;
namespace fs = std::filesystem;
using model::PersonalDriveEncryption;
using model::SharedDriveEncryption;

constexpr std::int64_t kQueueCapacity = 1000;

// One drive's outcome within a request.
struct Outcome {
  Uuid id{};
  drivepath::PathHelper ph;
  std::optional<pellix::Error> err;
};

// The outcomes of one request, by kind; personal drives are listed first.
struct Outcomes {
  std::mutex mu;
  std::vector<Outcome> personal, shared;

  bool Has(const Uuid& id, bool is_shared) {
    std::lock_guard lock(mu);
    const auto& list = is_shared ? shared : personal;
    return std::any_of(list.begin(), list.end(), [&](const Outcome& o) { return o.id == id; });
  }
};

std::string ResultName(const drivepath::PathHelper& ph) {
  if (ph.IsMyDrive()) return ph.Username();
  if (ph.IsSystemTrash()) return ph.SystemTrashName();
  if (ph.IsSharedDrive()) return ph.SharedDriveName();
  return {};
}

std::vector<std::string> Texts(const std::vector<Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(tvorm::ToString(id));
  return out;
}

pellix::Result<std::map<Uuid, drivepath::PathHelper>> Resolve(pellix::Result<utils::PathHelperMap> got) {
  if (!got) return pellix::Fail(std::move(got.error()));
  if (got->missing) return pellix::Fail(std::move(*got->missing));
  return std::move(got->helpers);
}

// The records a request asks for: the status, the drive's id and no error.
template <typename T>
std::vector<T> Requested(const std::vector<Uuid>& ids, const std::string& status, std::string T::*key) {
  std::vector<T> out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out[i].status = status;
    out[i].*key = tvorm::ToString(ids[i]);
  }
  return out;
}

class ManagerImpl final : public Manager {
 public:
  explicit ManagerImpl(ManagerDeps deps) : d_(std::move(deps)) {
    tasks_ = taskqueue::NewManager({taskqueue::WithLogger(d_.logger), taskqueue::WithConcurrency(1),
                                    taskqueue::WithTaskQueue(taskqueue::New({taskqueue::WithCapacity(kQueueCapacity)}))});
    tasks_->Start();
  }
  ~ManagerImpl() override { Stop(); }

  void Stop() override {
    {
      std::lock_guard lock(runs_mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    tasks_->Stop();
    {
      std::lock_guard lock(runs_mu_);
      for (auto& t : queued_) t->Abandon();
    }
    runs_.JoinAll();
  }

  void AddPostTerminalSuccessFns(std::vector<PostTerminalSuccessFn> fns) override {
    std::unique_lock lock(post_mu_);
    for (auto& f : fns) post_fns_.push_back(std::move(f));
  }

  pellix::Result<ResultChannel> EncryptDrives(const pellix::Context& ctx, const std::string& pool_id,
                                              const std::string& password, const std::vector<Uuid>& profiles,
                                              const std::vector<Uuid>& shared, const std::vector<Option>& opts) override {
    return Request(ctx, std::string(kActionEncrypt), pool_id, password, profiles, shared, opts);
  }

  pellix::Result<ResultChannel> DecryptDrives(const pellix::Context& ctx, const std::string& pool_id,
                                              const std::string& password, const std::vector<Uuid>& profiles,
                                              const std::vector<Uuid>& shared, const std::vector<Option>& opts) override {
    return Request(ctx, std::string(kActionDecrypt), pool_id, password, profiles, shared, opts);
  }

  pellix::Result<std::pair<ResultChannel, AffectedDrives>> DecryptAllDrives(const pellix::Context& ctx,
                                                                            const std::string& pool_id,
                                                                            const std::string& password,
                                                                            const std::vector<Option>& opts) override {
    if (!pool_init_.Contains(pool_id)) return pellix::Fail(kErrSystemNotReady);
    auto ids = GetProtectedDriveIDs(ctx, *d_.db, *d_.encryptor, d_.logger, pool_id);
    if (!ids) return pellix::Fail(pellix::Wrap(ids.error(), "get protected drive IDs err"));
    d_.logger->Info("start to decrypt protected drives, personal drives to be decrypted: [{}], shared drives to be "
                    "decrypted: [{}]",
                    fmt::join(Texts(ids->storage_profile_ids), " "), fmt::join(Texts(ids->shared_drive_ids), " "));
    auto ch = DecryptDrives(ctx, pool_id, password, ids->storage_profile_ids, ids->shared_drive_ids, opts);
    if (!ch) return pellix::Fail(pellix::Wrap(ch.error(), "decrypt all drives err"));
    return std::make_pair(std::move(*ch), std::move(*ids));
  }

  std::string GetDriveEncryptionErrListPath(const std::string& pool_id, const Uuid& drive_id) override {
    return ErrListPath(tvpath::GetServicePathByStoragePoolID(pool_id).String(), drive_id);
  }

  pellix::Result<DriveEncryptionSummary> GetDriveEncryptionSummary(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto all, QueryDriveEncryptions(ctx, *d_.db, {}));
    auto running = [](const std::string& s) {
      return s == model::kEncryptionEncrypting || s == model::kEncryptionDecrypting;
    };
    DriveEncryptionSummary out;
    for (const auto& r : all.personal) out.in_progress = out.in_progress || running(r.status);
    for (const auto& r : all.shared) out.in_progress = out.in_progress || running(r.status);
    return out;
  }

  pellix::Result<DriveEncryptions> GetDriveEncryptions(const pellix::Context& ctx,
                                                       const std::vector<GetDriveEncryptionsOption>& opts) override {
    GetDriveEncryptionsConfig cfg;
    for (const auto& o : opts) o(cfg);
    return QueryDriveEncryptions(ctx, *d_.db, cfg);
  }

  pellix::Result<std::vector<PersonalDriveEncryption>> GetPersonalDriveEncryptions(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    return tvorm::Find(conn, model::PersonalDriveEncryptionTable(), "");
  }

  pellix::Result<std::vector<SharedDriveEncryption>> GetSharedDriveEncryptions(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    return tvorm::Find(conn, model::SharedDriveEncryptionTable(), "");
  }

  pellix::Result<SharedDriveEncryption> GetSharedDriveEncryption(const pellix::Context& ctx, const Uuid& id) override {
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    return tvorm::First(conn, model::SharedDriveEncryptionTable(), "WHERE shared_drive_id = $1 ORDER BY id",
                        tvorm::ToString(id));
  }

  pellix::Result<bool> HasProtectedDrives(const pellix::Context& ctx, const std::string& pool_id) override {
    PX_ASSIGN_OR_RETURN(auto ids, GetProtectedDriveIDs(ctx, *d_.db, *d_.encryptor, d_.logger, pool_id));
    return !ids.storage_profile_ids.empty() || !ids.shared_drive_ids.empty();
  }

  pellix::Result<bool> HasUnencryptedWithErrDrives(const pellix::Context& ctx, const std::string& pool_id) override {
    GetDriveEncryptionsConfig cfg;
    cfg.with_storage_pool_id = pool_id;
    cfg.with_unencrypted = true;
    PX_ASSIGN_OR_RETURN(auto got, QueryDriveEncryptions(ctx, *d_.db, cfg));
    auto has_err = [](const model::EncryptionError& e) { return !e.code.empty() || e.metadata.value.has_value(); };
    for (const auto& r : got.personal) {
      if (has_err(r.error)) return true;
    }
    for (const auto& r : got.shared) {
      if (has_err(r.error)) return true;
    }
    return false;
  }

  pellix::Status UpdateDrives(const pellix::Context& ctx, const std::vector<Uuid>& profiles,
                              const std::vector<Uuid>& shared, const UpdateOp& op) override {
    if (op != kUpdateOpClearErr) return pellix::Fail(kErrInvalidUpdateOperation);
    return ClearDriveEncryptionErrors(ctx, *d_.db, false, profiles, shared);
  }

  pellix::Status UpdateAllDrives(const pellix::Context& ctx, const UpdateOp& op) override {
    if (op != kUpdateOpClearErr) return pellix::Fail(kErrInvalidUpdateOperation);
    return ClearDriveEncryptionErrors(ctx, *d_.db, true, {}, {});
  }

  multipool::OnStoragePoolReadyFn OnStoragePoolReady() override {
    return [this](const pellix::Context& ctx, const multipool::StoragePoolReadyData& data) { PoolReady(ctx, data.id); };
  }

  multipool::OnStoragePoolNotReadyFn OnStoragePoolNotReady() override {
    return [this](const pellix::Context&, const multipool::StoragePoolNotReadyData& data) {
      if (!pool_init_.Contains(data.id)) return;
      pool_init_.Remove(data.id);
      d_.logger->Info("storage pool {} is not ready, drive manager will set it up again when it returns", data.id);
    };
  }

  pellix::Status Reset() override {
    pool_init_.Clear();
    auto paths = tvpath::AllServicePaths();
    if (!paths) {
      d_.logger->Error("failed to get all service paths: {}", paths.error());
      return pellix::Fail(pellix::Wrap(paths.error(), "get all service paths"));
    }
    const auto ctx = pellix::Context::Background();
    std::vector<pellix::Error> failures;
    for (const auto& srv : *paths) {
      const std::string pool = srv.StoragePoolID();
      const auto state = d_.provision_state ? d_.provision_state(pool) : multipool::ProvisionState::kUnknown;
      if (state != multipool::ProvisionState::kProvisioned) {
        d_.logger->Warn("storage pool {} is not ready, current is {}, skip setup", pool, static_cast<int>(state));
        continue;
      }
      if (auto st = Setup(ctx, pool); !st) {
        d_.logger->Error("failed to reset drive encryption manager for storage pool {}: {}", pool, st.error());
        failures.push_back(std::move(st.error()));
        continue;
      }
      d_.logger->Info("drive manager for storage pool {} set up successfully", pool);
    }
    if (!failures.empty()) return pellix::Fail(pellix::Join(std::move(failures)));
    return pellix::Ok();
  }

 private:
  void PoolReady(const pellix::Context& ctx, const std::string& pool) {
    const std::string srv = tvpath::GetServicePathByStoragePoolID(pool).String();
    if (pool.empty() || srv.empty()) {
      d_.logger->Warn("receive a invalid storage pool id");
      return;
    }
    if (auto dir = OpenErrorListDir(srv, std::string(kErrorListDir), true); !dir) {
      d_.logger->Error("failed to create error list dir: {}", dir.error());
    }
    if (pool_init_.Contains(pool)) {
      d_.logger->Debug("drive manager for storage pool {} is already set up, skip", pool);
      return;
    }
    if (auto st = Setup(ctx, pool); !st) {
      d_.logger->Error("faield to setup drive manager for storage pool {}: {}", pool, st.error());
      return;
    }
    d_.logger->Info("drive manager for storage pool {} set up successfully", pool);
  }

  // Lets the encryptor settle interrupted runs, then brings the records in line with it.
  pellix::Status Setup(const pellix::Context& ctx, const std::string& pool) {
    if (auto r = d_.encryptor->Recover(ctx, pool); !r) return pellix::Fail(pellix::Wrap(r.error(), "encryptor recover"));
    GetDriveEncryptionsConfig cfg;
    cfg.with_storage_pool_id = pool;
    auto seen = GetDriveEncryptionsFromEncryptor(ctx, *d_.db, *d_.encryptor, d_.logger, cfg);
    if (seen) {
      if (auto st = UpsertDriveEncryptionsStatus(ctx, *d_.db, std::move(seen->personal), std::move(seen->shared)); !st) {
        seen = pellix::Fail(std::move(st.error()));
      }
    }
    if (!seen) return pellix::Fail(pellix::Wrap(seen.error(), "sync drive encryptions"));
    pool_init_.Add(pool);
    return pellix::Ok();
  }

  pellix::Result<ResultChannel> Request(const pellix::Context& ctx, EncryptionAction action, const std::string& pool,
                                        const std::string& password, const std::vector<Uuid>& profiles,
                                        const std::vector<Uuid>& shared, const std::vector<Option>& opts) {
    const bool encrypt = action == kActionEncrypt;
    {
      std::lock_guard lock(runs_mu_);
      if (stopped_) return pellix::Fail(taskqueue::kManagerStopped);
    }
    if (!pool_init_.Contains(pool)) return pellix::Fail(kErrSystemNotReady);
    if (encrypt) PX_TRY(CheckNoRemovedPersonalDrive(ctx, profiles));

    PX_ASSIGN_OR_RETURN(auto stored, QueryDriveEncryptions(ctx, *d_.db, {}));
    const std::string_view opposite = encrypt ? model::kEncryptionDecrypting : model::kEncryptionEncrypting;
    const pellix::Sentinel& refusal = encrypt ? kErrEncryptWhileDecrypting : kErrDecryptWhileEncrypting;
    for (const auto& r : stored.personal) {
      if (r.status == opposite) return pellix::Fail(refusal);
    }
    for (const auto& r : stored.shared) {
      if (r.status == opposite) return pellix::Fail(refusal);
    }

    const std::string status(encrypt ? model::kEncryptionEncrypting : model::kEncryptionDecrypting);
    auto new_personal = Requested(profiles, status, &PersonalDriveEncryption::policy_id);
    auto new_shared = Requested(shared, status, &SharedDriveEncryption::shared_drive_id);
    PX_ASSIGN_OR_RETURN(auto merged_personal, MergePersonalDriveEncryptions(stored.personal, new_personal));
    PX_ASSIGN_OR_RETURN(auto merged_shared, MergeSharedDriveEncryptions(stored.shared, new_shared));

    PX_ASSIGN_OR_RETURN(auto personal_helpers, Resolve(utils::GetPersonalDrivePathHelperMap(ctx, *d_.db, profiles)));
    PX_ASSIGN_OR_RETURN(auto shared_helpers, Resolve(utils::GetSharedDrivePathHelperMap(ctx, *d_.db, shared)));

    PX_TRY(UpsertDriveEncryptions(ctx, *d_.db, std::move(merged_personal), std::move(merged_shared)));

    auto ch = std::make_shared<pellix::queue::Bounded<Result>>(1);
    EncryptionConfig cfg;
    for (const auto& o : opts) o(cfg);
    std::lock_guard lock(runs_mu_);
    if (stopped_) return pellix::Fail(taskqueue::kManagerStopped);
    runs_.Start([this, ch, action, password, cfg, personal_helpers = std::move(personal_helpers),
                 shared_helpers = std::move(shared_helpers)] {
      try {
        Run(ch, action, password, cfg, personal_helpers, shared_helpers);
      } catch (const std::exception& e) {
        d_.logger->Error("encryption request stopped: {}", e.what());
        ch->Close();
      } catch (...) {
        d_.logger->Error("encryption request stopped: unknown exception");
        ch->Close();
      }
    });
    return ch;
  }

  pellix::Status CheckNoRemovedPersonalDrive(const pellix::Context& ctx, const std::vector<Uuid>& profiles) {
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto counts,
                        tvorm::Pluck<std::int64_t>(conn,
                                                   "SELECT count(*) FROM policies LEFT JOIN users ON "
                                                   "users.applied_policy_id = policies.id WHERE policies.id::text = "
                                                   "ANY($1::text[]) AND policies.type = 'personal' AND "
                                                   "policies.enable = false AND users.id IS NULL",
                                                   Texts(profiles)));
    if (!counts.empty() && counts.front() > 0) return pellix::Fail(kErrEncryptRemovedPersonalDrive);
    return pellix::Ok();
  }

  // The background part of a request: queue the personal drives, then the shared ones,
  // while a collector takes each queued task's result in queue order.
  void Run(const ResultChannel& ch, const EncryptionAction& action, const std::string& password,
           const EncryptionConfig& cfg, const std::map<Uuid, drivepath::PathHelper>& personal,
           const std::map<Uuid, drivepath::PathHelper>& shared) {
    Outcomes outcomes;
    pellix::queue::Bounded<EncryptionTaskPtr> queued(kQueueCapacity * 2);
    std::jthread collector([&] {
      while (true) {
        auto task = queued.Pop(pellix::Context::Background());
        if (!task) break;
        try {
          Collect(outcomes, *task);
        } catch (...) {
          Forget(*task);
          const auto& t = *task;
          CompletedAfterThrow(outcomes, t->Action(), t->ID(), t->Helper(), Describe("collecting task " + t->Name()));
        }
      }
    });
    std::optional<std::string> stopped_by;
    {
      // Whatever ends the queueing, the collector is told there is no more to take, so
      // the join below (or the unwinding) never waits forever.
      struct CloseOnExit {
        pellix::queue::Bounded<EncryptionTaskPtr>& q;
        ~CloseOnExit() { q.Close(); }
      } close_on_exit{queued};
      try {
        Enqueue(outcomes, queued, action, password, cfg, personal);
        Enqueue(outcomes, queued, action, password, cfg, shared);
      } catch (...) {
        stopped_by = Describe("queueing");
      }
    }
    collector.join();
    if (stopped_by) {
      // The drives the queueing never reached leave their "in progress" record too.
      d_.logger->Error("encryption request stopped: {}", *stopped_by);
      for (const auto* drives : {&personal, &shared}) {
        for (const auto& [id, ph] : *drives) {
          if (!outcomes.Has(id, ph.IsSharedDrive())) CompletedAfterThrow(outcomes, action, id, ph, *stopped_by);
        }
      }
    }

    Result result;
    auto add = [&](const Outcome& o) {
      EncryptionDrive d{.id = o.id, .ph = o.ph, .name = ResultName(o.ph), .error = {}};
      if (o.err) {
        d.error = ToEncryptionError(*o.err);
        result.failed_drives.push_back(std::move(d));
      } else {
        result.succeeded_drives.push_back(std::move(d));
      }
    };
    for (const auto* list : {&outcomes.personal, &outcomes.shared}) {
      for (const auto& o : *list) {
        if (!o.err) add(o);
      }
    }
    for (const auto* list : {&outcomes.personal, &outcomes.shared}) {
      for (const auto& o : *list) {
        if (o.err) add(o);
      }
    }
    (void)ch->TryPush(std::move(result));
    ch->Close();
  }

  void Enqueue(Outcomes& outcomes, pellix::queue::Bounded<EncryptionTaskPtr>& queued, const EncryptionAction& action,
               const std::string& password, const EncryptionConfig& cfg,
               const std::map<Uuid, drivepath::PathHelper>& drives) {
    const auto ctx = pellix::Context::Background();
    const bool encrypt = action == kActionEncrypt;
    TaskDeps deps{.encryptor = d_.encryptor, .quota = d_.quota, .notifier = d_.notifier, .logger = d_.logger};
    for (const auto& [id, ph] : drives) {
      const std::string err_list = ErrListPath(ph.ServicePath(), id);
      std::string name;
      if (encrypt) {
        auto got = DriveName(ctx, id, ph);
        if (!got) {
          d_.logger->Error("get drive name of drive {} err: {}", tvorm::ToString(id), got.error());
          Completed(outcomes, action, id, ph, std::move(got.error()));
          continue;
        }
        name = std::move(*got);
      }
      auto task = std::make_shared<EncryptionTask>(deps, action, password, id, ph, cfg.hook, name, err_list);
      if (!cfg.skip_check) {
        if (auto st = task->Check(ctx); !st) {
          d_.logger->Error("check task {} err: {}", task->Name(), st.error());
          Completed(outcomes, action, id, ph, std::move(st.error()));
          continue;
        }
      }
      task->PreQueue();
      {
        std::lock_guard lock(runs_mu_);
        queued_.push_back(task);
        if (stopped_) task->Abandon();
      }
      if (auto st = tasks_->AddTask(ctx, task); !st) {
        if (pellix::Is(st.error(), taskqueue::kTaskAlreadyExisted)) {
          d_.logger->Warn("duplicated task {} found, skip it", task->Name());
        } else {
          d_.logger->Error("add task {} err: {}", task->Name(), st.error());
        }
        Forget(task);
        Completed(outcomes, action, id, ph, std::move(st.error()));
        continue;
      }
      d_.logger->Info("add task {} successfully", task->Name());
      (void)queued.Push(ctx, task);
    }
  }

  void Collect(Outcomes& outcomes, const EncryptionTaskPtr& task) {
    auto result = task->Wait(pellix::Context::Background());
    Forget(task);
    if (const auto& st = result->Error(); !st) {
      d_.logger->Error("execute task {} err: {}", task->Name(), st.error());
      Completed(outcomes, task->Action(), task->ID(), task->Helper(), st.error());
      return;
    }
    d_.logger->Info("task {} is finished", task->Name());
    Completed(outcomes, task->Action(), task->ID(), task->Helper(), std::nullopt);
  }

  // What an exception being handled says, for the log and the drive's error.
  static std::string Describe(const std::string& during) {
    try {
      throw;
    } catch (const std::exception& e) {
      return during + ": " + e.what();
    } catch (...) {
      return during + ": unknown exception";
    }
  }

  // Completed for a drive whose run ended by an exception; one thrown again here is logged,
  // never let out of the request's threads.
  void CompletedAfterThrow(Outcomes& outcomes, const EncryptionAction& action, const Uuid& id,
                           const drivepath::PathHelper& ph, const std::string& why) {
    try {
      Completed(outcomes, action, id, ph, pellix::Error(why));
    } catch (...) {
      d_.logger->Error("complete drive {} after an exception: {}", tvorm::ToString(id), Describe("completing"));
    }
  }

  void Forget(const EncryptionTaskPtr& task) {
    std::lock_guard lock(runs_mu_);
    std::erase(queued_, task);
  }

  // Every drive of a request comes here exactly once: its final record, its finished
  // notification and, on success, the post-success functions.
  void Completed(Outcomes& outcomes, const EncryptionAction& action, const Uuid& id, const drivepath::PathHelper& ph,
                 std::optional<pellix::Error> err) {
    const bool encrypt = action == kActionEncrypt;
    const bool ok = !err.has_value();
    // A drive encrypted but left locked is recorded as what it is, with the run's failure.
    const bool encrypted = ok == encrypt || (encrypt && pellix::Is(*err, kErrLockedAfterEncryption));
    std::string status(encrypted ? model::kEncryptionEncrypted : model::kEncryptionUnencrypted);
    model::EncryptionError error = ok ? model::EncryptionError{} : ToEncryptionError(*err);
    const auto ctx = pellix::Context::Background();
    const bool shared = ph.IsSharedDrive();
    if (shared) {
      if (auto st = UpdateSharedDriveEncryption(ctx, *d_.db, status, error, id); !st) {
        d_.logger->Error("failed to update shared drive encryption {}, err: {}", tvorm::ToString(id), st.error());
      }
    } else if (auto st = UpdatePersonalDriveEncryption(ctx, *d_.db, status, error, id); !st) {
      d_.logger->Error("failed to update personal drive encryption {}, err: {}", tvorm::ToString(id), st.error());
    }
    d_.notifier->Finished(shared, id, action, error);
    {
      std::lock_guard lock(outcomes.mu);
      (shared ? outcomes.shared : outcomes.personal).push_back(Outcome{.id = id, .ph = ph, .err = std::move(err)});
    }
    if (!ok) return;
    std::vector<PostTerminalSuccessFn> fns;
    {
      std::shared_lock lock(post_mu_);
      fns = post_fns_;
    }
    for (const auto& fn : fns) {
      if (auto st = fn(action, id, ph); !st) {
        d_.logger->Error("post terminal success fn for drive {} (action={}) err: {}", tvorm::ToString(id), action,
                         st.error());
      }
    }
  }

  // The name the error list shows: the shared drive's name, or "<full name>'s Drive".
  pellix::Result<std::string> DriveName(const pellix::Context& ctx, const Uuid& id, const drivepath::PathHelper& ph) {
    if (ph.IsSharedDrive()) {
      PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
      PX_ASSIGN_OR_RETURN(auto names, tvorm::Pluck<std::string>(conn, "SELECT name FROM shared_drives WHERE id = $1",
                                                                tvorm::ToString(id)));
      if (names.empty()) return pellix::Fail(tvorm::kRecordNotFound);
      return names.front();
    }
    if (ph.IsMyDrive()) {
      PX_ASSIGN_OR_RETURN(auto user, utils::GetUserIDByStorageProfileID(ctx, *d_.db, id));
      if (!d_.user_name) return pellix::Fail(pellix::Error("no identity service"));
      PX_ASSIGN_OR_RETURN(auto full, d_.user_name(user));
      return fmt::format("{}'s Drive", full);
    }
    return pellix::Fail(drivepath::kErrInvalidPath);
  }

  ManagerDeps d_;
  syncmap::Set<std::string> pool_init_;
  std::unique_ptr<taskqueue::Manager> tasks_;
  std::shared_mutex post_mu_;
  std::vector<PostTerminalSuccessFn> post_fns_;
  std::mutex runs_mu_;
  bool stopped_ = false;
  pellix::thread::Reaper runs_;  // request runs; finished ones are joined at the next request
  std::vector<EncryptionTaskPtr> queued_;  // handed to the queue, result not taken yet
};

}  // namespace

Option WithHook(HookPtr hook) {
  return [hook = std::move(hook)](EncryptionConfig& c) { c.hook = hook; };
}
Option WithSkipCheck() {
  return [](EncryptionConfig& c) { c.skip_check = true; };
}

GetDriveEncryptionsOption WithProtected() {
  return [](GetDriveEncryptionsConfig& c) { c.with_protected = true; };
}
GetDriveEncryptionsOption WithUnencrypted() {
  return [](GetDriveEncryptionsConfig& c) { c.with_unencrypted = true; };
}
GetDriveEncryptionsOption WithEncrypting() {
  return [](GetDriveEncryptionsConfig& c) { c.with_encrypting = true; };
}
GetDriveEncryptionsOption WithDecrypting() {
  return [](GetDriveEncryptionsConfig& c) { c.with_decrypting = true; };
}
GetDriveEncryptionsOption WithStoragePoolID(std::string pool_id) {
  return [pool_id = std::move(pool_id)](GetDriveEncryptionsConfig& c) { c.with_storage_pool_id = pool_id; };
}

ManagerPtr New(ManagerDeps deps) {
  pellix::MustHave(deps.Check());
  if (!deps.logger) deps.logger = pellix::logger::Discard();
  return std::make_shared<ManagerImpl>(std::move(deps));
}

}  // namespace tavix::encryption::drive
