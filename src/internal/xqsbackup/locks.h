// Shared pieces of the cloud backup engine: the per-task locks that keep a backup cycle,
// the sweep after a restore and the recovery of an interrupted run of one task apart;
// the test of cloud refusals that end a whole run; and the object-store wrapper that
// explains an opaque access refusal (401/403) by the cloud service's own verdict on the
// console's subscription, quota and suspension.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/model/basic.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/thread/singleflight.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqsbackup {

using model::Uuid;

inline constexpr pellix::Sentinel kErrTaskLockHeld{"xqsbackup: task lock held by another worker", pellix::Kind::kConflict};

// Releases a task lock; only the first call has an effect.
using ReleaseFunc = std::function<void()>;

struct LockBackoff {
  std::chrono::milliseconds delay{0};  // 0 or less: 1 second
  int max_attempts = 0;                // 0 or less: 1
};

// Mutual exclusion per task. A task's entry is made on its first use and kept. The lock
// has no owner: whoever holds the release function releases it, on any thread. The free
// functions below also accept no TaskLocks at all, which locks nothing.
class TaskLocks {
 public:
  void SetLogger(pellix::logger::LoggerPtr logger) { logger_.store(std::move(logger)); }
  // Waits for the lock; the context's error when it ends first.
  [[nodiscard]] pellix::Result<ReleaseFunc> Lock(const pellix::Context& ctx, const Uuid& task);
  // The lock when it is free, else nothing at once.
  [[nodiscard]] std::optional<ReleaseFunc> TryLock(const Uuid& task);
  // Up to max_attempts tries with `delay` between them; kErrTaskLockHeld when all fail.
  [[nodiscard]] pellix::Result<ReleaseFunc> LockWithBackoff(const pellix::Context& ctx, const Uuid& task,
                                                            LockBackoff backoff);

 private:
  struct TaskLock {
    std::mutex mu;
    std::condition_variable_any cv;
    bool held = false;
  };
  std::shared_ptr<TaskLock> Entry(const Uuid& task);
  static ReleaseFunc MakeRelease(std::shared_ptr<TaskLock> lock);

  std::mutex mu_;
  std::map<Uuid, std::shared_ptr<TaskLock>> locks_;
  std::atomic<std::shared_ptr<pellix::logger::Logger>> logger_;
};

[[nodiscard]] pellix::Result<ReleaseFunc> LockTask(TaskLocks* locks, const pellix::Context& ctx, const Uuid& task);
[[nodiscard]] std::optional<ReleaseFunc> TryLockTask(TaskLocks* locks, const Uuid& task);
[[nodiscard]] pellix::Result<ReleaseFunc> LockTaskWithBackoff(TaskLocks* locks, const pellix::Context& ctx,
                                                              const Uuid& task, LockBackoff backoff);

// True when the chain holds a refusal of the cloud service that ends a whole run: no
// subscription (an owner change included), host conflict, quota exceeded, expired
// subscription or suspended device.
[[nodiscard]] bool IsTerminalCloudErr(const pellix::Error& err);

enum class CapabilityIntent : int { kRead = 0, kWrite = 1 };

// Whether the console may read from or write to its cloud storage now.
class SubscriptionPreflight {
 public:
  virtual ~SubscriptionPreflight() = default;
  [[nodiscard]] virtual pellix::Status Preflight(const pellix::Context& ctx, CapabilityIntent intent) = 0;
};

// The object store as the engine sees it: every operation but RemoveIncompleteUploads
// passes a 401/403 refusal through the preflight of its intent, and when that finds a
// reason the error becomes "<reason>: cloud storage: <refusal>", matching both.
class ClassifyingStorage final : public xqs::CloudStorage {
 public:
  ClassifyingStorage(std::shared_ptr<xqs::CloudStorage> inner, std::shared_ptr<SubscriptionPreflight> preflight);
  ~ClassifyingStorage() override;

  // Ends a running preflight; later refusals pass unclassified.
  void Shutdown();

  pellix::Status CopyObject(const pellix::Context& ctx, std::string_view src, std::string_view dst,
                            std::int64_t size) override;
  pellix::Status DeleteObject(const pellix::Context& ctx, std::string_view key) override;
  pellix::Status DeletePrefix(const pellix::Context& ctx, std::string_view prefix) override;
  pellix::Status DownloadRangeTo(const pellix::Context& ctx, std::string_view key, std::int64_t offset,
                                 std::int64_t length, const xqs::DownloadConsumer& consumer) override;
  pellix::Status DownloadTo(const pellix::Context& ctx, std::string_view key,
                            const xqs::DownloadConsumer& consumer) override;
  pellix::Result<std::vector<std::string>> ListCommonPrefixes(const pellix::Context& ctx, std::string_view prefix,
                                                             std::string_view delimiter) override;
  pellix::Status ListPrefixWithMetadata(const pellix::Context& ctx, std::string_view prefix,
                                        const xqs::ListCallback& callback) override;
  RemovedUploads RemoveIncompleteUploads(const pellix::Context& ctx, std::string_view prefix) override;
  pellix::Result<StatResult> StatObject(const pellix::Context& ctx, std::string_view key) override;
  pellix::Status Upload(const pellix::Context& ctx, std::string_view key, xqs::ReadSeeker& content,
                        const xqs::ObjectMetadata& metadata) override;

  // The classification of one store error.
  [[nodiscard]] pellix::Error Classify(pellix::Error err, CapabilityIntent intent);

  // How many refusals wait for the preflight of this intent that is under way.
  [[nodiscard]] std::size_t PreflightJoiners(CapabilityIntent intent) const;

  // How long a preflight may take.
  static constexpr std::chrono::seconds kPreflightTimeout{2};

 private:
  static std::string PreflightKey(CapabilityIntent intent);
  pellix::Status RunPreflight(CapabilityIntent intent);
  template <typename R>
  R Classified(R result, CapabilityIntent intent);

  std::shared_ptr<xqs::CloudStorage> inner_;
  std::shared_ptr<SubscriptionPreflight> preflight_;
  pellix::thread::SingleFlight<std::string, pellix::Status> sf_;
  // The wrapper's own life: ends every preflight at Shutdown.
  std::pair<pellix::Context, pellix::CancelFunc> life_;
};

// The wrapper around `inner`, or `inner` itself when either argument is missing.
[[nodiscard]] std::shared_ptr<xqs::CloudStorage> NewClassifyingStorage(
    std::shared_ptr<xqs::CloudStorage> inner, std::shared_ptr<SubscriptionPreflight> preflight);

}  // namespace tavix::xqsbackup
