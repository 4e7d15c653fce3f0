#include "internal/drives/root_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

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

// A path beneath a root that names the same folder however it is read: no empty, "." or
// ".." elements and no NUL.
bool PlainRelative(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return false;
  if (rel.empty()) return true;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = std::min(rel.find('/', at), rel.size());
    const std::string_view element = rel.substr(at, end - at);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == rel.size()) return true;
    at = end + 1;
  }
}

pellix::Result<RootFd> OpenNow(const std::string& path) {
  auto fd = fio::OpenRoot(path);
  if (!fd) return pellix::Fail(std::move(fd).error());
  return std::make_shared<const fio::UniqueFd>(std::move(*fd));
}

}  // namespace

RootCache::RootCache(std::function<pellix::database::ChangeState()> changes, RootCacheOptions options,
                     std::function<Clock::time_point()> now)
    : changes_(std::move(changes)), options_(options), now_(std::move(now)) {
  if (options_.watch) {
    watch_ = std::make_unique<PathWatch>();
    if (!watch_->Usable()) watch_.reset();
  }
}

void RootCache::CheckWatches(PathWatch::Companion* also) {
  if (also != nullptr) also->quiet = false;
  if (!watch_) return;
  watch_->Check([this](bool all, std::span<const PathWatch::Owner> moved) {
    std::vector<RootFd> closing;  // closed outside the lock, unless a use still holds one
    std::lock_guard lock(mu_);
    if (all) return DropAllLocked(closing);
    for (const auto owner : moved) {
      auto it = owners_.find(owner);
      if (it == owners_.end()) continue;
      const auto [root, rel] = it->second;
      auto held = held_.find(root);
      if (held == held_.end()) continue;
      if (rel.empty()) {
        DropLocked(held, closing);
      } else if (auto f = held->second.folders.find(rel); f != held->second.folders.end()) {
        closing.push_back(std::move(f->second.dir));
        watch_->Remove(f->second.owner);
        owners_.erase(f->second.owner);
        held->second.folders.erase(f);
        --folders_;
      }
    }
  }, also);
}

pellix::Result<RootFd> RootCache::Open(const std::string& path) {
  CheckWatches();
  const auto before = changes_ ? changes_() : pellix::database::ChangeState{};
  const auto now = Now();
  std::vector<RootFd> closing;  // closed outside the lock, unless a use still holds one
  {
    // The root held for the path while it is younger than the age; under either lock.
    const auto held = [&]() -> std::optional<Held> {
      if (!before.live || state_ != before) return std::nullopt;
      auto it = held_.find(path);
      if (it == held_.end() || now - it->second.opened >= options_.max_age) return std::nullopt;
      return Held{.fd = it->second.fd, .dev = it->second.dev, .ino = it->second.ino, .owner = it->second.owner};
    };
    std::optional<Held> found;
    bool aged = false;  // the oldest held root is due to go (no root is older than `oldest_`)
    {
      std::shared_lock lock(mu_);  // every request of every loop passes here
      aged = !held_.empty() && now - oldest_ >= options_.max_age;
      if (!aged) found = held();
    }
    if (aged) {
      std::lock_guard lock(mu_);
      DropAgedLocked(now, closing);  // this path's own root too, when it is past its age
      found = held();
    }
    // A watched path was vouched for by the check above; another's status is read outside
    // the lock, which every request takes.
    if (found) {
      if (found->owner != 0 || Names(path, found->dev, found->ino)) return found->fd;
      std::lock_guard lock(mu_);
      if (auto it = held_.find(path); it != held_.end() && it->second.fd == found->fd) DropLocked(it, closing);
    }
  }
  // The path is watched before it is opened: a change made after the open is reported.
  PathWatch::Owner owner = 0;
  std::uint64_t generation = 0;
  if (watch_ && before.live) {
    {
      std::lock_guard lock(mu_);
      owner = next_owner_++;
    }
    generation = watch_->Generation();
    if (!watch_->Add(owner, path, 0)) owner = 0;
  }
  auto unwatch = [&] {
    if (owner != 0) watch_->Remove(owner);
  };
  auto fd = OpenNow(path);
  if (!fd) {
    unwatch();
    return fd;
  }
  // Kept only when nothing changed while it was opened, and never over newer roots.
  if (!before.live || changes_() != before) {
    unwatch();
    return fd;
  }
  std::lock_guard lock(mu_);
  if (retired_ || Newer(state_, before)) {
    unwatch();
    return fd;
  }
  if (state_ != before) {
    DropAllLocked(closing);
    state_ = before;
  }
  std::erase_if(holds_, [&](const HoldOff& h) { return h.until <= now; });
  for (const auto& h : holds_) {
    if (path.find(h.fragment) != std::string::npos) {
      unwatch();
      return fd;
    }
  }
  // A report applied since the watch was made may have been this path's own.
  if (owner != 0 && watch_->Generation() != generation) {
    unwatch();
    return fd;
  }
  if (held_.size() >= options_.capacity) DropAllLocked(closing);
  struct stat st {};
  if (::fstat((*fd)->get(), &st) != 0) {
    unwatch();
    return fd;
  }
  if (auto it = held_.find(path); it != held_.end()) DropLocked(it, closing);
  held_.emplace(path, Held{.fd = *fd, .opened = now, .dev = st.st_dev, .ino = st.st_ino, .owner = owner});
  if (owner != 0) owners_[owner] = {path, std::string()};
  oldest_ = std::min(oldest_, now);
  return fd;
}

