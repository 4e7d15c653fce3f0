/*
 * Keeps the rsync daemon's configuration and its single account in step with the database.
 * Switching the service, changing the account, drive and user hooks and a restore all lead to
 * RegenerateConfigLocked, which rereads the switch, collects the modules, reads the stored
 * username and hands all of it to the config manager, so no rendered state is held in memory. The
 * mutex mu_ covers a change together with the rewrite that follows it. Separately, a resumable
 * pass under its own mutex moves files left on the account's earlier user ids to its present one,
 * pool by pool, with its progress stored in a key-value entry.
 */
#include "internal/rsync/service.h"

#include <algorithm>
#include <mutex>
#include <regex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/model/user.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pellix/thread/owner_guard.h"
#include "pkg/keyval/keyval.h"
#include "pkg/tvorm/orm.h"

namespace tavix::rsync {
namespace {

using pellix::Context;
using pellix::Status;

constexpr std::string_view kDriveShared = "shared";
constexpr std::string_view kDrivePersonal = "personal";

// A drive on its way to becoming a module. Only info leaves CollectModules; the other fields serve
// to tell apart drives whose sanitised names are equal.
struct ModuleCandidate {
  ModuleInfo info;
  std::string_view drive_type;
  std::string email;
  std::string username;
};

// A user row joined with what the identity service knows of that user. display_name may differ
// from username, but data_path is built from username.
struct PersonalDriveInfo {
  std::string user_id;
  std::string display_name;
  std::string email;
  std::string username;
  std::string data_path;
  std::string storage_pool_id;
};

// The folder must be the name used on disk, not the sanitised module name: the result is written
// into the configuration as the module's path.
std::string DataPath(const std::string& pool_id, tvpath::DriveType type, const std::string& folder) {
  auto drive = std::make_shared<tvpath::DrivePath>(tvpath::GetServicePathByStoragePoolID(pool_id), type, folder);
  return drive->GetDataPath("").String();
}

// A generated login of the identity service: its own display name stands in for it.
bool IsGeneratedLogin(std::string_view name) { return name.size() == 32 && name.starts_with("qxsys-"); }

// The pattern is tested first, so the system lookup sees only well-formed names of 1 to 32
// characters. "backup_1" passes it, while "1backup", "Backup" and the empty name fail with
// kErrInvalidUsername before any lookup is made.
Status ValidateRsyncUsername(const std::string& name, const SystemUserLookup& exists) {
  static const std::regex kPattern("^[a-z_][a-z0-9_-]{0,31}$");
  if (!std::regex_match(name, kPattern)) {
    return pellix::Fail(pellix::Error(kErrInvalidUsername, fmt::format("invalid rsync username: {:?}", name)));
  }
  if (exists(name)) {
    return pellix::Fail(pellix::Error(kErrUsernameConflict, fmt::format("username conflicts with existing system user: {:?}", name)));
  }
  return pellix::Ok();
}

class rsyncService final : public RsyncService {
 public:
  // tasks_ is built from o_, not from the moved-from parameter. That works because o_ is declared
  // before tasks_ and members are initialised in declaration order. The checks in the body fill in
  // the optional hooks, so the methods call them without testing for null.
  explicit rsyncService(Options o)
      : o_(std::move(o)), tasks_(o_.pool ? *o_.pool : pellix::executor::Shared("services")) {
    if (!o_.log) o_.log = pellix::logger::Discard();
    if (!o_.system_user_exists) o_.system_user_exists = SystemUserExists;
    if (!o_.lookup_uid) o_.lookup_uid = LookupSystemUid;
  }
  // The hooks handed out stay with their holders, which may outlive us: from the guard's
  // release on they do nothing, and one running is waited for. The change sources outlive
  // us (see OnSharedDriveChanged) and are left after that.
  ~rsyncService() override {
    guard_.Release();
    for (auto& [changes, sub] : subscriptions_) changes->Unregister(sub);
    tasks_.Stop();
  }
  rsyncService(const rsyncService&) = delete;
  rsyncService& operator=(const rsyncService&) = delete;

  // --- The file-service contract ------------------------------------------------------

