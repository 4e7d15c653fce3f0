// Readiness of the storage pools. The manager follows the storage service's pool events,
// provisions every usable pool (its service folder set up through the configuration
// service, with the registered provisioning hooks, retried within a budget) and tells the
// registered managers when a pool becomes ready, stops being ready, is removed, is freshly
// created or changes provisioning state.
//
// Provisioning runs on the task that delivered the event (or the start-up pass, or the
// restore task); ready, not-ready, removed and state-updated callbacks each run on a
// background task of their own per occasion, in registration order within one list.
// All registration happens before Start; the lists are read-only afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/storage/service.h"

namespace tavix::multipool {

namespace storage = ::tavix::pkg::storage;

enum class ProvisionState : int { kUnknown = 0, kProvisioning = 1, kProvisioned = 2, kFailed = 3 };

// How a pool's state is shown to clients: "inProgress", "successful" ("restricted" for a
// read-only found pool), "failed", "unknown".
[[nodiscard]] std::string_view InitializingStatus(ProvisionState state, bool storage_found);

inline constexpr pellix::Sentinel kErrPoolIDNotFound{"pool id not found"};
// The storage service's read-only found-pool failure, under this package's name.
inline constexpr const pellix::Sentinel& kErrPoolStorageFound = storage::ErrPoolReadOnly;

// A status that still serves data (exact, case-sensitive).
[[nodiscard]] bool IsUsableStatus(std::string_view status);
// Mounted, and usable by its effective status (the data status of a found pool).
[[nodiscard]] bool IsUsable(const storage::Pool& pool);

// The state table: one lock held for each whole operation and nothing else.
class PoolProvisionState {
 public:
  [[nodiscard]] ProvisionState Get(const std::string& pool_id) const;
  [[nodiscard]] std::map<std::string, ProvisionState> GetAll() const;
  void Set(const std::string& pool_id, ProvisionState state);
  void Unset(const std::string& pool_id);
  // The previous state and whether there was an entry.
  std::pair<ProvisionState, bool> UnsetReturn(const std::string& pool_id);
  bool CompareAndSwap(const std::string& pool_id, ProvisionState old_state, ProvisionState new_state);
  ProvisionState Swap(const std::string& pool_id, ProvisionState new_state);

 private:
  mutable std::mutex mu_;
  std::map<std::string, ProvisionState> states_;
};

struct StoragePool {
  storage::Pool pool;
  ProvisionState provision_state = ProvisionState::kUnknown;
};

struct StoragePoolReadyData {
  std::string id;
  std::string mount_point;
  std::string status;
  bool is_tavix_storage_found = false;
};
struct StoragePoolNotReadyData {
  std::string id;
};
struct ProvisionStateUpdateData {
  std::string id;
  ProvisionState state = ProvisionState::kUnknown;
  bool is_tavix_storage_found = false;
};
struct StoragePoolCreatedData {
  std::string id;
  std::string status;
};
struct ProvisionDetail {
  bool is_workspace_first_init = false;
  std::string pool_id;
  std::string mount_point;
  std::string status;
  bool is_tavix_storage_found = false;
};

using OnStoragePoolReadyFn = std::function<void(const pellix::Context&, const StoragePoolReadyData&)>;
using OnStoragePoolNotReadyFn = std::function<void(const pellix::Context&, const StoragePoolNotReadyData&)>;
using OnStoragePoolRemovedFn = OnStoragePoolNotReadyFn;
using OnProvisionStateUpdatedFn = std::function<void(const pellix::Context&, const ProvisionStateUpdateData&)>;
using OnStoragePoolCreatedFn = std::function<void(const pellix::Context&, const StoragePoolCreatedData&)>;
using ProvisionHookFn = std::function<pellix::Status(const pellix::Context&, const ProvisionDetail&)>;

// The two configuration-service calls provisioning needs: a pool's drive workspace set
// up (owner user and group) and closed.
class Workspace {
 public:
  virtual ~Workspace() = default;
  [[nodiscard]] virtual pellix::Status Init(const pellix::Context& ctx, const std::string& path, const std::string& user,
                                            const std::string& group) = 0;
  [[nodiscard]] virtual pellix::Status Close(const pellix::Context& ctx, const std::string& path) = 0;
};

// Required: workspace (Check, when the manager is made); the rest are tuning values, each
// with its default, and a test seam.
struct ManagerOptions {
  pellix::logger::LoggerPtr logger;       // topic "storageManager"; optional: nothing logged
  std::shared_ptr<Workspace> workspace;  // each pool's service folder made and let go
  pellix::clock::Clock* clock = nullptr;  // the system clock when null
  // The retry budget of one provisioning.
  pellix::clock::BackoffPolicy retry{.initial = std::chrono::seconds(1),
                                     .max = std::chrono::seconds(60),
                                     .multiplier = 1.5,
                                     .jitter = 0.5,
                                     .budget = std::chrono::seconds(30)};
  // Pauses of the post-restore retries, and how many.
  pellix::clock::Duration restore_retry_wait = std::chrono::seconds(2);
  int restore_retries = 10;
  // The deadline of dropping the records of missing pools.
  pellix::clock::Duration drop_records_timeout = std::chrono::seconds(30);
  // Workers of the manager's own executor (callback tasks and the start-up pass).
  std::size_t workers = 8;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("multipool::ManagerOptions", {PX_MEMBER(workspace)});
  }
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void AddPreProvisionCallback(std::initializer_list<ProvisionHookFn> fns);
  void AddOnProvisioningCallback(std::initializer_list<ProvisionHookFn> fns);
  void AddPostProvisionCallback(std::initializer_list<ProvisionHookFn> fns);
  void AddOnStoragePoolReadyCallback(std::initializer_list<OnStoragePoolReadyFn> fns);
  void AddOnStoragePoolCreatedCallback(std::initializer_list<OnStoragePoolCreatedFn> fns);
  void AddOnStoragePoolNotReadyCallback(std::initializer_list<OnStoragePoolNotReadyFn> fns);
  void AddOnStoragePoolRemovedCallback(std::initializer_list<OnStoragePoolRemovedFn> fns);
  void AddOnProvisionStateUpdatedCallback(std::initializer_list<OnProvisionStateUpdatedFn> fns);

