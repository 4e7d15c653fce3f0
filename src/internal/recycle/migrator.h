// The recycle bin's permission migration, its failure rows and the retry loop; reached
// only through the recycle manager (and its tests).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/model/service.h"
#include "internal/recycle/recycle.h"
#include "pellix/executor/timer.h"

namespace tavix::recycle {

// The failure rows.
[[nodiscard]] pellix::Status UpsertFailure(pellix::database::Querier& q, std::string_view type, const model::Uuid& id,
                                           model::Time now);
[[nodiscard]] pellix::Result<std::int64_t> DeleteFailure(pellix::database::Querier& q, std::string_view type,
                                                         const model::Uuid& id);
[[nodiscard]] pellix::Result<std::vector<model::SambaRecycleMigrationFailure>> ListFailures(pellix::database::Querier& q);
[[nodiscard]] pellix::Result<std::optional<model::SambaRecycleMigrationFailure>> GetFailure(
    pellix::database::Querier& q, std::string_view type, const model::Uuid& id);
// Rows of shared drives that no longer exist, then of storage profiles no user holds.
[[nodiscard]] pellix::Result<std::int64_t> CleanupOrphans(pellix::database::Querier& q);

// The status of a run of failures that began at `first` (at most 24 hours: first failed).
[[nodiscard]] std::string_view StatusOfFailure(model::Time first, model::Time now);

class Migrator {
 public:
  explicit Migrator(const Deps& d);
  ~Migrator();

  [[nodiscard]] pellix::Status Migrate(const pellix::Context& ctx, const model::Uuid& id, std::string_view type,
                                       std::string_view trigger);
  // One pass of the retry loop.
  void TickOnce(const pellix::Context& ctx);
  void StartRetryLoop();
  void StopRetryLoop();
  [[nodiscard]] std::string StatusForSharedDrive(const pellix::Context& ctx, const model::Uuid& id);
  [[nodiscard]] std::string StatusForPersonalDriveAggregate(const pellix::Context& ctx);

 private:
  [[nodiscard]] std::optional<std::string> ResolveDrivePath(const pellix::Context& ctx, std::string_view type,
                                                            const model::Uuid& id);
  // One attempt on one drive: its folder opened once (an O_PATH descriptor, -1 with the
  // errno of the open when it failed).
  struct Attempt {
    const pellix::Context& ctx;
    std::string_view type, trigger;
    const model::Uuid& id;
    const std::string& dir;
    int drive = -1;
    int open_error = 0;
  };
  [[nodiscard]] pellix::Status MigrateBtrfs(const Attempt& a);
  [[nodiscard]] pellix::Status MigrateZFS(const Attempt& a);
  // Records the failed step ("stat" or "chmod" of a path) and returns it.
  [[nodiscard]] pellix::Status Fail(const Attempt& a, std::string_view what, const std::string& path, int err);
  void EnsureLockedPlaceholder(int drive_dir, const std::string& dir, std::string_view type, const model::Uuid& id);
  void ClearFailure(const pellix::Context& ctx, std::string_view type, const model::Uuid& id);
  pellix::Error RecordFailure(const pellix::Context& ctx, std::string_view type, std::string_view trigger,
                              pellix::Error cause, const model::Uuid& id);
  [[nodiscard]] bool ShouldNotifyForDrive(const pellix::Context& ctx, std::string_view type, const model::Uuid& id);
  void MaybeFireFirstFailed(const pellix::Context& ctx);
  void MaybeFireFailed(const pellix::Context& ctx);
  void NotifyAdmins(const pellix::Context& ctx, std::string_view name, std::string_view label);
  [[nodiscard]] model::Time Now() const;

  const Deps& d_;
  std::mutex mu_;  // the two flags
  bool first_failed_notified_ = false;
  bool failed_notified_ = false;

  std::mutex loop_mu_;              // Start and Stop of the retry passes
  pellix::executor::Ticker loop_;  // the retry passes on the shared timer; last: stopped first
};

}  // namespace tavix::recycle
