#include "internal/drives/path_watch.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavix::drives {

namespace {

// An element removed, renamed away or renamed over (its parent's reports), or the folder
// itself removed or moved. An element made anew needs no report: its name was free, so
// the one it replaces was reported removed or moved first.
constexpr std::uint32_t kMask =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

constexpr std::uint32_t kReports = 0;  // the event data of the watch descriptor
constexpr std::uint32_t kMounts = 1;   // and of the thread's copy of the mount table
constexpr std::uint32_t kCompanion = 2;  // and of a companion descriptor

std::atomic<std::uint64_t> next_id{1};

// A thread's own event descriptor and copy of the mount table, for one watch at a time.
struct ThreadPort {
  std::uint64_t id = 0;
  int ep = -1;
  int mounts = -1;
  std::uint64_t companion = 0;  // the companion added to `ep`, 0 for none
  int companion_fd = -1;
  void Close() {
    if (ep >= 0) ::close(ep);
    if (mounts >= 0) ::close(mounts);
    ep = mounts = -1;
    id = 0;
    companion = 0;
    companion_fd = -1;
  }
  ~ThreadPort() { Close(); }
};

// False when the thread's descriptors could not be made for the watch.
bool Open(ThreadPort& port, std::uint64_t id, int fd) {
  port.Close();
  port.ep = ::epoll_create1(EPOLL_CLOEXEC);
  port.mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (port.ep < 0 || port.mounts < 0) {
    port.Close();
    return false;
  }
  struct epoll_event reports {.events = EPOLLIN, .data = {.u32 = kReports}};
  struct epoll_event mounts {.events = EPOLLPRI, .data = {.u32 = kMounts}};
  if (::epoll_ctl(port.ep, EPOLL_CTL_ADD, fd, &reports) != 0 ||
      ::epoll_ctl(port.ep, EPOLL_CTL_ADD, port.mounts, &mounts) != 0) {
    port.Close();
    return false;
  }
  port.id = id;
  return true;
}

// True when the thread's event descriptor holds the companion `also` (added now if
// another, or none, was before).
bool Join(ThreadPort& port, const PathWatch::Companion& also) {
  if (also.id == 0 || also.fd < 0) return false;
  if (port.companion == also.id && port.companion_fd == also.fd) return true;
  // The one added before: gone already when its descriptor was closed (the kernel drops
  // a closed file from every event descriptor), else taken out here.
  if (port.companion_fd >= 0) (void)::epoll_ctl(port.ep, EPOLL_CTL_DEL, port.companion_fd, nullptr);
  port.companion = 0;
  port.companion_fd = -1;
  struct epoll_event ready {.events = EPOLLIN, .data = {.u32 = kCompanion}};
  if (::epoll_ctl(port.ep, EPOLL_CTL_ADD, also.fd, &ready) != 0) return false;
  port.companion = also.id;
  port.companion_fd = also.fd;
  return true;
}

void Append(std::vector<PathWatch::Owner>& to, const std::vector<PathWatch::Owner>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

PathWatch::PathWatch() : id_(next_id.fetch_add(1)) { fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

PathWatch::~PathWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t PathWatch::Watched() const {
  std::lock_guard lock(mu_);
  return marks_.size();
}

bool PathWatch::Add(Owner owner, std::string_view path, std::size_t from) {
  if (fd_ < 0 || !path.starts_with('/')) return false;
  std::lock_guard lock(mu_);
  std::vector<Mark> marks;
  std::vector<int> touched;
  bool ok = true;
  auto watch = [&](const std::string& folder) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd >= 0) touched.push_back(wd);
    return wd;
  };
  std::string prefix = "/";
  int wd = watch(prefix);
  ok = wd >= 0;
  std::size_t at = 1;
  while (ok && at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(at, end - at);
    if (element.empty() || element == "." || element == "..") {
      ok = false;
      break;
    }
    if (end > from) marks.push_back({.wd = wd, .name = std::string(element)});
    if (prefix.size() > 1) prefix += '/';
    prefix += element;
    wd = watch(prefix);
    ok = wd >= 0;
    at = end + 1;
  }
  if (ok && path.size() > from) marks.push_back({.wd = wd, .name = {}});
  if (ok) {
    for (const auto& m : marks) marks_[m.wd][m.name].push_back(owner);
    auto& kept = by_owner_[owner];
    kept.insert(kept.end(), marks.begin(), marks.end());
  }
  // Folders watched on the way that no owner needs (a failed add, or elements another
  // owner vouches for that it no longer does).
  for (const int w : touched) UnwatchIfUnusedLocked(w);
  return ok;
}

void PathWatch::Remove(Owner owner) {
  std::lock_guard lock(mu_);
  auto it = by_owner_.find(owner);
  if (it == by_owner_.end()) return;
  for (const auto& m : it->second) {
    auto folder = marks_.find(m.wd);
    if (folder == marks_.end()) continue;  // reported gone
    if (auto name = folder->second.find(m.name); name != folder->second.end()) {
      std::erase(name->second, owner);
      if (name->second.empty()) folder->second.erase(name);
    }
    UnwatchIfUnusedLocked(m.wd);
  }
  by_owner_.erase(it);
}

void PathWatch::UnwatchIfUnusedLocked(int wd) {
  auto it = marks_.find(wd);
  if (it != marks_.end() && !it->second.empty()) return;
  if (it != marks_.end()) marks_.erase(it);
  (void)::inotify_rm_watch(fd_, wd);
}

bool PathWatch::ReadReportsLocked(std::vector<Owner>& moved) {
  bool all = false;
  alignas(struct inotify_event) char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A descriptor that fails otherwise than empty can vouch for nothing.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) all = true;
      return all;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = buf + at + sizeof ev;
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        all = true;
        continue;
      }
      auto folder = marks_.find(ev.wd);
      if (folder == marks_.end()) continue;
      if (ev.mask & (IN_IGNORED | IN_UNMOUNT)) {
        // The folder is no longer watched: whatever went through it is not vouched for.
        for (const auto& [_, owners] : folder->second) Append(moved, owners);
        if (ev.mask & IN_IGNORED) marks_.erase(folder);
        continue;
      }
      const std::string_view element =
          (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) || ev.len == 0 ? std::string_view() : std::string_view(name);
      if (auto it = folder->second.find(element); it != folder->second.end()) Append(moved, it->second);
    }
  }
}

