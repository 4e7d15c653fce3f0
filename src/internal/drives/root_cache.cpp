#include "internal/drives/root_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "pellix/fileio/beneath.h"

namespace tavix::drives {

namespace {

namespace fio = pellix::fileio;

// Whether `a` was heard after `b` (a later listening session, or more changes in it).
bool Newer(const pellix::database::ChangeState& a, const pellix::database::ChangeState& b) {
  return a.epoch > b.epoch || (a.epoch == b.epoch && a.changes > b.changes);
}

// The process's cache, found by every use without a shared count taken (the uses of all
// the serving threads would queue for it). A cache once installed lives on with the
// process, retired when another takes its place, so that a use that found it just before
// still may finish; it is installed once in the daemon.
struct InstalledCache {
  std::atomic<RootCache*> now{nullptr};
  std::mutex mu;
  std::vector<std::shared_ptr<RootCache>> ever;  // guarded by mu
};
InstalledCache& Installed() {
  static InstalledCache* const installed = new InstalledCache();  // lives past the statics' ends
  return *installed;
}
RootCache* Current() { return Installed().now.load(std::memory_order_acquire); }

// The device and inode the path names now (following links, as the root's open does).
bool Names(const std::string& path, dev_t dev, ino_t ino) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &sx) != 0) return false;
  return sx.stx_ino == ino && ::makedev(sx.stx_dev_major, sx.stx_dev_minor) == dev;
}

pellix::Result<RootFd> OpenNow(const std::string& path) {
  auto fd = fio::OpenRoot(path);
  if (!fd) return pellix::Fail(std::move(fd).error());
  return std::make_shared<const fio::UniqueFd>(std::move(*fd));
}

}  // namespace

RootCache::RootCache(std::function<pellix::database::ChangeState()> changes, RootCacheOptions options,
                     std::function<Clock::time_point()> now)
    : changes_(std::move(changes)), options_(options), now_(std::move(now)) {}

pellix::Result<RootFd> RootCache::Open(const std::string& path) {
  const auto before = changes_ ? changes_() : pellix::database::ChangeState{};
  const auto now = Now();
  std::vector<RootFd> closing;  // closed outside the lock, unless a use still holds one
  {
    std::optional<Held> found;
    {
      std::lock_guard lock(mu_);
      DropAgedLocked(now, closing);
      if (before.live && state_ == before) {
        if (auto it = held_.find(path); it != held_.end()) {
          if (now - it->second.opened < options_.max_age) {
            found = it->second;
          } else {
            held_.erase(it);
          }
        }
      }
    }
    // The path's status is read outside the lock, which every request takes.
    if (found) {
      if (Names(path, found->dev, found->ino)) return found->fd;
      std::lock_guard lock(mu_);
      if (auto it = held_.find(path); it != held_.end() && it->second.fd == found->fd) held_.erase(it);
    }
  }
  PX_ASSIGN_OR_RETURN(auto fd, OpenNow(path));
  // Kept only when nothing changed while it was opened, and never over newer roots.
  if (!before.live || changes_() != before) return fd;
  std::lock_guard lock(mu_);
  if (retired_ || Newer(state_, before)) return fd;
  if (state_ != before) {
    for (auto& [_, h] : held_) closing.push_back(std::move(h.fd));
    held_.clear();
    oldest_ = Clock::time_point::max();
    state_ = before;
  }
  std::erase_if(holds_, [&](const HoldOff& h) { return h.until <= now; });
  for (const auto& h : holds_) {
    if (path.find(h.fragment) != std::string::npos) return fd;
  }
  if (held_.size() >= options_.capacity) {
    for (auto& [_, h] : held_) closing.push_back(std::move(h.fd));
    held_.clear();
    oldest_ = Clock::time_point::max();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fd;
  held_.insert_or_assign(path, Held{.fd = fd, .opened = now, .dev = st.st_dev, .ino = st.st_ino});
  oldest_ = std::min(oldest_, now);
  return fd;
}

void RootCache::DropAgedLocked(Clock::time_point now, std::vector<RootFd>& closing) {
  // A scan only when the oldest is due: at most one per age, whatever the request rate.
  if (held_.empty() || now - oldest_ < options_.max_age) return;
  oldest_ = Clock::time_point::max();
  for (auto it = held_.begin(); it != held_.end();) {
    if (now - it->second.opened >= options_.max_age) {
      closing.push_back(std::move(it->second.fd));
      it = held_.erase(it);
    } else {
      oldest_ = std::min(oldest_, it->second.opened);
      ++it;
    }
  }
}

void RootCache::EndHold(std::string_view fragment) {
  std::lock_guard lock(mu_);
  std::erase_if(holds_, [&](const HoldOff& h) { return fragment.empty() || h.fragment == fragment; });
}

void RootCache::Sweep() {
  std::vector<RootFd> closing;
  std::lock_guard lock(mu_);
  DropAgedLocked(Now(), closing);
  // `closing` is declared first, so its roots close after the lock is let go.
}

void RootCache::ReleaseUnder(std::string_view fragment, std::chrono::milliseconds hold) {
  std::vector<RootFd> closing;  // closed outside the lock, unless a use still holds one
  {
    std::lock_guard lock(mu_);
    const auto now = Now();
    DropAgedLocked(now, closing);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->first.find(fragment) != std::string::npos) {
        closing.push_back(std::move(it->second.fd));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    if (hold.count() > 0) holds_.push_back({.fragment = std::string(fragment), .until = now + hold});
  }
}

std::size_t RootCache::Size() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void RootCache::Retire() {
  std::vector<RootFd> closing;  // closed outside the lock, unless a use still holds one
  std::lock_guard lock(mu_);
  if (retired_) return;
  retired_ = true;
  for (auto& [_, h] : held_) closing.push_back(std::move(h.fd));
  held_.clear();
  oldest_ = Clock::time_point::max();
}

void SetRootCache(std::shared_ptr<RootCache> cache) {
  auto& installed = Installed();
  std::lock_guard lock(installed.mu);
  installed.now.store(cache.get(), std::memory_order_release);
  for (const auto& other : installed.ever) {
    if (other != cache) other->Retire();
  }
  if (cache && std::find(installed.ever.begin(), installed.ever.end(), cache) == installed.ever.end()) {
    installed.ever.push_back(std::move(cache));
  }
}

pellix::Result<RootFd> OpenDriveRoot(const std::string& path, bool may_hold) {
  if (may_hold) {
    if (auto* cache = Current()) return cache->Open(path);
  }
  return OpenNow(path);
}

void ReleaseDriveRoots(std::string_view fragment, std::chrono::milliseconds hold) {
  if (auto* cache = Current()) cache->ReleaseUnder(fragment, hold);
}

void EndDriveRootHold(std::string_view fragment) {
  if (auto* cache = Current()) cache->EndHold(fragment);
}

void SweepDriveRoots() {
  if (auto* cache = Current()) cache->Sweep();
}

}  // namespace tavix::drives
