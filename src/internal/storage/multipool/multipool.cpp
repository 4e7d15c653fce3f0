/*
 * Brings each usable storage pool into service and takes it out again, following the events of the
 * storage service. The event handlers, the first pass in Start and the pass after a restore all
 * lead to ProvisionPool or RemovePool. The state table they share decides who may act: only a swap
 * from unknown to provisioning lets a pool through. Provisioning itself runs on the caller's
 * thread, with retries that end when the manager stops, while state updates go out as background
 * tasks. Callbacks have to be added before Start.
 */
#include "internal/storage/multipool/multipool.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <system_error>

#include "internal/tvdc/helper/helper.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pellix/path/path.h"

namespace tavix::multipool {

namespace subscriber = pellix::observer::subscriber;

namespace {

// The array size has to match the list: with a larger size the spare elements would be empty
// views, and an empty status, which the events use for a pool that is gone, would count as usable.
constexpr std::array<std::string_view, 11> kUsableStatuses = {
    "atRisk",    "syncing",          "updating",         "expanding",           "repairing",            "scrubbing",
    "scrubbingPaused", "fullyOperational", "noDataProtectionYet", "raidBadBlocksAtRisk", "raidBadBlocksDetected"};

// With these two statuses the pool's own status says nothing about its health, so IsUsable turns
// to the data status instead.
bool IsFoundStatus(std::string_view status) { return status == "korvStorageFound" || status == "knavStorageFound"; }

template <typename Fn>
void Append(std::vector<Fn>& list, std::initializer_list<Fn> fns) {
  // Empty functions are left out here, so the loops that run the callbacks can call each element
  // without a check.
  for (const auto& fn : fns) {
    if (fn) list.push_back(fn);
  }
}

}  // namespace

// Only a provisioned pool depends on storage_found: it reads as restricted with found storage and
// as successful without. The switch has no default, so a value outside the enumeration also ends
// in unknown.
std::string_view InitializingStatus(ProvisionState state, bool storage_found) {
  switch (state) {
    case ProvisionState::kProvisioning:
      return "inProgress";
    case ProvisionState::kProvisioned:
      return storage_found ? "restricted" : "successful";
    case ProvisionState::kFailed:
      return "failed";
    case ProvisionState::kUnknown:
      break;
  }
  return "unknown";
}

bool IsUsableStatus(std::string_view status) {
  return std::find(kUsableStatuses.begin(), kUsableStatuses.end(), status) != kUsableStatuses.end();
}

// Being mounted is required in every case. A mounted pool with status korvStorageFound and data
// status syncing is usable; the same pool with a data status outside the list is not.
bool IsUsable(const storage::Pool& pool) {
  if (pool.mount_status != "mounted") return false;
  return IsUsableStatus(IsFoundStatus(pool.status) ? pool.data_status : pool.status);
}

// --- State table -----------------------------------------------------------------------

ProvisionState PoolProvisionState::Get(const std::string& pool_id) const {
  // A pool without an entry reads as unknown, here and in the other methods of the table. Callers
  // therefore cannot tell a pool never seen from one that was reset.
  std::lock_guard lock(mu_);
  auto it = states_.find(pool_id);
  return it == states_.end() ? ProvisionState::kUnknown : it->second;
}

std::map<std::string, ProvisionState> PoolProvisionState::GetAll() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can walk it while other threads change the
  // table.
  return states_;
}

void PoolProvisionState::Set(const std::string& pool_id, ProvisionState state) {
  std::lock_guard lock(mu_);
  states_[pool_id] = state;
}

void PoolProvisionState::Unset(const std::string& pool_id) {
  std::lock_guard lock(mu_);
  states_.erase(pool_id);
}

// Reads and erases under one lock, so of two removals at the same time just one gets the old
// state. The flag tells a missing entry from one stored as unknown.
std::pair<ProvisionState, bool> PoolProvisionState::UnsetReturn(const std::string& pool_id) {
  std::lock_guard lock(mu_);
  auto it = states_.find(pool_id);
  if (it == states_.end()) return {ProvisionState::kUnknown, false};
  auto state = it->second;
  states_.erase(it);
  return {state, true};
}

