// Share links: the link manager with its password-hash parameters and keep times, the
// revoker that takes the tokens of removed links to the console through the stream, the
// periodic clean-up of invalid links, the watcher of broken pools, and the routes of
// signed-in users.
#include <climits>

#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/events/feature.h"
#include "internal/api/events/sharelink.h"
#include "internal/api/filesharing/aclgate.h"
#include "internal/api/filesharing/filesharing.h"
#include "internal/api/trashroutes/trashroutes.h"
#include "internal/system/system.h"
#include "internal/cron/spec_scheduler.h"
#include "internal/drives/permission.h"
#include "internal/filesharing/broken_pools.h"
#include "internal/filesharing/manager.h"
#include "internal/filesharing/settings.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvpath/drivepath.h"
#include "internal/userservice/events.h"
#include "internal/userservice/hooks.h"
#include "internal/utils/lookups.h"
#include "pkg/zulmgo/zulmgo.h"
#include "internal/filesharing/password.h"
#include "internal/filesharing/repairs.h"
#include "internal/filesharing/revoker.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"
#include "pkg/tvstream/tvstream.h"

namespace tavix::cmd::subsystems {

namespace {

// Section "fileSharing".
struct FileSharingSettings {
  filesharing::HashParams hash;
  filesharing::ManagerSettings manager;

  static pellix::Result<FileSharingSettings> From(const brevane::application::Config& root) {
    FileSharingSettings s;
    const filesharing::HashParams builtin;
    // Zero or negative values are refused, not raised: a key of no bytes matches any password.
    const auto read = [&](std::string_view key, std::uint32_t fallback, int ceiling) -> pellix::Result<std::uint32_t> {
      PX_ASSIGN_OR_RETURN(const int v, IntSetting(root, fmt::format("fileSharing.hashParameters.{}", key),
                                                  static_cast<int>(fallback), INT_MIN, ceiling));
      if (v <= 0) return pellix::Failf("fileSharing.hashParameters.{} must be positive, is {}", key, v);
      return static_cast<std::uint32_t>(v);
    };
    PX_ASSIGN_OR_RETURN(s.hash.salt_length, read("saltLength", builtin.salt_length, 1024));
    PX_ASSIGN_OR_RETURN(s.hash.time, read("time", builtin.time, INT_MAX));
    PX_ASSIGN_OR_RETURN(s.hash.memory_kib, read("memory", builtin.memory_kib, INT_MAX));
    PX_ASSIGN_OR_RETURN(const std::uint32_t threads, read("threads", builtin.threads, 255));
    s.hash.threads = static_cast<std::uint8_t>(threads);
    PX_ASSIGN_OR_RETURN(s.hash.key_length, read("keyLength", builtin.key_length, 1024));
    // Unreadable or absent: the built-in week.
    if (auto keep = brevane::application::ParseDuration(root.GetString("fileSharing.clean.permanentDeleteTime"))) {
      s.manager.permanent_delete_time = std::chrono::duration_cast<std::chrono::seconds>(*keep);
    }
    return s;
  }
};

class FileSharing final : public subsystem::Subsystem {
 public:
  FileSharing(brevane::application::Application& app, pellix::logger::LoggerPtr log,
              std::shared_ptr<tvstream::Stream> stream, std::shared_ptr<filesharing::TokenRevoker> revoker,
              std::shared_ptr<filesharing::Manager> links, std::string clean_schedule,
              std::shared_ptr<filesharing::BrokenPoolWatcher> watcher, std::shared_ptr<pkg::storage::Service> storage)
      : app_(app),
        log_(std::move(log)),
        stream_(std::move(stream)),
        revoker_(std::move(revoker)),
        links_(std::move(links)),
        clean_schedule_(std::move(clean_schedule)),
        watcher_(std::move(watcher)),
        storage_(std::move(storage)) {}
  // The stream delivers to the revoker: it stops before the revoker may go.
  ~FileSharing() override { stream_->Shutdown(); }
  std::string_view Name() const override { return "filesharing"; }

  // The two repairs of the link tables, once the console is set up.
  delayinit::Lists DelayedItems() override {
    return {.after_setup = {{"single link per file",
                             [this](const pellix::Context& ctx) {
                               filesharing::SingleLinkPerFileMigration(ctx, log_, *app_.DBService(),
                                                                       app_.SharedTokenManager());
                             }},
                            {"orphaned link creators", [this](const pellix::Context& ctx) {
                               // A nil owner id counts as unknown: the repair is skipped.
                               const auto owner = app_.SystemManager().Owner().id;
                               filesharing::OrphanedCreatorMigration(ctx, log_, *app_.DBService(),
                                                                     owner.is_nil() ? "" : tvorm::ToString(owner));
                             }}}};
  }
  // Expired and used-up links revoked, and links past their keep time removed.
  std::vector<cron::SpecJob> Jobs() override {
    return {{.name = "file sharing clean",
             .spec = clean_schedule_,
             .add_error = "add file sharing cronjob err",
             .run = [links = links_](const pellix::Context& ctx) { links->RevokeInvalidFileSharings(ctx); }}};
  }
  // The broken pools are followed once the storage service runs.
  pellix::Status Start(const pellix::Context&) override {
    if (storage_) watcher_->Start(storage_);
    return {};
  }
  // Ends the waits of a revocation that keeps failing; the stream stops after this.
  void Stop() override {
    app_.Logger("app")->Info("stopping file sharing broken storage pool watcher...");
    watcher_->Stop();
    links_->StopSharedDriveChanges();
    revoker_->Stop();
  }

