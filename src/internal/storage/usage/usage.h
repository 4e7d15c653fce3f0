// Usage alerts of storage pools, personal drives and shared drives: one "approaching"
// alert past 90 percent and one "reached" alert past 99.9 percent per episode, remembered
// in ongoing_alerts so that a restart raises nothing twice; and the one-shot test whether
// a pool is full, which work that needs free pool space asks first.
//
//   auto m = usage::NewUsageManager({.log = log, .db = db, .quota = quota, .report = report});
//   m->CheckPoolUsage(3, pool_id, used, capacity);   // on every "pool.usage.changed"
//   m->CheckAllDrivesUsage();                         // on the configured schedule
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/model/sys_event.h"
#include "internal/model/tavos_user.h"
#include "internal/tvdc/quota/quota.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace google::protobuf {
class Message;
}

namespace tavix::storage::usage {

// Alert names; a subject's key is "<name>:<subject id>", or the name alone for an empty id.
inline constexpr std::string_view kPoolApproaching = "storagePoolUsageApproachingLimit";
inline constexpr std::string_view kPoolReached = "storagePoolUsageLimitReached";
inline constexpr std::string_view kMyDriveApproaching = "myDriveStorageUsageApproachingLimit";
inline constexpr std::string_view kMyDriveReached = "myDriveStorageUsageLimitReached";
inline constexpr std::string_view kSharedDriveApproaching = "sharedDriveStorageUsageApproachingLimit";
inline constexpr std::string_view kSharedDriveReached = "sharedDriveStorageUsageLimitReached";

// used × 100 ÷ (limit + 1), in single precision.
[[nodiscard]] float UsagePercent(std::int64_t used, std::int64_t limit);
enum class Band { kNormal, kApproaching, kReached };
[[nodiscard]] Band BandOf(float percent);
// Bytes in decimal units, three significant digits: "1.23 TB".
[[nodiscard]] std::string UsedText(std::int64_t bytes);

// Required: db, quota, identity_user, report (Check, when the manager is made).
struct Options {
  pellix::logger::LoggerPtr log;  // optional: nothing logged
  std::shared_ptr<pellix::database::Service> db;  // ongoing_alerts, users, policies, shared_drives
  std::shared_ptr<tvdc::quota::Source> quota;     // the drives' quotas and usage
  // The identity-service user of a local user id (UUID text): the drive owner an alert names.
  std::function<pellix::Result<model::TavosUser>(const std::string& user_id)> identity_user;
  // Hands an alert to the event center: the legacy event and the catalogue message.
  std::function<void(model::SysEvent legacy, std::unique_ptr<const google::protobuf::Message> message)> report;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("storage::usage::Options",
                                  {PX_MEMBER(db), PX_MEMBER(quota), PX_MEMBER(identity_user), PX_MEMBER(report)});
  }
};

class UsageManager {
 public:
  virtual ~UsageManager() = default;
  virtual void CheckPoolUsage(std::int64_t pool_number, const std::string& pool_id, std::int64_t usage,
                              std::int64_t capacity) = 0;
  // Every personal drive of a user with an enabled storage profile, then every shared drive.
  virtual void CheckAllDrivesUsage() = 0;
};

[[nodiscard]] std::shared_ptr<UsageManager> NewUsageManager(Options options);

// Whether the pool's global quota group is used above 99.9 percent; the quota service's
// error is returned as it came.
[[nodiscard]] pellix::Result<bool> IsStoragePoolFull(tvdc::quota::Source& quota, const std::string& pool_id);

}  // namespace tavix::storage::usage