// The gate for provisioning. A missing entry compares equal to unknown, so a pool seen for the
// first time passes and gets its entry here. On a mismatch nothing is stored, not even an empty
// entry.
bool PoolProvisionState::CompareAndSwap(const std::string& pool_id, ProvisionState old_state, ProvisionState new_state) {
  std::lock_guard lock(mu_);
  auto it = states_.find(pool_id);
  auto current = it == states_.end() ? ProvisionState::kUnknown : it->second;
  if (current != old_state) return false;
  states_[pool_id] = new_state;
  return true;
}

ProvisionState PoolProvisionState::Swap(const std::string& pool_id, ProvisionState new_state) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry alone, so the old state is still there to be exchanged;
  // for a new entry the state before it was unknown.
  auto [it, inserted] = states_.try_emplace(pool_id, new_state);
  if (inserted) return ProvisionState::kUnknown;
  return std::exchange(it->second, new_state);
}

// --- Manager ---------------------------------------------------------------------------

struct Manager::Subscriptions {
  storage::ServicePtr service;
  subscriber::SubscriberPtr<storage::PoolStatusChangedEvent> status;
  subscriber::SubscriberPtr<storage::PoolRemovedEvent> removed;
  subscriber::SubscriberPtr<storage::PoolMountStatusChangedEvent> mount;
  subscriber::SubscriberPtr<storage::PoolAddedEvent> added;
  subscriber::SubscriberPtr<storage::PoolDataStatusChangedEvent> data;

  void Unregister() const {
    service->EventObservable(storage::events::kPoolStatusChanged)->Unregister(status);
    service->EventObservable(storage::events::kPoolRemoved)->Unregister(removed);
    service->EventObservable(storage::events::kPoolMountStatusChanged)->Unregister(mount);
    service->EventObservable(storage::events::kPoolAdded)->Unregister(added);
    service->EventObservable(storage::events::kPoolDataStatusChanged)->Unregister(data);
  }
};

Manager::Manager(ManagerOptions options)
    : options_((pellix::MustHave(options.Check()), std::move(options))),
      log_(options_.logger ? options_.logger : pellix::logger::Discard()),
      clock_(options_.clock ? *options_.clock : pellix::clock::System()),
      root_(pellix::WithCancel(pellix::Context::Background())),
      ctx_(root_.first),
      pool_({.name = "multipool", .workers = std::max<std::size_t>(options_.workers, 2), .logger = log_}) {
  tasks_ = std::make_unique<pellix::executor::TaskGroup>(pool_, ctx_);
  // Not tied to ctx_, unlike tasks_, so cancelling the manager's context does not reach the tasks
  // that wait for removal callbacks.
  detached_ = std::make_unique<pellix::executor::TaskGroup>(pool_);
}

Manager::~Manager() {
  // Does nothing if Start was never called, so both groups are stopped here as well. Their tasks
  // use this object and have to end before its members go.
  Stop();
  tasks_->Stop();
  detached_->Stop();
}

// The callback lists have no lock, while worker threads walk them once the manager runs, so add
// callbacks before Start. They are called in the order in which they were added.
void Manager::AddPreProvisionCallback(std::initializer_list<ProvisionHookFn> fns) { Append(pre_provision_, fns); }
void Manager::AddOnProvisioningCallback(std::initializer_list<ProvisionHookFn> fns) { Append(on_provisioning_, fns); }
void Manager::AddPostProvisionCallback(std::initializer_list<ProvisionHookFn> fns) { Append(post_provision_, fns); }
void Manager::AddOnStoragePoolReadyCallback(std::initializer_list<OnStoragePoolReadyFn> fns) { Append(on_ready_, fns); }
void Manager::AddOnStoragePoolCreatedCallback(std::initializer_list<OnStoragePoolCreatedFn> fns) {
  Append(on_created_, fns);
}
void Manager::AddOnStoragePoolNotReadyCallback(std::initializer_list<OnStoragePoolNotReadyFn> fns) {
  Append(on_not_ready_, fns);
}
void Manager::AddOnStoragePoolRemovedCallback(std::initializer_list<OnStoragePoolRemovedFn> fns) {
  Append(on_removed_, fns);
}
void Manager::AddOnProvisionStateUpdatedCallback(std::initializer_list<OnProvisionStateUpdatedFn> fns) {
  Append(on_state_updated_, fns);
}