  Status Activate(const Context& ctx, const model::TavosUser& user) override {
    // The lock spans the stored switch and the rewrite, so a Deactivate cannot slip in between and
    // have its cleared configuration overwritten.
    std::lock_guard lock(mu_);
    if (auto st = service::PersistRow(ctx, *o_.db, model::kRsyncService, true); !st) {
      o_.log->Error("failed to activate rsync service: {}", st.error());
      return st;
    }
    // The row already says enabled, so a failed rewrite is logged and activation still succeeds.
    // EnsureState or the next drive change renders the text again.
    if (auto st = RegenerateConfigLocked(ctx); !st) o_.log->Error("failed to generate rsyncd.conf on activate: {}", st.error());
    ReportSysEvent("rsyncEnabled", "RsyncEnabledV1", user);
    o_.log->Info("rsync service activated");
    return pellix::Ok();
  }

  // The blank user stands for no administrator: ReportSysEvent sends nothing for a nil id.
  Status ActivateWithoutStorage(const Context& ctx) override { return Activate(ctx, model::TavosUser{}); }

  Status Deactivate(const Context& ctx, const model::TavosUser& user) override {
    std::lock_guard lock(mu_);
    auto settings = GetSettings(ctx);
    if (!settings) return pellix::Fail(pellix::Wrap(std::move(settings).error(), "get rsync settings"));
    // The account goes before the switch. If clearing the stored name fails, the method returns
    // with the service still enabled and can be called again; a system user that cannot be deleted
    // is only logged and does not keep the service from being turned off.
    if (!settings->username.empty()) {
      if (auto st = o_.script_exec->DeleteUser(Context::Background(), settings->username); !st) {
        o_.log->Warn("failed to delete rsync user {:?}: {}", settings->username, st.error());
      }
      if (auto st = StoreUsername(ctx, ""); !st) return pellix::Fail(pellix::Wrap(st.error(), "clear rsync username"));
    }
    if (auto st = service::PersistRow(ctx, *o_.db, model::kRsyncService, false); !st) {
      o_.log->Error("failed to deactivate rsync service: {}", st.error());
      return st;
    }
    // Clearing comes after the row is stored as off. From then on RegenerateConfigLocked returns
    // early, so a hook that was waiting for the lock does not put the modules back.
    if (auto st = o_.config_mgr->ClearConfig(Context::Background()); !st) {
      o_.log->Warn("failed to clear rsyncd.conf on deactivate: {}", st.error());
    }
    ReportSysEvent("rsyncDisabled", "RsyncDisabledV1", user);
    o_.log->Info("rsync service deactivated");
    return pellix::Ok();
  }

  std::vector<std::string> Dependencies() const override { return {}; }

  // Does nothing for a disabled service. The check here runs without the lock and only saves work;
  // RegenerateConfigLocked repeats it under the lock.
  Status EnsureState(const Context& ctx) override {
    auto row = Settings(ctx);
    if (!row) return pellix::Fail(pellix::Wrap(std::move(row).error(), "check rsync service state"));
    if (!row->enable) return pellix::Ok();
    return RegenerateConfig(ctx);
  }

  pellix::Result<bool> IsActivated(const Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto row, Settings(ctx));
    return row.enable;
  }

  std::string Name() const override { return std::string(kServiceName); }

  pellix::Result<model::Service> Settings(const Context& ctx) override { return service::LoadRow(ctx, *o_.db, model::kRsyncService); }

  // --- The account ----------------------------------------------------------------------

  pellix::Result<model::RsyncServiceSettings> GetSettings(const Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    auto found = tvorm::Find(conn, model::RsyncServiceSettingsTable(), "ORDER BY id LIMIT 1");
    if (!found) return pellix::Fail(std::move(found).error());
    // A missing row reads as blank settings, which callers take as "no account". StoreUsername
    // treats the same situation as a failure.
    if (found->empty()) return model::RsyncServiceSettings{};
    return std::move(found->front());
  }

