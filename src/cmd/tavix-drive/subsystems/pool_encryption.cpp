// The pool encryption manager ("poolencryption"): the pools' passwords, tokens and lock
// state over the drive encryptor and its task manager, built from the section
// "encryption" (accessToken.expiration, accessToken.privateKey, accessToken.publicKey,
// password.dir, kvstore.dir, cache.enable; none has a built-in value). It comes after the
// users, whose service takes its personal-drive callback, and before pool readiness
// starts, which calls its pool callbacks; its routes are the legacy family "encryption".
// Without an encryptor (no drive encryption on the file system) or without any of the
// section's keys the routes stay unbuilt (the latter logged as an error); a section that
// is there but unusable (a key absent, a key file missing, a folder setting that is not a
// plain folder) stops the start with its cause logged.
#include <filesystem>

#include "brevane/application/host_root.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/encryption/encryption.h"
#include "internal/api/failures.h"
#include "internal/encryption/drive/pool_tasks.h"
#include "internal/encryption/hooks/hooks.h"
#include "internal/encryption/storage/events.h"
#include "internal/encryption/storage/manager.h"
#include "internal/encryption/storage/notices.h"
#include "internal/encryption/storage/password.h"
#include "internal/shareddrive/members.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/storageevent/translator.h"
#include "internal/userservice/userservice.h"
#include "internal/utils/lookups.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/path/path.h"
#include "pkg/protect/m365backup/service/service.h"
#include "internal/streaming/streaming.h"
#include "internal/thumbnail/thumbnail.h"
#include "internal/snapshot/manager.h"
#include "tavix-drive-config/client/client.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::cmd::subsystems {
namespace {

namespace keys = encryption::storage;

// The personal drives of the user service and the shared drives of their manager.
class DriveDirectory final : public keys::DriveDirectory {
 public:
  DriveDirectory(std::shared_ptr<userservice::UserService> users, std::shared_ptr<shareddrive::Manager> shared,
                 std::shared_ptr<zulmgo::Client> identity)
      : users_(std::move(users)), shared_(std::move(shared)), identity_(std::move(identity)) {}

  pellix::Result<std::vector<model::PersonalDrive>> PersonalDrives(const pellix::Context&, bool flush_usage) override {
    if (!users_) return std::vector<model::PersonalDrive>{};
    return users_->GetPersonalDrives({.with_usage = true, .with_usage_flush = flush_usage});
  }
  pellix::Result<std::vector<model::SharedDrive>> SharedDrives(const pellix::Context& ctx, bool flush_usage) override {
    if (!shared_) return std::vector<model::SharedDrive>{};
    return shared_->GetSharedDrives(
        ctx, {.with_usage = true, .with_usage_flush = flush_usage, .include_nfs_isolated = true});
  }
  pellix::Status MergeIdentity(const pellix::Context&, model::User& user) override {
    if (!identity_) return pellix::Ok();
    PX_ASSIGN_OR_RETURN(auto remote, identity_->GetUser(tvorm::ToString(user.id)));
    user.MergeTavosUser(remote);
    return pellix::Ok();
  }

 private:
  std::shared_ptr<userservice::UserService> users_;
  std::shared_ptr<shareddrive::Manager> shared_;
  std::shared_ptr<zulmgo::Client> identity_;
};

// SMB access of shared drives while their pool is locked. A personal drive's share is
// left as it is: a locked drive's folder is unmounted, which its share cannot get past.
class SambaSwitch final : public keys::SambaSwitch {
 public:
  SambaSwitch(std::shared_ptr<shareddrive::Connections> connections, pellix::logger::LoggerPtr log)
      : connections_(std::move(connections)), log_(std::move(log)) {}
  void SetPersonalDrive(const std::string&, bool) override {}
  void SetSharedDrive(const std::string& name, bool enabled) override {
    if (!connections_) return;
    const auto ctx = pellix::Context::Background();
    auto st = enabled ? connections_->EnableSambaConnection(ctx, name) : connections_->DisableSambaConnection(ctx, name);
    if (!st) log_->Warn("failed to {} the SMB share of shared drive {}: {}", enabled ? "enable" : "disable", name, st.error());
  }

