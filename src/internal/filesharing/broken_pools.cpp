/*
 * Keeps a table of broken storage pools and the time each was first seen broken. One delayed scan
 * picks up pools that were already broken, while status events and provisioning results report
 * changes as they come. All of them write through SetExpire and UnsetExpire. Enter and Leave count
 * the calls in progress, so that Stop can turn new ones away and wait for the rest.
 */
#include "internal/filesharing/broken_pools.h"

#include "pkg/storage/records.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {

namespace ps = pkg::storage::pool_status;

bool IsBrokenPoolStatus(std::string_view status) {
  return status == ps::kFailed || status == ps::kSuspended || status == ps::kStorageNotFound;
}

BrokenPoolWatcher::BrokenPoolWatcher(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db,
                                     std::chrono::milliseconds first_scan_delay)
    : log_(std::move(log)),
      db_(std::move(db)),
      first_scan_delay_(first_scan_delay),
      ctx_cancel_(pellix::WithCancel(pellix::Context::Background())) {}

BrokenPoolWatcher::~BrokenPoolWatcher() { Stop(); }

void BrokenPoolWatcher::Start(std::shared_ptr<pkg::storage::Service> storage) {
  {
    const std::lock_guard lock(mu_);
    // Starts once at most and never after Stop. A null storage leaves started_ false, so a later
    // call can still start the watcher.
    if (started_ || stopped_ || !storage) return;
    started_ = true;
  }
  storage_ = std::move(storage);
  sub_ = pellix::observer::subscriber::New<pkg::storage::PoolStatusChangedEvent>(
      [this](const pkg::storage::PoolStatusChangedEvent& e) { OnStatusChanged(e); });
  storage_->Events().Observable(pkg::storage::events::kPoolStatusChanged)->Register(sub_);
  first_scan_ = std::thread([this] {
    std::unique_lock lock(mu_);
    // True means Stop came during the delay, and the thread ends without a scan. Otherwise the
    // scan is counted under this same lock, as Enter would do.
    if (cv_.wait_for(lock, first_scan_delay_, [this] { return stopped_; })) return;
    ++running_;
    lock.unlock();
    FirstUpdate();
    Leave();
  });
}

bool BrokenPoolWatcher::Enter() {
  const std::lock_guard lock(mu_);
  if (stopped_) return false;
  ++running_;
  return true;
}

void BrokenPoolWatcher::Leave() {
  {
    const std::lock_guard lock(mu_);
    --running_;
  }
  cv_.notify_all();
}

void BrokenPoolWatcher::Stop() {
  {
    const std::lock_guard lock(mu_);
    // A second call, such as the destructor's after an explicit Stop, ends here.
    if (stopped_) return;
    stopped_ = true;
  }
  // Each Acquire in this class is given this context, so it is cancelled before the waits below.
  ctx_cancel_.second();
  cv_.notify_all();
  if (storage_ && sub_) storage_->Events().Observable(pkg::storage::events::kPoolStatusChanged)->Unregister(sub_);
  if (first_scan_.joinable()) first_scan_.join();
  std::unique_lock lock(mu_);
  // The join covers only the scan thread; event and provisioning calls run on their callers'
  // threads and are waited for through the count.
  cv_.wait(lock, [this] { return running_ == 0; });
}

void BrokenPoolWatcher::OnStatusChanged(const pkg::storage::PoolStatusChangedEvent& e) {
  if (!Enter()) return;
  // A healthy status does not clear the record; only kProvisioned does that.
  if (IsBrokenPoolStatus(e.status)) SetExpire(e.pool_id);
  Leave();
}

void BrokenPoolWatcher::OnProvisionStateUpdated(const std::string& pool_id, PoolProvision state) {
  if (!Enter()) return;
  if (state == PoolProvision::kProvisioned) UnsetExpire(pool_id);
  if (state == PoolProvision::kFailed) SetExpire(pool_id);
  Leave();
}

void BrokenPoolWatcher::FirstUpdate() {
  auto storage = storage_->GetStorage();
  if (!storage) {
    log_->Error("failed to get storage: {}", storage.error());
    return;
  }
  for (const auto& pool : storage->pools) {
    if (IsBrokenPoolStatus(pool.status)) SetExpire(pool.id);
  }
}

// A failure is logged and not retried, so callers never see it.
void BrokenPoolWatcher::SetExpire(const std::string& pool_id) {
  // The first moment stays while the pool stays broken.
  auto st = [&]() -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx_cancel_.first));
    // A pool recorded at 10:00 and reported again at 10:05 keeps 10:00.
    PX_TRY(tvorm::Exec(conn,
                       "INSERT INTO file_sharing_broken_storage_pool_times (storage_pool_id, since) VALUES ($1, now()) "
                       "ON CONFLICT (storage_pool_id) DO NOTHING",
                       pool_id));
    return {};
  }();
  if (!st) log_->Error("on storage pool status changed: failed to insert storage pool status record: {}", st.error());
}

// Once the row is gone, the next break starts a new time. Deleting a pool that has no row changes
// nothing.
void BrokenPoolWatcher::UnsetExpire(const std::string& pool_id) {
  auto st = [&]() -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx_cancel_.first));
    PX_TRY(tvorm::Exec(conn, "DELETE FROM file_sharing_broken_storage_pool_times WHERE storage_pool_id = $1", pool_id));
    return {};
  }();
  if (!st) log_->Error("on storage pool status changed: failed to delete storage pool status record: {}", st.error());
}

}  // namespace tavix::filesharing
