// The manager's lifetime, its pool callbacks and background tasks, and the registry of
// backup folders.
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "internal/photobackup/internal.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/path/path.h"

namespace tavix::photobackup {

// ---- Signal ----

void Signal::Release() {
  {
    // The inner scope ends before notify_all, so a woken waiter does not run straight into a mutex
    // that is still held.
    std::lock_guard l(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

bool Signal::Released() const {
  std::lock_guard l(mu_);
  return released_;
}

// True means released; false means the deadline passed or the context was cancelled first. The
// result is the predicate's final value, so a release that coincides with either still counts.
bool Signal::WaitUntil(const pellix::Context& ctx, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock l(mu_);
  auto stop = ctx.token();
  return cv_.wait_until(l, stop, deadline, [&] { return released_; });
}

// Takes no context or deadline, so only Release ends it. A caller that must react to shutdown
// needs WaitUntil.
void Signal::Wait() const {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return released_; });
}

// ---- BackupPaths ----

void BackupPaths::AddDeviceID(const std::string& path, const std::string& user_id, const std::string& device_id) {
  std::lock_guard l(mu_);
  bool found = false;
  // A device belongs to one path at most, so adding it here takes it off the others. If phone A is
  // the only device on /x, adding it to /y erases /x. The iterator comes from erase in that case,
  // as the old one is no longer valid.
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (it->first == path) {
      it->second.devices.insert(device_id);
      found = true;
      ++it;
      continue;
    }
    it->second.devices.erase(device_id);
    if (it->second.devices.empty()) {
      it = paths_.erase(it);
    } else {
      ++it;
    }
  }
  if (!found) paths_[path] = Data{user_id, {device_id}};
}

void BackupPaths::RemoveDeviceID(const std::string& path, const std::string& device_id) {
  std::lock_guard l(mu_);
  auto it = paths_.find(path);
  if (it == paths_.end()) return;
  it->second.devices.erase(device_id);
  // An entry goes with its last device, so no stored path has an empty set. IsPhotoBackupPath
  // relies on this, reading an empty device list as no match.
  if (it->second.devices.empty()) paths_.erase(it);
}

BackupPaths::Match BackupPaths::Get(const std::string& path) const {
  const std::string clean = pellix::path::Clean(path);
  std::lock_guard l(mu_);
  for (const auto& [key, data] : paths_) {
    const std::string k = pellix::path::Clean(key);
    // The character after the prefix must be a separator: /a/b covers /a/b/c but not /a/bc. The
    // ends_with test serves the root "/", which already ends in one.
    bool under = clean == k || (clean.size() > k.size() && clean.starts_with(k) &&
                                (k.ends_with('/') || clean[k.size()] == '/'));
    if (!under) continue;
    return Match{key, data.user_id, std::vector<std::string>(data.devices.begin(), data.devices.end())};
  }
  return {};
}

// ---- PhotoBackup ----

namespace {
std::string NewInstanceID() {
  // One generator per thread, so no lock is needed around its state.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}
}  // namespace

// The comma expression checks the options before they are moved into o_. The initializers after it
// read o_ because the parameter has been moved from by then.
PhotoBackup::PhotoBackup(Options options)
    : o_((pellix::MustHave(options.Check()), std::move(options))),
      log_(o_.logger ? o_.logger : pellix::logger::Discard()),
      db_(IndexDB::Deps{.logger = log_, .quota = o_.quota, .pool_provisioned = o_.pool_provisioned,
                        .max_txn_bytes = o_.max_txn_bytes}),
      pending_(log_, [this] { return now(); }),
      instance_id_(NewInstanceID()) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  lifetime_ = ctx;
  cancel_ = cancel;
  pool_ = std::make_unique<pellix::executor::Pool>(pellix::executor::PoolOptions{
      .name = "photobackup", .workers = std::max<std::size_t>(o_.workers, 1), .max_queued = 1 << 16, .logger = log_});
  // The group holds on to the pool and the lifetime context, so both must be set up first.
  tasks_ = std::make_unique<pellix::executor::TaskGroup>(*pool_, lifetime_);
}

PhotoBackup::~PhotoBackup() { Teardown(); }

// The exchange lets only the first call through, so an explicit teardown followed by the
// destructor is fine. Order matters: cancelling makes Spawn refuse new work, then scans and tasks
// are stopped, and the databases close last so that no task is left using one.
void PhotoBackup::Teardown() {
  if (torn_down_.exchange(true)) return;
  cancel_();
  log_->Info("tearing down; aborting all scannings and closing all photo backup dbs");
  scans_.AbortByPrefix("");
  tasks_->Stop();
  pool_->Stop();
  if (auto st = db_.CloseAll(); !st) log_->Error("failed to close all photo backup db: {}", st.error());
  log_->Info("tear down successfully");
}

pellix::Status PhotoBackup::Spawn(std::string what, std::function<void(const pellix::Context&)> fn) {
  if (lifetime_.Done()) return pellix::Fail(pellix::Wrapf(pellix::Error(pellix::kCanceled), "{}: shutting down", what));
  // The name and function are moved into the task because it outlives this call. Exceptions end
  // here as a log entry instead of escaping into the worker.
  return tasks_->Go([this, what = std::move(what), fn = std::move(fn)](const pellix::Context& ctx) {
    try {
      fn(ctx);
    } catch (const std::exception& e) {
      log_->Error("{} stopped: {}", what, e.what());
    } catch (...) {
      log_->Error("{} stopped: unknown exception", what);
    }
  });
}

void PhotoBackup::OnStoragePoolReady(const pellix::Context& ctx, const std::string& pool_id) {
  if (lifetime_.Done()) return;
  CheckDatabase(ctx, pool_id);
}

void PhotoBackup::OnStoragePoolNotReady(const std::string& pool_id) {
  log_->Info("pool removed; aborting scannings and closing photo backup db in storage pool {}", pool_id);
  // The trailing slash keeps a pool at /p1 from also matching paths under /p10. Scans, organizing
  // and replay are aborted before the database they may be using is closed.
  const std::string prefix = tvpath::GetServicePathByStoragePoolID(pool_id).String() + "/";
  scans_.AbortByPrefix(prefix);
  AbortOrganizeByPrefix(prefix);
  AbortPendingReplay(pool_id);
  if (auto st = db_.Close(pool_id); !st) log_->Error("failed to close photo backup db: {}", st.error());
}

bool PhotoBackup::IsPhotoBackupPath(const std::string& path) { return !backup_paths_.Get(path).devices.empty(); }

std::string PhotoBackup::UserID(const model::User& user) { return boost::uuids::to_string(user.id); }

// A user without an applied policy has no pool, which is returned as an empty string.
std::string PhotoBackup::PoolOf(const model::User& user) {
  return user.applied_policy ? user.applied_policy->storage_pool_id : std::string();
}

std::unique_ptr<Manager> New(Options options) { return std::make_unique<PhotoBackup>(std::move(options)); }

}  // namespace tavix::photobackup
