// The shared-drive manager: creation, activation, deactivation and deletion with their
// undo steps, the read side, and the change events.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/model/group.h"
#include "internal/observer/stream.h"
#include "internal/shareddrive/creations.h"
#include "internal/shareddrive/names.h"
#include "internal/shareddrive/samba.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/failure.h"
#include "pellix/path/path.h"
#include "pellix/thread/parallel.h"
#include "pkg/tvorm/orm.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::shareddrive {
namespace {

namespace db = pellix::database;
namespace tvdcc = drive_config::client;
using model::SharedDrive;

// An undo step and the list a multi-step change keeps of them.
using UndoFn = std::function<pellix::Status()>;

// Runs the undo steps newest first; false when one of them failed.
bool Rollback(const pellix::logger::Logger& log, std::string_view op, std::vector<UndoFn>& undo) {
  bool all = true;
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    if (!*it) continue;
    if (auto st = (*it)(); !st) {
      log.Warn("rolled back {} err: {}", op, st.error());
      all = false;
    }
  }
  undo.clear();
  return all;
}

// Whether something is at the path (a folder a creation would make).
bool FolderExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The configuration service's answer for a path it does not have.
bool IsNotFoundReply(const pellix::Error& err) { return err.message().find("STATUS_CODE_NOT_FOUND") != std::string::npos; }

tvpath::DrivePathPtr DrivePathOf(const SharedDrive& d) {
  return tvpath::NewSharedDrivePath(d.storage_pool_id, d.DirName());
}

constexpr std::string_view kSharedColumns =
    "id, created_at, updated_at, quota, storage_pool_id, type, name, on_disk_name, status, deactivated_at, usb, "
    "deduplication_ever_enabled, nfs_isolated, samba_recycle_enabled, rbac_projected_at, acl_type, worm";

class ManagerImpl final : public Manager {
 public:
  explicit ManagerImpl(Deps deps)
      : d_((pellix::MustHave(deps.Check()), std::move(deps))), log_(d_.log ? d_.log : pellix::logger::Discard()) {
    if (!d_.samba_locks) d_.samba_locks = std::make_shared<pellix::thread::KeyLocks>();
  }
  ~ManagerImpl() override { tasks_.Stop(); }

  pellix::Result<SharedDrive> Create(const pellix::Context& ctx, const CreateOptions& o) override {
    std::vector<UndoFn> undo;
    std::optional<model::Uuid> recorded;
    auto result = CreateSteps(ctx, o, undo, recorded);
    // The record goes whatever the caller's context: the drive is whole now.
    if (result && recorded) {
      if (auto st = journal_.End(pellix::Context::Background(), *recorded); !st) result = pellix::Fail(st.error());
    }
    if (result) {
      Publish(event::Event{.action = std::string(event::kCreate), .shared_drive = *result, .extras = std::nullopt});
      return result;
    }
    const bool undone = Rollback(*log_, "shared drive creation", undo);
    if (recorded) {
      const std::string id = tvorm::ToString(*recorded);
      if (!undone) {
        log_->Warn("shared drive creation {} not fully undone, left for the next start", id);
      } else if (auto st = journal_.End(pellix::Context::Background(), *recorded); !st) {
        log_->Warn("shared drive creation {}: {}", id, st.error());
      }
    }
    return result;
  }

  pellix::Status RollBackUnfinishedCreations(const pellix::Context& ctx, const std::string& pool_id) override {
    PX_ASSIGN_OR_RETURN(auto left, journal_.List(ctx, pool_id));
    std::vector<pellix::Error> errs;
    for (const auto& c : left) {
      const std::string id = tvorm::ToString(c.drive_id);
      if (auto st = UndoUnfinished(ctx, c); !st) {
        log_->Warn("failed to roll back unfinished creation of shared drive {} ({}): {}", id, c.dir_name, st.error());
        errs.push_back(pellix::Wrapf(st.error(), "shared drive creation {}", id));
        continue;
      }
      log_->Info("rolled back unfinished creation of shared drive {} ({})", id, c.dir_name);
    }
    if (!errs.empty()) return pellix::Fail(pellix::Join(std::move(errs)));
    return pellix::Ok();
  }

  pellix::Status CheckPoolReady(const std::string& pool_id) const override {
    if (pool_id.empty()) return pellix::Ok();
    if (!d_.pools) return pellix::Fail(kErrStoragePoolNotFound);
    PX_ASSIGN_OR_RETURN(auto pool, d_.pools->GetPool(pool_id));
    if (pool.storage_found) return pellix::Fail(pellix::Wrapf(kErrPoolStorageFound, "pool {}", pool_id));
    if (!pool.provisioned) return pellix::Fail(kErrStoragePoolNotReady);
    return pellix::Ok();
  }

  BatchResult OperateSharedDrives(const pellix::Context& ctx, std::string_view op,
                                  const std::vector<std::string>& names) override {
    BatchResult r;
    if (op != "delete" && op != "activate" && op != "deactivate") {
      r.status = pellix::Fail(kErrInvalidBatchOperation);
      return r;
    }
    std::vector<pellix::Error> errs;
    for (const auto& name : names) {
      auto got = GetSharedDrive(ctx, name, {});
      if (!got) {
        r.failed.push_back(name);
        errs.push_back(pellix::Wrapf(got.error(), "got shared drive {} err", name));
        continue;
      }
      if (!got->storage_pool_id.empty() && d_.pools) {
        auto pool = d_.pools->GetPool(got->storage_pool_id);
        pellix::Status st = pool ? pellix::Ok() : pellix::Status(pellix::Fail(pool.error()));
        if (pool && pool->storage_found) {
          st = pellix::Fail(pellix::Wrapf(kErrPoolStorageFound, "pool {}", got->storage_pool_id));
        }
        if (!st) {
          r.failed.push_back(name);
          errs.push_back(st.error());
          continue;
        }
      }
      // The drive found, by its id from here on.
      SharedDrive rec;
      rec.id = got->id;
      rec.name = got->name;
      pellix::Status st = op == "delete" ? DeleteImpl(ctx, rec, false) : op == "activate" ? Activate(ctx, rec)
                                                                                          : Deactivate(ctx, rec);
      if (!st) {
        r.failed.push_back(name);
        errs.push_back(st.error());
        continue;
      }
      r.done.push_back(std::move(rec));
    }
    if (!errs.empty()) r.status = pellix::Fail(pellix::Join(std::move(errs)));
    return r;
  }