 private:
  std::shared_ptr<shareddrive::Connections> connections_;
  pellix::logger::LoggerPtr log_;
};

class PoolEncryption final : public subsystem::Subsystem {
 public:
  PoolEncryption(std::shared_ptr<keys::Manager> m, std::vector<brevane::restful::API> routes)
      : m_(std::move(m)), routes_(std::move(routes)) {}
  std::string_view Name() const override { return "poolencryption"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  pellix::Status Start(const pellix::Context&) override {
    if (m_) m_->Init();
    return pellix::Ok();
  }
  void Stop() override {
    if (!m_) return;
    m_->OnShutdown();
    m_->Stop();
  }

 private:
  std::shared_ptr<keys::Manager> m_;
  std::vector<brevane::restful::API> routes_;
};

}  // namespace

pellix::Result<encryption::storage::Settings> PoolEncryptionSettings(const brevane::application::Config& root) {
  if (!root.Has("encryption.accessToken") && !root.Has("encryption.password") && !root.Has("encryption.kvstore")) {
    return pellix::Fail(kPoolEncryptionNotConfigured);
  }
  keys::Settings s;
  const auto lifetime = root.GetDuration("encryption.accessToken.expiration");
  s.token.expiration = std::chrono::duration_cast<std::chrono::seconds>(lifetime);
  s.token.private_key = root.GetString("encryption.accessToken.privateKey");
  s.token.public_key = root.GetString("encryption.accessToken.publicKey");
  s.password_dir = root.GetString("encryption.password.dir");
  s.kvstore_dir = root.GetString("encryption.kvstore.dir");
  s.cache_enable = root.GetBool("encryption.cache.enable");
  s.device_key_file = root.GetString("encryption.cache.deviceKeyFile", kDefaultCacheDeviceKey);
  if (s.device_key_file.empty()) s.device_key_file = std::string(kDefaultCacheDeviceKey);
  if (s.device_key_file.starts_with('/')) s.device_key_file = brevane::application::HostPath(root, s.device_key_file);
  s.m365_wait_timeout = root.GetDuration("encryption.password.m365WaitTimeout", keys::Settings::kDefaultM365WaitTimeout);
  PX_TRY(s.token.Validate());
  PX_TRY(keys::CheckFolderSetting("encryption.password.dir", s.password_dir, true));
  PX_TRY(keys::CheckFolderSetting("encryption.kvstore.dir", s.kvstore_dir, false));
  for (const auto* key : {&s.token.private_key, &s.token.public_key}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*key, ec)) return pellix::Failf("the token key file {} is missing", *key);
  }
  return s;
}

