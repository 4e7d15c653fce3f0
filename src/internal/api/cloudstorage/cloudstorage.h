// The control of the console's cloud-storage backups on the API side: the adoption flag
// and the migration status (set by the console's own services through loopback-only
// legacy rows, read through "/v1/xqs/status"), the guard that keeps those rows to local
// callers, the owner-only resume of paused cloud backups, the paused-task lookup of the
// task lists, and the offsite-backup notice that managers see after a console restore.
//
//   auto store = std::make_shared<api::cloudstorage::MigrationStore>();
//   for (auto& [key, h] : api::cloudstorage::Handlers(deps)) w.api_handlers[key] = std::move(h);
//   routes = api::cloudstorage::LegacyRoutes(deps, store);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/xqsbackup/paused.h"
#include "pellix/clock/clock.h"
#include "pellix/database/database.h"
#include "pellix/http/router/context.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api::cloudstorage {

inline constexpr std::string_view kOffsiteNoticeKey = "xqs.offsite_notice";
inline constexpr std::string_view kOwnerTransferReason = "xqsOwnerTransfer";
// At most this many task ids in each list of a resume request.
inline constexpr std::size_t kMaxResumeIDs = 1000;

// The migration status of the cloud-storage takeover, in memory only: "none" at start;
// setting "migrated", and resetting, report "started" for the following minute.
class MigrationStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::seconds kHold{60};
  explicit MigrationStore(Clock now = {});

  // What clients are told now.
  [[nodiscard]] std::string Effective() const;
  // Stores the status; the old status and whether it changed.
  std::pair<std::string, bool> Set(std::string_view status);
  // "none", held as "started" for a minute.
  void Reset();

 private:
  Clock now_;
  mutable std::shared_mutex mu_;
  std::string status_ = "none";
  std::optional<std::chrono::system_clock::time_point> hold_until_;
};

// Required: filters, db, log (Check, when the routes are built).
struct Deps {
  std::shared_ptr<const Filters> filters;  // the answers of the daemon's router and their log
  std::shared_ptr<pellix::database::Service> db;
  pellix::logger::LoggerPtr log;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::cloudstorage::Deps", {PX_MEMBER(filters), PX_MEMBER(db), PX_MEMBER(log)});
  }
};

// ("cloudstorage", "GetOffsiteNotice"), ("cloudstorage", "DismissOffsiteNotice") and
// ("cloudstorage", "resumeXQSBackup").
[[nodiscard]] api::Handlers Handlers(std::shared_ptr<const Deps> deps);

struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};
// The rows of the legacy table's "backup" family: getStatus (internal and public),
// adopt, unadopt, setMigration.
[[nodiscard]] std::vector<NamedRoute> LegacyRoutes(std::shared_ptr<const Deps> deps, std::shared_ptr<MigrationStore> store);

// True for a process of the console talking to the daemon directly: from a loopback
// address, without "X-Forwarded-For", without a console user and without "X-UserId".
// Otherwise answers 403 and logs why.
bool CheckLocalCaller(pellix::http::router::Context& c, const pellix::logger::LoggerPtr& log);

// The adoption flag; false (with a warning) when it cannot be read.
[[nodiscard]] bool IsXQSAdopted(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db,
                                const pellix::logger::LoggerPtr& log);

// The paused cloud tasks for the task lists; empty (with a warning) when unreadable.
[[nodiscard]] xqsbackup::PausedTasks PausedXQSTasks(const pellix::Context& ctx,
                                                    const std::shared_ptr<pellix::database::Service>& db,
                                                    const pellix::logger::LoggerPtr& log);

// Stores a fresh offsite notice after a console restore (both dismissals cleared).
[[nodiscard]] pellix::Status SetOffsiteNotice(const pellix::Context& ctx,
                                              const std::shared_ptr<pellix::database::Service>& db,
                                              bool has_orphaned_data);

// After a console restore: asks `detect` whether the cloud holds data of earlier backup
// tasks, again after a failure (first wait 1 second, 30 seconds in all), and stores a
// fresh notice with the answer, or with false when the detection kept failing or there
// is none (null). Gives the store's error.
inline constexpr std::chrono::seconds kOrphanedDataFirstWait{1};
inline constexpr std::chrono::seconds kOrphanedDataBudget{30};
[[nodiscard]] pellix::Status RefreshOffsiteNoticeAfterRestore(
    const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db, const pellix::logger::LoggerPtr& log,
    const std::function<pellix::Result<bool>(const pellix::Context&)>& detect, pellix::clock::Clock& clock);

}  // namespace tavix::api::cloudstorage
