// Drive roots held open between requests. Opening a drive's root walks its whole path on
// disk (a dozen folders), the larger part of a small request's own file-system work; a
// root held open is used again only while nothing could have moved what its path names:
//   - the database reported no change since it was opened (a drive renamed, moved to
//     another pool, deleted or locked changes its row), and it listens for changes at all;
//   - its path still names the folder held (checked on each use by the path's status,
//     device and inode: a snapshot restore or any other swap made on disk alone, without
//     a row changed, is seen by the next use);
//   - it is younger than the backstop age: every Open and ReleaseUnder lets the older ones
//     go, and so does Sweep, which the daemon calls now and then so that an idle daemon
//     keeps no root open for long;
//   - its volume is not being taken down: before an unmount waits for the daemon's
//     descriptors, ReleaseUnder closes the volume's held roots and keeps none there until
//     EndHold (the unmount done or failed), or at most for the hold given.
// Items are still reached beneath the root by descriptor, exactly as with a root opened
// for one use. USB volumes are never held (their callers pass them by).
//
//   auto cache = std::make_shared<drives::RootCache>([db] { return db->Changes(); });
//   drives::SetRootCache(cache);                 // the daemon, once at start-up
//   auto root = drives::OpenDriveRoot(path);     // held or opened now
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/fileio/fd.h"

namespace tavix::drives {

// A root's descriptor, shared by the cache and the uses it serves.
using RootFd = std::shared_ptr<const pellix::fileio::UniqueFd>;

struct RootCacheOptions {
  std::size_t capacity = 256;              // roots held at most; beyond it, all are let go
  std::chrono::milliseconds max_age{2000}; // a held root is opened again after this
};

class RootCache {
 public:
  using Clock = std::chrono::steady_clock;
  // `changes` tells what the database has reported; `now` is for tests.
  explicit RootCache(std::function<pellix::database::ChangeState()> changes, RootCacheOptions options = {},
                     std::function<Clock::time_point()> now = {});

  // The folder at `path` (absolute), held or opened now; kept for later when it may be.
  [[nodiscard]] pellix::Result<RootFd> Open(const std::string& path);
  // Closes the held roots whose path contains `fragment` (such as "/volume/<pool>/",
  // which a host root may precede) and keeps none there for `hold`.
  void ReleaseUnder(std::string_view fragment, std::chrono::milliseconds hold);
  // Ends the holds of ReleaseUnder made for `fragment`; every hold when it is empty.
  void EndHold(std::string_view fragment);
  // Closes the held roots older than the age.
  void Sweep();
  [[nodiscard]] std::size_t Size() const;
  // Closes every held root and keeps none from now on (another cache took its place).
  void Retire();

 private:
  struct Held {
    RootFd fd;
    Clock::time_point opened;
    dev_t dev = 0;  // the folder held, to tell whether its path still names it
    ino_t ino = 0;
  };
  struct HoldOff {
    std::string fragment;
    Clock::time_point until;
  };
  [[nodiscard]] Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  // Moves the roots older than the age into `closing` (closed by the caller, unlocked).
  void DropAgedLocked(Clock::time_point now, std::vector<RootFd>& closing);

  const std::function<pellix::database::ChangeState()> changes_;
  const RootCacheOptions options_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  pellix::database::ChangeState state_;           // what every held root was opened under
  std::unordered_map<std::string, Held> held_;    // by path
  Clock::time_point oldest_{Clock::time_point::max()};  // when the oldest held was opened
  std::vector<HoldOff> holds_;
  bool retired_ = false;
};

// The process's held roots; null (the default) opens every root for its one use.
void SetRootCache(std::shared_ptr<RootCache> cache);
// The root folder at `path`, through the process's cache when there is one.
[[nodiscard]] pellix::Result<RootFd> OpenDriveRoot(const std::string& path, bool may_hold = true);
// ReleaseUnder on the process's cache, if any.
void ReleaseDriveRoots(std::string_view fragment, std::chrono::milliseconds hold);
// EndHold on the process's cache, if any.
void EndDriveRootHold(std::string_view fragment);
// Sweep on the process's cache, if any.
void SweepDriveRoots();

}  // namespace tavix::drives