  // Creates, renames or re-passwords the one account. With "alice" stored, a request for "bob"
  // validates "bob", deletes "alice", creates "bob" and stores the name; a request for "alice"
  // only changes the password. Once the account itself is in place, a failed configuration rewrite
  // is logged and the call still succeeds.
  Status UpsertRsyncAccount(const Context& ctx, const model::TavosUser& user, const std::string& username,
                            const std::string& password) override {
    std::lock_guard lock(mu_);
    auto settings = GetSettings(ctx);
    if (!settings) return pellix::Fail(pellix::Wrap(std::move(settings).error(), "get rsync settings"));
    const std::string& old_name = settings->username;
    const bool existed = !old_name.empty();
    // Without an account no name is the stored one (an empty name is checked like any other).
    const bool same = existed && username == old_name;
    // Only a new name is validated. The stored one normally exists as a system user already, so
    // the conflict check would refuse every plain password change.
    if (!same) {
      PX_TRY(ValidateRsyncUsername(username, o_.system_user_exists));
      if (existed) {
        if (auto st = o_.script_exec->DeleteUser(ctx, old_name); !st) {
          o_.log->Warn("failed to delete old rsync user {:?} during rename: {}", old_name, st.error());
        }
      }
      if (auto st = o_.script_exec->CreateUser(ctx, username, password); !st) {
        return pellix::Fail(pellix::Wrap(st.error(), "create rsync user"));
      }
      if (auto st = StoreUsername(ctx, username); !st) {
        (void)o_.script_exec->DeleteUser(Context::Background(), username);  // the name could not be kept: no orphan account
        return pellix::Fail(pellix::Wrap(st.error(), "save rsync username"));
      }
    } else if (auto st = o_.script_exec->ChangePassword(ctx, username, password); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "change rsync password"));
    }
    if (auto st = RegenerateConfigLocked(ctx); !st) {
      o_.log->Warn("failed to regenerate rsyncd.conf after account upsert: {}", st.error());
    }
    // The choice rests on whether an account was stored before the call, so a rename and a
    // password change both count as an update.
    if (existed) {
      ReportSysEvent("rsyncAccountUpdated", "RsyncAccountUpdatedV1", user);
    } else {
      ReportSysEvent("rsyncAccountAdded", "RsyncAccountAddedV1", user);
    }
    return pellix::Ok();
  }

  Status DeleteRsyncAccount(const Context& ctx) override {
    std::lock_guard lock(mu_);
    auto settings = GetSettings(ctx);
    if (!settings) return pellix::Fail(pellix::Wrap(std::move(settings).error(), "get rsync settings"));
    // With no account stored there is nothing to delete or rewrite, so repeating the call
    // succeeds.
    if (settings->username.empty()) return pellix::Ok();
    if (auto st = o_.script_exec->DeleteUser(ctx, settings->username); !st) {
      o_.log->Warn("failed to delete rsync user {:?}: {}", settings->username, st.error());
    }
    // The name must be cleared before the rewrite, which reads it back from the database. An empty
    // name makes RenderConfig return the header alone, so the modules vanish along with the
    // account.
    if (auto st = StoreUsername(ctx, ""); !st) return pellix::Fail(pellix::Wrap(st.error(), "clear rsync username"));
    if (auto st = RegenerateConfigLocked(ctx); !st) {
      o_.log->Warn("failed to regenerate rsyncd.conf after account delete: {}", st.error());
    }
    return pellix::Ok();
  }

  // --- Change hooks ---------------------------------------------------------------------

  void OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& changes) override {
    // The event's content is not used, since the whole module list is worked out anew each time.
    // The callback holds a guard reference instead of this, so a late event finds the service gone
    // and falls back to false.
    auto sub = pellix::observer::subscriber::New<shareddrive::event::Event>([ref = guard_.ref()](const shareddrive::event::Event&) {
      ref.With(
          [](rsyncService& self) {
            if (auto st = self.RegenerateIfOn(); !st) {
              self.o_.log->Error("failed to regenerate rsyncd.conf after shared drive change: {}", st.error());
            }
            return true;
          },
          false);
    });
    changes.Register(sub);
    // The source and its subscriber are kept as a pair because the destructor needs both to
    // unregister.
    subscriptions_.emplace_back(&changes, std::move(sub));
  }

  // Unlike the shared drive hook, this one returns the failure to its caller, after Hooked has
  // logged and wrapped it. Once the service is gone it answers Ok.
  userservice::PostPersonalDriveUpdateFn PostPersonalDriveUpdate() override {
    return [ref = guard_.ref()](const std::string&, const std::string&, model::Policy) -> Status {
      return ref.With([](rsyncService& self) { return self.Hooked(self.RegenerateIfOn(), "personal drive update"); }, Status(pellix::Ok()));
    };
  }

  userservice::PostPersonalDriveDeleteFn PostPersonalDriveDelete() override {
    return [ref = guard_.ref()](const std::string&, const model::Policy&, bool, const pellix::Error* deletion_error) -> Status {
      // When the deletion itself reported an error, the configuration is left as it is.
      if (deletion_error != nullptr) return pellix::Ok();
      return ref.With([](rsyncService& self) { return self.Hooked(self.RegenerateIfOn(), "personal drive delete"); }, Status(pellix::Ok()));
    };
  }

  userservice::PostUserStatusUpdateFn PostUserStatusUpdate() override {
    return [ref = guard_.ref()](model::User user) -> Status {
      return ref.With(
          [&](rsyncService& self) -> Status {
            // Does the same as Hooked, but spelled out so that the log line can carry the user's
            // id and new status.
            auto st = self.RegenerateIfOn();
            if (st) return st;
            self.o_.log->Error("failed to regenerate rsyncd.conf after user {} status changed to {}: {}", tvorm::ToString(user.id),
                               user.status, st.error());
            return pellix::Fail(pellix::Wrap(st.error(), "regenerate rsyncd.conf"));
          },
          Status(pellix::Ok()));
    };
  }

  // Brings the system back in line with a database that may have just been replaced. Each step
  // only logs its failure: a failed rewrite does not stop the account check that follows it.
  void PostRestore(const Context& ctx) override {
    auto row = Settings(ctx);
    if (!row) {
      o_.log->Warn("post restore: failed to check rsync state: {}", row.error());
      return;
    }
    if (!row->enable) return;
    o_.log->Info("post restore: rsync is enabled, reconciling state");
    if (auto st = RegenerateConfig(ctx); !st) o_.log->Error("post restore: failed to regenerate rsyncd.conf: {}", st.error());
    auto settings = GetSettings(ctx);
    if (!settings) {
      o_.log->Warn("post restore: failed to get rsync settings: {}", settings.error());
      return;
    }
    const std::string& name = settings->username;
    if (name.empty()) return;
    // The stored name is kept only if the system knows the user. Otherwise a delete is still
    // requested, its failure merely logged, and the name is cleared, so the next
    // UpsertRsyncAccount starts as for a first account.
    if (o_.system_user_exists(name)) {
      o_.log->Info("post restore: rsync user {:?} exists on system, keeping", name);
      return;
    }
    o_.log->Info("post restore: removing stale rsync user {:?}", name);
    if (auto st = o_.script_exec->DeleteUser(ctx, name); !st) {
      o_.log->Warn("post restore: failed to delete rsync user {:?}: {}", name, st.error());
    }
    if (auto st = StoreUsername(ctx, ""); !st) o_.log->Error("post restore: failed to clear rsync username: {}", st.error());
  }

  // --- Modules --------------------------------------------------------------------------

  pellix::Result<ModuleList> CollectModules(const Context& ctx) override {
    auto drives = o_.shared_drives->GetSharedDrives(ctx);
    if (!drives) return pellix::Fail(pellix::Wrap(std::move(drives).error(), "get shared drives"));
    std::vector<ModuleCandidate> candidates;
    for (const auto& d : *drives) {
      // Drives that are not active, have no pool or are marked nfs_isolated get no module. The
      // module name comes from the drive's name, the path from on_disk_name where there is one.
      if (d.status != model::kSharedDriveActive || d.storage_pool_id.empty() || d.nfs_isolated) continue;
      const std::string& folder = d.on_disk_name.empty() ? d.name : d.on_disk_name;
      candidates.push_back({.info = {.name = SanitizeName(d.name),
                                     .path = DataPath(d.storage_pool_id, tvpath::DriveType::kShared, folder),
                                     .comment = std::string(kCommentShared),
                                     .storage_pool_id = d.storage_pool_id,
                                     .drive_id = tvorm::ToString(d.id)},
                            .drive_type = kDriveShared});
    }
    ModuleList out;
    auto personal = ListPersonalDrives(ctx);
    // A failure here does not fail the call: the configuration is still written with the shared
    // drives. The complete flag records the gap for UidMigrationPass, which must not take a short
    // list for the whole.
    if (!personal) {
      o_.log->Warn("failed to list personal drives for rsync config: {}", personal.error());
      out.complete = false;
    } else {
      for (auto& p : *personal) {
        candidates.push_back({.info = {.name = SanitizeName(p.display_name),
                                       .path = std::move(p.data_path),
                                       .comment = std::string(kCommentPersonal),
                                       .storage_pool_id = std::move(p.storage_pool_id),
                                       .drive_id = std::move(p.user_id)},
                              .drive_type = kDrivePersonal,
                              .email = std::move(p.email),
                              .username = std::move(p.username)});
      }
    }
    std::unordered_map<std::string, int> counts;
    for (const auto& c : candidates) ++counts[c.info.name];
    std::set<std::string, std::less<>> used;
    for (auto& c : candidates) {
      std::string name = c.info.name;
      if (counts[name] > 1) {
        if (c.drive_type == kDriveShared) {
          name += " (Shared Drive)";
        } else {
          const std::string email = SanitizeName(c.email);
          name += " (" + (email.empty() ? c.username : email) + ")";
        }
      }
      // Catches what the suffix cannot separate. Two shared drives named "Media" become "Media
      // (Shared Drive)" and "Media (Shared Drive)_2".
      if (used.contains(name)) name = DeduplicateModuleName(name, used);
      // WriteConfig refuses the whole list at its first bad module, so one is dropped here
      // instead. A drive named "global", for example, passes sanitising unchanged and is skipped,
      // while the others are still served. Checking comes last because the suffix is part of the
      // name that is written.
      if (auto st = ValidateModuleInfo(name, c.info.path, c.info.comment); !st) {
        o_.log->Warn("skipping module {:?}: {}", name, st.error());
        continue;
      }
      used.insert(name);
      c.info.name = std::move(name);
      out.modules.push_back(std::move(c.info));
    }
    return out;
  }

  // --- User-id renumbering ------------------------------------------------------------

  void RunUidMigrationOnce(const Context& ctx, const std::string& pool_id) override {
    // Passes read, change and store one shared flag, so they run one at a time. A mutex apart from
    // mu_ is used because walking files can take long and must not hold up account changes or
    // hooks.
    std::lock_guard lock(uid_migration_mu_);
    try {
      UidMigrationPass(ctx, pool_id);
    } catch (const std::exception& e) {
      o_.log->Error("rsync uid migration: recovered from panic: {}", e.what());
    }
  }

 private:
  // One resumable pass: load the flag, record the present uid, have the account moved, then
  // rewrite ownership on the given pool. An early return leaves the last stored flag as the
  // starting point for the next pass, so the order of the stores decides what a restart can
  // recover.
  void UidMigrationPass(const Context& ctx, const std::string& pool) {
    const keyval::DBKeyVal kv(o_.db);
    UidMigrationFlag flag;
    {
      auto got = kv.GetOrCreate(ctx, kUidMigrationKey, ToJson(UidMigrationFlag{}));
      pellix::Result<UidMigrationFlag> parsed = got ? UidMigrationFlagFromJson(*got) : pellix::Fail(std::move(got).error());
      if (!parsed) {
        o_.log->Warn("rsync uid migration: read flag: {}, will retry next boot", parsed.error());
        return;
      }
      flag = std::move(*parsed);
    }
    // Captures the flag by reference, so each call writes its state at that moment, including
    // earlier edits that were made only in memory.
    auto store = [&]() { return kv.Store(ctx, kUidMigrationKey, ToJson(flag)); };
    // Folds the older single-value field into the list without creating a duplicate: 1001 with
    // {1001, 1005} leaves the list unchanged. Zeroing the field keeps this from being repeated
    // once the flag is stored.
    if (flag.legacy_old_uid != 0) {
      if (std::find(flag.old_uids.begin(), flag.old_uids.end(), flag.legacy_old_uid) == flag.old_uids.end()) {
        flag.old_uids.push_back(flag.legacy_old_uid);
      }
      flag.legacy_old_uid = 0;
    }
    auto settings = GetSettings(ctx);
    if (!settings) {
      o_.log->Warn("rsync uid migration: get settings: {}, will retry next boot", settings.error());
      return;
    }
    const std::string name = settings->username;
    if (name.empty()) return;
    auto current = o_.lookup_uid(name);
    if (!current) {
      o_.log->Warn("rsync uid migration: lookup {:?}: {}, will retry next boot", name, current.error());
      return;
    }
    // The account no longer has the uid the earlier work aimed at. With 3000 pinned and 1004
    // found, the finished pools prove nothing, so everything returns to its defaults except the
    // list of old uids, which is still needed to recognise files.
    if (flag.pinned_uid != 0 && flag.pinned_uid != *current) {
      o_.log->Info("rsync uid migration: {:?} sits on {} but was renumbered to {}, starting over", name, *current, flag.pinned_uid);
      flag = UidMigrationFlag{.old_uids = std::move(flag.old_uids)};
    }
    // Reopens work finished before firmware_uids_included was set, but only if some recorded uid
    // differs from the present one. With {1001, 3000} and 3000 current, 1001 qualifies; with
    // {3000} alone there is nothing to look for.
    const bool other_old = std::any_of(flag.old_uids.begin(), flag.old_uids.end(), [&](std::uint32_t id) { return id != *current; });
    if (!flag.firmware_uids_included && other_old && (flag.done || !flag.done_pools.empty())) {
      o_.log->Info("rsync uid migration: walking every pool again for files left on firmware-claimed uids");
      flag.done = false;
      flag.done_pools.clear();
    }
    // Must follow the two checks above, since either of them can turn done back to false.
    if (flag.done) return;
    // The present uid is stored before EnsureUid may change it. If the process stopped in between
    // without this record, the old number would be lost and the files still carrying it could not
    // be recognised.
    if (std::find(flag.old_uids.begin(), flag.old_uids.end(), *current) == flag.old_uids.end()) {
      flag.old_uids.push_back(*current);
      if (auto st = store(); !st) {
        o_.log->Warn("rsync uid migration: persist old uid: {}, will retry next boot", st.error());
        return;
      }
    }
    if (auto st = o_.script_exec->EnsureUid(ctx, name); !st) {
      o_.log->Warn("rsync uid migration: ensure uid for {:?}: {}, will retry next boot", name, st.error());
      return;
    }
    // EnsureUid reports only success, not the number, so the uid is looked up again. It is then
    // pinned before any file is touched, which lets a later pass notice that the account was
    // renumbered.
    auto now = o_.lookup_uid(name);
    if (!now) {
      o_.log->Warn("rsync uid migration: lookup {:?} after ensure: {}, will retry next boot", name, now.error());
      return;
    }
    const std::uint32_t new_uid = *now;
    if (new_uid != flag.pinned_uid) {
      flag.pinned_uid = new_uid;
      if (auto st = store(); !st) {
        o_.log->Warn("rsync uid migration: persist pinned uid: {}, will retry next boot", st.error());
        return;
      }
    }
    auto stale = BackfillUids(flag, new_uid, o_.lookup_uid);
    if (!stale) {
      o_.log->Warn("rsync uid migration: {}, will retry next boot", stale.error());
      return;
    }
    // With no uid left to replace, the migration ends here, even when no pool id was given.
    if (stale->empty()) {
      flag.done = true;
      if (auto st = store(); !st) o_.log->Warn("rsync uid migration: failed to persist done flag: {}", st.error());
      return;
    }
    if (pool.empty()) {
      o_.log->Warn("rsync uid migration: no storage pool id given, will retry next boot");
      return;
    }
    // Set in memory only. It is stored together with the pool's result at the end, so a pass that
    // fails on the way does not claim that these uids were covered.
    flag.firmware_uids_included = true;
    auto all = CollectModules(ctx);
    if (!all) {
      o_.log->Warn("rsync uid migration: collect modules: {}, will retry next boot", all.error());
      return;
    }
    // Drives absent from a short list would never be walked, yet their pool would be recorded as
    // done.
    if (!all->complete) {
      o_.log->Warn("rsync uid migration: module list is incomplete, will retry next boot");
      return;
    }
    flag.pending_drives = KnownDrives(flag.pending_drives, all->modules);
    const bool pool_done = std::find(flag.done_pools.begin(), flag.done_pools.end(), pool) != flag.done_pools.end();
    std::vector<const ModuleInfo*> selected;
    for (const auto& m : all->modules) {
      if (m.storage_pool_id != pool) continue;
      // A finished pool is revisited only for its pending drives. If drive A was walked and B was
      // locked, the next pass selects B alone.
      if (pool_done && std::find(flag.pending_drives.begin(), flag.pending_drives.end(), m.drive_id) == flag.pending_drives.end()) continue;
      selected.push_back(&m);
    }
    if (!selected.empty()) {
      std::vector<std::uint32_t> ids(stale->begin(), stale->end());
      o_.log->Info("rsync uid migration: {:?} at {}, backfilling ownership from [{}] on pool {}", name, new_uid, fmt::join(ids, " "), pool);
    }
    // On a real failure nothing is stored, not even newly pending drives, so the next pass goes
    // over the same selection again.
    if (!BackfillModules(ctx, selected, *stale, new_uid, flag)) return;
    // Locked drives do not hold the pool back, as they are remembered in pending_drives.
    if (!pool_done) flag.done_pools.push_back(pool);
    // Done needs both no pending drive and every pool that has modules finished. With modules on
    // p1 and p2, the pass for p1 records only p1, and the pass for p2 completes the migration.
    // Modules without a pool id are not waited for.
    const bool every_pool = std::all_of(all->modules.begin(), all->modules.end(), [&](const ModuleInfo& m) {
      return m.storage_pool_id.empty() ||
             std::find(flag.done_pools.begin(), flag.done_pools.end(), m.storage_pool_id) != flag.done_pools.end();
    });
    if (flag.pending_drives.empty() && every_pool) {
      flag.done = true;
      o_.log->Info("rsync uid migration: every pool with rsync modules is backfilled, migration complete");
    }
    if (auto st = store(); !st) o_.log->Warn("rsync uid migration: failed to record pool {} as done: {}", pool, st.error());
  }

  // Returns false only for failures that call for a retry of the pool; a locked drive is put on
  // the pending list instead. The loop carries on after a failure, so one bad drive does not keep
  // the rest from being processed.
  bool BackfillModules(const Context& ctx, const std::vector<const ModuleInfo*>& modules, const std::set<std::uint32_t>& stale,
                       std::uint32_t new_uid, UidMigrationFlag& flag) {
    bool ok = true;
    auto& pending = flag.pending_drives;
    for (const ModuleInfo* m : modules) {
      auto st = BackfillModule(ctx, m->path, stale, new_uid, o_.log);
      if (st) {
        std::erase(pending, m->drive_id);
        continue;
      }
      // The lock is looked at only after the walk has failed. A module without a drive id cannot
      // be put on the pending list, so its failure counts as a real one.
      if (!m->drive_id.empty() && o_.drive_locked(m->path)) {
        o_.log->Info("rsync uid migration: drive {:?} is locked, deferring until it is unlocked", m->path);
        if (std::find(pending.begin(), pending.end(), m->drive_id) == pending.end()) pending.push_back(m->drive_id);
        continue;
      }
      o_.log->Warn("rsync uid migration: walk {:?}: {}, will retry next boot", m->path, st.error());
      ok = false;
    }
    return ok;
  }

  pellix::Result<std::vector<PersonalDriveInfo>> ListPersonalDrives(const Context& ctx) {
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto users, tvorm::Find(conn, model::UserTable(), "ORDER BY username"));
    std::map<std::string, TavosUserInfo> details;
    // The identity service is optional, and its failure costs only emails, display names and the
    // pending check. The drives themselves come from the user table.
    if (o_.user_info) {
      auto got = o_.user_info->GetTavosUserInfoMap(ctx);
      if (!got) {
        o_.log->Warn("failed to get TAVOS user info map for rsync modules: {}", got.error());
      } else {
        details = std::move(*got);
      }
    }
    std::vector<PersonalDriveInfo> out;
    for (const auto& u : users) {
      if (!u.applied_policy || u.applied_policy->storage_pool_id.empty()) continue;
      if (u.status != model::kUserStatusActive && u.status != model::kUserStatusUnknown) continue;
      const std::string id = tvorm::ToString(u.id);
      const auto info = details.find(id);
      const bool known = info != details.end();
      // A user of unknown status is listed unless the identity service says the user is pending;
      // without details the drive stays in.
      if (u.status == model::kUserStatusUnknown && known && info->second.is_pending) continue;
      PersonalDriveInfo p{.user_id = id,
                          .display_name = u.username,
                          .email = known ? info->second.email : std::string(),
                          .username = u.username,
                          .data_path = DataPath(u.applied_policy->storage_pool_id, tvpath::DriveType::kPersonal, u.username),
                          .storage_pool_id = u.applied_policy->storage_pool_id};
      if (IsGeneratedLogin(u.username) && known && !info->second.display_name.empty()) p.display_name = info->second.display_name;
      out.push_back(std::move(p));
    }
    return out;
  }

  // The subquery picks the row with the lowest id, the same one GetSettings reads, so a stored
  // name is the one read back.
  Status StoreUsername(const Context& ctx, const std::string& name) {
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    // The one row comes with the schema; without it nothing is written and that is a failure.
    PX_ASSIGN_OR_RETURN(auto n, tvorm::UpdateColumns(conn, model::RsyncServiceSettingsTable(), {{"username", tvorm::Bind(name)}},
                                                     "id = (SELECT id FROM rsync_service_settings ORDER BY id LIMIT 1)",
                                                     tvorm::Params()));
    if (n == 0) return pellix::Fail(pellix::Error(tvorm::kRecordNotFound, "rsync service settings row not found"));
    return pellix::Ok();
  }

  // For callers that do not hold mu_. Methods already under the lock must use
  // RegenerateConfigLocked, since std::mutex is not recursive and locking it twice in one thread
  // is undefined, typically a deadlock.
  Status RegenerateConfig(const Context& ctx) {
    std::lock_guard lock(mu_);
    return RegenerateConfigLocked(ctx);
  }

  Status RegenerateConfigLocked(const Context& ctx) {
    // The switch is read again under the lock because it may have changed since the caller looked.
    PX_ASSIGN_OR_RETURN(auto row, Settings(ctx));
    if (!row.enable) return pellix::Ok();
    auto modules = CollectModules(ctx);
    if (!modules) return pellix::Fail(pellix::Wrap(std::move(modules).error(), "collect modules"));
    // Every module admits only the account; without one nothing is offered.
    auto settings = GetSettings(ctx);
    if (!settings) return pellix::Fail(pellix::Wrap(std::move(settings).error(), "get rsync settings"));
    return o_.config_mgr->WriteConfig(Context::Background(), modules->modules, settings->username);
  }

  // A hook's rewrite: a failed read of the switch counts as off.
  Status RegenerateIfOn() {
    const Context ctx = Context::Background();
    auto row = Settings(ctx);
    if (!row || !row->enable) return pellix::Ok();
    return RegenerateConfig(ctx);
  }

  Status Hooked(Status st, std::string_view after) {
    if (st) return st;
    o_.log->Error("failed to regenerate rsyncd.conf after {}: {}", after, st.error());
    return pellix::Fail(pellix::Wrap(st.error(), "regenerate rsyncd.conf"));
  }

  // Sends the event from a task, so the caller, which holds mu_, does not wait for the event
  // service. The task owns its captured values and does not refer to this object; a task that
  // cannot be started costs only a warning.
  void ReportSysEvent(std::string_view legacy_type, std::string_view message, const model::TavosUser& user) {
    if (!o_.events || user.id.is_nil()) return;
    const std::string id = tvorm::ToString(user.id);
    const std::string display = user.Name();
    userservice::LegacyEvent legacy{.type = std::string(legacy_type), .data = {{"admin", {{"id", id}, {"text", display}}}}};
    userservice::CatalogueEvent catalogue{
        .message = std::string(message), .data = {{"user", display}}, .panel_data = {{"performedBy", {{"id", id}}}}};
    auto st = tasks_.Go([center = o_.events, legacy = std::move(legacy), catalogue = std::move(catalogue)](const Context&) mutable {
      center->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
    });
    if (!st) o_.log->Warn("rsync event {} not reported: {}", legacy_type, st.error());
  }

  Options o_;
  std::mutex mu_;
  std::mutex uid_migration_mu_;
  // The sources are plain pointers and not owned, so each must live longer than this object, whose
  // destructor still calls Unregister on them.
  std::vector<std::pair<pellix::observer::subject::Observable<shareddrive::event::Event>*,
                        pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>>>
      subscriptions_;
  // Last: its tasks are joined before the rest goes.
  pellix::executor::TaskGroup tasks_;
  pellix::thread::OwnerGuard<rsyncService> guard_{this};  // the handed-out hooks' way in
};

}  // namespace

