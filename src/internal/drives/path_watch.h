// Watches that tell when a path may no longer name the folder it named: every folder on
// the path, from "/" down, is watched for its next element being removed, renamed,
// renamed over or made anew, and the mount table for any mount or unmount (a file system
// mounted over an element of the path changes what it names without a folder touched).
//
// A check costs one non-blocking call while nothing was reported: each thread that checks
// has its own event descriptor holding the shared watch descriptor and its own copy of the
// mount table (whose change is reported once per copy). The kernel queues a report before
// the call that made the change returns, so a change finished before a check began is
// always seen by it, whichever thread read the report first.
//
//   PathWatch watch;
//   if (watch.Add(owner, "/volume/pool/share", 0)) { ... }   // before opening the folder
//   watch.Check([&](bool all, std::span<const PathWatch::Owner> moved) { ... });
//
// A check may also tell, in the same call, whether another descriptor has anything to
// read (a Companion: the kept statuses' own watch of listed folders), so that a listing
// learns "nothing moved on the path" and "nothing changed in the folder" at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavix::drives {

class PathWatch {
 public:
  // Who added a path: reported by Check when that path may name something else now.
  using Owner = std::uint64_t;
  // `all` is true when anything may have moved (the mount table changed, reports were
  // lost, or the thread checks for the first time); `moved` names the owners whose path
  // may have changed otherwise.
  using Apply = std::function<void(bool all, std::span<const Owner> moved)>;
  // A descriptor whose readiness a check reports beside its own (added to each checking
  // thread's event descriptor the first time it is asked for).
  struct Companion {
    std::uint64_t id = 0;  // tells the descriptor from an earlier one given the same number
    int fd = -1;
    // Set by Check: true only when the check's call saw nothing to read on `fd`. A report
    // queued before the check began is always seen by it.
    bool quiet = false;
  };

  PathWatch();
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // False when no watch could be made at all (Add then always fails).
  [[nodiscard]] bool Usable() const { return fd_ >= 0; }
  // Watches the folders of `path` (absolute, without "." or ".." elements) for `owner`:
  // the changes of the elements past its first `from` characters are reported for it, and
  // the removal of the last folder itself. Called before the folder is opened, so that a
  // change made after the open is reported. False (and nothing kept for `owner`) when an
  // element is no folder (a link among them) or cannot be watched.
  [[nodiscard]] bool Add(Owner owner, std::string_view path, std::size_t from);
  // Forgets what Add kept for `owner`.
  void Remove(Owner owner);
  // Moves whenever a check applied a report: an owner added before it moved may have
  // missed its own.
  [[nodiscard]] std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // Hands what was reported since the last check (of any thread) to `apply`, before
  // returning; returns at once when nothing was. With `also`, tells in the same call
  // whether its descriptor has anything to read (see Companion::quiet).
  void Check(const Apply& apply, Companion* also = nullptr);
  // Folders watched now.
  [[nodiscard]] std::size_t Watched() const;

 private:
  struct Mark {
    int wd;
    std::string name;  // the element beneath the watched folder; "" for the folder itself
  };
  // Moves the owners of the reports read now into `moved`; true when anything may have
  // moved.
  bool ReadReportsLocked(std::vector<Owner>& moved);
  void UnwatchIfUnusedLocked(int wd);

  const std::uint64_t id_;  // tells the threads' descriptors of this watch from others'
  int fd_ = -1;             // the watch descriptor
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> draining_{0};  // checks reading or applying reports now
  std::mutex drain_mu_;           // one check reads and applies at a time
  mutable std::mutex mu_;         // guards the maps below
  // Per watched folder: its elements' owners ("" for the folder's own removal).
  std::unordered_map<int, std::map<std::string, std::vector<Owner>, std::less<>>> marks_;
  std::unordered_map<Owner, std::vector<Mark>> by_owner_;
};

}  // namespace tavix::drives
