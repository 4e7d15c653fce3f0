// Data-retention clean-up of the pools' service folders. Each clean service lists its
// items per provisioned pool through a housekeeper; a run removes every item due for
// removal and, for a pool whose data takes more than `usageLimit` of the pool's global
// quota, prunes optional items in the owners' order until the share is at or below
// `pruneTargetRate`. Runs are recorded in `cleanups`; an unforced run within 95 % of
// `interval` of the last one is refused as too soon. A pool whose quota gives no limit
// is never pruned: its share cannot be known.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/cleanup/housekeeper/housekeeper.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::cleanup {

inline constexpr pellix::Sentinel kErrTooSoon{"too soon", pellix::Kind::kTooMany};

using Clock = std::chrono::system_clock;

class CleanService {
 public:
  virtual ~CleanService() = default;
  // A fresh housekeeper of the service for these pools.
  [[nodiscard]] virtual std::unique_ptr<housekeeper::HouseKeeper> HouseKeeper(
      const std::vector<std::string>& pools) = 0;
};

// A clean service made of a function, for services that hand out housekeepers of
// their own: `Append(std::make_shared<FuncCleanService>([m](auto& ids) { return m->HouseKeeper(ids); }))`.
class FuncCleanService final : public CleanService {
 public:
  using Func = std::function<std::unique_ptr<housekeeper::HouseKeeper>(const std::vector<std::string>& pools)>;
  explicit FuncCleanService(Func f) : f_(std::move(f)) {}
  [[nodiscard]] std::unique_ptr<housekeeper::HouseKeeper> HouseKeeper(const std::vector<std::string>& pools) override {
    return f_ ? f_(pools) : nullptr;
  }

 private:
  Func f_;
};

struct PoolInfo {
  std::string id;
  bool provisioned = false;
  std::string service_dir;
};

// Required: db, pools, quota_limit (Check, when the manager is made).
struct Options {
  pellix::logger::LoggerPtr log;  // "cleanup"; null: nothing is logged
  std::string interval = "24h";   // not a duration: 24 hours, logged
  double usage_limit = 0;        // the share of a pool's quota above which it is pruned
  double prune_target_rate = 0;  // the share pruning brings it down to
  std::shared_ptr<pellix::database::Service> db;
  // Every storage pool, in the readiness manager's order.
  std::function<pellix::Result<std::vector<PoolInfo>>(const pellix::Context&)> pools;
  // The limit of the global quota group of a pool's service folder; nullopt when the
  // quota gives none.
  std::function<pellix::Result<std::optional<std::int64_t>>(const pellix::Context&, const std::string& dir)>
      quota_limit;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };  // a test seam

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("cleanup::Options", {PX_MEMBER(db), PX_MEMBER(pools), PX_MEMBER(quota_limit)});
  }
};

struct CleanupRecord {
  std::string id;
  Clock::time_point created_at{};
  std::optional<Clock::time_point> finished_at;
};

class Manager {
 public:
  explicit Manager(Options opts);
  // Adds clean services at the end of the list; during start-up only.
  void Append(std::shared_ptr<CleanService> service);
  [[nodiscard]] std::chrono::nanoseconds Interval() const { return interval_; }
  // One run; no record when no pool is provisioned; kErrTooSoon when unforced and too soon.
  [[nodiscard]] pellix::Result<std::optional<CleanupRecord>> Clean(const pellix::Context& ctx, bool force);

 private:
  Options opts_;
  std::chrono::nanoseconds interval_;
  std::mutex mu_;
  std::vector<std::shared_ptr<CleanService>> services_;
};

}  // namespace tavix::cleanup
