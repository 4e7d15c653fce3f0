// Personal drives: creation on the owner's lane, the drive folder with its data and
// trash roots, delayed creation while the pool is still provisioning, and quota changes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/tvdc/helper/helper.h"
#include "internal/tvdc/helper/prop.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "internal/userservice/driveopts.h"
#include "internal/userservice/userservice.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
#include "pellix/thread/parallel.h"
#include "pkg/rollback/rollback.h"
#include "pkg/tvorm/orm.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::userservice {

namespace cl = drive_config::client;
using namespace std::chrono_literals;

cl::OptionList ShadowKillOpts(const Uuid& user_id) {
  std::string shadow = model::GenShadowUsername(user_id);
  if (shadow.empty()) return {};
  return {cl::WithAdditionalUsernamesForSMBSessionKill({shadow})};
}

std::optional<cl::Prop> ClientProp(const std::optional<model::DriveProp>& p) {
  if (!p) return std::nullopt;
  return tvdc::helper::ClientProp(*p);
}

void UserService::RunPostPersonalDriveUpdate(const std::string& username, const Policy& profile, bool now) {
  auto run = [this, username, profile] {
    if (auto st = RunEvery(hooks_.post_personal_drive_update, username, profile.storage_pool_id, profile); !st) {
      log_->Error("failed to run post personal drive update functions: {}", st.error());
    }
  };
  if (now) {
    run();
  } else {
    Background("post personal drive update hooks", std::move(run));
  }
}

pellix::Status UserService::CreatePersonalDrive(Policy profile, std::optional<model::DriveProp> props) {
  auto owner = FindUserByPolicy(profile.id);
  if (!owner) return pellix::Fail(pellix::Wrap(owner.error(), "get user by policy id err"));
  auto run = [&]() -> pellix::Status {
    auto undo = CreatePersonalDriveStep(std::move(profile), std::move(props), true);
    if (!undo) return pellix::Fail(undo.error());
    return pellix::Ok();
  };
  if (d_.lanes == nullptr) return run();
  return d_.lanes->Do(owner->id, 0ms, run);
}

pellix::Result<UndoFn> UserService::CreatePersonalDriveStep(Policy profile, std::optional<model::DriveProp> props,
                                                           bool run_hooks_now) {
  if (!profile.enable && profile.quota == 0) return UndoFn{};
  auto undo = rollback::NewCollection({rollback::WithName("create personal drive"), rollback::WithLogger(log_)});
  const auto ctx = pellix::Context::Background();
  std::string username;
  auto st = d_.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    auto owner = tvorm::First(tx, model::UserTable(), "WHERE applied_policy_id = $1", profile.id);
    if (!owner) return pellix::Fail(pellix::Wrap(owner.error(), "failed to get username by policy id"));
    username = owner->username;
    if (!d_.pools) return pellix::Fail(kStoragePoolNotReady);
    auto pool = d_.pools->GetStoragePool(profile.storage_pool_id);
    if (!pool && pellix::Is(pool.error(), kPoolIDNotFound)) return pellix::Fail(kStoragePoolNotFound);
    if (!pool) return pellix::Fail(pool.error());
    if (pool->state != PoolProvision::kProvisioned) return pellix::Fail(kStoragePoolNotReady);
    profile.type = std::string(model::kPolicyTypePersonal);
    if (auto up = tvorm::Upsert(tx, model::PolicyTable(), profile, {"id"},
                                {"updated_at", "name", "quota", "storage_pool_id", "enable", "type", "disabled_at"});
        !up) {
      return pellix::Fail(pellix::Wrap(up.error(), "failed to create user's storage profile"));
    }
    if (owner->HasSambaAccess()) {
      if (auto on = d_.tvdc->SambaDriveOn(ctx, username, ShadowKillOpts(owner->id)); !on) {
        return pellix::Fail(pellix::Wrap(on.error(), "tvdc samba drive on err"));
      }
      undo->Append([this, username, id = owner->id]() -> pellix::Status {
        if (auto off = d_.tvdc->SambaDriveOff(pellix::Context::Background(), username, ShadowKillOpts(id)); !off) {
          return pellix::Fail(pellix::Wrap(off.error(), "tvdc samba drive off err"));
        }
        return pellix::Ok();
      });
    }
    auto again = d_.pools->GetStoragePool(profile.storage_pool_id);
    const PoolProvision state = again ? again->state : PoolProvision::kUnknown;
    if (state == PoolProvision::kProvisioned) {
      return CreateTVDCDrive(profile.storage_pool_id, username, profile.quota, props,
                             [&](UndoFn fn) { undo->Append(std::move(fn)); });
    }
    if (state == PoolProvision::kProvisioning) {
      DelayTVDCDriveCreation(profile.storage_pool_id, username, profile.quota, props);
      log_->Warn("delay tvdc drive creation for user {}", username);
    } else {
      log_->Warn("storage not ready, skip tvdc drive creation for user {}", username);
    }
    return pellix::Ok();
  });
  if (!st) {
    if (auto rb = undo->Rollback(); !rb) log_->Error("failed to roll back personal drive creation: {}", rb.error());
    return pellix::Fail(st.error());
  }
  log_->Debug("created personal drive successfully");
  RunPostPersonalDriveUpdate(username, profile, run_hooks_now);
  undo->Append([this, profile, username]() -> pellix::Status {
    PX_TRY(d_.db->Query(pellix::Context::Background(), "UPDATE policies SET enable = false, quota = 0 WHERE id = $1::uuid",
                        tvorm::ToString(profile.id)));
    Policy disabled = profile;
    disabled.enable = false;
    disabled.quota = 0;
    RunPostPersonalDriveUpdate(username, disabled, false);
    return pellix::Ok();
  });
  return UndoFn([undo] { return undo->Rollback(); });
}

