// Directory change notices for many consumers over one inotify descriptor.
//
//   auto watcher = fsevents::NewWatcher(app.Logger("fsevents"));
//   PX_ASSIGN_OR_RETURN(auto sub, watcher->Subscribe());
//   PX_TRY(sub->Add("/volume1/.srv/drive/docs"));
//   PX_ASSIGN_OR_RETURN(auto ev, sub->Recv(ctx));    // ev.op == Op::kChanged, ev.path == ".../docs/a.txt"
//
// A reading thread copies every change into one ring of 4096 events; each subscription
// keeps its own read position and sees only the events of the directories it added.
// Watching is not recursive. A subscription more than 4096 events behind gets
// kSlowConsumer for good, and one whose descriptor failed gets that failure for good: its
// owner subscribes again (the watcher starts a new descriptor two seconds after a failure)
// and adds its directories again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/timer.h"
#include "pellix/logger/logger.h"

namespace tavix::events::fsevents {

inline constexpr pellix::Sentinel kDuplicatedWatchPath{"fsevents: duplicated watch path"};
inline constexpr pellix::Sentinel kSlowConsumer{"fsevents: slow consumer"};
// No watch can be added: the watcher's own limit or the kernel's (fs.inotify.max_user_watches).
inline constexpr pellix::Sentinel kWatchLimit{"fsevents: too many watched folders", pellix::Kind::kUnavailable};

enum class Op : std::uint32_t {
  kOther = 0,
  kChanged = 1,     // modified, attributes changed, closed after writing, moved in, created
  kRemoved = 2,     // moved out or deleted, or the watched directory itself moved or deleted
  kWatchEnded = 3,  // the kernel dropped the watch
};

struct Event {
  std::uint32_t wd = 0;  // the kernel's watch descriptor
  std::string path;      // the watched directory joined with the entry name, or the directory
  Op op = Op::kOther;
};

class Instance;

// One consumer's view of the watcher. Add, Remove and Close may run while another thread
// waits in Recv; Recv itself is for one reader at a time. Destroying it closes it.
class Subscription {
 public:
  explicit Subscription(std::shared_ptr<Instance> instance);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Starts watching a directory; kDuplicatedWatchPath when this subscription already
  // watches it, or (wrapped in "add watch path failed") when another path names a
  // directory the descriptor already watches.
  [[nodiscard]] pellix::Result<std::uint32_t> Add(const std::string& path);
  // Starts watching the directory open at `dir` (a descriptor the caller keeps; O_PATH
  // will do), whatever its path names by now; events name it `path`. For directories
  // resolved beneath a root: the watch lands on what was resolved, never on what a link
  // swapped in later points at.
  [[nodiscard]] pellix::Result<std::uint32_t> AddFd(int dir, const std::string& path);
  // Stops watching; a descriptor this subscription does not hold changes nothing.
  void Remove(std::uint32_t wd);
  // The next event of this subscription's directories.
  [[nodiscard]] pellix::Result<Event> Recv(const pellix::Context& ctx);
  // Drops every watch of this subscription.
  void Close();

 private:
  bool Holds(std::uint32_t wd) const;

  const std::shared_ptr<Instance> instance_;
  mutable std::mutex mu_;
  std::unordered_set<std::uint32_t> wds_;
  std::uint64_t read_idx_;
};

// Required: none (tuning values, each with its default).
struct WatcherOptions {
  // Most directories watched at once over all subscriptions (0: only the kernel's limit).
  std::size_t max_watches = 0;
};

class Watcher {
 public:
  explicit Watcher(pellix::logger::LoggerPtr logger, WatcherOptions options = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // A subscription on the running descriptor, reading from now on; "watcher is not ready
  // v2" while none runs (just after start, and for two seconds after a failure).
  [[nodiscard]] pellix::Result<std::unique_ptr<Subscription>> Subscribe();
  // Stops the watcher; its subscriptions then receive the descriptor's end as their error.
  void Close();

 private:
  // One step of the supervisor, on the shared timer: starts the descriptor, or replaces
  // one whose reading thread has ended.
  void Supervise();

  const pellix::logger::LoggerPtr logger_;
  const WatcherOptions options_;
  std::mutex mu_;
  std::shared_ptr<Instance> instance_;
  pellix::executor::Ticker supervisor_;
};

std::unique_ptr<Watcher> NewWatcher(pellix::logger::LoggerPtr logger, WatcherOptions options = {});

}  // namespace tavix::events::fsevents