// A task the group does not take is logged and dropped. Callers get no result, and the callbacks
// inside that task do not run.
void Manager::Go(pellix::executor::TaskGroup& group, pellix::executor::Task task) {
  if (auto st = group.Go(std::move(task)); !st) log_->Warn("storage manager task not started: {}", st.error());
}

void Manager::Start(storage::ServicePtr service) {
  // The null check comes first, so a call without a service does not use up the one start.
  // started_ is never reset, so a stopped manager cannot be started again.
  if (!service || started_.exchange(true)) return;
  storage_ = std::move(service);

  // Runs before the subscriptions exist, so old records are gone before events for the same pools
  // come in. It may hold Start up, but waits for the callbacks no longer than
  // drop_records_timeout.
  DropRecordsOfMissingPools();

  auto subs = std::make_unique<Subscriptions>();
  subs->service = storage_;
  subs->status = subscriber::New<storage::PoolStatusChangedEvent>(
      [this](const storage::PoolStatusChangedEvent& e) { OnPoolStatusChange(e); });
  subs->removed = subscriber::New<storage::PoolRemovedEvent>(
      [this](const storage::PoolRemovedEvent& e) {
        // A deletion that failed leaves the pool in place: its drives must not go with it.
        if (e.status == storage::operation_status::kFailed) {
          log_->Warn("storage pool {} removal failed, keeping it", e.pool_id);
          return;
        }
        RemovePool(*tasks_, e.pool_id, true);
      });
  subs->mount = subscriber::New<storage::PoolMountStatusChangedEvent>(
      [this](const storage::PoolMountStatusChangedEvent& e) { OnMountStatusChange(e); });
  subs->added = subscriber::New<storage::PoolAddedEvent>([this](const storage::PoolAddedEvent& e) { OnPoolAdded(e); });
  subs->data = subscriber::New<storage::PoolDataStatusChangedEvent>(
      [this](const storage::PoolDataStatusChangedEvent& e) { OnPoolDataStatusChange(e); });
  storage_->EventObservable(storage::events::kPoolStatusChanged)->Register(subs->status);
  storage_->EventObservable(storage::events::kPoolRemoved)->Register(subs->removed);
  storage_->EventObservable(storage::events::kPoolMountStatusChanged)->Register(subs->mount);
  storage_->EventObservable(storage::events::kPoolAdded)->Register(subs->added);
  storage_->EventObservable(storage::events::kPoolDataStatusChanged)->Register(subs->data);
  subscriptions_ = std::move(subs);

  // Read after subscribing: a pool offered twice (event and this pass) is provisioned
  // once, by whichever swaps its state first.
  std::vector<storage::Pool> pools;
  // A failed read is logged and leaves the list empty; the manager still starts and provisions
  // pools as events arrive.
  if (auto storage = storage_->GetStorage(); storage) {
    pools = std::move(storage->pools);
  } else {
    log_->Error("failed to get storage pools: {}", storage.error());
  }
  // Runs in the background because provisioning blocks its thread, retries included. The pools are
  // handled one after another, so a slow one delays those behind it.
  Go(*tasks_, [this, pools = std::move(pools)](const pellix::Context&) {
    for (const auto& pool : pools) {
      if (IsUsable(pool)) ProvisionPool(false, pool);
    }
  });
}

void Manager::Stop() {
  // started_ is tested first, so a stop before the start does not mark the manager as stopped. A
  // second stop returns at once, without waiting for the first.
  if (!started_ || stopped_.exchange(true)) return;
  // Cancelling comes before the wait: it ends the retry loops, which would otherwise keep Wait
  // blocked until their budget is spent. Unregistering next keeps new events from adding work.
  root_.second();
  if (subscriptions_) subscriptions_->Unregister();
  // Tasks already queued still run (their context is done); then the group is closed.
  tasks_->Wait();
  tasks_->Stop();
}

// --- Queries ---------------------------------------------------------------------------

bool Manager::IsAnyStorageReady() const {
  auto all = states_.GetAll();
  return std::any_of(all.begin(), all.end(), [](const auto& kv) { return kv.second == ProvisionState::kProvisioned; });
}

// Reads the check the other way round: any error it returns counts as found storage. Before Start
// the check succeeds, so the answer is false.
bool Manager::IsStorageFound(const std::string& pool_id) const {
  if (pool_id.empty()) return false;
  return !CheckPoolNotStorageFound(pool_id);
}

