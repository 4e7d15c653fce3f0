// Pending-index markers: a durable note, written before an upload's move into a backup
// folder, that the file still has to be indexed; the set of uploads being indexed that
// lookups wait for; and the replay of markers left by earlier runs of the process.
#include <sys/stat.h>

#include <algorithm>
#include <boost/uuid/string_generator.hpp>
#include <cerrno>
#include <cstring>

#include "internal/photobackup/internal.h"
#include "internal/tvpath/servicepath.h"
#include "pkg/tvorm/orm.h"

namespace tavix::photobackup {

namespace {

// Older markers are deleted by ReplayOne, while LoadPendingIndex leaves them out of the set that
// lookups wait for.
constexpr auto kMarkerLifetime = std::chrono::hours(24 * 7);
// Keeps lookups from waiting without end for an upload whose Done never comes. The warning in
// Snapshot spells this time out as text, so the two have to change together.
constexpr auto kPendingEviction = std::chrono::minutes(5);
// The count is stored in the marker, so it adds up across runs of the process.
constexpr std::int64_t kMaxAttempts = 5;
// A first exception is given one more try; the second deletes the marker.
constexpr std::int64_t kMaxPanics = 2;

}  // namespace

// ---- The pending set ----

PendingSet::PendingSet(pellix::logger::LoggerPtr log, std::function<std::chrono::system_clock::time_point()> now)
    : log_(std::move(log)), now_(std::move(now)) {}

// Three maps are kept in step: the upload's folder, its time of entry, and its signal under the
// folder. A repeated id is ignored, because a new signal would strand those who already wait on
// the first.
void PendingSet::Add(const std::string& folder, const std::string& upload_id) {
  std::lock_guard l(mu_);
  if (paths_.contains(upload_id)) return;
  by_path_[folder][upload_id] = std::make_shared<Signal>();
  paths_[upload_id] = folder;
  added_[upload_id] = now_();
}

// The caller holds mu_. An unknown id does nothing, so several cleanup paths may finish the same
// upload.
void PendingSet::DoneLocked(const std::string& upload_id) {
  auto it = paths_.find(upload_id);
  if (it == paths_.end()) return;
  // Copied because the erase below destroys the string it comes from.
  const std::string folder = it->second;
  paths_.erase(it);
  added_.erase(upload_id);
  if (auto f = by_path_.find(folder); f != by_path_.end()) {
    if (auto w = f->second.find(upload_id); w != f->second.end()) {
      w->second->Release();
      f->second.erase(w);
    }
    if (f->second.empty()) by_path_.erase(f);
  }
  // Wakes everyone who asked for changes in this folder. The entry is removed as well, so that the
  // next call to Changes gets a fresh signal and not one already released.
  if (auto c = changed_.find(folder); c != changed_.end()) {
    c->second->Release();
    changed_.erase(c);
  }
}

void PendingSet::Done(const std::string& upload_id) {
  std::lock_guard l(mu_);
  DoneLocked(upload_id);
}

// Callers share one signal per folder, which is released when the next upload there finishes or is
// evicted.
SignalPtr PendingSet::Changes(const std::string& folder) {
  std::lock_guard l(mu_);
  auto& s = changed_[folder];
  if (!s) s = std::make_shared<Signal>();
  return s;
}

// Returns the signals of the uploads still pending in the folder, after evicting those that are
// overdue. There is no timer: overdue uploads are found when a lookup asks for their folder.
std::vector<SignalPtr> PendingSet::Snapshot(const std::string& folder) {
  std::vector<std::string> evicted;
  std::vector<SignalPtr> out;
  {
    std::lock_guard l(mu_);
    const auto now = now_();
    if (auto f = by_path_.find(folder); f != by_path_.end()) {
      for (const auto& [id, _] : f->second) {
        if (now - added_[id] > kPendingEviction) evicted.push_back(id);
      }
    }
    // Evicted after the loop, because DoneLocked erases from the map that the loop walks.
    for (const auto& id : evicted) DoneLocked(id);
    // Looked up anew, since evicting the last upload removes the folder's entry.
    if (auto f = by_path_.find(folder); f != by_path_.end()) {
      for (const auto& [_, w] : f->second) out.push_back(w);
    }
  }
  // The hook and the log run after mu_ is released, so the hook may itself call into the set.
  if (snapshot_hook) snapshot_hook();
  for (const auto& id : evicted) log_->Warn("pending index: upload {} pending longer than 5m0s, evicting", id);
  return out;
}

bool PendingSet::Contains(const std::string& upload_id) const {
  std::lock_guard l(mu_);
  return paths_.contains(upload_id);
}

// ---- The finalize hook ----

bool PhotoBackup::BeforeFinalize(const fileupload::FinalizeEvent& event) {
  // A failure or exception in this bookkeeping gives false, "not tracking", and is not passed on
  // to the upload. True means that the marker is stored and lookups wait for the upload.
  try {
    if (event.asset_role == kRolePairedVideo) return false;
    auto m = backup_paths_.Get(event.final_path);
    if (m.folder.empty() || m.devices.empty()) return false;
    auto srv = tvpath::ParseServicePath(event.final_path);
    if (!srv) {
      log_->Warn("pending index: parse service path for upload {} failed: {}, not tracking", event.upload_id,
                 srv.error());
      return false;
    }
    // Holds what ReplayOne needs to recognize the file later (size, checksum, inode) and to index
    // it as the upload would have been. The instance id tells this process's markers from those of
    // earlier runs.
    PendingIndexEntry e{.upload_id = event.upload_id,
                        .final_path = event.final_path,
                        .size = event.size,
                        .checksum = event.checksum,
                        .local_id = event.local_id,
                        .create_date = event.create_date,
                        .asset_id = event.asset_id,
                        .asset_type = event.asset_type,
                        .asset_role = event.asset_role,
                        .created_at = now(),
                        .attempts = 0,
                        .inode = event.inode,
                        .panics = 0,
                        .instance_id = instance_id_};
    // The marker comes before the set: if it cannot be written there is nothing to undo and no
    // lookup is left waiting.
    if (auto st = db_.SetPendingIndex(lifetime_, srv->first.StoragePoolID(), e); !st) {
      log_->Warn("pending index: failed to record marker for upload {}: {}, not tracking", event.upload_id, st.error());
      return false;
    }
    pending_.Add(m.folder, event.upload_id);
    return true;
  } catch (const std::exception& e) {
    log_->Warn("pending index: recovered from panic for upload {}: {}", event.upload_id, e.what());
    return false;
  }
}

// Takes back both things BeforeFinalize did, the marker and the pending entry.
void PhotoBackup::AbortFinalize(const std::string& upload_id, const std::string& final_path) {
  DropPendingIndex(upload_id, final_path);
}

void PhotoBackup::DropPendingIndex(const std::string& upload_id, const std::string& path) {
  try {
    auto srv = tvpath::ParseServicePath(path);
    if (!srv) {
      log_->Debug("pending index: parse service path for upload {} failed: {}, skipping marker delete", upload_id,
                  srv.error());
    } else if (auto st = db_.DeletePendingIndex(lifetime_, srv->first.StoragePoolID(), upload_id); !st) {
      log_->Warn("pending index: failed to delete marker for upload {}: {}", upload_id, st.error());
    }
  } catch (const std::exception& e) {
    log_->Warn("pending index: recovered from panic dropping upload {}: {}", upload_id, e.what());
  }
  // Reached on every path, even when the marker could not be deleted, so that waiting lookups are
  // let go. A marker left behind is settled by a later replay.
  pending_.Done(upload_id);
}

// ---- Replay ----

void PhotoBackup::StartPendingReplay(const std::string& pool_id) {
  if (lifetime_.Done()) return;
  {
    std::lock_guard l(replay_mu_);
    // The insert fails when the pool is already being replayed, which keeps it to one replay at a
    // time.
    if (!replaying_.insert(pool_id).second) return;
    // A fresh flag, so that an abort meant for an earlier replay does not stop this one.
    replay_abort_[pool_id] = std::make_shared<std::atomic<bool>>(false);
  }
  // Done before the spawn, so that lookups already wait for these uploads when this call returns.
  auto ids = LoadPendingIndex(pool_id);
  auto st = Spawn("pending index replay", [this, pool_id, ids](const pellix::Context&) {
    // Retry starts as true, so a replay cut short by an exception is tried again.
    ReplayPoolState state{.checked = true, .retry = true};
    bool record = true;
    try {
      state.retry = ReplayPendingIndex(pool_id);
      // A replay ended by shutdown says nothing about the pool, so its state is not recorded.
      record = !lifetime_.Done();
    } catch (const std::exception& e) {
      log_->Error("pending index replay: recovered from panic in pool {}: {}", pool_id, e.what());
      // Uploads the replay never reached would otherwise hold up lookups until they are evicted.
      for (const auto& id : ids) pending_.Done(id);
    }
    {
      // Cleared before the state is recorded: whoever reads there that a retry is due finds the
      // pool free to start again.
      std::lock_guard l(replay_mu_);
      replaying_.erase(pool_id);
    }
    if (record) SetReplayPoolState(pool_id, state);
  });
  if (!st) {
    for (const auto& id : ids) pending_.Done(id);
    std::lock_guard l(replay_mu_);
    replaying_.erase(pool_id);
  }
}

// Returns the ids it put into the pending set, so that the caller can release them if the replay
// breaks off.
std::vector<std::string> PhotoBackup::LoadPendingIndex(const std::string& pool_id) {
  auto list = db_.ListPendingIndex(lifetime_, pool_id);
  if (!list) {
    log_->Error("pending index load: failed to list markers in pool {}: {}", pool_id, list.error());
    return {};
  }
  for (const auto& id : list->invalid) {
    log_->Warn("pending index load: invalid marker for upload {} in pool {}, deleting", id, pool_id);
    if (auto st = db_.DeletePendingIndex(lifetime_, pool_id, id); !st) {
      log_->Warn("pending index load: failed to delete invalid marker for upload {}: {}", id, st.error());
    }
  }
  std::vector<std::string> ids;
  const auto t = now();
  for (const auto& e : list->valid) {
    // Markers of this very process belong to uploads that it is still handling itself.
    if (e.instance_id == instance_id_) continue;
    if (t - e.created_at > kMarkerLifetime) continue;
    auto m = backup_paths_.Get(e.final_path);
    if (m.devices.empty()) continue;
    pending_.Add(m.folder, e.upload_id);
    ids.push_back(e.upload_id);
  }
  return ids;
}

// True means that markers are left for a later replay.
bool PhotoBackup::ReplayPendingIndex(const std::string& pool_id) {
  const auto started = std::chrono::steady_clock::now();
  // Listed again, because the ids from LoadPendingIndex leave out expired and unmapped markers,
  // which have to be settled or deferred too.
  auto list = db_.ListPendingIndex(lifetime_, pool_id);
  if (!list) {
    log_->Error("pending index replay: failed to list markers in pool {}: {}", pool_id, list.error());
    return true;
  }
  auto markers = std::move(list->valid);
  // Newest uploads first.
  std::stable_sort(markers.begin(), markers.end(),
                   [](const PendingIndexEntry& a, const PendingIndexEntry& b) { return a.created_at > b.created_at; });
  bool retry = false;
  int tried = 0, settled = 0;
  for (const auto& e : markers) {
    if (lifetime_.Done()) return retry;
    if (ReplayAborted(pool_id)) {
      log_->Info("pending index replay: pool {} no longer ready, stopping replay", pool_id);
      return true;
    }
    if (e.instance_id == instance_id_) continue;
    ++tried;
    auto st = ReplayOneRecovered(pool_id, e);
    if (!st) {
      // Deferral and shutdown are expected outcomes and not worth a warning; the marker just stays
      // for the next time.
      if (!pellix::Is(st.error(), kReplayDeferred) && !pellix::Is(st.error(), kShuttingDownMarkerKept)) {
        log_->Warn("pending index replay: upload {} in pool {}: {}", e.upload_id, pool_id, st.error());
      }
      retry = true;
    } else {
      ++settled;
    }
  }
  if (settled > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log_->Info("pending index replay: settled {} of {} markers in pool {} in {}ms", settled, tried, pool_id, ms.count());
  } else if (tried > 0) {
    log_->Debug("pending index replay: {} markers still deferred in pool {}", tried, pool_id);
  }
  return retry;
}

// Ok means the marker is settled, either indexed or dropped for good. A deferral keeps it without
// counting an attempt, as the cause lies outside the file. The cheap checks come first and the
// checksum, which reads the file, last.
pellix::Status PhotoBackup::ReplayOne(const std::string& pool_id, const PendingIndexEntry& e) {
  auto release = [&] { pending_.Done(e.upload_id); };
  if (now() - e.created_at > kMarkerLifetime) {
    log_->Info("pending index replay: marker for upload {} expired, deleting", e.upload_id);
    return DropPendingMarker(pool_id, e.upload_id);
  }
  auto m = backup_paths_.Get(e.final_path);
  if (m.devices.empty()) {
    // The folder may be known again later, so the marker stays, but lookups should not wait for an
    // upload that is not indexed now.
    release();
    return pellix::Fail(kReplayDeferred);
  }
  auto owner = LookupUser(m.user_id);
  if (!owner) {
    release();
    return pellix::Fail(pellix::Error(
        kReplayDeferred, fmt::format("replay deferred: look up owner {}: {}, keeping marker", m.user_id, owner.error())));
  }
  if (!owner->applied_policy) {
    log_->Warn("pending index replay: failed to check personal drive of owner {}: no applied policy, keeping marker",
               m.user_id);
    release();
    return pellix::Fail(kReplayDeferred);
  }
  if (!owner->applied_policy->enable) {
    release();
    return pellix::Fail(kReplayDeferred);
  }
  auto locked = IsDriveLocked(*owner);
  if (!locked) {
    release();
    return pellix::Fail(pellix::Error(
        kReplayDeferred,
        fmt::format("replay deferred: check drive lock of owner {}: {}, keeping marker", m.user_id, locked.error())));
  }
  if (*locked) {
    release();
    return pellix::Fail(kReplayDeferred);
  }
  struct stat st{};
  // lstat does not follow a link, so a link in the file's place fails the regular-file check
  // below.
  if (::lstat(e.final_path.c_str(), &st) != 0) {
    // A missing file leaves nothing to index; other errors may pass and count as an attempt.
    if (errno == ENOENT) return DropPendingMarker(pool_id, e.upload_id);
    return ReplayFailed(pool_id, pellix::Errorf("stat file: {}", std::strerror(errno)), e);
  }
  if (!S_ISREG(st.st_mode)) {
    log_->Warn("pending index replay: upload {} path is not a regular file, deleting marker", e.upload_id);
    return DropPendingMarker(pool_id, e.upload_id);
  }
  // Another inode means that a different file now has this path. Zero stands for no inode recorded
  // and skips the check.
  if (e.inode != 0 && e.inode != st.st_ino) {
    log_->Warn("pending index replay: file at {} is not upload {}, not indexing, deleting marker", e.final_path,
               e.upload_id);
    return DropPendingMarker(pool_id, e.upload_id);
  }
  if (e.size != st.st_size) {
    log_->Warn("pending index replay: upload {} size mismatch at {}, not indexing, deleting marker", e.upload_id,
               e.final_path);
    return DropPendingMarker(pool_id, e.upload_id);
  }
  if (lifetime_.Done()) {
    release();
    return pellix::Fail(kShuttingDownMarkerKept);
  }
  if (!e.checksum.empty()) {
    auto sum = UploadChecksum(e.final_path);
    if (!sum) return ReplayFailed(pool_id, pellix::Wrap(sum.error(), "checksum file"), e);
    if (*sum != e.checksum) {
      log_->Warn("pending index replay: upload {} checksum mismatch at {}, not indexing, deleting marker", e.upload_id,
                 e.final_path);
      return DropPendingMarker(pool_id, e.upload_id);
    }
  }
  // Asked again because the checksum of a large file can take long enough for a shutdown to begin.
  if (lifetime_.Done()) {
    release();
    return pellix::Fail(kShuttingDownMarkerKept);
  }
  const fileupload::LandedUpload upload{.upload_id = e.upload_id,
                                  .final_path = e.final_path,
                                  .local_id = e.local_id,
                                  .create_date = e.create_date,
                                  .asset_id = e.asset_id,
                                  .asset_type = e.asset_type,
                                  .asset_role = e.asset_role};
  if (auto s = replay_index_hook ? replay_index_hook(upload) : IndexUploadedFile(upload); !s) {
    return ReplayFailed(pool_id, pellix::Wrap(s.error(), "index file"), e);
  }
  return pellix::Ok();
}

// Exceptions are caught for each marker, so that one bad file does not end the replay of the rest.
pellix::Status PhotoBackup::ReplayOneRecovered(const std::string& pool_id, const PendingIndexEntry& e) {
  try {
    return ReplayOne(pool_id, e);
  } catch (const std::exception& ex) {
    return ReplayPanicked(pool_id, ex.what(), e);
  } catch (...) {
    return ReplayPanicked(pool_id, "unknown exception", e);
  }
}

pellix::Status PhotoBackup::ReplayFailed(const std::string& pool_id, const pellix::Error& err, PendingIndexEntry e) {
  pending_.Done(e.upload_id);
  // A failure during shutdown may come from the shutdown itself and is not held against the file.
  if (lifetime_.Done()) return pellix::Fail(pellix::Wrap(err, "shutting down, attempt not recorded"));
  ++e.attempts;
  if (auto st = db_.SetPendingIndex(lifetime_, pool_id, e); !st) {
    return pellix::Failf("{}; failed to record attempt: {}", err, st.error());
  }
  // The fifth failure raises attempts from 4 to 5 and drops the marker. The replay then counts it
  // as settled if the delete succeeds.
  if (e.attempts < kMaxAttempts) return pellix::Fail(err);
  log_->Error("pending index replay: upload {} failed {} times, deleting marker: {}", e.upload_id, e.attempts, err);
  return DropPendingMarker(pool_id, e.upload_id);
}

pellix::Status PhotoBackup::ReplayPanicked(const std::string& pool_id, const std::string& what, PendingIndexEntry e) {
  pending_.Done(e.upload_id);
  if (lifetime_.Done()) return pellix::Failf("panic: {}; shutting down, not recorded", what);
  ++e.panics;
  if (e.panics >= kMaxPanics) {
    log_->Error("pending index replay: upload {} panicked {} times, deleting marker: {}", e.upload_id, e.panics, what);
    return DropPendingMarker(pool_id, e.upload_id);
  }
  // Indexing may have removed the marker before the exception came. Updating only an existing one
  // avoids bringing it back and indexing the file a second time.
  auto existed = db_.UpdatePendingIndexIfExists(lifetime_, pool_id, e);
  if (!existed) return pellix::Failf("panic: {}; failed to record it: {}", what, existed.error());
  if (!*existed) {
    log_->Warn("pending index replay: upload {} panicked after indexing: {}", e.upload_id, what);
    return pellix::Ok();
  }
  return pellix::Failf("panic: {}, will retry once", what);
}

pellix::Status PhotoBackup::DropPendingMarker(const std::string& pool_id, const std::string& upload_id) {
  // Released before the delete, so lookups go on even if the marker cannot be removed.
  pending_.Done(upload_id);
  if (lifetime_.Done()) return pellix::Fail(kShuttingDownMarkerKept);
  if (auto st = db_.DeletePendingIndex(lifetime_, pool_id, upload_id); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "delete marker"));
  }
  return pellix::Ok();
}