pellix::Status UserService::CreateTVDCDrive(const std::string& pool_id, const std::string& username, std::int64_t quota,
                                            const std::optional<model::DriveProp>& props,
                                            const std::function<void(UndoFn)>& append_undo) {
  const auto ctx = pellix::Context::Background();
  auto drive = tvpath::NewPersonalDrivePath(pool_id, username);
  const std::string path = drive->String();
  cl::OptionList opts;
  if (auto p = ClientProp(props)) opts.push_back(cl::WithProperties(*p));
  if (auto st = d_.tvdc->DriveCreate(ctx, path, username, d_.tvdc_settings.drive_user, opts); !st) {
    log_->Error("tvdc drive create err: {}", st.error());
  }
  if (append_undo) {
    append_undo([this, path]() -> pellix::Status {
      if (auto st = d_.tvdc->DriveDelete(pellix::Context::Background(), path, {cl::WithDeferredDeletion()}); !st) {
        return pellix::Fail(pellix::Wrap(st.error(), "failed to call tvdc drive delete"));
      }
      return pellix::Ok();
    });
  }
  if (auto st = d_.tvdc->DriveQuotaSet(ctx, path, tvdc::helper::QuotaFormat(quota)); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "tvdc quota set err"));
  }
  if (auto st = tvdc::helper::MakeDriveRoots(drive->GetServicePath().String(), path); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "create personal drive roots err"));
  }
  return pellix::Ok();
}

void UserService::DelayTVDCDriveCreation(std::string pool_id, std::string username, std::int64_t quota,
                                         std::optional<model::DriveProp> props) {
  Background("delayed drive creation", [this, pool_id, username, quota, props] {
    pellix::clock::Backoff backoff({.initial = 1s, .max = 60s, .multiplier = 1.5, .jitter = 0.5, .budget = 180s}, *d_.clock);
    const pellix::Context& ctx = TaskContext();
    for (;;) {
      auto st = CreateTVDCDrive(pool_id, username, quota, props, nullptr);
      if (st) return;
      auto wait = backoff.Next();
      if (!wait || !d_.clock->Sleep(ctx, *wait)) {
        log_->Error("failed to delay tvdc drive creation: {}", st.error());
        return;
      }
    }
  });
}

