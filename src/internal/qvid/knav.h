// The NAS record the identity service keeps of this console: its MAC address, the
// addresses of its connected ports with the drive's login address on each, its name and
// model, the used and total capacity of its first pool, and, when a critical event
// prompted the record, that event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "brevane/pkg/hardware/hardware.h"
#include "internal/tvdc/quotagroup/quotagroup.h"
#include "internal/utils/host_facts.h"
#include "pellix/error.h"

namespace tavix::qvid {

struct KnavMetadataEvent {
  std::int64_t timestamp = 0;  // Unix seconds
  std::string event_type;
  std::string event_copy;
  bool operator==(const KnavMetadataEvent&) const = default;
};

struct KnavMetadata {
  std::vector<std::string> drive_login_url;  // null in JSON when empty
  std::int64_t used_capacity = 0;
  std::int64_t total_capacity = 0;
  std::vector<KnavMetadataEvent> critical_events;  // left out of JSON when empty
  bool operator==(const KnavMetadata&) const = default;
};

struct KnavInfo {
  std::string mac;
  std::vector<std::string> ip;
  std::string name;
  std::string model;
  KnavMetadata metadata;
  bool operator==(const KnavInfo&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const KnavInfo& k);

// Where the record's facts come from. Any may be empty: the fact is then unknown.
// Required: none (a source left out leaves its fact unknown).
struct KnavSources {
  // The quota groups of the pool with the smallest id; a failure leaves both capacities 0.
  std::function<std::pair<tvdc::quotagroup::GroupUsage, pellix::Status>()> group_usage;
  // The console's hardware record; none while unknown.
  std::function<std::optional<brevane::hardware::Hardware>()> hardware;
  // The console model's ports for its hardware system id.
  std::function<std::vector<utils::NetworkInterface>(std::int64_t system_id)> interfaces;
  // The MAC address and name of the console status (empty when the status lacks them).
  std::function<std::pair<std::string, std::string>()> mac_and_name;
};

inline constexpr pellix::Sentinel kMissingHardwareInfo{"missing hardware info"};

// The console's hardware record; none while unknown (the framework's manager gives an
// empty record before its first description).
[[nodiscard]] std::optional<brevane::hardware::Hardware> KnownHardware(const KnavSources& sources);

// The record; kMissingHardwareInfo while the hardware is unknown.
[[nodiscard]] pellix::Result<KnavInfo> GenerateKnavInfo(const KnavSources& sources);

}  // namespace tavix::qvid