  pellix::Status Delete(const pellix::Context& ctx, SharedDrive& drive) override { return DeleteImpl(ctx, drive, false); }
  void SetWormQuiescer(std::shared_ptr<WormQuiescer> quiescer) override { quiescer_.store(std::move(quiescer)); }
  pellix::Status DeleteOnStorageRemoved(const pellix::Context& ctx, SharedDrive& drive) override {
    return DeleteImpl(ctx, drive, true);
  }
  void AddPreDeleteFn(DeleteHook hook) override {
    std::lock_guard lock(hooks_mu_);
    pre_delete_.push_back(std::move(hook));
  }
  void AddPostDeleteFn(DeleteHook hook) override {
    std::lock_guard lock(hooks_mu_);
    post_delete_.push_back(std::move(hook));
  }

  pellix::Status ReplaceMembers(const pellix::Context& ctx, SharedDrive& d,
                                const std::vector<MemberRole>& members) override {
    std::vector<model::Member> before;
    PX_TRY(d_.db->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
      PX_ASSIGN_OR_RETURN(auto managers,
                          tvorm::Pluck<std::string>(tx, "SELECT user_id::text FROM groups_users WHERE group_id = $1",
                                                    tvorm::ToString(model::kManagerGroupID)));
      std::vector<MemberRole> rows;
      for (const auto& m : members) {
        if (std::find(managers.begin(), managers.end(), tvorm::ToString(m.id)) == managers.end()) rows.push_back(m);
      }
      PX_ASSIGN_OR_RETURN(auto old, tx.Query("SELECT sur.user_id, roles.name FROM shared_drives_users_roles sur "
                                             "JOIN roles ON roles.id = sur.role_id WHERE sur.shared_drive_id = $1 "
                                             "FOR UPDATE OF sur",
                                             tvorm::ToString(d.id)));
      for (const auto& row : old) {
        model::Member m;
        PX_TRY(tvorm::Codec<model::Uuid>::Decode(row[0], m.user.id));
        m.role = std::string(row[1].Text());
        before.push_back(std::move(m));
      }
      PX_TRY(tx.Query("DELETE FROM shared_drives_users_roles WHERE shared_drive_id = $1", tvorm::ToString(d.id)));
      PX_TRY(InsertGrants(tx, d.id, rows, {}));
      return UpdateSharedDriveSambaConfig(ctx, &tx, d);
    }));
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    PX_TRY(d.FillMembers(conn));
    event::UpdateExtras x;
    x.update_members = event::UpdateMembers{std::move(before)};
    Publish(event::Event{.action = std::string(event::kUpdate), .shared_drive = d, .extras = std::move(x)});
    return pellix::Ok();
  }

  pellix::Result<SharedDrive> GetSharedDrive(const pellix::Context& ctx, const std::string& name,
                                             const GetOptions& o) override {
    // No drive is named with text that is not UTF-8 or holds a NUL.
    if (!db::ValidText(name)) return pellix::Fail(db::kResourceNotFound);
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    auto first = tvorm::First(conn, model::SharedDriveTable(),
                              "WHERE lower(name) = lower($1) ORDER BY type <> 'shared', name <> $1, id", name);
    if (!first) {
      if (pellix::Is(first.error(), tvorm::kRecordNotFound)) return pellix::Fail(db::kResourceNotFound);
      return pellix::Fail(first.error());
    }
    SharedDrive d = std::move(*first);
    if (o.with_members) {
      if (!d.FillMembers(conn)) d.members = std::vector<model::Member>{};
    }
    if (o.with_encryption) {
      // A drive without a record is unencrypted; the mode migration works only on drives
      // that have one.
      PX_ASSIGN_OR_RETURN(d.encryption_status, EncryptionStatus(conn, d.id));
      d.encryption_migrating = Migrating(d);
    }
    if (o.with_usage || o.with_usage_flush) {
      auto q = d_.tvdc->DriveQuotaGet(ctx, DrivePathOf(d)->String(), !o.with_usage_flush);
      if (!q) {
        d.usage = 0;
        return pellix::Fail(pellix::Wrap(q.error(), "tvdc quota get err"));
      }
      d.usage = *q ? (*q)->usage : 0;
    }
    if (o.with_groups) {
      if (!d.FillGroups(conn)) d.groups = std::vector<model::SharedDriveGroup>{};
    }
    return d;
  }

  pellix::Result<std::vector<SharedDrive>> GetSharedDrives(const pellix::Context& ctx, const GetOptions& o) override {
    auto rows = DBSharedDrives(ctx, o);
    if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "got shared drive db records err"));
    std::vector<SharedDrive> drives = std::move(*rows);
    std::map<model::Uuid, model::SnapshotSummary> snapshots;
    if (o.with_snapshot && d_.shared_snapshot_overview) {
      auto overview = d_.shared_snapshot_overview();
      if (!overview) {
        return pellix::Fail(pellix::Wrap(pellix::Wrap(std::move(overview).error(), "got shared drive snapshot overview err"),
                                         "got shared drive snapshot map err"));
      }
      for (const auto& s : *overview) snapshots[s.shared_drive_id] = s;
    }
    std::map<std::string, model::RemoteBackupTasks> backups;  // by drive name
    if (o.with_remote_backup && d_.remote_backup_tasks) {
      auto tasks = d_.remote_backup_tasks();
      if (!tasks) {
        return pellix::Fail(pellix::Wrap(pellix::Wrap(std::move(tasks).error(), "got remote backup tasks err"),
                                         "got shared drive remote backup tasks map err"));
      }
      for (const auto& task : *tasks) {
        auto found = GetSharedDriveListFromRemoteBackupTask(task);
        if (found.err) {
          log_->Error("got shared drive list from remote backup task ({}) err: {}", tvorm::ToString(task.id), *found.err);
          continue;
        }
        for (const auto& name : found.names) backups[name].push_back(task);
      }
    }
    if (o.with_usage || o.with_usage_flush) FetchUsage(ctx, drives, !o.with_usage_flush);
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    for (auto& d : drives) {
      if (o.with_members && !d.FillMembers(conn)) d.members = std::vector<model::Member>{};
      if (o.with_snapshot) {
        auto it = snapshots.find(d.id);
        d.snapshot_summary = it == snapshots.end() ? model::SnapshotSummary{} : it->second;
      }
      if (o.with_remote_backup) {
        auto it = backups.find(d.name);
        d.remote_backup_tasks = it == backups.end() ? model::RemoteBackupTasks{} : it->second;
      }
      if (o.with_encryption) {
        auto st = EncryptionStatus(conn, d.id);
        d.encryption_status = st ? *st : std::string(model::kEncryptionUnencrypted);
        d.encryption_migrating = Migrating(d);
      }
      if (o.with_groups && !d.FillGroups(conn)) d.groups = std::vector<model::SharedDriveGroup>{};
    }
    return drives;
  }

  pellix::Status UpdateSharedDriveSambaConfig(const pellix::Context& ctx, db::Querier* tx,
                                              const SharedDrive& drive) override {
    if (drive.type != model::kDriveTypeShared) return pellix::Ok();
    auto lock = SambaLock(drive.id);
    const std::string id = tvorm::ToString(drive.id);
    if (drive.nfs_isolated) {
      if (auto st = d_.tvdc->SambaShareDelete(ctx, id); !st) {
        log_->Warn("failed to delete SMB share for NFS isolated drive {}: {}", drive.name, st.error());
      }
      return pellix::Ok();
    }
    if (drive.IsActive()) {
      PX_ASSIGN_OR_RETURN(UndoFn ignored, EnsureSambaConfig(ctx, tx, drive));
      (void)ignored;
      return pellix::Ok();
    }
    if (auto st = d_.tvdc->SambaShareDelete(ctx, id); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "tvdc samba share delete err"));
    }
    return pellix::Ok();
  }

  pellix::Status UpdateSharedDrivesSambaConfig(const pellix::Context& ctx,
                                               const std::vector<SharedDrive>& list) override {
    std::vector<SharedDrive> drives = list;
    std::sort(drives.begin(), drives.end(), [](const SharedDrive& a, const SharedDrive& b) { return a.id < b.id; });
    // A drive named twice is written once: its lock is taken once.
    drives.erase(std::unique(drives.begin(), drives.end(),
                             [](const SharedDrive& a, const SharedDrive& b) { return a.id == b.id; }),
                 drives.end());
    std::vector<pellix::Error> failures;
    // Locks in ascending id order, held with the rendered files until the batch is sent;
    // every caller that holds several takes them in that order.
    std::vector<pellix::thread::KeyLocks::Held> held;
    std::vector<SambaConfigFile> files;
    std::vector<drive_config::client::SambaShareUpdateItem> items;
    auto conn = d_.db->Acquire(ctx);
    if (!conn) return pellix::Fail(conn.error());
    for (const auto& d : drives) {
      if (d.type != model::kDriveTypeShared || d.nfs_isolated || !d.IsActive()) {
        if (auto st = UpdateSharedDriveSambaConfig(ctx, nullptr, d); !st) {
          failures.push_back(pellix::Wrapf(st.error(), "shared drive [{}]", d.name));
        }
        continue;
      }
      held.emplace_back(SambaLock(d.id));
      auto file = RenderSambaConfigFile(*conn, d, d_.storage_kind, d_.group_users);
      if (!file) {
        failures.push_back(pellix::Wrapf(file.error(), "shared drive [{}]", d.name));
        continue;
      }
      items.push_back({tvorm::ToString(d.id), file->Path()});
      files.push_back(std::move(*file));
    }
    if (!items.empty()) {
      if (auto st = d_.tvdc->SambaShareUpdateBatch(ctx, items); !st) {
        failures.push_back(pellix::Wrap(st.error(), "tvdc samba share update batch err"));
      }
    }
    for (const auto& f : files) f.Remove();
    held.clear();
    if (failures.empty()) return pellix::Ok();
    return pellix::Fail(pellix::Join(std::move(failures)));
  }

  void RegenAllSharedDriveSambaConfig(const pellix::Context& ctx) override {
    // A pass cut short by the daemon's stop (its context ended) failed nothing.
    auto drives = GetSharedDrives(ctx, {});
    if (!drives) {
      pellix::logger::Failed(*log_, ctx, "failed to get shared drives for samba config regen: {}", drives.error());
      return;
    }
    for (const auto& d : *drives) {
      if (auto st = UpdateSharedDriveSambaConfig(ctx, nullptr, d); !st) {
        pellix::logger::Failed(*log_, ctx, "failed to regen samba config for shared drive {}: {}", d.name, st.error());
      }
    }
    if (auto st = d_.tvdc->SambaShareRegen(ctx); !st) {
      pellix::logger::Failed(*log_, ctx, "failed to regen all shared drive samba config: {}", st.error());
    }
    log_->Info("regenerated samba config for {} shared drives", drives->size());
  }

  pellix::Status SetDeduplicationEverEnabled(const pellix::Context& ctx, const model::Uuid& id) override {
    auto fail = [&](const pellix::Error& e) {
      return pellix::Fail(pellix::Wrapf(e, "failed to update deduplication ever enabled for drive {}", tvorm::ToString(id)));
    };
    auto conn = d_.db->Acquire(ctx);
    if (!conn) return fail(conn.error());
    if (auto r = conn->Query("UPDATE shared_drives SET deduplication_ever_enabled = true WHERE id = $1",
                             tvorm::ToString(id));
        !r) {
      return fail(r.error());
    }
    log_->Info("updated deduplication ever enabled for drive {}", tvorm::ToString(id));
    return pellix::Ok();
  }

  pellix::Status RemoveInvalidSambaConfigs(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto found, InstalledShareIDs(d_.installed_share_dir, *log_));
    if (found.empty()) return pellix::Ok();
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    auto valid = tvorm::Pluck<std::string>(conn, "SELECT id::text FROM shared_drives WHERE type = $1",
                                           std::string(model::kDriveTypeShared));
    if (!valid) return pellix::Fail(pellix::Wrap(valid.error(), "query valid drive IDs failed"));
    for (const auto& id : found) {
      if (std::find(valid->begin(), valid->end(), id) != valid->end()) continue;
      if (auto st = d_.tvdc->SambaShareDelete(ctx, id); !st) {
        log_->Warn("failed to delete samba share {}: {}", id, st.error());
      }
    }
    return pellix::Ok();
  }

  pellix::observer::subject::Observable<event::Event>& OnChanged() override { return changed_; }
  void TriggerUpdateEvent(const event::Event& e) override { Publish(e); }

 private:
  void AfterStep(std::string_view step) const {
    if (d_.after_creation_step) d_.after_creation_step(step);
  }

  // What a creation's own undo steps would have done, for a creation cut short: the share,
  // the rows, then the dataset it made; the record goes last.
  pellix::Status UndoUnfinished(const pellix::Context& ctx, const UnfinishedCreation& c) {
    const std::string id = tvorm::ToString(c.drive_id);
    if (InstalledShareExists(d_.installed_share_dir, id)) {
      if (auto st = d_.tvdc->SambaShareDelete(ctx, id); !st && !IsNotFoundReply(st.error())) {
        return pellix::Fail(pellix::Wrap(st.error(), "tvdc samba share delete err"));
      }
    }
    auto rows = d_.db->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
      PX_TRY(tx.Query("DELETE FROM groups_drives_roles WHERE drive_id = $1::uuid", id));
      PX_TRY(tx.Query("DELETE FROM shared_drives_users_roles WHERE shared_drive_id = $1::uuid", id));
      PX_TRY(tx.Query("DELETE FROM shared_drives WHERE id = $1::uuid", id));
      return pellix::Ok();
    });
    if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "deleted shared drive db record err"));
    // The dataset goes when this creation made it: marked so, or (cut short between the
    // making and the mark) found where the creation found no folder when it began.
    const std::string path = tvpath::NewSharedDrivePath(c.storage_pool_id, c.dir_name)->String();
    if (c.created_dataset || FolderExists(path)) {
      if (auto st = d_.tvdc->DriveDelete(ctx, path, {tvdcc::WithDeferredDeletion()}); !st && !IsNotFoundReply(st.error())) {
        return pellix::Fail(pellix::Wrap(st.error(), "tvdc drive delete err"));
      }
    }
    return journal_.End(ctx, c.drive_id);
  }

  pellix::Result<SharedDrive> CreateSteps(const pellix::Context& ctx, const CreateOptions& o, std::vector<UndoFn>& undo,
                                          std::optional<model::Uuid>& recorded) {
    // 1. The record.
    SharedDrive d;
    d.id = tvorm::NewUuid();
    d.storage_pool_id = o.storage_pool_id;
    d.name = o.name;
    // The folder name is one safe segment of the display name.
    d.on_disk_name = FolderName(o.on_disk_name.empty() ? o.name : o.on_disk_name);
    d.samba_recycle_enabled = o.samba_recycle_enabled;
    d.acl_type = o.advanced_acl ? "acl" : "rbac";
    d.worm = o.worm;
    d.encryption_status = std::string(model::kEncryptionUnencrypted);
    if (o.quota) {
      if (*o.quota < std::numeric_limits<std::int32_t>::min() || *o.quota > std::numeric_limits<std::int32_t>::max()) {
        return pellix::Failf("generated shared drive model err: quota {} is out of range", *o.quota);
      }
      d.quota = static_cast<std::int32_t>(*o.quota);
    } else {
      auto q = DefaultQuota(ctx, o.storage_pool_id);
      if (!q) return pellix::Fail(pellix::Wrap(q.error(), "generated shared drive model err"));
      d.quota = static_cast<std::int32_t>(*q);
    }
    // 2. The folder name must be free on the pool, in the rows and, for a drive whose
    // dataset is made here, on the pool itself: a folder there without a drive is another
    // drive's data (one found on the pool), never a new drive's. Once recorded, a folder of
    // that name can only be this creation's, which the undo at the next start relies on.
    PX_TRY(CheckDirNameFree(ctx, d.storage_pool_id, d.DirName()));
    // The name too, in any letter case, before anything is made (asked again with the rows).
    {
      PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
      PX_TRY(CheckNameFree(conn, d));
    }
    if (o.create_tvdc_drive) {
      PX_TRY(CheckPoolReady(d.storage_pool_id));
      if (FolderExists(DrivePathOf(d)->String())) {
        return pellix::Fail(pellix::Error(kErrDirectoryNameConflict, fmt::format("directory name conflict: [{}]", d.DirName())));
      }
    }
    // The creation is recorded before anything is made, so a crash from here on is undone
    // at the next start; the record also holds the folder name against a second creation.
    PX_TRY(journal_.Begin(ctx, {.drive_id = d.id, .storage_pool_id = d.storage_pool_id, .dir_name = d.DirName()}));
    recorded = d.id;
    AfterStep("recorded");
    // 3. The dataset.
    const tvpath::DrivePathPtr drive_path = DrivePathOf(d);
    const std::string path = drive_path->String();
    if (o.create_tvdc_drive) {
      std::optional<tvdcc::Prop> prop;
      if (o.prop) prop = *o.prop;
      if (o.worm) {
        if (!prop) prop.emplace();
        prop->worm = o.worm->mode == "compliance"   ? tvdcc::PropWorm::kCompliance
                     : o.worm->mode == "enterprise" ? tvdcc::PropWorm::kEnterprise
                                                    : tvdcc::PropWorm::kUnspecified;
      }
      tvdcc::OptionList opts;
      if (prop) opts.push_back(tvdcc::WithProperties(*prop));
      if (auto st = d_.tvdc->DriveCreate(ctx, path, d_.drive_user, d_.drive_user, opts); !st) {
        return pellix::Fail(pellix::Wrap(st.error(), "tvdc drive create err"));
      }
      log_->Debug("created tvdc shared drive successfully");
      AfterStep("drive");
      undo.push_back([this, path]() -> pellix::Status {
        auto c = pellix::Context::Background();
        if (auto st = d_.tvdc->DriveDelete(c, path, {tvdcc::WithDeferredDeletion()}); !st) {
          return pellix::Fail(pellix::Wrap(st.error(), "tvdc drive delete err"));
        }
        log_->Debug("rolled back tvdc shared drive creation successfully");
        return pellix::Ok();
      });
      PX_TRY(journal_.DatasetMade(ctx, d.id));
      AfterStep("dataset");
      if (auto st = tvdc::helper::MakeDriveRoots(drive_path->GetServicePath().String(), path); !st) {
        return pellix::Fail(pellix::Wrap(st.error(), "create shared drive roots err"));
      }
    }
    // 4. The rows.
    PX_TRY(CreateDBRows(ctx, d, o));
    undo.push_back([this, id = d.id, groups = o.groups]() -> pellix::Status {
      auto c = pellix::Context::Background();
      PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(c));
      if (auto r = conn.Query("DELETE FROM shared_drives WHERE id = $1", tvorm::ToString(id)); !r) {
        return pellix::Fail(pellix::Wrap(r.error(), "deleted shared drive db record err"));
      }
      if (!groups.empty()) {
        std::vector<std::string> gids;
        for (const auto& g : groups) gids.push_back(tvorm::ToString(g.id));
        auto r = conn.Query("DELETE FROM groups_drives_roles WHERE drive_id = $1 AND group_id::text = ANY($2)",
                            tvorm::ToString(id), gids);
        if (!r) return pellix::Fail(pellix::Wrap(r.error(), "deleted shared drive group relations err"));
      }
      log_->Debug("rolled back shared drive db creation successfully");
      return pellix::Ok();
    });
    AfterStep("rows");
    // 5. A dataset made with deduplication on keeps that known.
    if (o.create_tvdc_drive && o.prop && o.prop->dedup == tvdcc::PropDedup::kOn) {
      if (auto st = SetDeduplicationEverEnabled(ctx, d.id); !st) {
        log_->Warn("failed to set deduplication ever enabled for shared drive {}: {}", tvorm::ToString(d.id), st.error());
      } else {
        d.deduplication_ever_enabled = true;
      }
    }
    // 6. The quota.
    if (auto st = d_.tvdc->DriveQuotaSet(ctx, path, tvdc::helper::QuotaFormat(d.quota)); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "tvdc quota set err"));
    }
    AfterStep("quota");
    // 7. The SMB share.
    PX_ASSIGN_OR_RETURN(UndoFn unshare, EnsureSambaConfig(ctx, nullptr, d));
    undo.push_back(std::move(unshare));
    AfterStep("share");
    // 8. The event follows in Create, once the record is gone.
    return d;
  }

  pellix::Result<std::int64_t> DefaultQuota(const pellix::Context& ctx, const std::string& pool_id) {
    const std::string srv = tvpath::GetServicePathByStoragePoolID(pool_id).String();
    PX_ASSIGN_OR_RETURN(auto q, d_.tvdc->DriveQuotaGroupGet(ctx, srv, tvdcc::QuotaGroup::kGlobal, true));
    if (!q) return std::int64_t{0};
    return (q->usage + q->avail) / 1'000'000'000;
  }

  pellix::Status CheckDirNameFree(const pellix::Context& ctx, const std::string& pool_id, const std::string& dir) {
    auto row = d_.db->QueryRow(ctx,
                               "SELECT count(*) FROM shared_drives WHERE type = $1 AND storage_pool_id = $2 "
                               "AND on_disk_name <> '' AND LOWER(on_disk_name) = LOWER($3)",
                               std::string(model::kDriveTypeShared), pool_id, dir);
    if (!row) return pellix::Fail(pellix::Wrap(row.error(), "checked directory name err"));
    if (*row && (**row)[0].Int().value_or(0) > 0) {
      return pellix::Fail(pellix::Error(kErrDirectoryNameConflict, fmt::format("directory name conflict: [{}]", dir)));
    }
    return pellix::Ok();
  }

  // kErrNameConflict when another shared drive holds the drive's name in any letter case.
  static pellix::Status CheckNameFree(db::Querier& q, const SharedDrive& d) {
    auto taken = SharedDriveNameTaken(q, d.name, d.id);
    if (!taken) return pellix::Fail(pellix::Wrap(std::move(taken).error(), "check shared drive name"));
    if (*taken) return pellix::Fail(pellix::Error(kErrNameConflict, fmt::format("name conflict: [{}]", d.name)));
    return pellix::Ok();
  }

  pellix::Status CreateDBRows(const pellix::Context& ctx, SharedDrive& d, const CreateOptions& o) {
    auto st = d_.db->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
      PX_TRY(CheckNameFree(tx, d));
      auto stored = tvorm::Query(tx, model::SharedDriveTable(), fmt::format("INSERT INTO shared_drives (id, created_at, updated_at, quota, storage_pool_id, "
                                       "name, on_disk_name, samba_recycle_enabled, acl_type, worm) "
                                       "VALUES ($1, now(), now(), $2, $3, $4, $5, $6, $7, $8::jsonb) RETURNING {}",
                                       kSharedColumns),
                           tvorm::ToString(d.id), d.quota, d.storage_pool_id, d.name, d.on_disk_name,
                           d.samba_recycle_enabled, d.acl_type, WormParam(d));
      if (!stored) return pellix::Fail(stored.error());
      if (!stored->empty()) {
        (*stored)[0].encryption_status = d.encryption_status;
        d = std::move((*stored)[0]);
      }
      PX_TRY(InsertGrants(tx, d.id, o.members, o.groups));
      return pellix::Ok();
    });
    if (!st) {
      pellix::Error cause = st.error();
      if (tvorm::IsUniqueViolation(cause)) cause = pellix::Error(kErrNameConflict);
      return pellix::Fail(pellix::Wrap(std::move(cause), "created shared drive db record err"));
    }
    log_->Debug("created shared drive db record successfully");
    return pellix::Ok();
  }

  // The members' and the groups' rows of a drive, each list in one statement.
  static pellix::Status InsertGrants(db::Tx& tx, const model::Uuid& id, const std::vector<MemberRole>& members,
                                     const std::vector<model::SharedDriveGroup>& groups) {
    if (!members.empty()) {
      std::vector<std::string> users, roles;
      for (const auto& m : members) {
        users.push_back(tvorm::ToString(m.id));
        roles.push_back(tvorm::ToString(model::RoleID(m.role)));
      }
      auto r = tx.Query(
          "INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id, created_at, updated_at) "
          "SELECT $1, u::uuid, r::uuid, now(), now() FROM unnest($2::text[], $3::text[]) AS t(u, r)",
          tvorm::ToString(id), users, roles);
      if (!r) return pellix::Fail(r.error());
    }
    if (!groups.empty()) {
      std::vector<std::string> gids, roles;
      for (const auto& g : groups) {
        gids.push_back(tvorm::ToString(g.id));
        roles.push_back(tvorm::ToString(model::RoleID(g.role)));
      }
      auto r = tx.Query(
          "INSERT INTO groups_drives_roles (group_id, drive_id, drive_type, role_id, created_at, updated_at) "
          "SELECT g::uuid, $1, $2, r::uuid, now(), now() FROM unnest($3::text[], $4::text[]) AS t(g, r)",
          tvorm::ToString(id), std::string(model::kDriveTypeShared), gids, roles);
      if (!r) return pellix::Fail(r.error());
    }
    return pellix::Ok();
  }

  static std::optional<std::string> WormParam(const SharedDrive& d) {
    if (!d.worm) return std::nullopt;
    return tvorm::Codec<model::WormDriveConfig>::Encode(*d.worm).text();
  }

  bool Migrating(const SharedDrive& d) const {
    return d.encryption_status != model::kEncryptionUnencrypted && d_.shared_drive_migrating &&
           d_.shared_drive_migrating(d.id);
  }

  static pellix::Result<std::string> EncryptionStatus(db::Querier& q, const model::Uuid& id) {
    PX_ASSIGN_OR_RETURN(auto row, q.QueryRow("SELECT status FROM shared_drive_encryptions WHERE shared_drive_id = $1",
                                             tvorm::ToString(id)));
    if (!row) return std::string(model::kEncryptionUnencrypted);
    return std::string((*row)[0].Text());
  }

  pellix::Result<std::vector<SharedDrive>> DBSharedDrives(const pellix::Context& ctx, const GetOptions& o) {
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    std::string where = "WHERE shared_drives.type = $1";
    std::vector<db::Param> params{db::Param(std::string(model::kDriveTypeShared))};
    if (!o.include_nfs_isolated) where += " AND shared_drives.nfs_isolated = false";
    if (!o.status.empty()) {
      params.emplace_back(o.status);
      where += fmt::format(" AND shared_drives.status = ${}", params.size());
    }
    std::string from = "FROM shared_drives";
    if (o.user_id && *o.user_id != model::Uuid{}) {
      auto manager = conn.QueryRow("SELECT 1 FROM groups_users WHERE group_id = $1 AND user_id = $2",
                                   tvorm::ToString(model::kManagerGroupID), tvorm::ToString(*o.user_id));
      if (!manager) return pellix::Fail(pellix::Wrap(manager.error(), "check manager failed"));
      if (!*manager) {
        // The user's groups: no group service runs here, so the stored memberships are read.
        auto gids = tvorm::Pluck<std::string>(conn, "SELECT group_id::text FROM groups_users WHERE user_id = $1",
                                              tvorm::ToString(*o.user_id));
        std::vector<std::string> groups;
        if (!gids) {
          log_->Warn("get group ids by user id failed: {}", gids.error());
        } else {
          groups = std::move(*gids);
        }
        params.emplace_back(tvorm::ToString(*o.user_id));
        const std::size_t user_param = params.size();
        if (groups.empty()) {
          from += fmt::format(
              " JOIN shared_drives_users_roles sur ON sur.shared_drive_id = shared_drives.id AND sur.user_id = ${}",
              user_param);
        } else {
          params.emplace_back(groups);
          from += fmt::format(
              " LEFT JOIN shared_drives_users_roles sur ON sur.user_id = ${0} AND sur.shared_drive_id = shared_drives.id"
              " LEFT JOIN groups_drives_roles gdr ON gdr.group_id::text = ANY(${1}) AND gdr.drive_id = shared_drives.id"
              " AND gdr.drive_type IN ('shared', 'usb')",
              user_param, params.size());
          where += " AND (sur.user_id IS NOT NULL OR gdr.group_id IS NOT NULL)";
        }
      }
    }
    std::string cols;
    for (std::string_view rest = kSharedColumns; !rest.empty();) {
      auto comma = rest.find(", ");
      std::string_view col = rest.substr(0, comma);
      cols += (cols.empty() ? "" : ", ") + std::string("shared_drives.") + std::string(col);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
    }
    PX_ASSIGN_OR_RETURN(auto rows, conn.Exec(fmt::format("SELECT DISTINCT {} {} {}", cols, from, where), params));
    std::vector<SharedDrive> out;
    PX_TRY(tvorm::detail::ScanAll(conn, model::SharedDriveTable(), rows, out));
    return out;
  }

  void FetchUsage(const pellix::Context& ctx, std::vector<SharedDrive>& drives, bool uncommitted) {
    // At most ten requests at once.
    constexpr std::size_t kGate = 10;
    pellix::thread::ForEachBounded(drives.size(), kGate, [&](std::size_t i) {
      SharedDrive& d = drives[i];
      auto q = d_.tvdc->DriveQuotaGet(ctx, DrivePathOf(d)->String(), uncommitted);
      if (!q) {
        log_->Warn("got shared drive {} usage err: {}", d.name, q.error());
        d.usage = 0;
        return;
      }
      d.usage = *q ? (*q)->usage : 0;
    });
  }

  [[nodiscard]] pellix::thread::KeyLocks::Held SambaLock(const model::Uuid& id) {
    return d_.samba_locks->Lock(tvorm::ToString(id));
  }

  pellix::Result<UndoFn> EnsureSambaConfig(const pellix::Context& ctx, db::Querier* tx, const SharedDrive& d) {
    if (d.type != model::kDriveTypeShared) return UndoFn{};
    const std::string id = tvorm::ToString(d.id);
    if (!d.storage_pool_id.empty() && d_.pools) {
      auto pool = d_.pools->GetPool(d.storage_pool_id);
      if (pool && pool->storage_found) {
        if (InstalledShareExists(d_.installed_share_dir, id)) {
          if (auto st = d_.tvdc->SambaShareDelete(ctx, id); !st) {
            log_->Warn("failed to delete samba share for storage found drive {}: {}, continuing", id, st.error());
          }
        }
        return UndoFn{};
      }
    }
    pellix::Result<SambaConfigFile> file = pellix::Fail(pellix::Error("no connection"));
    if (tx != nullptr) {
      file = RenderSambaConfigFile(*tx, d, d_.storage_kind, d_.group_users);
    } else {
      PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
      file = RenderSambaConfigFile(conn, d, d_.storage_kind, d_.group_users);
    }
    if (!file) return pellix::Fail(file.error());
    auto st = d_.tvdc->SambaShareUpdate(ctx, id, file->Path());
    file->Remove();
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), "tvdc samba share update err"));
    return UndoFn([this, id]() -> pellix::Status {
      auto c = pellix::Context::Background();
      if (auto st = d_.tvdc->SambaShareDelete(c, id); !st) {
        return pellix::Fail(pellix::Wrap(st.error(), "tvdc samba share delete err"));
      }
      log_->Debug("rolled back shared drive samba config creation successfully");
      return pellix::Ok();
    });
  }

  // Locks the drive's row inside tx and reads it into d: by id once the record holds one,
  // else by name as GetSharedDrive finds it.
  static pellix::Status LockRow(db::Tx& tx, SharedDrive& d) {
    auto got = d.id.is_nil()
                   ? tvorm::Query(tx, model::SharedDriveTable(),
                                  fmt::format("SELECT {} FROM shared_drives WHERE lower(name) = lower($1) "
                                              "ORDER BY type <> 'shared', name <> $1, id LIMIT 1 FOR UPDATE",
                                              kSharedColumns),
                                  d.name)
                   : tvorm::Query(tx, model::SharedDriveTable(),
                                  fmt::format("SELECT {} FROM shared_drives WHERE id = $1 FOR UPDATE", kSharedColumns),
                                  tvorm::ToString(d.id));
    if (!got) return pellix::Fail(std::move(got).error());
    if (got->empty()) return pellix::Fail(db::kResourceNotFound);
    d = std::move((*got)[0]);
    return pellix::Ok();
  }

  pellix::Status SetStatus(db::Tx& tx, SharedDrive& d, std::string_view status) {
    PX_ASSIGN_OR_RETURN(auto got, tvorm::Query(tx, model::SharedDriveTable(),
                                               fmt::format("UPDATE shared_drives SET status = $1, updated_at = now(){} "
                                                           "WHERE id = $2 RETURNING {}",
                                                           status == model::kSharedDriveDeactivated
                                                               ? ", deactivated_at = now()"
                                                               : "",
                                                           kSharedColumns),
                                               std::string(status), tvorm::ToString(d.id)));
    if (!got.empty()) d = std::move(got[0]);
    return pellix::Ok();
  }

  pellix::Status Activate(const pellix::Context& ctx, SharedDrive& d) {
    PX_TRY(d_.db->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
      PX_TRY(LockRow(tx, d));
      if (!d.IsDeactivated()) return pellix::Fail(kErrSharedDriveNotDeactivated);
      PX_TRY(SetStatus(tx, d, model::kSharedDriveActive));
      if (!d.nfs_isolated) PX_TRY(EnsureSambaConfig(ctx, &tx, d));
      return pellix::Ok();
    }));
    Publish(StatusEvent(d, model::kSharedDriveActive));
    return pellix::Ok();
  }

  pellix::Status Deactivate(const pellix::Context& ctx, SharedDrive& d) {
    PX_TRY(d_.db->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
      PX_TRY(LockRow(tx, d));
      if (!d.IsActive()) return pellix::Fail(kErrSharedDriveNotActive);
      PX_TRY(SetStatus(tx, d, model::kSharedDriveDeactivated));
      if (d.type != model::kDriveTypeUSB && !d.nfs_isolated) {
        PX_TRY(d_.tvdc->SambaShareDelete(ctx, tvorm::ToString(d.id)));
      }
      return pellix::Ok();
    }));
    Publish(StatusEvent(d, model::kSharedDriveDeactivated));
    return pellix::Ok();
  }

  static event::Event StatusEvent(const SharedDrive& d, std::string_view status) {
    event::UpdateExtras x;
    x.update_status = event::UpdateStatus{std::string(status)};
    return event::Event{.action = std::string(event::kUpdate), .shared_drive = d, .extras = std::move(x)};
  }

  pellix::Status DeleteImpl(const pellix::Context& ctx, SharedDrive& d, bool on_storage_removed) {
    if (!on_storage_removed) {
      if (d.storage_pool_id.empty()) {
        PX_ASSIGN_OR_RETURN(auto got, GetSharedDrive(ctx, d.name, {}));
        d.storage_pool_id = got.storage_pool_id;
      }
      PX_TRY(CheckPoolReady(d.storage_pool_id));
    }
    std::vector<UndoFn> undo;
    bool hooks_ran = false;
    auto st = DeleteSteps(ctx, d, on_storage_removed, undo, hooks_ran);
    if (hooks_ran) {
      std::vector<DeleteHook> post;
      {
        std::lock_guard lock(hooks_mu_);
        post = post_delete_;
      }
      for (const auto& h : post) h(DrivePathOf(d));
    }
    if (!st) Rollback(*log_, "shared drive deletion", undo);
    return st;
  }

  pellix::Status DeleteSteps(const pellix::Context& ctx, SharedDrive& d, bool on_storage_removed,
                             std::vector<UndoFn>& undo, bool& hooks_ran) {
    std::vector<MemberRole> members;
    auto st = d_.db->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
      PX_TRY(LockRow(tx, d));
      if (!d.IsDeactivated() && !on_storage_removed) return pellix::Fail(kErrSharedDriveNotDeactivated);
      std::vector<DeleteHook> pre;
      {
        std::lock_guard lock(hooks_mu_);
        pre = pre_delete_;
      }
      hooks_ran = true;
      for (const auto& h : pre) h(DrivePathOf(d));
      if (!pre.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      PX_ASSIGN_OR_RETURN(auto rows, tx.Query("SELECT sur.user_id, roles.name FROM shared_drives_users_roles sur "
                                              "JOIN roles ON roles.id = sur.role_id WHERE sur.shared_drive_id = $1 "
                                              "FOR UPDATE OF sur",
                                              tvorm::ToString(d.id)));
      std::vector<model::Member> read;
      for (const auto& row : rows) {
        model::Member m;
        PX_TRY(tvorm::Codec<model::Uuid>::Decode(row[0], m.user.id));
        m.role = std::string(row[1].Text());
        members.push_back(MemberRole{m.user.id, m.role});
        read.push_back(std::move(m));
      }
      d.members = std::move(read);
      PX_TRY(tx.Query("DELETE FROM shared_drives WHERE id = $1", tvorm::ToString(d.id)));
      return pellix::Ok();
    });
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), "deleted shared drive db record err"));
    log_->Debug("deleted shared drive db record successfully");
    undo.push_back([this, d, members]() mutable -> pellix::Status {
      auto c = pellix::Context::Background();
      model::SharedDrive row = d;
      auto st = d_.db->WithTx(c, [&](db::Tx& tx) -> pellix::Status {
        if (auto ins = tvorm::Insert(tx, model::SharedDriveTable(), row); !ins) {
          return pellix::Fail(pellix::Wrap(ins.error(), "created shared drive db record err"));
        }
        if (auto ins = InsertGrants(tx, row.id, members, {}); !ins) {
          return pellix::Fail(pellix::Wrap(ins.error(), "created shared drive member relations err"));
        }
        return pellix::Ok();
      });
      if (!st) return st;
      log_->Debug("rolled back shared drive db deletion successfully");
      return pellix::Ok();
    });
    if (d.type != model::kDriveTypeUSB) {
      if (!on_storage_removed) {
        const std::string path = DrivePathOf(d)->String();
        const auto quiescer = quiescer_.load();
        QuiesceAndResetWormDrive(*log_, quiescer, d);
        if (auto st = d_.tvdc->DriveDelete(ctx, path, {tvdcc::WithDeferredDeletion()}); !st) {
          ResumeWormDriveAfterFailedTeardown(quiescer, d);
          return pellix::Fail(pellix::Wrap(st.error(), "tvdc drive delete err"));
        }
        log_->Debug("deleted tvdc shared drive successfully");
        undo.push_back([this, path]() -> pellix::Status {
          auto c = pellix::Context::Background();
          if (auto st = d_.tvdc->DriveCreate(c, path, d_.drive_user, d_.drive_user); !st) {
            return pellix::Fail(pellix::Wrap(st.error(), "tvdc drive create err"));
          }
          log_->Debug("rolled back tvdc shared drive deletion successfully");
          return pellix::Ok();
        });
      }
      if (auto st = d_.tvdc->SambaShareDelete(ctx, tvorm::ToString(d.id)); !st) {
        log_->Warn("tvdc samba share delete err: {}", st.error());
      }
    }
    Publish(event::Event{.action = std::string(event::kDelete), .shared_drive = d, .extras = std::nullopt});
    return pellix::Ok();
  }

  // Publishes on a background task of the manager, in the order the changes were made:
  // one task at a time hands the queued events on, so that no subscriber hears of an
  // edit before the drive's creation, or of a creation after its deletion.
  void Publish(event::Event e) {
    {
      std::lock_guard lock(publish_mu_);
      unpublished_.push_back(std::move(e));
      if (publishing_) return;
      publishing_ = true;
    }
    auto st = tasks_.Go([this](const pellix::Context&) { PublishQueued(); });
    if (!st) {
      std::deque<event::Event> dropped;
      {
        std::lock_guard lock(publish_mu_);
        publishing_ = false;
        dropped.swap(unpublished_);
      }
      for (const auto& d : dropped) log_->Warn("publish shared drive {} event err: {}", d.action, st.error());
    }
  }

  void PublishQueued() {
    for (;;) {
      std::optional<event::Event> next;
      {
        std::lock_guard lock(publish_mu_);
        if (unpublished_.empty()) {
          publishing_ = false;
          return;
        }
        next = std::move(unpublished_.front());
        unpublished_.pop_front();
      }
      changed_.Publish(*next);
    }
  }

  Deps d_;
  pellix::logger::LoggerPtr log_;
  CreationJournal journal_{d_.db};
  std::mutex hooks_mu_;
  std::vector<DeleteHook> pre_delete_;
  std::vector<DeleteHook> post_delete_;
  std::atomic<std::shared_ptr<WormQuiescer>> quiescer_;
  observer::Stream<event::Event> changed_;
  std::mutex publish_mu_;
  std::deque<event::Event> unpublished_;  // under publish_mu_
  bool publishing_ = false;               // a task hands unpublished_ on; under publish_mu_
  // Declared last: stopped first, so no publishing task outlives what it uses.
  pellix::executor::TaskGroup tasks_{pellix::executor::Shared("events")};
};

}  // namespace

