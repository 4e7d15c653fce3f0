/*
 * One thread reads inotify events into a ring shared by all subscriptions of an instance; each
 * subscription follows the ring with its own index and picks out the events of watches it holds.
 * Watches are shared by path and counted, so the kernel's watch goes with its last holder. A read
 * failure ends the whole instance and reaches its subscriptions as an error. The supervisor then
 * drops the instance and starts another after a pause, but old subscriptions stay bound to the
 * ended one, so readers must subscribe and add their paths again.
 */
#include "pkg/events/fsevents/fsevents.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "pellix/thread/name.h"

namespace tavix::events::fsevents {
namespace {

// How many events a reader may lag behind. The writer never waits for readers and overwrites the
// oldest slot.
constexpr std::size_t kRingSize = 4096;
// Must hold at least one record with the longest file name, or the kernel refuses the read with
// EINVAL.
constexpr std::size_t kReadBufferSize = 8192;
// IN_MASK_CREATE makes the kernel refuse a directory already watched under another path. Without
// it the existing descriptor would come back, and two paths would claim one entry in the maps.
constexpr std::uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_CREATE;
constexpr auto kRestartPause = std::chrono::seconds(2);

pellix::Error Errno(int err) { return pellix::Error(std::strerror(err)); }

// The path as events report it: "/data/a/" with an empty name gives "/data/a", and "/" with "x"
// gives "/x". The root keeps its slash.
std::string JoinClean(const std::string& dir, std::string_view name) {
  std::string joined = (std::filesystem::path(dir) / name).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

// The first matching group wins, and extra flags such as IN_ISDIR do not matter. A rename between
// watched directories gives kRemoved for the old name and kChanged for the new one. An unmount is
// dropped here because the kernel follows it with IN_IGNORED, which reports the end of the watch.
std::optional<Op> Classify(std::uint32_t mask) {
  if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE)) return Op::kChanged;
  if (mask & (IN_MOVE_SELF | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF)) return Op::kRemoved;
  if (mask & IN_IGNORED) return Op::kWatchEnded;
  if (mask & IN_UNMOUNT) return std::nullopt;
  return Op::kOther;
}

}  // namespace

// One inotify descriptor with its ring, its watches and its reading thread.
class Instance : public std::enable_shared_from_this<Instance> {
 public:
  Instance(int fd, int wake_fd, pellix::logger::LoggerPtr logger, std::size_t max_watches, std::function<void()> on_end)
      : fd_(fd), wake_fd_(wake_fd), logger_(std::move(logger)), max_watches_(max_watches), on_end_(std::move(on_end)),
        ring_(kRingSize) {}
  ~Instance() {
    // The thread works on this object through a raw pointer, so it must be joined before the
    // descriptors and members go.
    if (reader_.joinable()) Stop();
    CloseFd();
    ::close(wake_fd_);
  }

