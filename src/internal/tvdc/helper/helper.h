// The configuration-service settings of the daemon (section "tvdc"), read once at
// start-up and shared read-only afterwards, and the quota text of drive-quota requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "brevane/application/config.h"
#include "pellix/error.h"

namespace tavix::tvdc::helper {

inline constexpr std::string_view kSection = "tvdc";

struct Settings {
  std::string drive_user;          // "driveUser": owner (user and group) of what drives hold
  std::uint32_t drive_user_id = 0;   // "driveUserId"
  std::uint32_t drive_group_id = 0;  // "driveGroupId"
  std::string nfs_user;            // "nfsUser"
  std::uint32_t nfs_user_id = 0;     // "nfsUserId"
  std::string root_dir;            // "rootDir"
  std::string home_dir;            // "homeDir"
  std::string share_dir;           // "shareDir"
  std::chrono::nanoseconds realtime_quota_throttle_time{};  // "realtimeQuotaThrottleTime"
  // Where the configuration service listens ("network" and "address"; the daemon dials it).
  std::string network;
  std::string address;
};

// Reads the section's keys; an absent key gives "", 0 or a zero duration.
[[nodiscard]] Settings ParseSettings(const brevane::application::Config& section);
// Reads the section into the process-wide settings. Called once by start-up before any
// reader exists.
void LoadConfig(const brevane::application::Config& section);
[[nodiscard]] const Settings& Get();

// Makes a drive's data and trash roots (".data" and ".trashcan") inside the drive folder
// `drive`, which lies below the pool's service folder `service_dir`, owned like the drive
// folder. Every folder is made relative to the service folder without following links;
// roots that exist are kept.
[[nodiscard]] pellix::Status MakeDriveRoots(const std::string& service_dir, const std::string& drive);

// The limit text of a drive-quota request: "none" for a negative quota, else the quota in
// bytes (decimal gigabytes times 10^9) as plain digits.
[[nodiscard]] std::string QuotaFormat(std::int64_t quota_gb);

}  // namespace tavix::tvdc::helper