namespace {

// The routes' collaborators over the wiring.
std::shared_ptr<const api::encryption::Deps> RouteDeps(Wiring& w, std::shared_ptr<keys::Manager> m) {
  auto d = std::make_shared<api::encryption::Deps>();
  d->log = w.app.Logger("api");
  d->db = w.app.DBService();
  d->manager = std::move(m);
  d->user_details = [db = d->db, identity = w.identity](const pellix::Context& ctx,
                                                        const model::Uuid& id) -> pellix::Result<model::User> {
    PX_ASSIGN_OR_RETURN(auto row, db->QueryRow(ctx, "SELECT username FROM users WHERE id = $1::uuid", tvorm::ToString(id)));
    if (!row) return pellix::Fail(pellix::Wrap(pellix::Error(api::kAccessProhibited), "get user details"));
    model::User user;
    user.id = id;
    PX_ASSIGN_OR_RETURN(user.username, (*row)[0].String());
    if (!identity) return pellix::Failf("identity service unavailable");
    PX_ASSIGN_OR_RETURN(auto remote, identity->GetUser(tvorm::ToString(id)));
    user.MergeTavosUser(remote);
    return user;
  };
  if (auto identity = w.identity) {
    d->identity_user = [identity](const std::string& id) { return identity->GetUser(id); };
  }
  if (auto pools = w.pools) {
    std::weak_ptr<multipool::Manager> weak = pools;
    d->min_pool_id = [weak]() -> pellix::Result<std::string> {
      auto p = weak.lock();
      if (!p) return pellix::Failf("storage pools stopped");
      return p->GetMinPoolID();
    };
    d->pool_number = [weak](const std::string& id) -> pellix::Result<int> {
      auto p = weak.lock();
      if (!p) return pellix::Failf("storage pools stopped");
      PX_ASSIGN_OR_RETURN(auto pool, p->GetStoragePool(id));
      return pool.pool.number;
    };
  }
  d->console_name = [&app = w.app] { return app.SystemManager().ConsoleName(); };
  d->checkers = w.str_checkers;
  if (auto users = w.user_service) {
    d->personal_drives = [users](const std::vector<model::Uuid>& ids) { return users->GetPersonalDrives({.ids = ids}); };
  }
  // The bytes a Microsoft 365 task's backups hold: the quota usage of its data folder on
  // its pool. The backup service is built after this entry and read when asked.
  d->m365_task_bytes = [slot = w.m365_backup_slot, tvdc = w.tvdc](const pellix::Context& ctx,
                                                                   const std::vector<model::Uuid>& tasks)
      -> pellix::Result<std::int64_t> {
    auto m365 = *slot;
    if (!m365 || !tvdc) return pellix::Failf("m365 backup service unavailable");
    std::int64_t sum = 0;
    for (const auto& id : tasks) {
      const auto text = tvorm::ToString(id);
      auto task = m365->GetTask(text);
      if (!task) return pellix::Fail(pellix::Wrapf(std::move(task).error(), "get m365 task {}", text));
      const auto dir = pellix::path::Join(
          {tvpath::GetServicePathByStoragePoolID(task->storage_pool_id).String(), ".m365_backups", "tasks", text});
      auto quota = tvdc->DriveQuotaGet(ctx, dir, true);
      if (!quota) return pellix::Fail(pellix::Wrapf(std::move(quota).error(), "get quota for m365 task {}", text));
      if (*quota && (*quota)->usage > 0) sum += (*quota)->usage;
    }
    return sum;
  };
  return d;
}

// The hooks every batch of drive encryptions or decryptions runs for its drives: SMB and
// NFS access, thumbnail and stream generation and the snapshot schedule kept away from a
// drive while its data is rewritten.
encryption::drive::HookFactory TaskHooks(Wiring& w, pellix::logger::LoggerPtr log) {
  namespace hooks = encryption::hooks;
  auto d = std::make_shared<hooks::Deps>();
  d->log = std::move(log);
  if (w.user_service) d->personal_drives = hooks::UserServiceShares(w.user_service);
  if (w.shared_drives) {
    d->shared_drives = hooks::SharedDriveConnections(std::make_shared<shareddrive::Connections>(
        SharedDriveEnv(w, "sharedDriveManager"), SharedDriveLocked(w.app.DBService())));
  }
  if (w.snapshot_manager) d->snapshots = hooks::SnapshotManagerControllers(w.snapshot_manager);
  d->thumbnails = w.thumbnails;
  d->streaming = w.streaming;
  if (w.encryptor) d->encryptor = hooks::EncryptorLocks(w.encryptor);
  // Refused here, at the start, rather than at the first batch.
  pellix::MustHave(d->Check());
  return [d](bool encrypt) { return encrypt ? hooks::NewEncryptHook(*d) : hooks::NewDecryptHook(*d); };
}

// The names the per-drive encryption events show: the owner's display name as the
// identity service has it, a removed user's profile name, a drive's usage.
keys::DriveEventSources DriveEventNames(Wiring& w) {
  keys::DriveEventSources s;
  auto db = w.app.DBService();
  s.owner_name = [db, identity = w.identity](const pellix::Context& ctx,
                                             const std::string& profile_id) -> pellix::Result<std::string> {
    PX_ASSIGN_OR_RETURN(auto profile, tvorm::ParseUuid(profile_id));
    PX_ASSIGN_OR_RETURN(auto user_id, utils::GetUserIDByStorageProfileID(ctx, *db, profile));
    if (user_id == tvorm::kNilUuid) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "no user has the storage profile"));
    if (!identity) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no identity service"));
    PX_ASSIGN_OR_RETURN(auto user, identity->GetUser(tvorm::ToString(user_id)));
    return userservice::UserService::DisplayName(user);
  };
  s.profile_name = [db](const pellix::Context& ctx, const std::string& profile_id) -> pellix::Result<std::string> {
    PX_ASSIGN_OR_RETURN(auto row, db->QueryRow(ctx, "SELECT name FROM policies WHERE id = $1::uuid", profile_id));
    if (!row || (*row)[0].IsNull()) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "storage profile not found"));
    return std::string((*row)[0].Text());
  };
  s.drive_usage = [tvdc = w.tvdc](const pellix::Context& ctx,
                                  const std::string& path) -> pellix::Result<std::optional<std::int64_t>> {
    if (!tvdc) return std::optional<std::int64_t>();
    PX_ASSIGN_OR_RETURN(auto q, tvdc->DriveQuotaGet(ctx, path, true));
    if (!q) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(q->usage);
  };
  return s;
}