pellix::Status Manager::CheckPoolNotStorageFound(const std::string& pool_id) const {
  if (pool_id.empty() || !storage_) return pellix::Ok();
  return storage_->CheckPoolNotStorageFound(pool_id);
}

pellix::Result<storage::Pool> Manager::GetStoragePoolByID(const std::string& pool_id) const {
  if (!storage_) return pellix::Failf("storage service not started");
  PX_ASSIGN_OR_RETURN(auto storage, storage_->GetStorage());
  for (auto& pool : storage.pools) {
    // The pool is moved out of the local snapshot, which is dropped on return anyway.
    if (pool.id == pool_id) return std::move(pool);
  }
  return pellix::Fail(kErrPoolIDNotFound);
}

// The record and the state are read one after the other, not under a common lock, so the state can
// be newer than the record.
pellix::Result<StoragePool> Manager::GetStoragePool(const std::string& pool_id) const {
  PX_ASSIGN_OR_RETURN(auto pool, GetStoragePoolByID(pool_id));
  auto state = states_.Get(pool.id);
  return StoragePool{std::move(pool), state};
}

pellix::Result<std::string> Manager::GetStoragePoolStatus(const std::string& pool_id) const {
  if (!storage_) return pellix::Failf("storage service not started");
  auto status = storage_->GetPoolStatus(pool_id);
  // Turns the service's not-found error into the one GetStoragePoolByID gives, so callers have a
  // single error to compare with; other errors pass unchanged.
  if (!status && pellix::KindOf(status.error()) == pellix::Kind::kNotFound) return pellix::Fail(kErrPoolIDNotFound);
  return status;
}

pellix::Result<std::vector<StoragePool>> Manager::GetAllStoragePools() const {
  if (!storage_) return pellix::Failf("storage service not started");
  PX_ASSIGN_OR_RETURN(auto storage, storage_->GetStorage());
  std::vector<StoragePool> out;
  out.reserve(storage.pools.size());
  for (auto& pool : storage.pools) {
    // The state has to be looked up before the pool is moved into the result, because the move may
    // leave its id empty.
    auto state = states_.Get(pool.id);
    out.push_back({std::move(pool), state});
  }
  return out;
}

ProvisionState Manager::GetProvisionState(const std::string& pool_id) const { return states_.Get(pool_id); }

std::map<std::string, ProvisionState> Manager::GetAllProvisionStates() const { return states_.GetAll(); }

// Only provisioned pools without found storage count. With pool 1 failed, pool 2 found and pools 3
// and 4 provisioned, the result is the id of pool 3.
pellix::Result<std::string> Manager::GetMinPoolID() const {
  auto pools = GetAllStoragePools();
  if (!pools) return pellix::Fail(pellix::Wrap(std::move(pools).error(), "get all storage pools failed"));
  // Points into the vector held by pools, which lives until the function returns.
  const StoragePool* min = nullptr;
  for (const auto& p : *pools) {
    if (p.provision_state != ProvisionState::kProvisioned || p.pool.is_tavix_storage_found) continue;
    if (min == nullptr || p.pool.number < min->pool.number) min = &p;
  }
  if (min == nullptr) return pellix::Fail(kErrPoolIDNotFound);
  return min->pool.id;
}

// --- Events ----------------------------------------------------------------------------

void Manager::OnMountStatusChange(const storage::PoolMountStatusChangedEvent& event) {
  auto record = GetStoragePoolByID(event.pool_id);
  if (!record) {
    log_->Error("failed to get storages on mount status change: {}", record.error());
    return;
  }
  // Usable includes mounted, so an event about an unmount ends here once the record shows it. The
  // mismatch below is reached when the record says mounted and the event says something else.
  if (!IsUsable(*record)) return;
  if (event.status == record->mount_status) {
    ProvisionPool(false, *record);
    return;
  }
  log_->Error("mount status mismatch: storage has {}, event has {}", record->mount_status, event.status);
}

