// Inside the restoration manager: the run of one restoration on its own thread, and the
// scope drives of a request. Only the manager and its tests include this.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/xqsbackup/restore_manager.h"

namespace tavix::xqsbackup {

// The drives of a request's scope, from the snapshot: a task takes its "successful"
// drives in snapshot order; drives are taken as requested (twice when named twice, the
// ones the snapshot lacks left out); items give the drives of their ids in the order of
// their first item.
[[nodiscard]] std::vector<DriveScope> ResolveScopeDrives(const std::string& scope_type, const Scope& scope,
                                                         const Snapshot& snapshot, const DriveLabeler& label);

// A queued or running restoration: what cancelling it needs, and its end.
struct RestoreManager::Active {
  Uuid id{};
  Uuid task_id{};
  Uuid snapshot_id{};
  pellix::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void Close() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

class RestoreRun {
 public:
  RestoreRun(RestoreManager* mgr, pellix::Context ctx, RestorationRow row, SnapshotPtr snapshot, Scope scope,
             std::vector<DriveScope> scope_drives, Uuid target_drive_id, std::shared_ptr<RestoreManager::Active> entry);
  void Run();

 private:
  void Work();
  // The end: the status written (unless left for recovery) and the pending drives told.
  void Finish(const RestoreStatus& status, const std::vector<std::string>& reasons, bool with_outcome,
              const std::vector<Uuid>& pending);
  void FinalizeForDrives(const std::vector<Uuid>& drives, const RestoreStatus& status,
                         const std::vector<std::string>& reasons);
  bool PersistFinal(const RestoreStatus& status, const std::vector<std::string>& reasons);
  bool LeftForBootRecovery(const RestoreStatus& status);
  std::vector<Uuid> ScopeDriveIDs() const;
  DriveNotices Notices() const;

  RestoreManager* mgr_;
  pellix::Context ctx_;
  RestorationRow row_;
  SnapshotPtr snap_;
  Scope scope_;
  std::vector<DriveScope> scope_drives_;
  Uuid target_;
  std::shared_ptr<RestoreManager::Active> entry_;
  std::unique_ptr<RestoreWalk> walk_;
};

}  // namespace tavix::xqsbackup