// Pool encryption off makes none of its pool callbacks; the start is told why.
void SkipPoolCallbacks(Wiring& w, std::string_view why) {
  if (!w.pools) return;
  for (auto name : {"pool_encryption.pool-ready", "pool_encryption.pool-not-ready", "pool_encryption.pool-removed"}) {
    w.registered->Skip(name, why);
  }
}

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewPoolEncryption(Wiring& w) {
  auto log = w.app.Logger("encryption");
  if (!w.encryptor) {
    SkipPoolCallbacks(w, "no encryptor on this console");
    return std::make_unique<PoolEncryption>(nullptr, std::vector<brevane::restful::API>{});
  }
  // Pools may hold encrypted drives: a console up without their routes could neither
  // unlock nor protect them, so a misconfigured section stops the start.
  auto settings = PoolEncryptionSettings(*w.app.GetConfig());
  if (!settings && pellix::Is(settings.error(), kPoolEncryptionNotConfigured)) {
    log->Warn("pool encryption is off: {}", settings.error());
    SkipPoolCallbacks(w, "pool encryption is not configured");
    return std::make_unique<PoolEncryption>(nullptr, std::vector<brevane::restful::API>{});
  }
  if (!settings) {
    log->Error("pool encryption is misconfigured: {}", settings.error());
    return pellix::Fail(pellix::Wrap(settings.error(), "pool encryption is misconfigured"));
  }
  keys::Deps deps;
  deps.pools = keys::NewMultipoolPools(w.pools);
  deps.encryptor = w.encryptor;
  if (w.drive_encryption) deps.drive_tasks = encryption::drive::NewPoolDriveTasks(w.drive_encryption, TaskHooks(w, log));
  deps.drives = std::make_shared<DriveDirectory>(w.user_service, w.shared_drives, w.identity);
  deps.notices = keys::NewNotificationNotices(w.notifications);
  if (auto pools = w.pools; pools && w.event_center) {
    deps.events = keys::NewSystemEvents(
        storageevent::CenterReporter(w.event_center),
        [weak = std::weak_ptr<multipool::Manager>(pools)](const std::string& id) -> pellix::Result<pkg::storage::Pool> {
          auto p = weak.lock();
          if (!p) return pellix::Failf("storage pools stopped");
          PX_ASSIGN_OR_RETURN(auto pool, p->GetStoragePool(id));
          return pool.pool;
        },
        log);
  }
  if (w.event_center) {
    deps.drive_events = keys::NewDriveEvents(storageevent::CenterReporter(w.event_center), DriveEventNames(w), log);
  }
  if (w.shared_drives) {
    deps.samba = std::make_shared<SambaSwitch>(
        std::make_shared<shareddrive::Connections>(SharedDriveEnv(w, "sharedDriveManager"),
                                                   SharedDriveLocked(w.app.DBService())),
        log);
  }
  deps.log = log;
  auto made = keys::New(*settings, std::move(deps));
  if (!made) {
    log->Error("pool encryption could not start: {}", made.error());
    return pellix::Fail(pellix::Wrap(made.error(), "pool encryption could not start"));
  }
  std::shared_ptr<keys::Manager> m = std::move(*made);
  w.pool_encryption = m;
  *w.pool_encryption_slot = m;

  std::weak_ptr<keys::Manager> weak = m;
  if (auto pools = w.pools) {
    pools->AddOnStoragePoolReadyCallback({w.registered->Named(
        "pool_encryption.pool-ready", [weak](const pellix::Context& ctx, const multipool::StoragePoolReadyData& pool) {
          if (auto mgr = weak.lock()) {
            if (auto fn = mgr->OnStoragePoolReady()) fn(ctx, pool);
          }
        })});
    pools->AddOnStoragePoolNotReadyCallback({w.registered->Named(
        "pool_encryption.pool-not-ready", [weak](const pellix::Context& ctx, const multipool::StoragePoolNotReadyData& pool) {
          if (auto mgr = weak.lock()) {
            if (auto fn = mgr->OnStoragePoolNotReady()) fn(ctx, pool);
          }
        })});
    pools->AddOnStoragePoolRemovedCallback({w.registered->Named(
        "pool_encryption.pool-removed", [weak](const pellix::Context& ctx, const multipool::StoragePoolNotReadyData& pool) {
          if (auto mgr = weak.lock()) {
            if (auto fn = mgr->OnStoragePoolRemoved()) fn(ctx, pool);
          }
        })});
  }
  if (auto users = w.user_service) {
    users->hooks().post_personal_drive_delete.push_back(
        [weak](const std::string& username, const model::Policy& profile, bool removed_user,
               const pellix::Error* deletion_error) -> pellix::Status {
          auto mgr = weak.lock();
          if (!mgr) return pellix::Ok();
          auto fn = mgr->OnPersonalDriveRemoved();
          return fn ? fn(username, profile, removed_user, deletion_error) : pellix::Ok();
        });
  }
  if (auto shared = w.shared_drives) m->OnSharedDriveDeleted(shared->OnChanged());

  std::vector<brevane::restful::API> routes;
  for (auto& r : api::encryption::Routes(RouteDeps(w, m))) routes.push_back(std::move(r.api));
  return std::make_unique<PoolEncryption>(std::move(m), std::move(routes));
}

}  // namespace tavix::cmd::subsystems