  // `on_end` is called on the reading thread once it has ended (its error is set).
  static pellix::Result<std::shared_ptr<Instance>> Start(pellix::logger::LoggerPtr logger, std::size_t max_watches,
                                                         std::function<void()> on_end = nullptr) {
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return pellix::Fail(pellix::Wrap(Errno(errno), "create inotify failed"));
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      // Saved first, since close may change errno.
      const int err = errno;
      ::close(fd);
      return pellix::Fail(pellix::Wrap(Errno(err), "create inotify failed"));
    }
    auto inst = std::make_shared<Instance>(fd, wake, std::move(logger), max_watches, std::move(on_end));
    // The thread gets a raw pointer because a shared one would keep the instance alive for as long
    // as the thread runs, and dropping the last owner would then never stop it.
    inst->reader_ = std::jthread([raw = inst.get()] { raw->ReadLoop(); });
    pellix::thread::SetName(inst->reader_, "fs-watch");
    return inst;
  }

  // Ends the reading thread (its error then reaches every subscription) and waits for it.
  void Stop() {
    // An eventfd takes writes of 8 bytes. The value is never read back, so the descriptor stays
    // readable and the reader sees it at its next poll, even if it was busy when this was written.
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) logger_->Error("wake fsevents reader: {}", std::strerror(errno));
    if (reader_.joinable()) reader_.join();
  }

  // Whether the reading thread has ended, and then its error.
  std::optional<std::optional<pellix::Error>> Ended() {
    std::shared_lock lock(ring_mu_);
    if (!ended_) return std::nullopt;
    return err_;
  }

  // Watches `path`, or the directory open at `dir` under the name `path` when dir >= 0.
  pellix::Result<std::uint32_t> AddWatch(const std::string& path, int dir = -1) {
    // Held across the kernel call as well: two callers cannot both create a watch for one path,
    // and the reading thread cannot look up the new descriptor before its path is recorded.
    std::unique_lock lock(mu_);
    std::uint32_t wd;
    if (auto it = path_to_wd_.find(path); it != path_to_wd_.end()) {
      wd = it->second;
    } else {
      // 0 means no limit. Only new paths are tested, so a path already watched can still be shared
      // when the limit is reached.
      if (max_watches_ > 0 && wd_to_path_.size() >= max_watches_) {
        return pellix::Fail(pellix::Wrap(pellix::Error(kWatchLimit), "add watch path failed"));
      }
      // Going through the open descriptor watches that very directory, even if its name leads
      // elsewhere by now. `path` still serves as the key and as the prefix of reported paths.
      const std::string target = dir >= 0 ? fmt::format("/proc/self/fd/{}", dir) : path;
      // After the reading thread has closed the descriptor, this fails as the kernel would for a
      // bad one.
      const int got = fd_ < 0 ? (errno = EBADF, -1) : ::inotify_add_watch(fd_, target.c_str(), kWatchMask);
      if (got < 0) {
        const int err = errno;
        // ENOSPC is the kernel's own limit on watches; it gets the same sentinel as max_watches,
        // so callers test for one error.
        pellix::Error cause = err == EEXIST   ? pellix::Error(kDuplicatedWatchPath, fmt::format("{}: {}", kDuplicatedWatchPath.text(), std::strerror(err)))
                              : err == ENOSPC ? pellix::Error(kWatchLimit, fmt::format("{}: {}", kWatchLimit.text(), std::strerror(err)))
                                              : Errno(err);
        return pellix::Fail(pellix::Wrap(std::move(cause), "add watch path failed"));
      }
      wd = static_cast<std::uint32_t>(got);
      path_to_wd_[path] = wd;
      wd_to_path_[wd] = path;
    }
    // A new entry starts at 0, so the first holder makes it 1.
    ++ref_counts_[wd];
    return wd;
  }

  void RemoveWatch(std::uint32_t wd) {
    std::unique_lock lock(mu_);
    auto it = ref_counts_.find(wd);
    // Other holders still need the watch, or it is unknown; only the release that brings the count
    // to 0 goes on.
    if (it == ref_counts_.end() || --it->second > 0) return;
    ref_counts_.erase(it);
    // A copy, because the next line destroys the entry it comes from.
    const std::string path = wd_to_path_[wd];
    wd_to_path_.erase(wd);
    // If the watch had ended, the path may already belong to a newer descriptor, whose entry must
    // stay.
    if (auto p = path_to_wd_.find(path); p != path_to_wd_.end() && p->second == wd) path_to_wd_.erase(p);
    // The kernel already dropped a watch it reported as ended, and a closed descriptor has none.
    if (ended_wds_.erase(wd) > 0 || fd_ < 0) return;
    if (::inotify_rm_watch(fd_, static_cast<int>(wd)) < 0) {
      logger_->Error("Remove watch path '{}'({}) failed: {}", path, wd, std::strerror(errno));
    }
  }

  std::uint64_t WriteIdx() {
    std::shared_lock lock(ring_mu_);
    return write_idx_;
  }

  // Under the ring's read lock: the next event at or after read_idx that `wanted` accepts.
  template <typename Wanted>
  pellix::Result<std::optional<Event>> Next(const pellix::Context& ctx, std::uint64_t& read_idx, Wanted wanted) {
    std::shared_lock lock(ring_mu_);
    // Waits until there is an error or something unread, releasing the shared lock meanwhile so
    // that the writer can get in.
    pellix::Wait(ctx, ring_cv_, lock, [&] { return err_ || write_idx_ != read_idx; });
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    // Tested before the ring is read: once the instance has ended, readers get its error rather
    // than events still unread.
    if (err_) return pellix::Fail(*err_);
    if (write_idx_ < read_idx) return pellix::Fail(pellix::Error("invalid read index"));
    // At a lag of exactly 4096 the oldest unread event is still in place. With read_idx 10 and
    // write_idx 4107 the lag is 4097, and event 4106 has overwritten slot 10.
    if (write_idx_ - read_idx > kRingSize) return pellix::Fail(kSlowConsumer);
    while (read_idx < write_idx_) {
      const Event& ev = ring_[read_idx % kRingSize];
      ++read_idx;
      // `wanted` takes the subscription's lock while the ring's is held, so code holding a
      // subscription's lock must not ask for the ring's. The event is copied out, as other readers
      // may still need it.
      if (wanted(ev.wd)) return std::optional<Event>(ev);
    }
    // Everything unread belonged to others. The index has moved past it, and the caller tries
    // again with the lock released.
    return std::optional<Event>();
  }

 private:
  void ReadLoop() {
    pellix::Error err("read failed: inotify closed");
    // An exception leaving a thread's function would end the process; here it becomes the
    // instance's error instead.
    try {
      for (;;) {
        auto batch = ReadBatch();
        if (!batch) {
          err = pellix::Wrap(std::move(batch).error(), "read inotify events failed");
          break;
        }
        WriteEvents(*batch);
      }
    } catch (const std::exception& e) {
      err = pellix::Errorf("read inotify events failed: {}", e.what());
    } catch (...) {
      err = pellix::Error("read inotify events failed: unknown exception");
    }
    {
      // Closed under the lock so that AddWatch and RemoveWatch see -1 and never use a number the
      // system may have given to another file.
      std::unique_lock lock(mu_);
      CloseFd();
    }
    {
      // Setting both under the ring's lock keeps a reader from missing the change between its test
      // and its wait.
      std::unique_lock lock(ring_mu_);
      err_ = err;
      ended_ = true;
    }
    ring_cv_.notify_all();
    // Comes last because the supervisor then asks Ended(), which must already be true; a poke sent
    // earlier would find a running instance and do nothing. Stop joins this thread, so the
    // callback must not wait for a caller of Stop.
    if (on_end_) on_end_();
  }

  // One read of the descriptor, turned into events of watched directories.
  pellix::Result<std::vector<Event>> ReadBatch() {
    // Records are read in place through a cast, so the buffer needs their alignment.
    alignas(inotify_event) std::array<char, kReadBufferSize> buf;
    ssize_t n;
    for (;;) {
      std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return pellix::Fail(pellix::Wrap(Errno(errno), "read failed"));
      }
      // Looked at before the events, so a steady stream of them cannot delay Stop.
      if (fds[1].revents) return pellix::Fail(pellix::Error("read failed: inotify closed"));
      n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) break;
      // EAGAIN and EINTR lead back to poll.
      if (errno != EAGAIN && errno != EINTR) return pellix::Fail(pellix::Wrap(Errno(errno), "read failed"));
    }
    std::vector<Event> events;
    // Records vary in length: a 16-byte header, then `len` bytes of padded name. With len 16 the
    // next record starts 32 bytes on.
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* rec = reinterpret_cast<const inotify_event*>(buf.data() + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + rec->len);
      // The kernel has lost events and does not say which, so the instance ends instead of going
      // on with a gap.
      if (rec->mask & IN_Q_OVERFLOW) return pellix::Fail(pellix::Error("inotify queue overflow"));
      const auto op = Classify(rec->mask);
      if (!op) continue;
      const auto wd = static_cast<std::uint32_t>(rec->wd);
      // The recorded path no longer fits a moved directory. Removing the watch makes the kernel
      // send IN_IGNORED, which reaches holders as kWatchEnded. The maps are only read here, so a
      // shared lock will do.
      if (rec->mask & IN_MOVE_SELF) {
        std::shared_lock lock(mu_);
        if (::inotify_rm_watch(fd_, rec->wd) < 0) {
          auto path = wd_to_path_.find(wd);
          logger_->Error("Remove watch '{}'({}) failed: {}", path == wd_to_path_.end() ? "" : path->second, wd,
                         std::strerror(errno));
        }
      }
      // strnlen drops the zero bytes that pad the name.
      const std::string_view name(rec->name, rec->len ? ::strnlen(rec->name, rec->len) : 0);
      if (*op == Op::kWatchEnded) {
        // The kernel dropped the watch: a later Add of the path needs a new one.
        std::unique_lock lock(mu_);
        auto it = wd_to_path_.find(wd);
        if (it == wd_to_path_.end()) continue;
        if (auto p = path_to_wd_.find(it->second); p != path_to_wd_.end() && p->second == wd) path_to_wd_.erase(p);
        // The descriptor keeps its path until its holders let go; this mark tells RemoveWatch not
        // to remove it from the kernel again.
        ended_wds_.insert(wd);
        events.push_back(Event{.wd = wd, .path = JoinClean(it->second, name), .op = *op});
        continue;
      }
      std::shared_lock lock(mu_);
      auto it = wd_to_path_.find(wd);
      // The last holder has let go since the kernel queued this event.
      if (it == wd_to_path_.end()) continue;
      events.push_back(Event{.wd = wd, .path = JoinClean(it->second, name), .op = *op});
    }
    return events;
  }

  void WriteEvents(std::vector<Event>& events) {
    {
      std::unique_lock lock(ring_mu_);
      // The index only grows, and the slot is its remainder: event 4096 goes into slot 0 again.
      for (auto& ev : events) ring_[write_idx_++ % kRingSize] = std::move(ev);
    }
    ring_cv_.notify_all();
  }

  // Under mu_ (or before the instance is shared).
  void CloseFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;  // guarded by mu_ for closing; the reader uses it until it closes it
  const int wake_fd_;
  const pellix::logger::LoggerPtr logger_;
  const std::size_t max_watches_;
  const std::function<void()> on_end_;

  std::shared_mutex mu_;  // the watch maps
  // How many subscriptions hold each watch.
  std::unordered_map<std::uint32_t, int> ref_counts_;
  // Only current watches; an ended one leaves this map at once but stays in wd_to_path_ while
  // held.
  std::unordered_map<std::string, std::uint32_t> path_to_wd_;
  std::unordered_map<std::uint32_t, std::string> wd_to_path_;
  std::unordered_set<std::uint32_t> ended_wds_;

  std::shared_mutex ring_mu_;
  // The _any kind, because readers wait with a shared lock.
  std::condition_variable_any ring_cv_;
  std::vector<Event> ring_;
  // The number of events written so far, not a slot, so that subtracting a reader's index gives
  // its lag.
  std::uint64_t write_idx_ = 0;
  std::optional<pellix::Error> err_;
  bool ended_ = false;

  std::jthread reader_;
};

