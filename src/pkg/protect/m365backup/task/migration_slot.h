// MigrationLocker: the feature's single slot for rewriting a task repository between
// encrypted and plain form (only one task migrates at a time, across all pools), and the
// per-pool count of tasks being decrypted while a pool's encryption is switched off, with
// one waiter channel per pool that reports when the last of them ended, so that the
// pool's key is deleted only once no task needs it. A slot held by a task that no longer
// migrates is given back by ReleaseIfHeldBy when that task is closed or deleted.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::m365backup {

inline constexpr pellix::Sentinel kErrMigrationCancelled{"migration cancelled", pellix::Kind::kCanceled};
inline constexpr pellix::Sentinel kErrDecryptionWaitAborted{"decryption wait aborted: encryption re-enabled",
                                                        pellix::Kind::kCanceled};

// A channel of one value: set once (no error, or the abort), then closed.
class DecryptionWaiter {
 public:
  // Blocks until the value is there or `ctx` ends (the context's error).
  [[nodiscard]] pellix::Status Wait(const pellix::Context& ctx);
  // The value when it is there, without waiting.
  [[nodiscard]] std::optional<pellix::Status> TryGet();

 private:
  friend class MigrationLocker;
  void Deliver(pellix::Status value);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<pellix::Status> value_;
};

class MigrationLocker {
 public:
  explicit MigrationLocker(pellix::logger::LoggerPtr logger);

  // Waits for the slot until `ctx` ends (kErrMigrationCancelled); the holder asking again
  // returns at once.
  [[nodiscard]] pellix::Status AcquireMigrationSlotBlocking(std::string_view task_id, const pellix::Context& ctx);
  void ReleaseMigrationSlot(std::string_view task_id);
  // Releases the slot only when `task_id` holds it, quietly (a closed or deleted task).
  void ReleaseIfHeldBy(std::string_view task_id);
  [[nodiscard]] std::string CurrentTaskID();

  void StartDecryption(std::string_view task_id, std::string_view pool_id);
  // True when the caller must finish the pool's decryption itself (nobody waits).
  [[nodiscard]] bool CompleteDecryption(std::string_view task_id, std::string_view pool_id);
  // The pool's waiter, or null when no decryption is counted for the pool.
  [[nodiscard]] std::shared_ptr<DecryptionWaiter> WaitForDecryption(std::string_view pool_id);
  void CancelDecryptionWait(std::string_view pool_id);

 private:
  pellix::logger::LoggerPtr logger_;
  std::mutex mu_;
  std::condition_variable_any slot_cv_;  // signalled whenever the token is returned
  bool token_taken_ = false;         // the one-token semaphore
  std::string current_task_id_;
  std::map<std::string, std::set<std::string>, std::less<>> decrypting_tasks_;
  std::map<std::string, std::shared_ptr<DecryptionWaiter>, std::less<>> decryption_waiters_;
};

}  // namespace tavix::m365backup