void Manager::OnPoolStatusChange(const storage::PoolStatusChangedEvent& event) {
  auto record = GetStoragePoolByID(event.pool_id);
  if (!record) {
    // Without a record there is nothing to provision, but a removal needs only the id. An empty
    // status means the pool is gone, so its table entry is erased too; any other unusable status
    // just resets it to unknown.
    if (!IsUsableStatus(event.status)) {
      RemovePool(*tasks_, event.pool_id, event.status.empty());
    } else {
      log_->Error("failed to get storages on pool status change: {}", record.error());
    }
    return;
  }
  if (record->is_tavix_storage_found) {
    // An empty old status marks a pool that has just appeared. Its state from earlier is cleared,
    // as ProvisionPool would skip a pool that is still marked provisioned or failed.
    if (event.old_status.empty()) states_.Set(record->id, ProvisionState::kUnknown);
    ReconcileFoundPool(event.status.empty(), *record);
    return;
  }
  if (!IsUsableStatus(event.status)) {
    RemovePool(*tasks_, event.pool_id, event.status.empty());
    return;
  }
  // Acts only if the record agrees with the event. The full usability test follows because the
  // event's status says nothing about the mount; an unmounted pool waits for its mount event.
  if (event.status == record->status) {
    if (IsUsable(*record)) ProvisionPool(false, *record);
    return;
  }
  log_->Error("pool status mismatch: storage has {}, event has {}", record->status, event.status);
}

void Manager::OnPoolDataStatusChange(const storage::PoolDataStatusChangedEvent& event) {
  auto record = GetStoragePoolByID(event.pool_id);
  if (!record) {
    log_->Error("failed to get storages on pool data status change: {}", record.error());
    return;
  }
  // The data status decides for found pools only. The entry is kept in the table, since the pool
  // itself is still there.
  if (record->is_tavix_storage_found) ReconcileFoundPool(false, *record);
}

void Manager::ReconcileFoundPool(bool unset, const storage::Pool& record) {
  if (IsUsable(record)) {
    ProvisionPool(false, record);
  } else {
    RemovePool(*tasks_, record.id, unset);
  }
}

void Manager::OnPoolAdded(const storage::PoolAddedEvent& event) {
  // Only a creation that succeeded leaves a mark. It stays until the pool first becomes ready,
  // when the created callbacks run, or until the pool is removed.
  if (event.status != "successful") return;
  {
    std::lock_guard lock(created_mu_);
    newly_created_.insert(event.pool_id);
  }
  log_->Debug("newly created pool {} added", event.pool_id);
}

// --- Provisioning ----------------------------------------------------------------------

void Manager::ProvisionPool(bool synchronous, const storage::Pool& pool) {
  // The same pool can arrive from an event and from the first pass at once; the swap lets exactly
  // one of them go on.
  if (!states_.CompareAndSwap(pool.id, ProvisionState::kUnknown, ProvisionState::kProvisioning)) {
    log_->Debug("skip provisioning storage pool {}: provision state is {}, not unknown", pool.id,
                static_cast<int>(states_.Get(pool.id)));
    return;
  }
  EmitPoolProvisionStateUpdate(pool.id, ProvisionState::kProvisioning, pool.is_tavix_storage_found);
  log_->Info("start to provision storage pool {}, mount point {}", pool.id, pool.mount_point);

  auto fail = [&] {
    // Swaps instead of setting, so that a pool removed during the attempts keeps the state the
    // removal gave it and no failed update is sent.
    if (states_.CompareAndSwap(pool.id, ProvisionState::kProvisioning, ProvisionState::kFailed)) {
      EmitPoolProvisionStateUpdate(pool.id, ProvisionState::kFailed, pool.is_tavix_storage_found);
    }
  };
  // Checked before the retries, because the pool record is fixed for this call and another attempt
  // would see the same empty path.
  if (pool.mount_point.empty()) {
    log_->Error("failed to provision storage pool {}: mount point is empty", pool.id);
    fail();
    return;
  }

  // Every attempt runs on the manager context, so once it ends (the stop) no further
  // attempt can succeed: the retries end with it instead of holding the stop up until the
  // budget is spent.
  // One attempt is bounded by the budget as well: a configuration service that takes the
  // request and never answers holds neither the pool nor the caller's task beyond it.
  int attempts = 0;
  auto st = pellix::clock::Retry(ctx_, clock_, options_.retry, [&] {
    if (++attempts > 1) log_->Info("provisioning storage pool {}: attempt {}", pool.id, attempts);
    pellix::Status tried = pellix::Ok();
    // A budget of zero or less means no limit for the single attempt. Passing it to WithTimeout
    // would give a context that has expired before the work begins.
    if (options_.retry.budget <= pellix::clock::Duration::zero()) {
      tried = Provision(ctx_, pool);
    } else {
      auto [attempt, cancel] = pellix::WithTimeout(ctx_, options_.retry.budget);
      tried = Provision(attempt, pool);
    }
    if (!tried) log_->Warn("provisioning storage pool {}: attempt {} failed: {}", pool.id, attempts, tried.error());
    return tried;
  });
  if (!st) {
    log_->Error("failed to provision storage pool {}: {}", pool.id, st.error());
    fail();
    return;
  }
  log_->Info("provisioned storage pool {} successfully", pool.id);
  if (states_.CompareAndSwap(pool.id, ProvisionState::kProvisioning, ProvisionState::kProvisioned)) {
    EmitPoolProvisionStateUpdate(pool.id, ProvisionState::kProvisioned, pool.is_tavix_storage_found);
  }

  StoragePoolReadyData data{pool.id, pool.mount_point, pool.status, pool.is_tavix_storage_found};
  // After a restore the caller needs the pool fully in service before it goes on to the next one.
  // Elsewhere the callbacks are queued, so they do not hold up the event or the first pass.
  if (synchronous) {
    RunReady(ctx_, data);
  } else {
    Go(*tasks_, [this, data = std::move(data)](const pellix::Context& ctx) { RunReady(ctx, data); });
  }
}