// Starts at the current end of the ring, so events written earlier are not seen.
Subscription::Subscription(std::shared_ptr<Instance> instance)
    : instance_(std::move(instance)), read_idx_(instance_->WriteIdx()) {}

Subscription::~Subscription() { Close(); }

pellix::Result<std::uint32_t> Subscription::Add(const std::string& path) { return AddFd(-1, path); }

pellix::Result<std::uint32_t> Subscription::AddFd(int dir, const std::string& path) {
  PX_ASSIGN_OR_RETURN(const std::uint32_t wd, instance_->AddWatch(path, dir));
  {
    std::lock_guard lock(mu_);
    if (wds_.insert(wd).second) return wd;
  }
  // This subscription already held the watch, so the reference just taken is given back; otherwise
  // the count would never return to 0.
  instance_->RemoveWatch(wd);
  return pellix::Fail(kDuplicatedWatchPath);
}

void Subscription::Remove(std::uint32_t wd) {
  {
    std::lock_guard lock(mu_);
    // Gives back the reference once only, even when Recv has already removed an ended watch.
    if (wds_.erase(wd) == 0) return;
  }
  instance_->RemoveWatch(wd);
}

bool Subscription::Holds(std::uint32_t wd) const {
  std::lock_guard lock(mu_);
  return wds_.contains(wd);
}