// Lets a caller tell a refused username from a failure of the database or the configuration
// service.
bool IsValidationError(const pellix::Error& err) { return pellix::Is(err, kErrInvalidUsername) || pellix::Is(err, kErrUsernameConflict); }

bool SystemUserExists(const std::string& username) { return LookupSystemUid(username).has_value(); }

std::shared_ptr<RsyncService> NewRsyncService(Options o) {
  pellix::MustHave(o.Check());
  return std::make_shared<rsyncService>(std::move(o));
}

// The returned callback holds only a weak reference, so it does not keep the service alive and
// does nothing once it is gone. The configuration is ensured in the call itself, while the uid
// pass goes to a background job.
std::function<void(const Context&, const std::string&)> PoolReadyFn(std::weak_ptr<RsyncService> service,
                                                                   pellix::logger::LoggerPtr log,
                                                                   std::shared_ptr<pellix::thread::Reaper> jobs) {
  return [service = std::move(service), log = std::move(log), jobs = std::move(jobs)](const Context& ctx,
                                                                                       const std::string& pool_id) {
    auto svc = service.lock();
    if (!svc) return;
    if (auto st = svc->EnsureState(ctx); !st) log->Warn("failed to ensure rsync service state: {}", st.error());
    // The job takes a weak reference as well; capturing svc would let a queued job prolong the
    // service's life. The context and pool id are copied because the job may run after this call
    // has returned.
    jobs->Start([weak = std::weak_ptr<RsyncService>(svc), ctx, pool_id] {
      if (auto s = weak.lock()) s->RunUidMigrationOnce(ctx, pool_id);
    });
  };
}

}  // namespace tavix::rsync