void Manager::RunReady(const pellix::Context& ctx, const StoragePoolReadyData& data) {
  // The ready callbacks come first, so a created callback finds a pool for which they have already
  // run.
  for (const auto& fn : on_ready_) fn(ctx, data);
  CheckAndHandleNewlyCreatedPools(ctx, data.id, data.status);
}

void Manager::CheckAndHandleNewlyCreatedPools(const pellix::Context& ctx, const std::string& pool_id,
                                              const std::string& status) {
  {
    std::lock_guard lock(created_mu_);
    // Erasing is also the test: whoever removes the mark runs the created callbacks, so a pool
    // that becomes ready again later does not run them twice. The lock is released before the
    // callbacks, which may take long.
    if (newly_created_.erase(pool_id) == 0) return;
  }
  log_->Debug("newly created pool {} consumed", pool_id);
  StoragePoolCreatedData data{pool_id, status};
  for (const auto& fn : on_created_) fn(ctx, data);
}

// Runs the stages in a fixed order: pre-provision hooks, workspace, provisioning hooks,
// post-provision hooks. The first failure ends the attempt, and a retry starts again from the
// first hook, so hooks have to bear being run more than once for a pool.
pellix::Status Manager::Provision(const pellix::Context& ctx, const storage::Pool& pool) {
  std::error_code ec;
  // The firmware's mount point is a path of the host, seen here under the host root.
  const auto marker = pellix::path::Join({tvpath::HostDir(pool.mount_point), tvpath::kServiceFolder, "homes"});
  // An error while looking counts as not there, so the detail then reports the pool as not set up
  // yet, the same as for a missing homes folder.
  const bool ready = std::filesystem::exists(marker, ec) && !ec;
  ProvisionDetail detail{!ready, pool.id, pool.mount_point, pool.status, pool.is_tavix_storage_found};

  // Each step is logged as it begins and as it ends, so a step that stalls is the last
  // one begun.
  auto run = [&](std::string_view what, std::size_t i, std::size_t n, const auto& step) -> pellix::Status {
    // The steady clock keeps the measured time right when the system time is changed during a
    // step.
    const auto began = std::chrono::steady_clock::now();
    log_->Info("provisioning storage pool {}: {} {} of {}", pool.id, what, i + 1, n);
    auto st = step();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    log_->Info("provisioning storage pool {}: {} {} of {} {} after {} ms", pool.id, what, i + 1, n,
               st ? "done" : "failed", ms.count());
    return st;
  };
  for (std::size_t i = 0; i < pre_provision_.size(); ++i) {
    // The hook gets the attempt's context and has to heed it, since the time limit of an attempt
    // works only through that context.
    if (auto st = run("pre-provision hook", i, pre_provision_.size(), [&] { return pre_provision_[i](ctx, detail); });
        !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "pre provision"));
    }
  }
  const auto& user = tvdc::helper::Get().drive_user;
  const auto path = tvpath::GetServicePathByStoragePoolID(pool.id).String();
  // The provisioning hooks come after this step and can rely on an initialised workspace; the
  // pre-provision hooks cannot.
  if (auto st = run("workspace init", 0, 1, [&] { return options_.workspace->Init(ctx, path, user, user); }); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "tvdc drive workspace init"));
  }
  for (std::size_t i = 0; i < on_provisioning_.size(); ++i) {
    if (auto st = run("provisioning hook", i, on_provisioning_.size(), [&] { return on_provisioning_[i](ctx, detail); });
        !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "on provisioning"));
    }
  }
  for (std::size_t i = 0; i < post_provision_.size(); ++i) {
    if (auto st = run("post-provision hook", i, post_provision_.size(), [&] { return post_provision_[i](ctx, detail); });
        !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "post provision"));
    }
  }
  return pellix::Ok();
}

