// The group service: the console's groups mirrored in the daemon, and the group lookup
// that every permission decision and drive listing after this entry uses.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/cron/spec_scheduler.h"
#include "internal/drives/permission.h"
#include "internal/api/groups/legacy.h"
#include "internal/group/service.h"
#include "internal/tvpath/drivepath.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd::subsystems {

namespace {

// When the groups are synchronised with the identity service ("userservice" section).
struct GroupSchedules {
  std::string sync_groups = "@hourly";  // empty: no synchronisation
  static GroupSchedules From(const brevane::application::Config& root) {
    // A key that is present but empty replaces the default with an empty schedule, while an absent
    // key keeps "@hourly". That is why Has is asked first instead of treating an empty string as
    // unset.
    GroupSchedules s;
    if (root.Has("userservice.syncGroupsSchedule")) s.sync_groups = root.GetString("userservice.syncGroupsSchedule");
    return s;
  }
};

// The configuration service's group calls as the group service's provisioner.
class ConfigServiceGroups final : public group::Provisioner {
 public:
  // Shares ownership of the client and uses it without a null check, so it must be built with a
  // real one; NewGroups makes this adapter only when w.tvdc is set.
  explicit ConfigServiceGroups(std::shared_ptr<drive_config::client::Client> c) : c_(std::move(c)) {}
  pellix::Status GroupProvision(const pellix::Context& ctx, std::uint32_t gid, const std::string& name,
                                const std::vector<std::string>& members) override {
    return c_->GroupProvision(ctx, gid, name, members);
  }
  pellix::Status GroupMap(const pellix::Context& ctx, std::uint32_t gid, const std::string& nt_name,
                          std::uint32_t rid) override {
    return c_->GroupMap(ctx, gid, nt_name, rid);
  }
  pellix::Status GroupUnmap(const pellix::Context& ctx, std::uint32_t gid) override { return c_->GroupUnmap(ctx, gid); }
  pellix::Status GroupDeprovision(const pellix::Context& ctx, std::uint32_t gid, const std::string& name) override {
    return c_->GroupDeprovision(ctx, gid, name);
  }
  pellix::Result<Reconciled> GroupMapReconcile(const pellix::Context& ctx, const std::vector<std::uint32_t>& live) override {
    // A failed call returns its error here. Otherwise the client's reply is copied field by field
    // into the provisioner's own result type, so the group service needs no knowledge of the
    // client's types.
    PX_ASSIGN_OR_RETURN(auto got, c_->GroupMapReconcile(ctx, live));
    return Reconciled{.removed = got.removed, .failed = got.failed};
  }

 private:
  std::shared_ptr<drive_config::client::Client> c_;
};

// Exposes one group::Service to the daemon as routes, a scheduled job, a delayed start-up item and
// a shutdown step. The job and the delayed item capture their own shared pointer to the service,
// so their closures stay valid independently of this object.
class Groups final : public subsystem::Subsystem {
 public:
  Groups(std::shared_ptr<group::Service> service, pellix::logger::LoggerPtr log, pellix::logger::LoggerPtr app_log,
         GroupSchedules schedules, std::vector<brevane::restful::API> routes)
      : service_(std::move(service)),
        log_(std::move(log)),
        app_log_(std::move(app_log)),
        schedules_(std::move(schedules)),
        routes_(std::move(routes)) {}
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  std::string_view Name() const override { return "groups"; }
  std::vector<cron::SpecJob> Jobs() override {
    return {{.name = "group service sync",
             .spec = schedules_.sync_groups,
             .add_error = "add group service sync cronjob err",
             // One synchronisation at a time: a run that finds the last one going is skipped.
             .run = [svc = service_, log = app_log_, busy = std::make_shared<std::atomic<bool>>(false)](
                        const pellix::Context& ctx) {
               // exchange sets the flag and reads its old value in one atomic step, so of two
               // overlapping runs exactly one reads false and goes on. The flag sits behind a
               // shared pointer because the closure may be copied, and all copies must see the
               // same flag.
               if (busy->exchange(true)) return;
               // Clears the flag on every way out of the run, including an exception; otherwise
               // one failed run would block all later ones. It is built after the early return
               // above, so a skipped run does not clear the flag of the run still going.
               struct Release {
                 std::atomic<bool>& flag;
                 ~Release() { flag.store(false); }
               } release{*busy};
               // A failed synchronisation is only logged, to the application log and not the group
               // service's own; the job stays scheduled and tries again at its next time.
               if (auto st = svc->SyncGroups(ctx); !st) log->Error("failed to sync groups: {}", st.error());
             }}};
  }
  delayinit::Lists DelayedItems() override {
    delayinit::Lists lists;
    // Before the shared drives' SMB configuration is written, so it sees the groups.
    lists.after_setup.push_back({"group refresh", [svc = service_, log = log_](const pellix::Context& ctx) {
                                   // A failure is logged as a warning and not passed on, so the
                                   // steps after this one are not told that the groups may be out
                                   // of date.
                                   if (auto got = svc->RefreshGroups(ctx); !got) {
                                     log->Warn("failed to refresh groups before samba config regen: {}", got.error());
                                   }
                                 }});
    return lists;
  }
  void Stop() override {
    log_->Info("stopping group service...");
    // Closes the service explicitly because dropping service_ would not end it: the wiring, the
    // post-restore step and the job closures hold shared pointers to it too.
    service_->Close();
  }

