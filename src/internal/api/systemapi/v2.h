// The second version of the system routes on the daemon's router ("/api/v2/systems/..."):
// the compact device summary, the active connections, the current throughput of a pool
// and of the network, and the console's fan profile, read and set through the console's
// hardware tool (`tavhardware -f json config fan get|list|set <profile>`, under sudo);
// the merged system log and the vocabulary of its screens; and the legacy answer whether file operations are slowed by background clean-up.
//
//   for (auto& [key, fn] : systemapi::V2Handlers(deps)) handlers[key] = std::move(fn);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/register.h"
#include "internal/api/systemapi/syslogs.h"
#include "internal/api/systemapi/systemapi.h"
#include "internal/features/hardware.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/process/process.h"
#include "pellix/required.h"

namespace tavix::api::systemapi {

// What the hardware tool prints for "get", "list" and "set".
struct FanGet {
  std::string current_profile;  // "current_profile"
  bool supports_profiles = false;
};
struct FanList {
  std::vector<std::string> available_profiles;  // "available_profiles"
  bool supports_profiles = false;
};
struct FanSet {
  std::string status;   // "success" when applied
  std::string message;
  std::string profile;  // the profile now in force
};

// Decoders of the tool's standard output; a wrong type or no JSON object fails with
// "unmarshal output (<raw>) failed: ...".
[[nodiscard]] pellix::Result<FanGet> DecodeFanGet(std::string_view out);
[[nodiscard]] pellix::Result<FanList> DecodeFanList(std::string_view out);
[[nodiscard]] pellix::Result<FanSet> DecodeFanSet(std::string_view out);

// Runs `sudo tavhardware -f json config fan <words...>` and returns how it ended.
using FanTool =
    std::function<pellix::Result<pellix::process::Finished>(const pellix::Context&, const std::vector<std::string>& words)>;

// The hardware tool taken from the given tool folders only, its output bounded to 64 KiB
// and a run to 30 seconds.
[[nodiscard]] FanTool HardwareTool(std::vector<std::string> folders);

// Required: fan_tool, user_name, fan_mode_changed, active_connections, network_io (Check, when the
// routes are built); the others say what their absence means.
struct V2Deps {
  FanTool fan_tool;
  // The display name of a console user by id (the identity service).
  std::function<pellix::Result<std::string>(const std::string& user_id)> user_name;
  // Called after the tool confirmed a new profile, with the requested name.
  std::function<void(const std::string& profile, const std::string& user_name, const std::string& user_id)>
      fan_mode_changed;
  // The connection counts ("web", "identity", "fileServices").
  std::function<boost::json::object()> active_connections;
  // The network's current throughput: receiveKBPS, transmitKBPS, timestamp.
  std::function<pellix::Result<boost::json::object>()> network_io;
  // The hardware features the console lacks (all of them while its hardware is unknown);
  // optional, unset: all of them (a console whose hardware list is not read).
  std::function<std::vector<features::HardwareFeature>()> unsupported_hardware;
  // The event log and the older system log of the merged log.
  SystemLogStores logs;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::systemapi::V2Deps",
                                  {PX_MEMBER(fan_tool), PX_MEMBER(user_name), PX_MEMBER(fan_mode_changed),
                                   PX_MEMBER(active_connections), PX_MEMBER(network_io)});
  }
};

// The handlers of the "system" family of the daemon's router.
[[nodiscard]] api::Handlers V2Handlers(std::shared_ptr<const Deps> deps, std::shared_ptr<const V2Deps> v2);

// The network speed test ("speedtest" family): an upload read and dropped, and a 5 MiB
// download written from one random 1 MiB buffer made here.
[[nodiscard]] api::Handlers SpeedTestHandlers(pellix::logger::LoggerPtr log);
inline constexpr std::size_t kSpeedTestDownload = 5u << 20;

// The device summary without the pool throughput and with `sfpAggregation`; nullopt
// without a hardware record.
[[nodiscard]] std::optional<boost::json::object> DeviceInfoV2(const Deps& d, const pellix::Context& ctx);

}  // namespace tavix::api::systemapi
