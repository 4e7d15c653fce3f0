// The one operation lock of the iSCSI service and the undo list of one change. The lock
// lets one change of the kernel target, the datasets or the tables run at a time; waiters
// are served in the order they came and are not re-entrant. The rollback manager collects
// undo steps as a change goes and runs them newest first when it fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/rollback/rollback.h"

namespace tavix::iscsi {

inline constexpr std::chrono::seconds kOpLockTryTimeout{2};
inline constexpr std::chrono::seconds kRollbackTimeout{60};

class OpLock {
 public:
  using Release = std::function<void()>;

  // For user requests: waits at most kOpLockTryTimeout (the wait given as argument is for
  // tests). A request whose own context ended gets its error; otherwise kErrISCSIBusy.
  [[nodiscard]] pellix::Result<Release> AcquireTry(const pellix::Context& ctx,
                                                   pellix::Context::Clock::duration wait = kOpLockTryTimeout);
  // For background work: waits until the lock is free or the context ends
  // ("acquire iscsi op lock: <cause>").
  [[nodiscard]] pellix::Result<Release> AcquireBlocking(const pellix::Context& ctx);

 private:
  [[nodiscard]] pellix::Status Acquire(const pellix::Context& ctx);
  void Unlock();
  Release MakeRelease();

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;
};

using RollbackFunc = std::function<pellix::Status(const pellix::Context&)>;

class RollbackManager {
 public:
  explicit RollbackManager(pellix::logger::LoggerPtr logger);

  void AddStep(std::string description, RollbackFunc undo);
  // Filled by the owning change before any step is added.
  std::vector<std::function<void(const pellix::Context&)>> post_rollback_fns;

  // Runs the steps last-first with one fresh context of kRollbackTimeout that hangs off no
  // other, then the post-rollback functions in order. Every step runs even when one fails;
  // the result is the error of the latest-added step that failed. No steps: nothing runs.
  [[nodiscard]] pellix::Status Rollback();

 private:
  struct Step {
    std::string description;
    RollbackFunc undo;
  };
  pellix::logger::LoggerPtr logger_;
  std::mutex mu_;
  std::vector<Step> steps_;
};

}  // namespace tavix::iscsi