pellix::Status Manager::Unprovision(const std::string& pool_id) {
  // Uses a context of its own, as the manager's may already be cancelled when a pool is removed.
  // The 30 seconds keep a close that does not answer from holding up the removal.
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(30));
  return options_.workspace->Close(ctx, tvpath::GetServicePathByStoragePoolID(pool_id).String());
}

// With unset the entry is erased and the removed callbacks run; without it the entry stays as
// unknown. Either way the pool can be provisioned again later. The group decides where those
// callbacks run: DropPoolRecords passes its own so that it can wait for them.
void Manager::RemovePool(pellix::executor::TaskGroup& group, const std::string& pool_id, bool unset) {
  log_->Info("start to remove storage pool {}, unset: {}", pool_id, unset);
  // The state changes before any other work and in one step, so when two removals meet, only one
  // sees provisioned and closes the workspace.
  ProvisionState previous =
      unset ? states_.UnsetReturn(pool_id).first : states_.Swap(pool_id, ProvisionState::kUnknown);
  // A pool still provisioning, failed or unknown was not announced as in service, so there is
  // nothing to close or to report as not ready.
  if (previous == ProvisionState::kProvisioned) {
    if (auto st = Unprovision(pool_id); !st) log_->Warn("failed to close tvdc workspace: {}, error suppressed", st.error());
    Go(group, [this, pool_id](const pellix::Context& ctx) {
      StoragePoolNotReadyData data{pool_id};
      for (const auto& fn : on_not_ready_) fn(ctx, data);
    });
  }
  if (unset) {
    Go(group, [this, pool_id](const pellix::Context& ctx) {
      StoragePoolNotReadyData data{pool_id};
      for (const auto& fn : on_removed_) fn(ctx, data);
    });
  }
  // Sent only for a real change: removing a pool that was already unknown, such as one repeated by
  // a second event, sends no update.
  if (previous != ProvisionState::kUnknown) EmitPoolProvisionStateUpdate(pool_id, ProvisionState::kUnknown, false);
  {
    // Forgets the creation mark, or a pool with the same id that returns later would run the
    // created callbacks.
    std::lock_guard lock(created_mu_);
    newly_created_.erase(pool_id);
  }
  log_->Info("removed storage pool {} successfully", pool_id);
}

void Manager::EmitPoolProvisionStateUpdate(const std::string& pool_id, ProvisionState state, bool found) {
  // The data is captured by value because the task runs after this call has returned. Updates go
  // to tasks_ even if the removal was given another group.
  Go(*tasks_, [this, data = ProvisionStateUpdateData{pool_id, state, found}](const pellix::Context& ctx) {
    for (const auto& fn : on_state_updated_) fn(ctx, data);
  });
}

// --- Restore ---------------------------------------------------------------------------

void Manager::DropRecordsOfMissingPools() {
  if (!storage_) return;
  auto ids = storage_->GetUnknownPoolIDs();
  // A failure here is logged and the start goes on; the records stay as they are.
  if (!ids) {
    log_->Error("failed to get the pools this console no longer has: {}", ids.error());
    return;
  }
  if (ids->empty()) return;
  log_->Info(
      "dropping the records of {} storage pool(s) this console no longer has: they are rebuilt from the disks when the "
      "pools are reported",
      ids->size());
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), options_.drop_records_timeout);
  if (auto st = DropPoolRecords(ctx, *ids); !st) {
    log_->Error("failed to drop the records of the storage pools this console no longer has: {}", st.error());
  }
}

