// Folder sizes measured once for everyone who asks: requests for the same folder share
// one walk of its tree, at most `walk_concurrency` walks run at once (one more is refused
// at once, never queued), and a finished size is kept for `cache_ttl`. A waiter that goes
// away stops waiting; the walk it joined runs on for the others, and its size is kept
// only when a waiter is still there to take it.
//
//   foldersize::Sizer sizer({});
//   if (auto hit = sizer.Cached(key)) return *hit;
//   PX_ASSIGN_OR_RETURN(auto walk, sizer.StartOrJoin(key, folder));
//   PX_ASSIGN_OR_RETURN(dirusage::Usage u, sizer.Wait(request_ctx, key, walk));
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/dirusage/dirusage.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"

namespace tavix::foldersize {

// Every walk slot is taken.
inline constexpr pellix::Sentinel kBusy{"too many concurrent folder-size calculations", pellix::Kind::kTooMany};

using Measure = std::function<pellix::Result<dirusage::WalkResult>(const pellix::Context& ctx, const std::string& path,
                                                                   dirusage::Progress* progress)>;

// Required: none (tuning values and test seams, each with its default).
struct Options {
  std::chrono::nanoseconds cache_ttl = std::chrono::seconds(30);  // zero or below: 30 s
  int walk_concurrency = 5;                                      // below 1: 5
  pellix::clock::Clock* clock = nullptr;                          // the system clock when null
  Measure measure;                                                // dirusage::WalkContext when empty
  pellix::logger::LoggerPtr log;                                  // null: nothing is logged
};

// One running measurement, shared by everyone waiting for it.
class Walk {
 public:
  // The running totals.
  [[nodiscard]] dirusage::Usage SoFar() const { return progress_.Snapshot(); }

 private:
  friend class Sizer;
  dirusage::Progress progress_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable_any done_cv_;
  bool done_ = false;
  bool cached_ = false;
  dirusage::WalkResult result_;
  std::optional<pellix::Error> err_;
};

class Sizer {
 public:
  explicit Sizer(Options options);
  // Stop().
  ~Sizer();
  Sizer(const Sizer&) = delete;
  Sizer& operator=(const Sizer&) = delete;

  // The size kept for the key, when it is younger than the cache's time to live.
  [[nodiscard]] std::optional<dirusage::Usage> Cached(const std::string& key);
  // The walk running for the key, or a new one of `path`; kBusy when a new one finds no slot.
  [[nodiscard]] pellix::Result<std::shared_ptr<Walk>> StartOrJoin(const std::string& key, const std::string& path);
  // Waits for the walk until it ends (its size is then cached, once per walk) or ctx
  // ends first (the context's error; the walk goes on).
  [[nodiscard]] pellix::Result<dirusage::Usage> Wait(const pellix::Context& ctx, const std::string& key,
                                                     const std::shared_ptr<Walk>& walk);
  // Walks running now.
  [[nodiscard]] std::size_t Walking() const;

  // Cancels the running walks and waits for them.
  void Stop();

 private:
  void Finish(const std::string& key, const std::shared_ptr<Walk>& walk, pellix::Result<dirusage::WalkResult> got);

  std::chrono::nanoseconds ttl_;
  std::size_t slots_;
  pellix::clock::Clock* clock_;
  Measure measure_;
  pellix::logger::LoggerPtr log_;

  struct Entry {
    dirusage::Usage usage;
    pellix::clock::TimePoint at;
  };
  std::mutex cache_mu_;  // guards cache_ and last_sweep_
  std::map<std::string, Entry> cache_;
  pellix::clock::TimePoint last_sweep_{};

  mutable std::mutex walks_mu_;  // guards walks_
  std::map<std::string, std::shared_ptr<Walk>> walks_;

  // Declared last: stopped first, while what the walks touch still exists.
  pellix::executor::Pool pool_;
  pellix::executor::TaskGroup group_{pool_};
};

}  // namespace tavix::foldersize