// Only raises a flag, which the replay looks at before each marker; the one in progress is
// finished first.
void PhotoBackup::AbortPendingReplay(const std::string& pool_id) {
  std::lock_guard l(replay_mu_);
  if (auto it = replay_abort_.find(pool_id); it != replay_abort_.end()) it->second->store(true);
}

bool PhotoBackup::ReplayAborted(const std::string& pool_id) {
  std::lock_guard l(replay_mu_);
  auto it = replay_abort_.find(pool_id);
  return it != replay_abort_.end() && it->second->load();
}

void PhotoBackup::SetReplayPoolState(const std::string& pool_id, ReplayPoolState s) {
  std::lock_guard l(replay_mu_);
  replay_pools_[pool_id] = s;
}

PhotoBackup::ReplayPoolState PhotoBackup::GetReplayPoolState(const std::string& pool_id) {
  std::lock_guard l(replay_mu_);
  auto it = replay_pools_.find(pool_id);
  return it == replay_pools_.end() ? ReplayPoolState{} : it->second;
}

void PhotoBackup::TriggerPendingReplayForUser(const model::User* user) {
  if (user == nullptr || !user->applied_policy || user->applied_policy->storage_pool_id.empty()) return;
  if (lifetime_.Done()) return;
  const std::string pool = user->applied_policy->storage_pool_id;
  auto s = GetReplayPoolState(pool);
  // Goes on only if an earlier replay of the pool has ended and left markers behind.
  if (!s.checked || !s.retry) return;
  // Spawned because StartPendingReplay reads the markers on the calling thread, which would keep
  // the caller waiting.
  if (auto st = Spawn("pending index replay start", [this, pool](const pellix::Context&) {
        try {
          StartPendingReplay(pool);
        } catch (const std::exception& e) {
          log_->Error("pending index replay: recovered from panic starting pool {}: {}", pool, e.what());
        }
      });
      !st) {
    log_->Warn("pending index replay of pool {} not started: {}", pool, st.error());
  }
}

pellix::Result<model::User> PhotoBackup::LookupUser(const std::string& user_id) {
  // A lookup given in the options takes precedence, and no database is needed then.
  if (o_.user_lookup) return o_.user_lookup(lifetime_, user_id);
  if (!o_.db) return pellix::Fail(pellix::Error("no drive database"));
  model::Uuid id;
  // The generator throws on a malformed id, which becomes an ordinary error here.
  try {
    id = boost::uuids::string_generator()(user_id);
  } catch (...) {
    return pellix::Failf("invalid user id {}", user_id);
  }
  PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(lifetime_));
  return tvorm::First(conn, model::UserTable(), "WHERE id = $1", id);
}

}  // namespace tavix::photobackup