pellix::Result<Event> Subscription::Recv(const pellix::Context& ctx) {
  for (;;) {
    PX_ASSIGN_OR_RETURN(auto ev, instance_->Next(ctx, read_idx_, [this](std::uint32_t wd) { return Holds(wd); }));
    if (!ev) continue;
    // Lets go before returning the event, so the caller can add the path again straight away.
    if (ev->op == Op::kWatchEnded) Remove(ev->wd);
    return std::move(*ev);
  }
}

void Subscription::Close() {
  std::unordered_set<std::uint32_t> wds;
  {
    std::lock_guard lock(mu_);
    // Taking the set out lets the watches be released without this lock, and a second Close finds
    // nothing to do.
    wds.swap(wds_);
  }
  for (auto wd : wds) instance_->RemoveWatch(wd);
}

// The instance is started by the supervisor's task, so Subscribe fails until that has succeeded.
// An exception in a run is logged and leads to another run after the pause.
Watcher::Watcher(pellix::logger::LoggerPtr logger, WatcherOptions options)
    : logger_(std::move(logger)), options_(options) {
  supervisor_.Start({.name = "filesystem watcher", .first = std::chrono::steady_clock::duration::zero(), .logger = logger_},
                    [this](const pellix::Context&) {
                      try {
                        Supervise();
                      } catch (const std::exception& e) {
                        logger_->Error("filesystem watcher: {}", e.what());
                        supervisor_.RunIn(kRestartPause);
                      } catch (...) {
                        logger_->Error("filesystem watcher: unknown exception");
                        supervisor_.RunIn(kRestartPause);
                      }
                    });
}