void PathWatch::Check(const Apply& apply, Companion* also) {
  thread_local ThreadPort port;
  bool all = false, reports = false;
  if (also != nullptr) also->quiet = false;
  if (port.id != id_) all = true;  // the mount table's changes before the thread's copy go unreported
  if (port.id != id_ && (fd_ < 0 || !Open(port, id_, fd_))) {
    apply(true, {});  // nothing can be vouched for without them
    return;
  }
  const bool joined = also != nullptr && Join(port, *also);
  struct epoll_event events[3];
  int n;
  do {
    n = ::epoll_wait(port.ep, events, 3, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) all = true;
  bool companion = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u32 == kMounts) all = true;
    if (events[i].data.u32 == kReports) reports = true;
    if (events[i].data.u32 == kCompanion) companion = true;
  }
  if (joined && n >= 0 && !companion) also->quiet = true;
  // Nothing pending, and no check applying what it read before this one looked: nothing
  // to do. (A check counts itself before it reads, so a queue it emptied is seen here.)
  if (!all && !reports && draining_.load() == 0) return;
  std::lock_guard drain(drain_mu_);
  draining_.fetch_add(1);
  std::vector<Owner> moved;
  {
    std::lock_guard lock(mu_);
    all = ReadReportsLocked(moved) || all;
  }
  if (all || !moved.empty()) {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    apply(all, moved);
  }
  draining_.fetch_sub(1);
}

}  // namespace tavix::drives
