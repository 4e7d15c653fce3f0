// Keeps the backup feature's copy of each tenant's directory users current: every 4
// hours for every tenant with a registered application, and on demand for one tenant.
// A pass reads the users delta query of Microsoft Graph from the tenant's stored delta
// link (everything when there is none), writes each page through the task store, marks
// the users a full read no longer returns as deleted and stores the new delta link.
// One pass runs per tenant at a time; an expired link is cleared and read in full at
// once, an authentication failure drops the cached Graph client and is retried after
// 1, 2, 4 and 8 seconds.
//
//   UserSyncManager sync(service, logger);
//   sync.Start();
//   auto done = sync.Trigger(tenant_id);   // closes when the pass ends
//   sync.Stop();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/clock/clock.h"
#include "pellix/executor/timer.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/thread/reaper.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/msgraph/client.h"

namespace tavix::m365backup {

// What the synchronisation needs of the task store.
class UserSyncStore {
 public:
  virtual ~UserSyncStore() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<M365Application>> ListApplications() = 0;
  [[nodiscard]] virtual pellix::Result<M365Application> GetTenantApplication(std::string_view tenant_id) = 0;
  [[nodiscard]] virtual pellix::Status UpdateTenantDeltaLink(std::string_view tenant_id, std::string_view link) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> GetActiveUserIDsForTenant(
      std::string_view tenant_id) = 0;
  [[nodiscard]] virtual pellix::Result<std::int64_t> CountUsersForTenant(std::string_view tenant_id) = 0;
  // One transaction: saves new and changed users, auto-enables new ones unless
  // `baseline`, marks removed ones deleted.
  [[nodiscard]] virtual pellix::Status SyncUsers(std::string_view tenant_id, const std::vector<User>& users,
                                                 bool baseline) = 0;
  [[nodiscard]] virtual pellix::Status MarkUsersDeleted(std::string_view tenant_id,
                                                        const std::vector<std::string>& user_ids) = 0;
};

// Any store with those operations, seen through the interface.
template <typename Store>
class UserSyncStoreOf final : public UserSyncStore {
 public:
  explicit UserSyncStoreOf(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  pellix::Result<std::vector<M365Application>> ListApplications() override { return store_->ListApplications(); }
  pellix::Result<M365Application> GetTenantApplication(std::string_view t) override {
    return store_->GetTenantApplication(t);
  }
  pellix::Status UpdateTenantDeltaLink(std::string_view t, std::string_view link) override {
    return store_->UpdateTenantDeltaLink(t, link);
  }
  pellix::Result<std::vector<std::string>> GetActiveUserIDsForTenant(std::string_view t) override {
    return store_->GetActiveUserIDsForTenant(t);
  }
  pellix::Result<std::int64_t> CountUsersForTenant(std::string_view t) override { return store_->CountUsersForTenant(t); }
  pellix::Status SyncUsers(std::string_view t, const std::vector<User>& users, bool baseline) override {
    return store_->SyncUsers(t, users, baseline);
  }
  pellix::Status MarkUsersDeleted(std::string_view t, const std::vector<std::string>& ids) override {
    return store_->MarkUsersDeleted(t, ids);
  }

 private:
  std::shared_ptr<Store> store_;
};

// What the synchronisation needs of the feature's facade.
class UserSyncService {
 public:
  virtual ~UserSyncService() = default;
  virtual UserSyncStore& Store() = 0;
  // The tenant's Graph client, built and cached by the facade.
  [[nodiscard]] virtual pellix::Result<msgraph::Client> GetGraphClient(const pellix::Context& ctx,
                                                                       std::string_view tenant_id) = 0;
  // Drops the tenant's cached client, so the next one signs in afresh.
  virtual void ForgetGraphClient(std::string_view tenant_id) = 0;
};

// Closed when the tenant's synchronisation ends; shared by every caller that asked for it.
class SyncDone {
 public:
  // Waits until the synchronisation ended (true) or ctx ended (false).
  bool Wait(const pellix::Context& ctx) const;
  bool Closed() const;

 private:
  friend class UserSyncManager;
  void Close();
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};
using SyncDonePtr = std::shared_ptr<SyncDone>;

// Whether an error of Graph means a refused token or permission ("401" or "403" in its text).
[[nodiscard]] bool IsAuthError(const pellix::Error& err);

class UserSyncManager {
 public:
  static constexpr auto kPeriod = std::chrono::hours(4);
  static constexpr int kMaxRetries = 4;
  static constexpr int kPageSize = 500;

  // Required: none (a test seam with its production default).
  struct Options {
    // The system clock when null: the periodic rounds then run on the shared timer, with
    // no thread of the manager's own between them.
    pellix::clock::Clock* clock = nullptr;
  };
  UserSyncManager(std::shared_ptr<UserSyncService> service, pellix::logger::LoggerPtr logger);
  UserSyncManager(std::shared_ptr<UserSyncService> service, pellix::logger::LoggerPtr logger, Options options);
  ~UserSyncManager();
  UserSyncManager(const UserSyncManager&) = delete;
  UserSyncManager& operator=(const UserSyncManager&) = delete;

  // Starts the periodic loop (a pass of every tenant at once, then every 4 hours).
  void Start();
  // Ends the loop and every running pass and waits for them.
  void Stop();

  // The completion of the tenant's synchronisation, starting one unless it runs.
  SyncDonePtr Trigger(std::string_view tenant_id);
  // Triggers every tenant with a registered application; does not wait.
  void TriggerAll();
  // Triggers and waits for the pass or for ctx: ok once the pass ended (whatever its
  // outcome), ctx's error when ctx ended first (the pass goes on).
  [[nodiscard]] pellix::Status SyncTenantUsers(const pellix::Context& ctx, std::string_view tenant_id);

  // One pass over the tenant's users.
  [[nodiscard]] pellix::Status DoSync(const pellix::Context& ctx, std::string_view tenant_id);

 private:
  void RunTenant(std::string tenant_id, SyncDonePtr done);
  void Loop();

  std::shared_ptr<UserSyncService> service_;
  pellix::logger::LoggerPtr logger_;
  pellix::clock::Clock& clock_;
  pellix::Context ctx_ = pellix::Context::Background();
  pellix::CancelFunc cancel_;

  std::mutex mu_;  // guards active_syncs_, started_, stopped_
  std::map<std::string, SyncDonePtr, std::less<>> active_syncs_;
  pellix::thread::Reaper tasks_;  // the loop (with a clock of the caller's) and every pass
  bool started_ = false;
  bool stopped_ = false;
  const bool own_ticks_;              // no clock given: the rounds run on ticker_
  pellix::executor::Ticker ticker_;  // last: stopped before the members its runs use go
};

}  // namespace tavix::m365backup