pellix::Status UserService::UpdatePersonalDriveQuota(const Policy& profile) {
  const auto ctx = pellix::Context::Background();
  return d_.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    auto owner = tvorm::First(tx, model::UserTable(), "WHERE applied_policy_id = $1", profile.id);
    if (!owner) {
      log_->Error("failed to get username by policy id: {}", owner.error());
      return pellix::Fail(owner.error());
    }
    auto locked = tvorm::Find(tx, model::PolicyTable(), "WHERE id = $1 LIMIT 1 FOR UPDATE", profile.id);
    if (locked && locked->empty()) locked = pellix::Fail(pellix::Error(tvorm::kRecordNotFound, "record not found in policies"));
    if (!locked) {
      log_->Error("get original storage profile err: {}", locked.error());
      return pellix::Fail(locked.error());
    }
    const Policy* stored = &locked->front();
    if (auto up = tvorm::Exec(tx, "UPDATE policies SET quota = $1, updated_at = now() WHERE id = $2", profile.quota, profile.id);
        !up) {
      log_->Error("update user storage profile quota err: {}", up.error());
      return pellix::Fail(up.error());
    }
    const std::string path = tvpath::NewPersonalDrivePath(stored->storage_pool_id, owner->username)->String();
    if (auto st = d_.tvdc->DriveQuotaSet(ctx, path, tvdc::helper::QuotaFormat(profile.quota)); !st) {
      log_->Error("tvdc quota set err: {}", st.error());
      if (auto back = d_.tvdc->DriveQuotaSet(ctx, path, tvdc::helper::QuotaFormat(stored->quota)); !back) {
        log_->Error("tvdc quota restore err: {}", back.error());
      }
      return pellix::Fail(st.error());
    }
    return pellix::Ok();
  });
}

pellix::Status UserService::UpdatePersonalDriveProp(const Policy& profile, const model::DriveProp& props) {
  const auto ctx = pellix::Context::Background();
  auto owner = FindUserByPolicy(profile.id);
  if (!owner) {
    log_->Error("failed to get username by policy id: {}", owner.error());
    return pellix::Fail(owner.error());
  }
  PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
  auto stored = tvorm::First(conn, model::PolicyTable(), "WHERE id = $1", profile.id);
  if (!stored) {
    log_->Error("get original storage profile err: {}", stored.error());
    return pellix::Fail(stored.error());
  }
  auto p = ClientProp(props);
  const std::string path = tvpath::NewPersonalDrivePath(stored->storage_pool_id, owner->username)->String();
  if (auto st = d_.tvdc->DrivePropSet(ctx, path, p ? &*p : nullptr); !st) {
    log_->Error("tvdc prop set err: {}", st.error());
    return st;
  }
  return pellix::Ok();
}

