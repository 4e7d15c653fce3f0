/*
 * Assembles the console's record from a set of optional source functions and turns it into JSON. A
 * source that is not set leaves its fields at their defaults, except the hardware, without which
 * there is no record. The JSON conversion is found by Boost.JSON through json::value_from, which
 * the publisher calls.
 */
#include "internal/qvid/knav.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace tavix::qvid {

namespace json = boost::json;

void tag_invoke(const json::value_from_tag&, json::value& v, const KnavInfo& k) {
  json::array ips;
  for (const auto& ip : k.ip) ips.emplace_back(ip);
  // An empty list must appear as null, not as an empty array, so the array is built only when
  // there are addresses.
  json::value urls = nullptr;
  if (!k.metadata.drive_login_url.empty()) {
    json::array a;
    for (const auto& u : k.metadata.drive_login_url) a.emplace_back(u);
    urls = std::move(a);
  }
  json::object meta{{"drive_login_url", std::move(urls)},
                    {"used_capacity", k.metadata.used_capacity},
                    {"total_capacity", k.metadata.total_capacity}};
  if (!k.metadata.critical_events.empty()) {
    json::array events;
    for (const auto& e : k.metadata.critical_events) {
      events.push_back(json::object{{"timestamp", e.timestamp}, {"event_type", e.event_type}, {"event_copy", e.event_copy}});
    }
    meta["critical_events"] = std::move(events);
  }
  v = json::object{{"mac", k.mac}, {"ip", std::move(ips)}, {"name", k.name}, {"model", k.model}, {"metadata", std::move(meta)}};
}

// No source, no value and a default-constructed record all count as unknown.
std::optional<brevane::hardware::Hardware> KnownHardware(const KnavSources& sources) {
  auto hardware = sources.hardware ? sources.hardware() : std::nullopt;
  if (!hardware || *hardware == brevane::hardware::Hardware{}) return std::nullopt;
  return hardware;
}

pellix::Result<KnavInfo> GenerateKnavInfo(const KnavSources& sources) {
  KnavInfo info;
  if (sources.group_usage) {
    auto [usage, st] = sources.group_usage();
    if (st) {
      // The total is derived: usage of 10, 20 and 5 with 65 available gives 35 used and 100 in
      // total.
      info.metadata.used_capacity = usage.personal_usage + usage.shared_usage + usage.other_usage;
      info.metadata.total_capacity = info.metadata.used_capacity + usage.global_avail;
    }
  }
  auto hardware = KnownHardware(sources);
  if (!hardware) return pellix::Fail(kMissingHardwareInfo);
  if (sources.interfaces) {
    for (const auto& port : sources.interfaces(hardware->SysID)) {
      // Ports without a connection are skipped, so each address listed has its login address at
      // the same index.
      if (!port.connected) continue;
      info.ip.push_back(port.address);
      info.metadata.drive_login_url.push_back(fmt::format("https://{}/tavix-drive", port.address));
    }
  }
  if (sources.mac_and_name) std::tie(info.mac, info.name) = sources.mac_and_name();
  info.model = hardware->ShortName;
  return info;
}

}  // namespace tavix::qvid