 private:
  brevane::application::Application& app_;
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<tvstream::Stream> stream_;
  std::shared_ptr<filesharing::TokenRevoker> revoker_;
  std::shared_ptr<filesharing::Manager> links_;
  std::string clean_schedule_;
  std::shared_ptr<filesharing::BrokenPoolWatcher> watcher_;
  std::shared_ptr<pkg::storage::Service> storage_;
};

// A listing read beneath the drive's root, with the items' paths on disk as the manager
// hands them on.
pellix::Result<model::Resource> ReadOnDisk(const pellix::Context& ctx, const drivepath::PathHelper& at) {
  PX_ASSIGN_OR_RETURN(auto file, drivepath::ToTVDriveFilePath(at));
  auto r = api::trashroutes::ReadResource(ctx, file, {}, [](std::uint32_t) -> pellix::Result<std::string> {
    return pellix::Fail(pellix::kNotFound);
  });
  if (!r) return r;
  tvpath::DriveFilePath root = file;
  std::string web_root = tvpath::URLPath(root.ReplaceFilePath("/"));
  while (web_root.ends_with('/')) web_root.pop_back();
  const std::string disk_root = file.RootDir();
  r->MapPath([&](const std::string& web) {
    return web.starts_with(web_root) ? disk_root + web.substr(web_root.size()) : web;
  });
  return r;
}

// What the manager asks of the drives, the identity service and the pools.
filesharing::Lookups LookupsOf(Wiring& w, std::shared_ptr<const filesharing::Switches> switches) {
  auto db = w.app.DBService();
  filesharing::Lookups l;
  if (auto identity = w.identity) {
    l.shared_drive_permission = [db, identity](const pellix::Context& ctx, const model::Uuid& user,
                                               const std::vector<model::Uuid>& groups, std::string_view drive,
                                               std::span<const model::Permission> perms) {
      return utils::CheckSharedDrivePermission(ctx, *db, *identity, drive, groups, perms, user);
    };
    l.console_user = [identity](const pellix::Context&, const model::Uuid& id) {
      return identity->GetUser(tvorm::ToString(id));
    };
  }
  l.is_manager = [db](const pellix::Context& ctx, const model::Uuid& user) {
    return utils::CheckManager(ctx, *db, tvorm::ToString(user));
  };
  l.group_ids = [groups = GroupsOf(w)](const pellix::Context& ctx, const model::Uuid& user) {
    return groups->GetGroupIDsByUserID(ctx, user);
  };
  l.shared_drive_id = [db](const pellix::Context& ctx, std::string_view name) {
    return utils::GetSharedDriveID(ctx, *db, name);
  };
  l.read_resource = [](const pellix::Context& ctx, const drivepath::PathHelper& at, bool) { return ReadOnDisk(ctx, at); };
  l.guest_upload_permission = [switches](const pellix::Context& ctx, const std::optional<model::Uuid>& drive,
                                         const model::User& user) {
    return switches->EnforceGuestUploadPermission(ctx, drive, &user);
  };
  if (auto pools = w.pools) {
    l.pool_ready = [pools](const std::string& id) {
      return pools->GetProvisionState(id) == multipool::ProvisionState::kProvisioned;
    };
  }
  return l;
}

// The console owner and the managers, whom switching guest uploads off spares.
std::shared_ptr<const filesharing::Switches> SwitchesOf(Wiring& w, const pellix::logger::LoggerPtr& log) {
  auto db = w.app.DBService();
  return std::make_shared<const filesharing::Switches>(
      log, db, [db, &app = w.app]() -> pellix::Result<std::vector<model::Uuid>> {
        PX_ASSIGN_OR_RETURN(auto ids, utils::GetAdminIDs(pellix::Context::Background(), *db));
        const auto owner = app.SystemManager().Owner().id;
        if (!owner.is_nil()) ids.push_back(owner);
        return ids;
      });
}

}  // namespace

// The routes need the event brokers and the event center, built after this entry; the
// manager's collaborators and the remote-access hook are set here too.
std::map<std::pair<std::string, std::string>, std::function<void(api::tree::Context&)>> FileSharingRoutes(Wiring& w) {
  auto log = w.app.Logger("fileSharing");
  auto db = w.app.DBService();
  auto deps = std::make_shared<api::filesharing::Deps>();
  deps->log = log;
  deps->db = db;
  deps->links = w.file_sharing;
  deps->switches = SwitchesOf(w, log);
  deps->feature_events = w.sharing_feature_events;
  deps->link_events = w.share_link_events;
  deps->events = w.events;
  // The ACL service's entry comes later and fills the slot; the gate looks the service up
  // at each check (empty: the drives' roles decide). The slot is held weakly, so the
  // routes never keep the service past the wiring that owns it.
  deps->gate = api::filesharing::NewServiceACLGate(
      [slot = std::weak_ptr<std::shared_ptr<acl::CoreService>>(w.acl_slot)]() -> std::shared_ptr<acl::CoreService> {
        auto held = slot.lock();
        return held ? *held : nullptr;
      });
  // Owners named as the resource routes name them.
  deps->full_names = OwnerNamesOf(w);
  deps->file_owner = model::SystemFileLookup().owner;
  deps->user_details = [db, identity = w.identity](const pellix::Context& ctx,
                                                   const model::Uuid& id) -> pellix::Result<model::User> {
    PX_ASSIGN_OR_RETURN(auto conn, db->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto users, tvorm::Find(conn, model::UserTable(), "WHERE id = $1", id));
    if (users.empty()) return pellix::Fail(pellix::Error(pellix::kNotFound, "user not found"));
    if (identity) {
      PX_ASSIGN_OR_RETURN(auto console, identity->GetUser(tvorm::ToString(id)));
      users.front().MergeTavosUser(console);
    }
    return std::move(users.front());
  };
  deps->group_ids = [groups = GroupsOf(w)](const pellix::Context& ctx, const model::Uuid& user) {
    auto ids = groups->GetGroupIDsByUserID(ctx, user);
    return ids ? std::move(*ids) : std::vector<model::Uuid>{};
  };
  w.file_sharing->SetLookups(LookupsOf(w, deps->switches));
  // A personal drive switched off or given no quota takes its links.
  if (w.user_hooks) {
    w.user_hooks->post_personal_drive_update.push_back(
        [links = std::weak_ptr<filesharing::Manager>(w.file_sharing)](const std::string& username, const std::string&,
                                                                      model::Policy profile) -> pellix::Status {
          auto manager = links.lock();
          if (!manager || !filesharing::PersonalDriveUpdateTakesLinks(profile.enable, profile.quota)) return {};
          return manager->DeletePDFileSharingsByUsername(pellix::Context::Background(), username);
        });
  }
  // Remote access switched off takes every link; the event center exists from here on.
  if (w.system_events) {
    w.system_events->AddRemoteAccessChangedCallback([&app = w.app, links = std::weak_ptr<filesharing::Manager>(w.file_sharing),
                                                     events = w.events, identity = w.identity] {
      auto manager = links.lock();
      if (!manager || app.SystemManager().IsRemoteAccessEnabled()) return;
      if (!manager->OnRemoteAccessDisabled(pellix::Context::Background()) || !events) return;
      const std::string owner = tvorm::ToString(app.SystemManager().Owner().id);
      std::string name = owner;
      if (identity) {
        if (auto u = identity->GetUser(owner)) name = u->Name();
      }
      events->ReportNewEventOnly({.message = "SharedLinksRemovedV1",
                                  .data = {{"user", name}},
                                  .panel_data = {{"performedBy", boost::json::object{{"id", owner}}}}});
    });
  }
  return api::filesharing::Handlers(std::move(deps));
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFileSharing(Wiring& w) {
  PX_ASSIGN_OR_RETURN(auto settings, FileSharingSettings::From(w.app.GetConfig().value_or(brevane::application::Config())));
  PX_TRY(filesharing::SetHashParams(settings.hash));
  if (!w.stream) return pellix::Failf("file sharing needs the message stream");
  auto log = w.app.Logger("fileSharing");
  auto revoker = std::make_shared<filesharing::TokenRevoker>(w.app.SharedTokenManager(), *w.stream, log);
  // The manager refers to the revoker, which the subsystem keeps as long as the stream runs.
  w.file_sharing = std::shared_ptr<filesharing::Manager>(
      new filesharing::Manager(log, w.app.DBService(), w.app.SharedTokenManager(), *revoker, settings.manager),
      [revoker](filesharing::Manager* m) { delete m; });
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  // Empty: no clean-up runs (the scheduler logs the refused expression).
  std::string clean = "@hourly";
  if (root.Has("fileSharing.clean.schedule")) clean = root.GetString("fileSharing.clean.schedule");
  auto watcher = std::make_shared<filesharing::BrokenPoolWatcher>(log, w.app.DBService());
  if (w.pools) {
    w.pools->AddOnProvisionStateUpdatedCallback(
        {[weak = std::weak_ptr<filesharing::BrokenPoolWatcher>(watcher)](const pellix::Context&,
                                                                          const multipool::ProvisionStateUpdateData& d) {
          auto watcher = weak.lock();
          if (!watcher) return;
          const auto state = d.state == multipool::ProvisionState::kProvisioned ? filesharing::PoolProvision::kProvisioned
                             : d.state == multipool::ProvisionState::kFailed   ? filesharing::PoolProvision::kFailed
                                                                               : filesharing::PoolProvision::kOther;
          watcher->OnProvisionStateUpdated(d.id, state);
        }});
  }
  return std::make_unique<FileSharing>(w.app, log, w.stream, std::move(revoker), w.file_sharing, std::move(clean),
                                       std::move(watcher), w.storage);
}

}  // namespace tavix::cmd::subsystems