pellix::Result<std::vector<model::PersonalDrive>> UserService::GetPersonalDrives(const PersonalDriveQuery& query) const {
  std::string sql = "SELECT ";
  for (const auto& c : model::PolicyTable().columns()) sql += "p." + c.name + " AS storage_profile_" + c.name + ", ";
  for (const auto& c : model::UserTable().columns()) sql += "u." + c.name + " AS user_" + c.name + ", ";
  sql += "0::bigint AS usage FROM policies p LEFT JOIN users u ON u.applied_policy_id = p.id WHERE p.type = $1";
  std::vector<pellix::database::Param> params{tvorm::Bind(std::string(model::kPolicyTypePersonal))};
  if (!query.ids.empty()) {
    sql += " AND p.id = ANY($2::uuid[])";
    params.push_back(tvorm::Bind(query.ids));
  }
  if (query.without_no_quota) sql += " AND p.quota <> 0";
  if (query.enable) {
    sql += fmt::format(" AND p.enable = ${}", params.size() + 1);
    params.push_back(tvorm::Bind(*query.enable));
  }
  sql += " ORDER BY u.id DESC NULLS FIRST, p.id";
  PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
  auto rows = conn.Exec(sql, params);
  if (!rows) {
    log_->Error("query personal drives err: {}", rows.error());
    return pellix::Fail(rows.error());
  }
  PX_ASSIGN_OR_RETURN(auto drives, model::ScanPersonalDrives(*rows));
  if (query.with_snapshot && d_.personal_snapshot_overview) {
    auto overview = d_.personal_snapshot_overview();
    if (!overview) {
      return pellix::Fail(pellix::Wrap(pellix::Wrap(std::move(overview).error(), "got personal drive snapshot overview err"),
                                       "get personal drive snapshot map err"));
    }
    std::map<Uuid, model::SnapshotSummary> by_profile;
    for (const auto& s : *overview) by_profile[s.storage_profile_id] = s;
    for (auto& d : drives) {
      auto it = by_profile.find(d.storage_profile.id);
      d.snapshot_summary = it == by_profile.end() ? model::SnapshotSummary{} : it->second;
    }
  }
  if (query.with_remote_backup && d_.remote_backup_tasks) {
    auto tasks = d_.remote_backup_tasks();
    if (!tasks) {
      return pellix::Fail(pellix::Wrap(pellix::Wrap(std::move(tasks).error(), "got remote backup tasks err"),
                                       "get personal drive remote backup tasks map err"));
    }
    // A task that reads several personal drives is listed under each.
    std::map<Uuid, model::RemoteBackupTasks> by_profile;
    for (const auto& task : *tasks) {
      auto found = CheckRemoteBackupTaskContainsPersonalDrive(task);
      if (found.err) {
        log_->Error("check personal drive from remote backup task ({}) err: {}", tvorm::ToString(task.id), *found.err);
        continue;
      }
      for (const auto& id : found.ids) by_profile[id].push_back(task);
    }
    // Only a drive with an owner lists the tasks that read it.
    for (auto& d : drives) {
      if (d.user.id == tvorm::kNilUuid) continue;
      if (auto it = by_profile.find(d.storage_profile.id); it != by_profile.end()) d.remote_backup_tasks = it->second;
    }
  }
  // A drive without an encryption record is unencrypted and migrates nothing.
  for (auto& d : drives) {
    d.encryption_status = std::string(model::kEncryptionUnencrypted);
    d.encryption_migrating = false;
  }
  if (query.with_encryption && !drives.empty()) {
    std::vector<std::string> ids;
    ids.reserve(drives.size());
    for (const auto& d : drives) ids.push_back(tvorm::ToString(d.storage_profile.id));
    const auto bound = tvorm::Params(ids);
    auto records = conn.Exec("SELECT policy_id, status FROM personal_drive_encryptions WHERE policy_id = ANY($1)", bound);
    if (!records) {
      log_->Error("get personal drive encryptions map err: {}", records.error());
      return pellix::Fail(pellix::Wrap(records.error(), "get personal drive encryptions map err"));
    }
    std::map<std::string, std::string> status;
    for (const auto& row : *records) status[std::string(row[0].Text())] = std::string(row[1].Text());
    for (auto& d : drives) {
      if (auto it = status.find(tvorm::ToString(d.storage_profile.id)); it != status.end()) {
        d.encryption_status = it->second;
        d.encryption_migrating = d_.personal_drive_migrating && d_.personal_drive_migrating(d.storage_profile.id);
      }
    }
  }
  if (!query.with_usage && !query.with_usage_flush) return drives;
  const bool uncommitted = !query.with_usage_flush;
  FetchPersonalDrivesUsage(
      drives,
      [this, uncommitted](const std::string& path) -> pellix::Result<std::optional<std::int64_t>> {
        PX_ASSIGN_OR_RETURN(auto q, d_.tvdc->DriveQuotaGet(pellix::Context::Background(), path, uncommitted));
        if (!q) return std::optional<std::int64_t>{};
        return std::optional<std::int64_t>(static_cast<std::int64_t>(q->usage));
      },
      *log_);
  return drives;
}

void FetchPersonalDrivesUsage(std::vector<model::PersonalDrive>& drives, const UsageGetter& get,
                              const pellix::logger::Logger& log, int limit) {
  pellix::thread::ForEachBounded(drives.size(), static_cast<std::size_t>(std::max(limit, 1)), [&](std::size_t i) {
    auto& d = drives[i];
    const Policy& p = d.storage_profile;
    d.usage = 0;
    if (p.quota == 0 || p.storage_pool_id.empty()) return;
    // A removed user's drive lies in the pool's trash under the profile's name.
    const std::string path = d.user.username.empty()
                                 ? tvpath::NewTrashedPersonalDrivePath(p.storage_pool_id, p.name)
                                 : tvpath::NewPersonalDrivePath(p.storage_pool_id, d.user.username)->String();
    auto bytes = get(path);
    if (!bytes) {
      log.Error("get personal drive ({}) usage err: {}", p.name, bytes.error());
      return;
    }
    d.usage = bytes->value_or(0);
  });
}

}  // namespace tavix::userservice
