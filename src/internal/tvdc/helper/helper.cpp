#include "internal/tvdc/helper/helper.h"

#include <limits>

#include <fmt/format.h>

namespace tavix::tvdc::helper {

namespace {

Settings& Mutable() {
  static Settings settings;
  return settings;
}

std::uint32_t U32(const brevane::application::Config& section, std::string_view key) {
  auto v = section.GetInt(key, 0);
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

Settings ParseSettings(const brevane::application::Config& section) {
  Settings s;
  s.drive_user = section.GetString("driveUser");
  s.drive_user_id = U32(section, "driveUserId");
  s.drive_group_id = U32(section, "driveGroupId");
  s.nfs_user = section.GetString("nfsUser");
  s.nfs_user_id = U32(section, "nfsUserId");
  s.root_dir = section.GetString("rootDir");
  s.home_dir = section.GetString("homeDir");
  s.share_dir = section.GetString("shareDir");
  s.realtime_quota_throttle_time = section.GetDuration("realtimeQuotaThrottleTime");
  s.network = section.GetString("network", "unix");
  s.address = section.GetString("address");
  return s;
}

void LoadConfig(const brevane::application::Config& section) { Mutable() = ParseSettings(section); }

const Settings& Get() { return Mutable(); }

std::string QuotaFormat(std::int64_t quota_gb) {
  if (quota_gb < 0) return "none";
  if (quota_gb == 0) return "0";
  return fmt::format("{}000000000", quota_gb);  // exact for every int64, no overflow
}

}  // namespace tavix::tvdc::helper