std::optional<HeldFolder> RootCache::OpenFolder(const std::string& root, std::string_view rel,
                                                PathWatch::Companion* also) {
  if (also != nullptr) also->quiet = false;
  if (!watch_ || !PlainRelative(rel)) return std::nullopt;
  CheckWatches(also);
  const auto before = changes_ ? changes_() : pellix::database::ChangeState{};
  const auto now = Now();
  std::vector<RootFd> closing;  // closed outside the lock, unless a use still holds one
  // The folder held beneath its root, while both are; under either lock.
  const auto held = [&]() -> std::optional<HeldFolder> {
    if (!before.live || state_ != before) return std::nullopt;
    auto it = held_.find(root);
    if (it == held_.end() || it->second.owner == 0 || now - it->second.opened >= options_.max_age) return std::nullopt;
    auto f = it->second.folders.find(rel);
    if (f == it->second.folders.end()) return std::nullopt;
    f->second.used.Touch(now);
    return HeldFolder{.root = it->second.fd, .dir = f->second.dir, .dev = f->second.dev, .ino = f->second.ino, .known = true};
  };
  bool aged = false;
  {
    std::shared_lock lock(mu_);  // every listing of every loop passes here
    aged = !held_.empty() && now - oldest_ >= options_.max_age;
    if (!aged) {
      if (auto found = held()) return found;
    }
  }
  if (aged) {
    std::lock_guard lock(mu_);
    DropAgedLocked(now, closing);
    if (auto found = held()) return found;
  }
  auto opened = Open(root);
  if (!opened) return std::nullopt;
  RootFd fd = std::move(*opened);
  // Kept only beneath a root held watched; the folders of its path past the root are
  // watched before it is opened.
  PathWatch::Owner owner = 0;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(root);
    if (!retired_ && options_.folders > 0 && it != held_.end() && it->second.fd == fd && it->second.owner != 0) {
      owner = next_owner_++;
    }
  }
  const std::uint64_t generation = watch_->Generation();
  std::string_view base = root;
  while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
  if (owner != 0 && !rel.empty() && !watch_->Add(owner, fmt::format("{}/{}", base, rel), base.size())) owner = 0;
  auto unwatch = [&] {
    if (owner != 0) watch_->Remove(owner);
  };
  auto dir = fio::OpenBeneath(fd->get(), rel, O_PATH | O_DIRECTORY | O_NOFOLLOW, fio::Links::kInside);
  if (!dir) {
    unwatch();
    return std::nullopt;
  }
  HeldFolder out{.root = fd, .dir = std::make_shared<const fio::UniqueFd>(std::move(*dir))};
  if (owner == 0) return out;
  struct stat self {};
  if (::fstat(out.dir->get(), &self) != 0) {
    unwatch();
    return out;
  }
  std::lock_guard lock(mu_);
  auto it = held_.find(root);
  // Kept beneath the root it was opened from while that is held, and only when no report
  // was applied meanwhile (it may have been this folder's own).
  if (retired_ || it == held_.end() || it->second.fd != fd || state_ != before || watch_->Generation() != generation ||
      it->second.folders.contains(rel)) {
    unwatch();
    return out;
  }
  while (folders_ >= options_.folders) DropLeastUsedFolderLocked(closing);
  it->second.folders.emplace(std::string(rel),
                            Kept{.dir = out.dir, .dev = self.st_dev, .ino = self.st_ino, .owner = owner, .used = UseTime(now)});
  out.dev = self.st_dev;
  out.ino = self.st_ino;
  out.known = true;
  owners_[owner] = {root, std::string(rel)};
  ++folders_;
  return out;
}