Watcher::~Watcher() { Close(); }

void Watcher::Close() {
  // Stopped first, so that it does not put a new instance in place after the current one is taken
  // out below.
  supervisor_.Stop();
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard lock(mu_);
    inst = std::move(instance_);
  }
  // Called without the lock, as it waits for the reading thread. Subscriptions may still share the
  // instance and get its error.
  if (inst) inst->Stop();
}

pellix::Result<std::unique_ptr<Subscription>> Watcher::Subscribe() {
  std::lock_guard lock(mu_);
  if (!instance_) return pellix::Fail(pellix::Error("watcher is not ready v2"));
  return std::make_unique<Subscription>(instance_);
}

void Watcher::Supervise() {
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard lock(mu_);
    inst = instance_;
  }
  if (inst) {
    // The reading thread's end pokes the supervisor: the instance goes, and a new one
    // starts a pause later.
    auto ended = inst->Ended();
    // A run while the instance is still reading changes nothing.
    if (!ended) return;
    if (*ended) logger_->Error("Watcher instance got error: {}", **ended);
    // The thread may still be inside its callback; this waits for it to finish.
    inst->Stop();
    {
      std::lock_guard lock(mu_);
      // The local pointer keeps the instance alive for the rest of the run, while Subscribe fails
      // until a new one is in place.
      instance_.reset();
    }
    supervisor_.RunIn(kRestartPause);
    return;
  }
  logger_->Info("Start filesystem watcher instance");
  // The callback runs on the reading thread and only pokes: replacing the instance there would
  // make the thread join itself.
  auto started = Instance::Start(logger_, options_.max_watches, [this] { supervisor_.Poke(); });
  if (!started) {
    logger_->Error("Watcher instance start failed: {}", started.error());
    supervisor_.RunIn(kRestartPause);
    return;
  }
  logger_->Info("Filesystem watcher instance started");
  std::lock_guard lock(mu_);
  instance_ = *started;
}

std::unique_ptr<Watcher> NewWatcher(pellix::logger::LoggerPtr logger, WatcherOptions options) {
  return std::make_unique<Watcher>(std::move(logger), options);
}

}  // namespace tavix::events::fsevents