pellix::Status Manager::DropPoolRecords(const pellix::Context& ctx, const std::vector<std::string>& pool_ids) {
  // The removed callbacks run with a background context in a group of their own, and are
  // awaited only up to the deadline; they go on afterwards.
  auto own = std::make_shared<pellix::executor::TaskGroup>(pool_);
  for (const auto& id : pool_ids) RemovePool(*own, id, true);

  struct Done {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
  };
  // Shared for the same reason: the task may set the flag after this call has given up and its
  // stack frame is gone.
  auto done = std::make_shared<Done>();
  auto st = detached_->Go([own, done](const pellix::Context&) {
    own->Wait();
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  // If no task can wait in the background, this thread waits itself, then without a deadline.
  if (!st) {
    own->Wait();
    return pellix::Ok();
  }
  std::unique_lock lock(done->mu);
  // The flag is tested under the lock, so callbacks that finish before the wait begins are not
  // missed. An error means the deadline came first, not that a callback failed.
  if (!pellix::Wait(ctx, done->cv, lock, [&] { return done->done; })) {
    return pellix::Fail(pellix::Wrap(ctx.Err(), "pool removal callbacks are still running"));
  }
  return pellix::Ok();
}

// Provisions every pool anew after a restore, on the calling thread, and returns once each pool is
// done or given up. Pools that are not usable yet are looked at again for up to restore_retries
// rounds.
void Manager::PostRestoreProvision() {
  if (!storage_) return;
  // The ids returned by PostRestore are removed first, so that the listing below is worked through
  // with their state already cleared.
  for (const auto& id : storage_->PostRestore()) RemovePool(*tasks_, id, true);

  auto all = GetAllStoragePools();
  if (!all) {
    log_->Error("failed to get all storage pools: {}", all.error());
    return;
  }
  std::vector<storage::Pool> pending;
  for (const auto& p : *all) {
    if (IsUsable(p.pool)) {
      // A pool provisioned before the restore still has that state, and ProvisionPool would skip
      // it; the reset makes it run all stages again.
      states_.Set(p.pool.id, ProvisionState::kUnknown);
      ProvisionPool(true, p.pool);
    } else {
      log_->Info("post restore provision: pool {} not yet provisionable (mountStatus={}, status={}), will retry",
                 p.pool.id, p.pool.mount_status, p.pool.status);
      pending.push_back(p.pool);
    }
  }
  // The wait comes before each look. With 3 retries and a wait of 10 s, a pool that stays unusable
  // is given up after about 30 s, plus the time spent on provisioning others. A refresh that fails
  // uses up its round.
  for (int retry = 0; !pending.empty() && retry < options_.restore_retries; ++retry) {
    clock_.Sleep(pellix::Context::Background(), options_.restore_retry_wait);
    auto fresh = GetAllStoragePools();
    if (!fresh) {
      log_->Warn("post restore provision: failed to refresh storage pools: {}", fresh.error());
      continue;
    }
    std::vector<storage::Pool> still;
    for (const auto& old : pending) {
      auto it = std::find_if(fresh->begin(), fresh->end(), [&](const StoragePool& p) { return p.pool.id == old.id; });
      // A pool no longer listed leaves the waiting list without a warning.
      if (it == fresh->end()) continue;
      if (IsUsable(it->pool)) {
        log_->Info("post restore provision: pool {} now provisionable (mountStatus={}, status={})", it->pool.id,
                   it->pool.mount_status, it->pool.status);
        states_.Set(it->pool.id, ProvisionState::kUnknown);
        ProvisionPool(true, it->pool);
      } else {
        // Keeps the fresh record and not the old one, so the final warning shows the status last
        // seen.
        still.push_back(it->pool);
      }
    }
    pending = std::move(still);
  }
  for (const auto& p : pending) {
    log_->Warn("post restore provision: pool {} still not provisionable after {} retries (mountStatus={}, status={}), skipping",
               p.id, options_.restore_retries, p.mount_status, p.status);
  }
}

}  // namespace tavix::multipool
