// The snapshot settings routes of personal and shared drives, and the snapshot views of
// the system routes, as rows of the framework's legacy table under "/api":
//
//   - "/v1/snapshot-settings/mydrive": a user reads the own drive's setting and changes
//     its schedule;
//   - "/v1/snapshot-settings/personal[/{userId}]" and "/v1/snapshot-settings/shared[/{name}]":
//     managers list, read, replace, change and remove any drive's setting; a retention
//     change that removed snapshots is reported to the event log;
//   - "/v1/systems/snapshot...": the per-drive summaries (managers), the caller's own
//     summary, the schedule overview and its busy days (managers).
//
// Storing a setting, re-arming the drive's job and trimming old snapshots are the snapshot
// manager's; the routes decide who may ask, resolve the drive and check the body.
//
//   for (auto& r : settings::Routes(deps)) routes.push_back(std::move(r.api));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/model/sys_event.h"
#include "internal/model/tavos_user.h"
#include "internal/snapshot/manager.h"
#include "internal/sysevent/registry.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api::snapshots::settings {

// Personal drives keep at most this many snapshots; shared drives up to the binding's 256.
inline constexpr std::int64_t kMaxPersonalSnapshots = 128;

// Required: log, db, snapshots, identity_user, identity_users, report (Check, when the routes are
// built); the others say what their absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<snapshot::Manager> snapshots;
  // The identity service: one user by id, and every user by id.
  std::function<pellix::Result<model::TavosUser>(std::string_view id)> identity_user;
  std::function<pellix::Result<std::map<model::Uuid, model::TavosUser>>()> identity_users;
  // Hands an event to the event center.
  std::function<void(model::SysEvent legacy, std::unique_ptr<const sysevent::Message> message)> report;
  std::string storage_kind;  // "ZFS" or anything else, for the shared drives' legacy events

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::snapshots::settings::Deps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(snapshots), PX_MEMBER(identity_user),
                                   PX_MEMBER(identity_users), PX_MEMBER(report)});
  }
};

struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};

// The seven personal-drive settings rows.
[[nodiscard]] std::vector<NamedRoute> PersonalRoutes(std::shared_ptr<const Deps> deps);
// The five shared-drive settings rows.
[[nodiscard]] std::vector<NamedRoute> SharedRoutes(std::shared_ptr<const Deps> deps);
// "getSnapshotOverview", "getPersonalDriveSnapshotSummary", "getSnapshotScheduleOverview"
// and "getSnapshotScheduleBusyDays".
[[nodiscard]] std::vector<NamedRoute> OverviewRoutes(std::shared_ptr<const Deps> deps);
// All of the above.
[[nodiscard]] std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps);

// "pastDays" and "futureDays" of the schedule views: each, when present, a decimal
// integer from 0 to 2147483646.
struct ScheduleParams {
  std::optional<int> past_days, future_days;
};
[[nodiscard]] pellix::Result<ScheduleParams> ParseScheduleParams(const std::map<std::string, std::string>& params);

}  // namespace tavix::api::snapshots::settings
