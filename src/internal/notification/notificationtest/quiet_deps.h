// The required collaborators of the notification manager and the resource notifier that a
// test does not look at, each a stand-in that does nothing: no client is connected, the
// database is out of reach, no quota and no console owner is known, no user or shared
// drive is found, no group adds anyone, no item can be read, every drive is decided by its
// roles. Members the test set stay
// as they are.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/drives/permission.h"
#include "internal/notification/manager.h"
#include "internal/notification/notificationtest/clients.h"
#include "internal/notification/resource.h"
#include "internal/shareddrive/cache/cache.h"
#include "internal/tvdc/drivequota/drivequota.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/userservice/usercache.h"
#include "pellix/database/database.h"
#include "pellix/testing/closed_database.h"

namespace tavix::notification::notificationtest {

using ClosedDatabase = pellix::testing::ClosedDatabase;

struct NoQuota final : tvdc::quota::Source {
  pellix::Result<tvdc::quota::Quota> DriveQuotaGet(const pellix::Context&, const std::string& path, bool) override {
    return pellix::Failf("no quota of {} in this test", path);
  }
  pellix::Result<tvdc::quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string& path, tvdc::quota::Group,
                                                         bool) override {
    return pellix::Failf("no quota group of {} in this test", path);
  }
};
struct NoRealtimeQuota final : tvdc::drivequota::Service {
  pellix::Result<tvdc::quota::Quota> RealtimeQuota(const std::string& path) override {
    return pellix::Failf("no quota of {} in this test", path);
  }
};

// The drives' collaborators; log and db are the manager's own.
inline void QuietDrives(drive::Deps& d) {
  if (!d.quota) d.quota = std::make_shared<NoRealtimeQuota>();
  if (!d.folder_quota) d.folder_quota = std::make_shared<NoQuota>();
  if (!d.users) {
    d.users = std::make_shared<userservice::UserCache>(
        [](const pellix::Context&, const std::string& name) -> pellix::Result<model::User> {
          return pellix::Failf("no user {} in this test", name);
        },
        userservice::UserCache::Options{});
  }
  if (!d.shared) {
    d.shared = std::make_shared<shareddrive::cache::SharedDriveCache>(d.db ? d.db : std::make_shared<ClosedDatabase>());
  }
  if (!d.groups) d.groups = drives::NoGroups();
}

inline void QuietCollaborators(Deps& d) {
  if (!d.clients) d.clients = std::make_shared<FakeClients>(false);
  if (!d.db) d.db = std::make_shared<ClosedDatabase>();
  if (!d.group_quota) d.group_quota = std::make_shared<NoQuota>();
  if (!d.console_owner) d.console_owner = [] { return model::Uuid{}; };
  if (!d.drives.db) d.drives.db = d.db;
  QuietDrives(d.drives);
}

// Deps with the quiet collaborators in every required place the test left unset.
[[nodiscard]] inline Deps Quiet(Deps d) {
  QuietCollaborators(d);
  return d;
}

inline void QuietCollaborators(ResourceDeps& d) {
  if (!d.sink) d.sink = std::make_shared<Manager>(Quiet(Deps{}));
  if (!d.read) {
    d.read = [](const pellix::Context&, const tvpath::DriveFilePath&) -> pellix::Result<model::Resource> {
      return pellix::Failf("no item can be read in this test");
    };
  }
  if (!d.read_raw) {
    d.read_raw = [](const pellix::Context&, const std::string& path) -> pellix::Result<model::Resource> {
      return pellix::Failf("no item of {} can be read in this test", path);
    };
  }
  if (!d.drive_id) {
    d.drive_id = [](const std::string&) -> pellix::Result<model::Uuid> { return model::Uuid{}; };
  }
  // Every drive is decided by its roles.
  if (!d.views_of) d.views_of = [](const pellix::Context&, const model::Uuid&) -> ViewOfUser { return {}; };
  if (!d.worm) d.worm = [](const tvpath::DriveFilePath&, model::Resource&) {};
}

[[nodiscard]] inline ResourceDeps Quiet(ResourceDeps d) {
  QuietCollaborators(d);
  return d;
}

}  // namespace tavix::notification::notificationtest
