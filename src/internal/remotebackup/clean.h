// Clean-up of what remote backup leaves behind: the names and classes of the temporary
// rclone remotes that a destination gets while a user sets it up, the periodic removal
// of remotes that no task owns and of run records that are too old, and the collection
// of the export-log folders of old runs for the storage housekeeping.
//
//   auto clean = NewCleanManager({.log = log, .db = db, .rclone = rc,
//                                 .config = {.rclone_operation_timeout = 30s,
//                                            .temp_config_lifetime = 24h,
//                                            .task_run_max_history = 90 * 24h}});
//   clean->Cleanup();  // from the cron job of "clean.schedule"
//
// Task remotes ("task-" and a task id) are removed only once their task row is gone,
// and only while at least one task row exists; temporary remotes only after their
// lifetime. The newest run of every task always stays.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/rclone/client.h"

namespace tavix::remotebackup {

inline constexpr std::string_view kTempConfigPrefix = "tmp-";
inline constexpr std::string_view kRsyncTempConfigPrefix = "rsync-tmp-";
inline constexpr pellix::Sentinel kErrNotTempConfigName{"not a temp config name", pellix::Kind::kInvalid};

// The name of a temporary remote: "tmp-", the Unix time of its creation in seconds, "-"
// and its nonce in lower-case hexadecimal ("tmp-99-0a1b2c3d").
struct TempConfigName {
  std::chrono::system_clock::time_point created;
  std::vector<std::uint8_t> nonce;  // 4 bytes; fewer when parsed from a shorter name
  [[nodiscard]] std::string String() const;
};
// Now, with 4 bytes from the cryptographic random source.
[[nodiscard]] TempConfigName GenTempConfigName();
// kErrNotTempConfigName, "parse time: ..." or "parse nonce: ...".
[[nodiscard]] pellix::Result<TempConfigName> ParseTempConfigName(std::string_view name);

// The classes of remote names.
enum class ConfigLifetime : int {
  kOther = 0,      // named by nobody this system knows
  kTaskRemote = 1,  // "task-" and a UUID
  kTemporary = 2,   // the temporary-name pattern, or "rsync-tmp-..."
};
[[nodiscard]] ConfigLifetime GetConfigLifetime(std::string_view name);

struct CleanConfig {
  std::chrono::nanoseconds rclone_operation_timeout{0};  // each call to rclone; zero: none
  std::chrono::nanoseconds temp_config_lifetime{0};      // age after which a temporary remote goes
  std::chrono::nanoseconds task_run_max_history{0};      // age after which older runs go
};

class CleanManager {
 public:
  virtual ~CleanManager() = default;
  // Removes stale remotes, then old runs; failures are logged and end only their step.
  virtual void Cleanup() = 0;
};

// Required: db, rclone (Check, when the manager is made).
struct CleanManagerOptions {
  pellix::logger::LoggerPtr log;  // topic "remoteBackupCleanManager"; null: discarded
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<pkg::rclone::RcloneClient> rclone;
  CleanConfig config;
  std::function<std::chrono::system_clock::time_point()> now;  // the system clock when null (a test seam)

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::CleanManagerOptions", {PX_MEMBER(db), PX_MEMBER(rclone)});
  }
};
[[nodiscard]] std::shared_ptr<CleanManager> NewCleanManager(CleanManagerOptions options);

// One housekeeping item: an export-log folder or file of a run.
struct HousekeepItem {
  std::string name;  // full path
  std::int64_t size = 0;
  bool operator==(const HousekeepItem&) const = default;
};
inline constexpr int kItemKept = 0;
inline constexpr int kItemRemovable = 1;
// Item state to items.
using HousekeepItemMap = std::map<int, std::vector<HousekeepItem>>;

// The bytes below an export-log entry: a regular file's size, the sum of the regular
// files below a folder (links not followed), 0 for anything else; failures are logged.
[[nodiscard]] std::int64_t SizeOf(const pellix::logger::LoggerPtr& log, const std::string& path);

// Sorts the export-log entries of runs into those the housekeeping keeps (the folders of
// each task's newest run) and those it may remove; folders of executing runs are neither.
// Made for one collection.
class RetentionCollector {
 public:
  // The storage pool id of a path on a pool ("parse service path: ..." otherwise).
  using PoolOfPath = std::function<pellix::Result<std::string>(const std::string& path)>;
  RetentionCollector(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db, std::string log_dir,
                     PoolOfPath pool_of_path);
  // Runs while no run starts or ends; `running` are the ids of the executing runs.
  [[nodiscard]] pellix::Status Collect(const pellix::Context& ctx, const std::set<model::Uuid>& running);
  // The items keyed by the export-log folder's storage pool id.
  [[nodiscard]] std::map<std::string, HousekeepItemMap> ItemMaps() const;

 private:
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<pellix::database::Service> db_;
  std::string log_dir_;
  PoolOfPath pool_of_path_;
  std::string pool_id_;
  std::vector<HousekeepItem> kept_;
  std::vector<HousekeepItem> removable_;
};

}  // namespace tavix::remotebackup
