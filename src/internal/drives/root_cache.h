// Drive roots held open between requests. Opening a drive's root walks its whole path on
// disk (a dozen folders), the larger part of a small request's own file-system work; a
// root held open is used again only while nothing could have moved what its path names:
//   - the database reported no change since it was opened (a drive renamed, moved to
//     another pool, deleted or locked changes its row), and it listens for changes at all;
//   - its path still names the folder held: every folder of the path is watched (see
//     PathWatch) and each use first applies what the watches reported, in one
//     non-blocking call; where the path cannot be watched, each use reads the path's
//     status, device and inode instead. A snapshot restore or any other swap made on disk
//     alone, without a row changed, and a pool mounted over a folder of the path, are
//     seen by the next use;
//   - it is younger than the backstop age: every Open and ReleaseUnder lets the older ones
//     go, and so does Sweep, which the daemon calls now and then so that an idle daemon
//     keeps no root open for long;
//   - its volume is not being taken down: before an unmount waits for the daemon's
//     descriptors, ReleaseUnder closes the volume's held roots and keeps none there until
//     EndHold (the unmount done or failed), or at most for the hold given.
// Items are still reached beneath the root by descriptor, exactly as with a root opened
// for one use. USB volumes are never held (their callers pass them by).
//
// Folders beneath a watched root that are listed are held too (OpenFolder), each with the
// folders of its path beneath the root watched the same way, and let go with their root,
// when a watch reports them, or the least recently used first beyond the bound.
//
//   auto cache = std::make_shared<drives::RootCache>([db] { return db->Changes(); });
//   drives::SetRootCache(cache);                 // the daemon, once at start-up
//   auto root = drives::OpenDriveRoot(path);     // held or opened now
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/drives/path_watch.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/fileio/fd.h"

namespace tavix::drives {

// A root's descriptor, shared by the cache and the uses it serves.
using RootFd = std::shared_ptr<const pellix::fileio::UniqueFd>;

// Required: none (tuning values, each with its default).
struct RootCacheOptions {
  std::size_t capacity = 256;              // roots held at most; beyond it, all are let go
  std::chrono::milliseconds max_age{2000}; // a held root is opened again after this
  std::size_t folders = 256;               // folders beneath the roots held at most
  bool watch = true;                       // roots' paths watched rather than read per use
};

// A folder beneath a held root, with its root.
struct HeldFolder {
  RootFd root;
  RootFd dir;  // the folder as a path descriptor
  // The folder's device and inode, read once when it was first held (a descriptor names
  // one folder for its life); `known` is false where they were not read.
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
};

class RootCache {
 public:
  using Clock = std::chrono::steady_clock;
  // `changes` tells what the database has reported; `now` is for tests.
  explicit RootCache(std::function<pellix::database::ChangeState()> changes, RootCacheOptions options = {},
                     std::function<Clock::time_point()> now = {});

  // The folder at `path` (absolute), held or opened now; kept for later when it may be.
  [[nodiscard]] pellix::Result<RootFd> Open(const std::string& path);
  // The folder `rel` ("a/b", no "." or ".." elements, reached without links) beneath
  // the root at `root`, held or opened now; nullopt when it cannot be held (its caller
  // opens it its own way, which tells why). With `also`, its check of the watches tells
  // whether the companion has anything to read (see PathWatch::Companion).
  [[nodiscard]] std::optional<HeldFolder> OpenFolder(const std::string& root, std::string_view rel,
                                                     PathWatch::Companion* also = nullptr);
  // Closes the held roots whose path contains `fragment` (such as "/volume/<pool>/",
  // which a host root may precede) and keeps none there for `hold`.
  void ReleaseUnder(std::string_view fragment, std::chrono::milliseconds hold);
  // Ends the holds of ReleaseUnder made for `fragment`; every hold when it is empty.
  void EndHold(std::string_view fragment);
  // Closes the held roots older than the age.
  void Sweep();
  [[nodiscard]] std::size_t Size() const;
  // Folders held beneath the roots.
  [[nodiscard]] std::size_t Folders() const;
  // Closes every held root and keeps none from now on (another cache took its place).
  void Retire();

