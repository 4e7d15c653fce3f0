// The system routes of the framework's router: what console a client talks to
// (GET "/v1/systems/info", public and signed-in), the device summary for administrators,
// two fixed asset files, the identity service's switches, the first-run flags and the
// hidden-files preference, the pool throughput history, whether background clean-up
// slows file operations, and the housekeeping routes (health probe, application events,
// name block list, storage clean-up, the reserved drive-access restore).
//
//   for (auto& r : systemapi::LegacyRoutes(deps)) routes.push_back(std::move(r));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "brevane/pkg/hardware/hardware.h"
#include "brevane/pkg/network/network.h"
#include "brevane/pkg/restful/restful.h"
#include "brevane/pkg/system/system.h"
#include "internal/api/systemapi/activitylog.h"
#include "internal/api/systemapi/features.h"
#include "internal/api/systemapi/profiles.h"
#include "internal/api/systemapi/stats.h"
#include "internal/sysevent/syslog.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api::systemapi {

inline constexpr pellix::Sentinel kPoolNotFound{"pool id not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kNoPools{"not found", pellix::Kind::kNotFound};

// Configuration values the system information shows, read once at start.
struct ConfigFacts {
  std::string version;  // "manifest.version"
  std::string ios_min, ios_opt, android_min, android_opt;     // "mobile"
  std::string macos_min, macos_opt, windows_min, windows_opt;  // "desktop"
  std::string ui_dir, ui_cdn, ui_index, ui_portal;            // "manifest.ui"
  std::int64_t ui_swai_version = 0;
};

// What the console status tells of the console.
struct ConsoleFacts {
  std::string state;         // "STATE_RUNNING", ...
  std::string startup_time;  // RFC 3339
  std::string fabric_name, fabric_id;
};

// A storage clean-up run as its record tells it.
struct CleanupRun {
  std::string started_at, finished_at;  // RFC 3339; finished_at empty while unfinished
};
inline constexpr pellix::Sentinel kCleanupTooSoon{"too soon", pellix::Kind::kTooMany};

// The entries of a name block list: every line lower-cased, in file order, empty lines
// included; a line of more than 4 KiB fails the whole list.
[[nodiscard]] pellix::Result<std::vector<std::string>> ParseBlacklist(std::string_view text);

struct PoolRef {
  std::string id;
  int number = 0;
};

// The pool with the smallest number, the first on a tie; kNoPools without pools.
[[nodiscard]] pellix::Result<PoolRef> GetMinPool(const pellix::Result<std::vector<PoolRef>>& pools);

// Required: log, db, system, network, hardware, console, pools, pool_exists, iscsi_supported,
// cloud_storage_offered, identity_features, identity_service_enabled, identity_setting,
// identity_enterprise, storage_ready, cleanup, application_event, sys_logs, online_users and
// activity_log (Check, when the legacy routes are built); the others say what their absence
// means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  // The framework's managers; they outlive the routes.
  const brevane::system::Manager* system = nullptr;
  const brevane::network::Manager* network = nullptr;
  std::function<std::optional<brevane::hardware::Hardware>()> hardware;
  std::function<ConsoleFacts()> console;
  ModelTable models;      // empty: no model is known
  ConfigFacts config;     // the settings' values, each with its default
  FeatureFirmwareDep feature_dep;  // empty versions: no feature waits for a firmware
  std::string storage_kind;  // "ZFS" or "Btrfs"; empty: neither
  std::string host_root = "/";
  std::function<pellix::Result<std::vector<PoolRef>>()> pools;
  // A pool by id: kPoolNotFound when there is none.
  std::function<pellix::Status(const std::string& id)> pool_exists;
  // The device-database entry of a system id; absent (no "qxdb.baseURL"): the summary
  // carries the model table's facts alone.
  std::function<pellix::Result<boost::json::value>(const pellix::Context&, std::int64_t sysid)> qxdb;
  // Whether any external storage device is attached; absent (no USB manager): none is.
  std::function<pellix::Result<bool>(const pellix::Context&)> external_storage_attached;
  // The identity service.
  std::function<pellix::Result<FeatureInputs::IdentityFeatures>()> identity_features;
  std::function<pellix::Result<bool>(std::string_view service)> identity_service_enabled;
  std::function<pellix::Result<bool>(std::string_view setting)> identity_setting;
  std::function<pellix::Result<std::pair<bool, std::string>>()> identity_enterprise;  // adopted, admin portal
  std::function<bool()> xqs_adopted;  // empty: not adopted (no cloud backup routes)
  // Whether the firmware supports a feature; absent (no "firmware.configPath"): none is.
  std::function<pellix::Result<bool>(std::string_view)> firmware_supports;
  std::function<bool()> iscsi_supported;
  std::function<bool()> cloud_storage_offered;
  StatsSource stats;  // each member absent: that statistic reads empty (no recorder)
  // Whether the deferred-deletion cleaner holds the storage busy; absent: never.
  std::function<bool()> file_operations_busy;
  // Housekeeping: whether a storage pool is provisioned; the name block list's file
  // ("nameBlacklist.path"; empty: no name is blocked); one storage clean-up run (unforced
  // runs may be refused as too soon); a console application event, false for a name
  // nobody handles.
  std::function<bool()> storage_ready;
  std::string blacklist_path;
  std::function<pellix::Result<std::optional<CleanupRun>>(const pellix::Context&, bool force)> cleanup;
  std::function<bool(const std::string& event)> application_event;
  // The older system log (pages, counts and keyword suggestions).
  std::shared_ptr<sysevent::LogQueryEngine> sys_logs;
  // The users connected right now (the online-users tracker).
  std::function<std::vector<std::string>()> online_users;
  // The shared drives' file activities, shown for the category "fileActivity".
  std::shared_ptr<const ActivityLogDeps> activity_log;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers(
        "api::systemapi::Deps",
        {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(system), PX_MEMBER(network), PX_MEMBER(hardware), PX_MEMBER(console),
         PX_MEMBER(pools), PX_MEMBER(pool_exists), PX_MEMBER(iscsi_supported), PX_MEMBER(cloud_storage_offered),
         PX_MEMBER(identity_features), PX_MEMBER(identity_service_enabled), PX_MEMBER(identity_setting),
         PX_MEMBER(identity_enterprise), PX_MEMBER(storage_ready), PX_MEMBER(cleanup), PX_MEMBER(application_event),
         PX_MEMBER(sys_logs), PX_MEMBER(online_users), PX_MEMBER(activity_log)});
  }
};

// The device summary of both versions: with `io` the first version's, carrying it as
// "realtimeStorageIOStat"; without, the second's, carrying "sfpAggregation" instead.
[[nodiscard]] boost::json::object DeviceSummary(const Deps& d, const pellix::Context& ctx,
                                                const brevane::hardware::Hardware& hw, const boost::json::value* io);

[[nodiscard]] std::vector<brevane::restful::API> LegacyRoutes(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::systemapi