  // Drops the records of missing pools, subscribes to the pool events and provisions the
  // usable pools. Once.
  void Start(storage::ServicePtr service);
  // Ends the manager context, unsubscribes and waits for every background task.
  void Stop();

  [[nodiscard]] bool IsAnyStorageReady() const;
  [[nodiscard]] bool IsStorageFound(const std::string& pool_id) const;
  [[nodiscard]] pellix::Status CheckPoolNotStorageFound(const std::string& pool_id) const;
  [[nodiscard]] pellix::Result<StoragePool> GetStoragePool(const std::string& pool_id) const;
  // The pool's status alone (GetStoragePool(id).pool.status), without copying the storage.
  [[nodiscard]] pellix::Result<std::string> GetStoragePoolStatus(const std::string& pool_id) const;
  [[nodiscard]] pellix::Result<std::vector<StoragePool>> GetAllStoragePools() const;
  [[nodiscard]] ProvisionState GetProvisionState(const std::string& pool_id) const;
  [[nodiscard]] std::map<std::string, ProvisionState> GetAllProvisionStates() const;
  // The provisioned, not found pool with the smallest number.
  [[nodiscard]] pellix::Result<std::string> GetMinPoolID() const;

  // Forgets the pools that drives still name and the console no longer has.
  void DropRecordsOfMissingPools();
  // After a configuration restore: every usable pool is provisioned again, on this task.
  void PostRestoreProvision();

 private:
  struct Subscriptions;

  void OnMountStatusChange(const storage::PoolMountStatusChangedEvent& event);
  void OnPoolStatusChange(const storage::PoolStatusChangedEvent& event);
  void OnPoolDataStatusChange(const storage::PoolDataStatusChangedEvent& event);
  void OnPoolAdded(const storage::PoolAddedEvent& event);
  void ReconcileFoundPool(bool unset, const storage::Pool& record);
  [[nodiscard]] pellix::Result<storage::Pool> GetStoragePoolByID(const std::string& pool_id) const;

  void ProvisionPool(bool synchronous, const storage::Pool& pool);
  [[nodiscard]] pellix::Status Provision(const pellix::Context& ctx, const storage::Pool& pool);
  [[nodiscard]] pellix::Status Unprovision(const std::string& pool_id);
  void RunReady(const pellix::Context& ctx, const StoragePoolReadyData& data);
  void CheckAndHandleNewlyCreatedPools(const pellix::Context& ctx, const std::string& pool_id, const std::string& status);
  void RemovePool(pellix::executor::TaskGroup& group, const std::string& pool_id, bool unset);
  void EmitPoolProvisionStateUpdate(const std::string& pool_id, ProvisionState state, bool found);
  [[nodiscard]] pellix::Status DropPoolRecords(const pellix::Context& ctx, const std::vector<std::string>& pool_ids);
  // Queues a task on the manager's group; logs when it is refused.
  void Go(pellix::executor::TaskGroup& group, pellix::executor::Task task);

  ManagerOptions options_;
  pellix::logger::LoggerPtr log_;
  pellix::clock::Clock& clock_;
  PoolProvisionState states_;
  storage::ServicePtr storage_;

  std::mutex created_mu_;
  std::set<std::string> newly_created_;

  std::vector<ProvisionHookFn> pre_provision_, on_provisioning_, post_provision_;
  std::vector<OnStoragePoolReadyFn> on_ready_;
  std::vector<OnStoragePoolNotReadyFn> on_not_ready_;
  std::vector<OnStoragePoolRemovedFn> on_removed_;
  std::vector<OnProvisionStateUpdatedFn> on_state_updated_;
  std::vector<OnStoragePoolCreatedFn> on_created_;

  std::pair<pellix::Context, pellix::CancelFunc> root_;  // the manager context
  const pellix::Context& ctx_;
  pellix::executor::Pool pool_;
  // Tasks of the manager, on the manager context; made by Start.
  std::unique_ptr<pellix::executor::TaskGroup> tasks_;
  // Tasks that outlive a caller's deadline (the waits of DropPoolRecords).
  std::unique_ptr<pellix::executor::TaskGroup> detached_;
  std::unique_ptr<Subscriptions> subscriptions_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace tavix::multipool
