// The required collaborators of the snapshot manager that a test does not look at, each a
// stand-in that does nothing: no notice goes out, no restore ever ran, the configuration
// backup and the recycle bin are left alone, nothing waits for deletion, no drive is held
// against other operations, no pool is known, no hold is made (and asking for the holds
// of a snapshot fails, so a recovery leaves the locks as they are), no SMB connection is
// closed, no user is known by name, and the configuration service is out of reach (its
// calls fail at once; a test that reaches a dataset sets its own). Members the test set
// stay as they are.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/snapshot/core/drive_core.h"
#include "internal/snapshot/manager.h"
#include "internal/snapshot/task/tasks.h"
#include "internal/snapshot/throttle.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::snapshot::snapshottest {

struct QuietNotices final : core::RestoreNotifier {
  void RestoreTrigger(bool) override {}
  void Progress(const core::RestoreDrive&, int, int, double) override {}
  void Deletion(const core::RestoreDrive&, int, int) override {}
};
struct NoRestoreYet final : RestoreChecker {
  pellix::Result<bool> IsLastRestoreSuccess() const override { return pellix::Fail(pellix::Error(kErrNoRestoreRecord)); }
};
struct NoBackupRefresh final : task::BackupRefresher {
  pellix::Status RefreshSnapshots() override { return pellix::Ok(); }
};
struct NoRecycleBin final : task::RecycleMigrator {
  pellix::Status MigrateByPath(const std::string&, const std::string&) override { return pellix::Ok(); }
};
struct NoOtherOperations final : task::OperationCenter {
  pellix::Result<task::ReleaseFn> RegisterTakeDriveSnapshot(const std::string&, const std::string&) override {
    return task::ReleaseFn([] {});
  }
  pellix::Result<task::ReleaseFn> RegisterRestoreFromSnapshot(const std::string&, const std::string&) override {
    return task::ReleaseFn([] {});
  }
};

inline void QuietCollaborators(ManagerDeps& d) {
  if (!d.tvdc) d.tvdc = drive_config::client::NewClient("unix", "/nonexistent/tavix-drive-config.sock").first;
  if (!d.user_names) {
    d.user_names = [](const pellix::Context&) -> pellix::Result<std::map<model::Uuid, model::UserFullName>> {
      return std::map<model::Uuid, model::UserFullName>{};
    };
  }
  if (!d.restore_notifier) d.restore_notifier = std::make_shared<QuietNotices>();
  if (!d.restore_checker) d.restore_checker = std::make_shared<NoRestoreYet>();
  if (!d.pd_data_svc) d.pd_data_svc = std::make_shared<NoBackupRefresh>();
  if (!d.sd_data_svc) d.sd_data_svc = std::make_shared<NoBackupRefresh>();
  if (!d.recycle) d.recycle = std::make_shared<NoRecycleBin>();
  if (!d.deletions) d.deletions = std::make_shared<EmptyDeletionQueue>();
  if (!d.op_center) d.op_center = std::make_shared<NoOtherOperations>();
  if (!d.pool_of) d.pool_of = [](bool, const std::string&) -> pellix::Result<std::string> { return std::string(); };
  if (!d.hold) {
    d.hold = [](const pellix::Context&, const drivepath::PathHelper&, const model::Uuid&, std::int64_t) -> pellix::Status {
      return pellix::Ok();
    };
  }
  if (!d.holds) {
    d.holds = [](const std::string&, const std::string&) -> pellix::Result<std::vector<std::int64_t>> {
      return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no snapshot holds in this test"));
    };
  }
  if (!d.shares.close_share) {
    d.shares.close_share = [](const pellix::Context&, const std::string&) -> pellix::Status { return pellix::Ok(); };
  }
  if (!d.shares.close_user_share) {
    d.shares.close_user_share = [](const pellix::Context&, const std::string&,
                                   const std::vector<std::string>&) -> pellix::Status { return pellix::Ok(); };
  }
}

}  // namespace tavix::snapshot::snapshottest
