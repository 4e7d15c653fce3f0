#include "internal/drives/root_cache.h"

#include <atomic>
#include <utility>

#include "pellix/fileio/beneath.h"

namespace tavix::drives {

namespace {

namespace fio = pellix::fileio;

// Whether `a` was heard after `b` (a later listening session, or more changes in it).
bool Newer(const pellix::database::ChangeState& a, const pellix::database::ChangeState& b) {
  return a.epoch > b.epoch || (a.epoch == b.epoch && a.changes > b.changes);
}

std::atomic<std::shared_ptr<RootCache>>& Installed() {
  static std::atomic<std::shared_ptr<RootCache>> cache;
  return cache;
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
  if (before.live) {
    std::lock_guard lock(mu_);
    if (state_ == before) {
      if (auto it = held_.find(path); it != held_.end()) {
        if (now - it->second.opened < options_.max_age) return it->second.fd;
        held_.erase(it);
      }
    }
  }
  PX_ASSIGN_OR_RETURN(auto fd, OpenNow(path));
  // Kept only when nothing changed while it was opened, and never over newer roots.
  if (!before.live || changes_() != before) return fd;
  std::lock_guard lock(mu_);
  if (Newer(state_, before)) return fd;
  if (state_ != before) {
    held_.clear();
    state_ = before;
  }
  std::erase_if(holds_, [&](const HoldOff& h) { return h.until <= now; });
  for (const auto& h : holds_) {
    if (path.find(h.fragment) != std::string::npos) return fd;
  }
  if (held_.size() >= options_.capacity) {
    std::erase_if(held_, [&](const auto& e) { return now - e.second.opened >= options_.max_age; });
    if (held_.size() >= options_.capacity) held_.clear();
  }
  held_.insert_or_assign(path, Held{.fd = fd, .opened = now});
  return fd;
}

void RootCache::ReleaseUnder(std::string_view fragment, std::chrono::milliseconds hold) {
  std::vector<RootFd> closing;  // closed outside the lock, unless a use still holds one
  {
    std::lock_guard lock(mu_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->first.find(fragment) != std::string::npos) {
        closing.push_back(std::move(it->second.fd));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    if (hold.count() > 0) holds_.push_back({.fragment = std::string(fragment), .until = Now() + hold});
  }
}

std::size_t RootCache::Size() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void SetRootCache(std::shared_ptr<RootCache> cache) { Installed().store(std::move(cache)); }

pellix::Result<RootFd> OpenDriveRoot(const std::string& path, bool may_hold) {
  if (may_hold) {
    if (auto cache = Installed().load()) return cache->Open(path);
  }
  return OpenNow(path);
}

void ReleaseDriveRoots(std::string_view fragment, std::chrono::milliseconds hold) {
  if (auto cache = Installed().load()) cache->ReleaseUnder(fragment, hold);
}

}  // namespace tavix::drives
