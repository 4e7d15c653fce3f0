// The required collaborators of the system routes that a test does not look at, each a
// stand-in that has nothing: no hardware tool, no identity service, no connections, no
// network monitor, nobody told of a fan profile; for the legacy routes no hardware, no
// pool, nothing offered, no storage ready, no clean-up run, no application event taken,
// an empty log and nobody online. Members the test set stay as they are.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/api/systemapi/systemapi.h"
#include "internal/api/systemapi/v2.h"

namespace tavix::api::systemapi::systemapitest {

inline void QuietCollaborators(V2Deps& d) {
  if (!d.fan_tool) {
    // The return type is spelled out because the body only returns a failure, from which the
    // lambda could not deduce the Result type the callback has to give.
    d.fan_tool = [](const pellix::Context&, const std::vector<std::string>&) -> pellix::Result<pellix::process::Finished> {
      return pellix::Failf("no hardware tool");
    };
  }
  if (!d.user_name) {
    d.user_name = [](const std::string&) -> pellix::Result<std::string> { return pellix::Failf("no identity service"); };
  }
  if (!d.fan_mode_changed) d.fan_mode_changed = [](const std::string&, const std::string&, const std::string&) {};
  if (!d.active_connections) {
    // This callback returns a plain object and has no way to report a failure, so "nothing there"
    // is a zero for each kind of connection.
    d.active_connections = [] { return boost::json::object{{"web", 0}, {"identity", 0}, {"fileServices", 0}}; };
  }
  if (!d.network_io) {
    d.network_io = []() -> pellix::Result<boost::json::object> { return pellix::Failf("no network monitor"); };
  }
}

// A log with nothing in it.
class NoCounts final : public sysevent::SysLogCountsResult {
 public:
  // Whatever fields are asked for, the count is zero and the flag false.
  std::pair<std::int64_t, bool> Get(const std::map<std::string, std::string>&) const override { return {0, false}; }
};
// Each query succeeds with an empty result. A test that needs a failing log has to supply its own
// engine, because code under test sees this one as working.
class EmptyLog final : public sysevent::LogQueryEngine {
 public:
  pellix::Result<std::pair<std::vector<model::SysLog>, sysevent::SysLogPagination>> QuerySysLogs(
      const pellix::Context&, const std::vector<sysevent::SysLogOption>&) override {
    return std::pair<std::vector<model::SysLog>, sysevent::SysLogPagination>{};
  }
  pellix::Result<std::int64_t> QuerySysLogCount(const pellix::Context&, const std::vector<sysevent::SysLogOption>&) override {
    return std::int64_t{0};
  }
  pellix::Result<std::unique_ptr<sysevent::SysLogCountsResult>> QuerySysLogCountsByEventDataFields(
      const pellix::Context&, const std::vector<std::string>&, const std::vector<sysevent::SysLogOption>&) override {
    // The caller gets a real object and not a null pointer, so it can call Get on the result. The
    // pointer is converted to the base type first, which leaves only the step into the Result.
    return std::unique_ptr<sysevent::SysLogCountsResult>(std::make_unique<NoCounts>());
  }
  pellix::Result<std::vector<model::SysLogKeywordRecommendationItem>> RecommendKeywords(
      const pellix::Context&, const std::vector<sysevent::SysLogOption>&) override {
    return std::vector<model::SysLogKeywordRecommendationItem>{};
  }
};

// Two kinds of absence are used on purpose of the callback's type: the identity callbacks fail,
// while pools, clean-up and the logs succeed with nothing in them. A route that treats a failed
// lookup differently from an empty one takes a different path for each.
inline void QuietCollaborators(Deps& d) {
  if (!d.hardware) d.hardware = [] { return std::optional<brevane::hardware::Hardware>(); };
  if (!d.console) d.console = [] { return ConsoleFacts{}; };
  if (!d.pools) d.pools = [] { return pellix::Result<std::vector<PoolRef>>(std::vector<PoolRef>{}); };
  // Matches the empty pool list above: no pool is listed, and asking for one by name gives
  // kPoolNotFound.
  if (!d.pool_exists) d.pool_exists = [](const std::string&) { return pellix::Status(pellix::Fail(pellix::Error(kPoolNotFound))); };
  if (!d.iscsi_supported) d.iscsi_supported = [] { return false; };
  if (!d.cloud_storage_offered) d.cloud_storage_offered = [] { return false; };
  if (!d.identity_features) {
    d.identity_features = [] { return pellix::Result<FeatureInputs::IdentityFeatures>(pellix::Failf("no identity service")); };
  }
  if (!d.identity_service_enabled) {
    d.identity_service_enabled = [](std::string_view) { return pellix::Result<bool>(pellix::Failf("no identity service")); };
  }
  if (!d.identity_setting) {
    d.identity_setting = [](std::string_view) { return pellix::Result<bool>(pellix::Failf("no identity service")); };
  }
  if (!d.identity_enterprise) {
    d.identity_enterprise = [] { return pellix::Result<std::pair<bool, std::string>>(pellix::Failf("no identity service")); };
  }
  if (!d.storage_ready) d.storage_ready = [] { return false; };
  if (!d.cleanup) {
    // A success that holds no run, which is different from a failed clean-up.
    d.cleanup = [](const pellix::Context&, bool) { return pellix::Result<std::optional<CleanupRun>>(std::optional<CleanupRun>()); };
  }
  if (!d.application_event) d.application_event = [](const std::string&) { return false; };
  if (!d.sys_logs) d.sys_logs = std::make_shared<EmptyLog>();
  if (!d.online_users) d.online_users = [] { return std::vector<std::string>{}; };
  // Filled as a whole: if the test supplies its own ActivityLogDeps, none of its members are
  // completed here, so it has to set each one its routes use.
  if (!d.activity_log) {
    auto a = std::make_shared<ActivityLogDeps>();
    // Takes the logger as it is at this moment, so a test has to set d.log before calling this
    // function for the activity log to get it.
    a->log = d.log;
    a->list = [](const pellix::Context&, const fileactivity::SysLogQueryOptions&) {
      return pellix::Result<std::vector<fileactivity::FileActivity>>(std::vector<fileactivity::FileActivity>{});
    };
    a->user = [](const std::string&) { return pellix::Result<ActivityLogUser>(pellix::Failf("no identity service")); };
    a->drive = [](const std::string&) { return pellix::Result<std::optional<ActivityLogDrive>>(std::nullopt); };
    a->shared_drive_id = [](const pellix::Context&, const std::string&) {
      return pellix::Result<std::optional<std::string>>(std::nullopt);
    };
    d.activity_log = std::move(a);
  }
}

}  // namespace tavix::api::systemapi::systemapitest
