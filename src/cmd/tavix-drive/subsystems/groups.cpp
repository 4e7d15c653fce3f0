// The group service: the console's groups mirrored in the daemon, and the group lookup
// that every permission decision and drive listing after this entry uses.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/cron/spec_scheduler.h"
#include "internal/drives/permission.h"
#include "internal/group/service.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::cmd::subsystems {

namespace {

// When the groups are synchronised with the identity service ("userservice" section).
struct GroupSchedules {
  std::string sync_groups = "@hourly";  // empty: no synchronisation
  static GroupSchedules From(const brevane::application::Config& root) {
    GroupSchedules s;
    if (root.Has("userservice.syncGroupsSchedule")) s.sync_groups = root.GetString("userservice.syncGroupsSchedule");
    return s;
  }
};

class Groups final : public subsystem::Subsystem {
 public:
  Groups(std::shared_ptr<group::Service> service, pellix::logger::LoggerPtr log, pellix::logger::LoggerPtr app_log,
         GroupSchedules schedules)
      : service_(std::move(service)), log_(std::move(log)), app_log_(std::move(app_log)), schedules_(std::move(schedules)) {}
  std::string_view Name() const override { return "groups"; }
  std::vector<cron::SpecJob> Jobs() override {
    return {{.name = "group service sync",
             .spec = schedules_.sync_groups,
             .add_error = "add group service sync cronjob err",
             // One synchronisation at a time: a run that finds the last one going is skipped.
             .run = [svc = service_, log = app_log_, busy = std::make_shared<std::atomic<bool>>(false)](
                        const pellix::Context& ctx) {
               if (busy->exchange(true)) return;
               struct Release {
                 std::atomic<bool>& flag;
                 ~Release() { flag.store(false); }
               } release{*busy};
               if (auto st = svc->SyncGroups(ctx); !st) log->Error("failed to sync groups: {}", st.error());
             }}};
  }
  delayinit::Lists DelayedItems() override {
    delayinit::Lists lists;
    // Before the shared drives' SMB configuration is written, so it sees the groups.
    lists.after_setup.push_back({"group refresh", [svc = service_, log = log_](const pellix::Context& ctx) {
                                   if (auto got = svc->RefreshGroups(ctx); !got) {
                                     log->Warn("failed to refresh groups before samba config regen: {}", got.error());
                                   }
                                 }});
    return lists;
  }
  void Stop() override { service_->Close(); }

 private:
  std::shared_ptr<group::Service> service_;
  pellix::logger::LoggerPtr log_, app_log_;
  GroupSchedules schedules_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewGroups(Wiring& w) {
  auto log = w.app.Logger("groupService");
  if (!w.identity) return pellix::Failf("groups: the identity client is not built");
  auto service = std::make_shared<group::Service>(
      group::Deps{.log = log, .db = w.app.DBService(), .source = group::IdentitySource(w.identity)});
  w.group_service = service;
  w.groups = std::make_shared<const group::Helper>(service, w.app.DBService(), log);
  w.post_restore.push_back({"refresh groups", [service, log] {
                              if (auto got = service->RefreshGroups(pellix::Context::Background()); !got) {
                                log->Error("failed to refresh groups after restore: {}", got.error());
                              }
                            }});
  return std::make_unique<Groups>(std::move(service), std::move(log), w.app.Logger("app"),
                                  GroupSchedules::From(w.app.GetConfig().value_or(brevane::application::Config())));
}

std::shared_ptr<const drives::GroupLookup> GroupsOf(const Wiring& w) {
  if (w.groups) return w.groups;
  return drives::NoGroups();
}

}  // namespace tavix::cmd::subsystems