 private:
  std::shared_ptr<group::Service> service_;
  pellix::logger::LoggerPtr log_, app_log_;
  GroupSchedules schedules_;
  std::vector<brevane::restful::API> routes_;
};

// Where the first-generation group routes apply a member's recomputed storage profile:
// the personal drive's quota and the SMB drive switch, through the configuration service.
std::function<model::PolicyTargets(const pellix::Context&)> PolicyTargets(
    std::shared_ptr<drive_config::client::Client> tvdc, std::shared_ptr<pellix::database::Service> db) {
  // Without a configuration client the result is an empty std::function, which must be tested
  // before it is called.
  if (!tvdc) return {};
  // Builds a new set of targets for each context. The inner functions capture that context by
  // value, so a set belongs to the operation it was made for and should not be kept for another.
  return [tvdc, db](const pellix::Context& ctx) {
    model::PolicyTargets t;
    // Works out the personal drive's path from the storage pool of the user's applied policy. The
    // login goes in as a bound parameter, never as part of the SQL text.
    t.personal_drive_path = [db, ctx](const std::string& login) -> pellix::Result<std::string> {
      PX_ASSIGN_OR_RETURN(auto row, db->QueryRow(ctx,
                                                 "SELECT p.storage_pool_id FROM users u JOIN policies p ON p.id = "
                                                 "u.applied_policy_id WHERE u.username = $1 LIMIT 1",
                                                 login));
      // The inner join gives no row both for an unknown login and for a user whose
      // applied_policy_id matches no policy, so both end in this error.
      if (!row) return pellix::Failf("user {} has no applied storage profile", login);
      return tvpath::NewPersonalDrivePath((*row)[0].Text(), login)->String();
    };
    t.set_quota = [tvdc, ctx](const std::string& path, const std::string& limit) {
      return tvdc->DriveQuotaSet(ctx, path, limit);
    };
    // The kill list matters only when switching off: with on = true it is ignored, and with on =
    // false its names are passed along as additional usernames whose SMB sessions are to be ended.
    t.samba_drive = [tvdc, ctx](const std::string& login, bool on, const std::vector<std::string>& kill) {
      if (on) return tvdc->SambaDriveOn(ctx, login);
      return tvdc->SambaDriveOff(ctx, login, {drive_config::client::WithAdditionalUsernamesForSMBSessionKill(kill)});
    };
    return t;
  };
}

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewGroups(Wiring& w) {
  auto log = w.app.Logger("groupService");
  // The identity client is the one hard requirement, as it is the source of the groups, so
  // NewIdentity has to run before this.
  if (!w.identity) return pellix::Failf("groups: the identity client is not built");
  // Stays null when there is no configuration client; the group service is then built without a
  // provisioner.
  std::shared_ptr<group::Provisioner> provisioner;
  if (w.tvdc) provisioner = std::make_shared<ConfigServiceGroups>(w.tvdc);
  auto service = std::make_shared<group::Service>(group::Deps{
      .log = log, .db = w.app.DBService(), .source = group::IdentitySource(w.identity), .provisioner = provisioner});
  // Publishes the service and the lookup helper in the wiring. Subsystems built earlier find both
  // unset, so whatever needs them has to be built after this one.
  w.group_service = service;
  w.groups = std::make_shared<const group::Helper>(service, w.app.DBService(), log);
  w.post_restore.push_back({"groups", [service] { service->PostRestore(); }});
  auto legacy = api::groups::LegacyRoutes(std::make_shared<const api::groups::LegacyDeps>(
      api::groups::LegacyDeps{.log = w.app.Logger("api"),
                              .db = w.app.DBService(),
                              .checkers = w.str_checkers,
                              .policy_targets = PolicyTargets(w.tvdc, w.app.DBService())}));
  // The legacy routes are moved into the subsystem, which hands out copies of them from Routes.
  auto sub = std::make_unique<Groups>(service, log, w.app.Logger("app"),
                                      GroupSchedules::From(w.app.GetConfig().value_or(brevane::application::Config())),
                                      std::move(legacy));
  return sub;
}

std::shared_ptr<const drives::GroupLookup> GroupsOf(const Wiring& w) {
  // The answer depends on when this is called: before NewGroups has run it is the NoGroups
  // fallback, and a caller that stores that pointer keeps it even after w.groups is set.
  if (w.groups) return w.groups;
  return drives::NoGroups();
}

}  // namespace tavix::cmd::subsystems
