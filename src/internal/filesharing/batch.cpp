/*
 * Collects upload results into batches and hands each closed batch to a callback. Record adds a
 * file, then either closes the batch itself or arms an idle timer; when that timer fires, Close
 * ends the batch unless a later file re-armed it. Both build the outcome and erase the batch under
 * the lock, then call on_close_ without it, so the callback may call Record again.
 */
#include "internal/filesharing/batch.h"

#include <algorithm>

namespace tavix::filesharing {

ThreadTimers::ThreadTimers() {
  // Runs when poked or when the earliest callback is due (RunIn); the first run, a day
  // away, finds nothing due.
  ticker_.Start({.name = "file sharing timers", .first = std::chrono::hours(24)}, [this](const pellix::Context&) { RunDue(); });
}

ThreadTimers::~ThreadTimers() { ticker_.Stop(); }

void ThreadTimers::After(pellix::clock::Duration d, std::function<void()> fn) {
  const auto at = std::chrono::steady_clock::now() + d;
  bool earliest = false;
  {
    const std::lock_guard lock(mu_);
    // Compared before the insert. A callback due at the same time as the first needs no poke, as
    // the wait already set covers it.
    earliest = due_.empty() || at < due_.begin()->first;
    due_.emplace(at, std::move(fn));
  }
  // A new earliest callback: a run now sets the wait again (a run under way is followed
  // by another, which sees it).
  if (earliest) ticker_.Poke();
}

void ThreadTimers::RunDue() {
  std::unique_lock lock(mu_);
  while (!due_.empty() && due_.begin()->first <= std::chrono::steady_clock::now()) {
    // Taken out of the map before unlocking, since fn may call After and change the map; the loop
    // then looks at the front afresh.
    auto fn = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    lock.unlock();
    fn();
    lock.lock();
  }
  if (!due_.empty()) ticker_.RunIn(due_.begin()->first - std::chrono::steady_clock::now());
}

BatchTracker::BatchTracker(pellix::clock::Duration idle, std::function<void(BatchOutcome)> on_close, Timers& timers,
                           pellix::clock::Clock& clock)
    : idle_(idle), on_close_(std::move(on_close)), timers_(timers), clock_(clock) {}

std::size_t BatchTracker::PendingCount() const {
  const std::lock_guard lock(mu_);
  return pending_.size();
}

void BatchTracker::Record(const BatchKey& key, const BatchFile& file) {
  std::unique_lock lock(mu_);
  const auto now = clock_.Now();
  auto it = pending_.find(key);
  if (it == pending_.end()) it = pending_.emplace(key, Open{.first = file, .created_at = now}).first;
  auto& p = it->second;
  std::string file_key = file.upload_id;
  // The leading NUL keeps made-up keys apart from ordinary upload ids: the first file without an
  // id becomes NUL followed by "1".
  if (file_key.empty()) file_key = std::string(1, '\0') + std::to_string(++p.seq);
  // A repeated id replaces the earlier result but keeps its place and does not count again towards
  // kBatchMaxFiles.
  if (!p.files.contains(file_key)) p.order.push_back(file_key);
  p.files[file_key] = file;
  if (p.order.size() >= kBatchMaxFiles || now - p.created_at >= kBatchMaxAge) {
    BatchOutcome out = Outcome(key, p);
    pending_.erase(it);
    lock.unlock();
    on_close_(std::move(out));
    return;
  }
  // Numbered across the tracker, not per batch, so a timer left from a closed batch cannot match a
  // new one under the same key.
  p.gen = ++next_gen_;
  const std::uint64_t gen = p.gen;
  lock.unlock();
  // A timer of an older generation finds the batch re-armed (or gone) and does nothing.
  timers_.After(idle_, [this, key, gen] { Close(key, gen); });
}

void BatchTracker::Close(const BatchKey& key, std::uint64_t gen) {
  std::unique_lock lock(mu_);
  auto it = pending_.find(key);
  if (it == pending_.end() || it->second.gen != gen) return;
  BatchOutcome out = Outcome(key, it->second);
  pending_.erase(it);
  lock.unlock();
  on_close_(std::move(out));
}

BatchOutcome BatchTracker::Outcome(const BatchKey& key, const Open& p) {
  BatchOutcome o;
  o.key = key;
  o.drive_id = p.first.drive_id;
  o.drive_name = p.first.drive_name;
  o.path = p.first.dir;
  o.rel_path = p.first.rel_dir;
  for (const auto& k : p.order) {
    const BatchFile& f = p.files.at(k);
    if (f.ok) {
      o.succeeded.push_back(f.filename);
      if (!f.new_folder.empty() &&
          std::find(o.new_folders.begin(), o.new_folders.end(), f.new_folder) == o.new_folders.end()) {
        o.new_folders.push_back(f.new_folder);
      }
    } else {
      o.failed.push_back(f.filename);
      // Insufficient storage sticks once seen; otherwise the last failure's reason stands.
      if (o.failure_reason != kInsufficientStorage) o.failure_reason = f.reason;
    }
  }
  o.failed_count = o.failed.size();
  o.total_count = p.order.size();
  return o;
}

}  // namespace tavix::filesharing
