// RestorationRequests: the restoration operations of the backup service: creating a drive
// or mailbox restoration for users named by their principal names, listing and reading
// restorations with their users' names, cancelling one, what a restoration covers (its
// scope), opening its error log for download, and the hook that turns every change into a
// call of the registered status callback. It owns the RestoreManager that runs them.
//
//   restoremgr::RestorationRequests restores({.tasks = tm, .store = store, ...});
//   PX_TRY(restores.Manager().Start());
//   PX_ASSIGN_OR_RETURN(auto r, restores.CreateOneDriveRestorationByEmail(ctx, task_id, src, dst, 7,
//                                                                         {"root"}, "skip", false, ""));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/m365backup/restoration.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/fileio/fd.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/restoremgr/restore_manager.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/task/task_manager.h"

namespace tavix::m365backup::restoremgr {

// The restoration has no error log to offer.
inline constexpr pellix::Sentinel kErrNoErrorFile{"no error file available", pellix::Kind::kNotFound};

// An error log opened for download.
struct RestorationErrorLog {
  pellix::fileio::UniqueFd fd;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified{};
  std::string path;
};

// Required: tasks, store, resolve_pool_path (Check, when the requests are made); the
// others say what their absence means.
struct RestorationRequestsOptions {
  std::shared_ptr<TaskOpener> tasks;
  std::shared_ptr<TaskStore> store;
  pellix::logger::LoggerPtr logger;        // null: discard
  StoragePoolPathFunc resolve_pool_path;   // pool id -> the pool's service directory
  std::shared_ptr<RestoreJobRunner> jobs;  // null: the real connectors (a test seam)
  // Tests only, handed to the manager.
  std::chrono::milliseconds fallback_period = std::chrono::seconds(30);
  std::chrono::milliseconds progress_period = std::chrono::seconds(5);

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("restoremgr::RestorationRequestsOptions",
                                  {PX_MEMBER(tasks), PX_MEMBER(store), PX_MEMBER(resolve_pool_path)});
  }
};

class RestorationRequests {
 public:
  explicit RestorationRequests(RestorationRequestsOptions options);
  ~RestorationRequests();
  RestorationRequests(const RestorationRequests&) = delete;
  RestorationRequests& operator=(const RestorationRequests&) = delete;

  [[nodiscard]] RestoreManager& Manager() { return *manager_; }
  // The same manager for holders that share it; it stops calling this object's hook when
  // this object is destroyed.
  [[nodiscard]] std::shared_ptr<RestoreManager> SharedManager() const { return manager_; }

  // Replaces the status callback (one at most; an empty one removes it).
  void AddOnRestoreStatusChangedCallback(RestoreStatusChangedCallback fn);

  [[nodiscard]] pellix::Result<RestorationWithUsers> CreateOneDriveRestorationByEmail(
      const pellix::Context& ctx, std::string_view task_id, std::string_view source_email, std::string_view target_email,
      std::uint64_t version, const std::vector<std::string>& item_ids, std::string_view conflict_resolution,
      bool restore_permissions, std::string_view restore_path);
  // Message ids win over folder ids when both are given.
  [[nodiscard]] pellix::Result<RestorationWithUsers> CreateMailboxRestorationByEmail(
      const pellix::Context& ctx, std::string_view task_id, std::string_view source_email, std::string_view target_email,
      std::uint64_t version, const std::vector<std::string>& folder_ids, const std::vector<std::string>& message_ids,
      std::string_view conflict_resolution, std::string_view restore_path);

  // Newest first.
  [[nodiscard]] pellix::Result<std::vector<RestorationWithUsers>> ListRestorationsWithUsers(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::vector<RestorationWithUsers>> ListRestorationsWithUsersByTask(const pellix::Context& ctx,
                                                                                                  std::string_view task_id);
  // kErrRestorationNotFound (with the cause) when it cannot be read.
  [[nodiscard]] pellix::Result<RestorationWithUsers> GetRestorationWithUsers(const pellix::Context& ctx, std::string_view id);
  // kErrRestorationNotFound; kErrRestorationCannotBeCancelled ("...: status=succeeded") for
  // an ended one; a running one returns once it has ended.
  [[nodiscard]] pellix::Status CancelRestoration(const pellix::Context& ctx, std::string_view id);

  [[nodiscard]] pellix::Result<RestorationScope> GetRestorationScope(const pellix::Context& ctx, const RestorationWithUsers& r);

  // The restoration's error log, opened read-only without following links, from the
  // restore_error_logs folder of its task's pool only. kErrRestorationNotFound, or
  // kErrNoErrorFile when no log was recorded or the recorded one is gone.
  [[nodiscard]] pellix::Result<RestorationErrorLog> OpenRestorationErrorLog(const pellix::Context& ctx, std::string_view id);

  // The manager's status hook: computes the scope and calls the registered callback.
  void OnRestoreStatusChanged(const pellix::Context& ctx, const RestorationWithUsers& r);

 private:
  [[nodiscard]] pellix::Result<std::int64_t> EstimateOneDriveRestoreTotalItems(const pellix::Context& ctx,
                                                                               std::string_view task_id, std::string_view user_id,
                                                                               std::uint64_t version,
                                                                               const std::vector<std::string>& items);
  [[nodiscard]] pellix::Result<RestorationScope> GetOneDriveRestorationScope(const pellix::Context& ctx,
                                                                             const RestorationWithUsers& r);
  [[nodiscard]] pellix::Result<RestorationScope> GetMailboxRestorationScope(const pellix::Context& ctx,
                                                                            const RestorationWithUsers& r);
  [[nodiscard]] pellix::Result<RestorationWithUsers> Store(Restoration row, const User& source, const User& target);

  RestorationRequestsOptions options_;
  std::shared_ptr<RestoreManager> manager_;
  std::mutex callback_mu_;  // guards callback_
  RestoreStatusChangedCallback callback_;
};

}  // namespace tavix::m365backup::restoremgr