void QuiesceAndResetWormDrive(const pellix::logger::Logger& log, const std::shared_ptr<WormQuiescer>& quiescer,
                              const model::SharedDrive& drive) {
  if (!quiescer || !drive.worm) return;
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(30));
  const std::string data = tvpath::NewSharedDrivePath(drive.storage_pool_id, drive.DirName())->GetDataPath("/").String();
  if (auto st = quiescer->QuiesceAndReset(ctx, tvorm::ToString(drive.id), data); !st) {
    log.Warn("worm teardown: quiesce/reset drive {} failed: {}, continuing", drive.name, st.error());
  }
  cancel();
}

void ResumeWormDriveAfterFailedTeardown(const std::shared_ptr<WormQuiescer>& quiescer, const model::SharedDrive& drive) {
  if (quiescer && drive.worm) quiescer->Resume(tvorm::ToString(drive.id));
}

std::vector<std::string> DeleteWormAwareDrivesForPool(const pellix::logger::Logger& log, Manager& mgr,
                                                      const std::shared_ptr<WormQuiescer>& quiescer,
                                                      const std::string& pool_id) {
  std::vector<std::string> ids;
  auto drives = mgr.GetSharedDrives(pellix::Context::Background(), {.include_nfs_isolated = true});
  if (!drives) {
    log.Error("ensure shared drives: get shared drives err: {}", drives.error());
    return ids;
  }
  for (auto& d : *drives) {
    if (d.storage_pool_id != pool_id) continue;
    QuiesceAndResetWormDrive(log, quiescer, d);
    if (auto st = mgr.DeleteOnStorageRemoved(pellix::Context::Background(), d); !st) {
      log.Error("on storage pool removed: failed to delete shared drive {}: {}", d.name, st.error());
      ResumeWormDriveAfterFailedTeardown(quiescer, d);
      continue;  // the drive is still there, and so are its share links
    }
    ids.push_back(tvorm::ToString(d.id));
  }
  return ids;
}

std::string FolderName(std::string_view name) { return pellix::path::SafeSegment(name); }

std::unique_ptr<Manager> NewManager(Deps deps) { return std::make_unique<ManagerImpl>(std::move(deps)); }

}  // namespace tavix::shareddrive
