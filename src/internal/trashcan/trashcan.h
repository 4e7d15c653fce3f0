// The drives' trash folders (".trashcan" under each shared and personal drive folder):
// the expiry pass that removes what lay in a trash for 30 days, and the measurement of how
// much space each trash takes, kept in memory per trash root.
//
// Expiry works through directory descriptors: the trash root is opened without following
// a link, each top entry is examined without following it, and an expired folder is
// removed without entering links or another file system mounted below it. An entry is
// expired when the pass starts 30 days or more after its status-change time.
//
// Usage answers never wait for a walk: TrashUsage answers from the cache and starts one
// background measurement when the cached value is missing or an hour old; at most two
// walks run at a time across all roots; a failed walk is not retried for 5 minutes.
//
//   auto trash = trashcan::New({.log = log, .drives = list_drives});
//   trash->UsageEvents().Register(subscriber::New<trashcan::TrashUsageMeasuredEvent>(...));
//   trash->CleanupDriveTrashcan();
//   auto u = trash->TrashUsage(root, drive_id);   // {bytes, calculating, measured_at}
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/dirusage/dirusage.h"
#include "internal/drives/drives.h"
#include "internal/model/basic.h"
#include "internal/model/trash_event.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::trashcan {

inline constexpr std::chrono::seconds kExpiry{2592000};  // 30 days
inline constexpr std::chrono::hours kFresh{1};
inline constexpr std::chrono::minutes kFailurePause{5};
inline constexpr int kMaxWalks = 2;

// A measurement of a trash folder succeeded.
struct TrashUsageMeasuredEvent {
  model::Uuid drive_id{};
  std::string root;
  std::int64_t on_disk_bytes = 0;
  std::chrono::system_clock::time_point measured_at{};
  friend bool operator==(const TrashUsageMeasuredEvent&, const TrashUsageMeasuredEvent&) = default;
};

struct UsageResult {
  dirusage::Usage usage;
  bool calculating = false;
  std::chrono::system_clock::time_point measured_at{};  // zero: never measured
};

// One sample for the growth alerts.
struct Sample {
  std::int64_t on_disk_bytes = 0;
  std::chrono::system_clock::time_point measured_at{};
};

using DriveLister = std::function<pellix::Result<std::vector<drives::Drive>>(const pellix::Context& ctx)>;
using Walker = std::function<pellix::Result<dirusage::WalkResult>(const std::string& root)>;

// Required: drives (Check, when the trash manager is made).
struct Deps {
  pellix::logger::LoggerPtr log;  // topic "trashcanManager"; optional: nothing logged
  DriveLister drives;
  // The present time; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // The disk walk; null: dirusage::WalkContext with a context that never ends.
  Walker walk;

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("trashcan::Deps", {PX_MEMBER(drives)}); }
};

class Manager {
 public:
  virtual ~Manager() = default;

  // The entries an expiry pass removed from shared drives' trash (one event per top
  // entry, its name as the path) and the measurements that succeeded. Subscribers run in
  // the task that published, in registration order.
  [[nodiscard]] virtual pellix::observer::subject::Observable<model::TrashRemovedEvent>& RemovedEvents() = 0;
  [[nodiscard]] virtual pellix::observer::subject::Observable<TrashUsageMeasuredEvent>& UsageEvents() = 0;

  // One expiry pass over all drives.
  virtual void CleanupDriveTrashcan(const pellix::Context& ctx) = 0;
  // The names removed from one trash folder, in reading order.
  [[nodiscard]] virtual std::vector<std::string> CleanupExpiredTrash(const std::string& dir) = 0;

  // For requests: never waits for a walk.
  [[nodiscard]] virtual UsageResult TrashUsage(const std::string& root, const model::Uuid& drive_id) = 0;
  // For the growth alerts: a cached measurement younger than max_age, else a walk in the
  // caller's task unless one is running or failed within 5 minutes (then nullopt).
  [[nodiscard]] virtual std::optional<Sample> SampleTrashUsage(const std::string& root, std::chrono::nanoseconds max_age,
                                                               const model::Uuid& drive_id) = 0;
  virtual void ForgetTrashUsage(const std::string& root) = 0;

  // Ends the background measurements: those still waiting for a walk slot are dropped,
  // the running ones are waited for. No measurement starts afterwards.
  virtual void Stop() = 0;
};

[[nodiscard]] std::shared_ptr<Manager> New(Deps deps);

}  // namespace tavix::trashcan