 private:
  // Found by a view of the path, without a string made for the look-up.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  // When a held folder was last used: set by its readers, who share the lock, and only
  // once its value is a while old, so that the listings of all the loops do not write the
  // same line at every request.
  class UseTime {
   public:
    UseTime() = default;
    explicit UseTime(Clock::time_point t) : at_(t.time_since_epoch().count()) {}
    UseTime(const UseTime& other) : at_(other.at_.load(std::memory_order_relaxed)) {}
    UseTime& operator=(const UseTime& other) {
      at_.store(other.at_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
    [[nodiscard]] Clock::time_point Get() const {
      return Clock::time_point(Clock::duration(at_.load(std::memory_order_relaxed)));
    }
    void Touch(Clock::time_point now) {
      if (now - Get() >= std::chrono::milliseconds(10)) at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }

   private:
    std::atomic<Clock::rep> at_{0};
  };
  struct Kept {
    RootFd dir;
    dev_t dev = 0;  // the folder's, read when it was kept
    ino_t ino = 0;
    PathWatch::Owner owner = 0;
    UseTime used;
  };
  struct Held {
    RootFd fd;
    Clock::time_point opened;
    dev_t dev = 0;  // the folder held, to tell whether its path still names it
    ino_t ino = 0;
    PathWatch::Owner owner = 0;  // its path's watches; 0 when it is read per use instead
    std::unordered_map<std::string, Kept, PathHash, std::equal_to<>> folders;  // by path beneath the root
  };
  struct HoldOff {
    std::string fragment;
    Clock::time_point until;
  };
  [[nodiscard]] Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  // Moves the roots older than the age into `closing` (closed by the caller, unlocked).
  void DropAgedLocked(Clock::time_point now, std::vector<RootFd>& closing);
  // Lets a held root go with its folders and watches; the next of the map.
  std::unordered_map<std::string, Held>::iterator DropLocked(std::unordered_map<std::string, Held>::iterator it,
                                                             std::vector<RootFd>& closing);
  void DropAllLocked(std::vector<RootFd>& closing);
  void DropLeastUsedFolderLocked(std::vector<RootFd>& closing);
  // Applies what the watches reported since the last use.
  void CheckWatches(PathWatch::Companion* also = nullptr);

  const std::function<pellix::database::ChangeState()> changes_;
  const RootCacheOptions options_;
  const std::function<Clock::time_point()> now_;
  // Shared by the look-ups of every request; taken alone to change what is held.
  mutable std::shared_mutex mu_;
  pellix::database::ChangeState state_;           // what every held root was opened under
  std::unordered_map<std::string, Held> held_;    // by path
  Clock::time_point oldest_{Clock::time_point::max()};  // when the oldest held was opened
  std::vector<HoldOff> holds_;
  bool retired_ = false;
  std::unique_ptr<PathWatch> watch_;  // null when roots' paths are read per use
  PathWatch::Owner next_owner_ = 1;
  std::size_t folders_ = 0;  // held beneath all roots
  // Which held root or folder a watch's owner is: the root's path and the folder's.
  std::unordered_map<PathWatch::Owner, std::pair<std::string, std::string>> owners_;
};

// The process's held roots; null (the default) opens every root for its one use.
void SetRootCache(std::shared_ptr<RootCache> cache);
// The root folder at `path`, through the process's cache when there is one.
[[nodiscard]] pellix::Result<RootFd> OpenDriveRoot(const std::string& path, bool may_hold = true);
// OpenFolder on the process's cache; nullopt without one (and `also` left unquiet).
[[nodiscard]] std::optional<HeldFolder> OpenDriveFolder(const std::string& root, std::string_view rel,
                                                        PathWatch::Companion* also = nullptr);
// ReleaseUnder on the process's cache, if any.
void ReleaseDriveRoots(std::string_view fragment, std::chrono::milliseconds hold);
// EndHold on the process's cache, if any.
void EndDriveRootHold(std::string_view fragment);
// Sweep on the process's cache, if any.
void SweepDriveRoots();

}  // namespace tavix::drives