void RootCache::DropLeastUsedFolderLocked(std::vector<RootFd>& closing) {
  Held* in = nullptr;
  decltype(Held::folders)::iterator least;
  for (auto& [_, h] : held_) {
    for (auto f = h.folders.begin(); f != h.folders.end(); ++f) {
      if (in == nullptr || f->second.used.Get() < least->second.used.Get()) {
        in = &h;
        least = f;
      }
    }
  }
  if (in == nullptr) {
    folders_ = 0;
    return;
  }
  closing.push_back(std::move(least->second.dir));
  watch_->Remove(least->second.owner);
  owners_.erase(least->second.owner);
  in->folders.erase(least);
  --folders_;
}

std::unordered_map<std::string, RootCache::Held>::iterator RootCache::DropLocked(
    std::unordered_map<std::string, Held>::iterator it, std::vector<RootFd>& closing) {
  Held& h = it->second;
  for (auto& [_, f] : h.folders) {
    closing.push_back(std::move(f.dir));
    if (watch_) watch_->Remove(f.owner);
    owners_.erase(f.owner);
    --folders_;
  }
  if (h.owner != 0) {
    watch_->Remove(h.owner);
    owners_.erase(h.owner);
  }
  closing.push_back(std::move(h.fd));
  return held_.erase(it);
}

void RootCache::DropAllLocked(std::vector<RootFd>& closing) {
  for (auto it = held_.begin(); it != held_.end();) it = DropLocked(it, closing);
  oldest_ = Clock::time_point::max();
}

void RootCache::DropAgedLocked(Clock::time_point now, std::vector<RootFd>& closing) {
  // A scan only when the oldest is due: at most one per age, whatever the request rate.
  if (held_.empty() || now - oldest_ < options_.max_age) return;
  oldest_ = Clock::time_point::max();
  for (auto it = held_.begin(); it != held_.end();) {
    if (now - it->second.opened >= options_.max_age) {
      it = DropLocked(it, closing);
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
        it = DropLocked(it, closing);
      } else {
        ++it;
      }
    }
    if (hold.count() > 0) holds_.push_back({.fragment = std::string(fragment), .until = now + hold});
  }
}

std::size_t RootCache::Size() const {
  std::shared_lock lock(mu_);
  return held_.size();
}

std::size_t RootCache::Folders() const {
  std::shared_lock lock(mu_);
  return folders_;
}

void RootCache::Retire() {
  std::vector<RootFd> closing;  // closed outside the lock, unless a use still holds one
  std::lock_guard lock(mu_);
  if (retired_) return;
  retired_ = true;
  DropAllLocked(closing);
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

std::optional<HeldFolder> OpenDriveFolder(const std::string& root, std::string_view rel,
                                          PathWatch::Companion* also) {
  if (also != nullptr) also->quiet = false;
  if (auto* cache = Current()) return cache->OpenFolder(root, rel, also);
  return std::nullopt;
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
