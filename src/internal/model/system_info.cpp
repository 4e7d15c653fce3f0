#include "internal/model/system_info.h"

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>

#include <charconv>
#include <cmath>

#include "brevane/pkg/jsonwire/jsonwire.h"

namespace tavix::model {

using brevane::jsonwire::Writer;

namespace {

boost::json::object Versions(const ClientVersionDetail& a, const char* ka, const ClientVersionDetail& b, const char* kb) {
  auto one = [](const ClientVersionDetail& v) {
    return boost::json::object{{"minVersion", v.min_version}, {"optVersion", v.opt_version}};
  };
  return {{ka, one(a)}, {kb, one(b)}};
}

// A YYYY-MM-DD date; nothing when unreadable.
std::optional<std::chrono::year_month_day> ReadDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  auto num = [&](std::size_t pos, std::size_t n, auto& out) {
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + n, out);
    return ec == std::errc() && end == text.data() + pos + n;
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const FeatureSupport& x) {
  Writer(v).Always("supported", x.supported).OmitEmpty("unsupportedCode", x.unsupported_code);
}

pellix::Result<boost::json::value> SystemInfo::ToBrief() const {
  boost::json::object o;
  o["firmwareVersion"] = firmware_version;
  o["version"] = version;
  o["mobile"] = Versions(ios, "ios", android, "android");
  o["desktop"] = Versions(macos, "macos", windows, "windows");
  o["hasInternet"] = has_internet;
  o["remoteAccessEnabled"] = remote_access_enabled;
  o["sshEnabled"] = ssh_enabled;
  o["ui"] = boost::json::object{
      {"dir", ui_dir}, {"cdn", ui_cdn}, {"index", ui_index}, {"swaiVersion", ui_swai_version}, {"portal", ui_portal}};
  if (qxdb) {
    o["qxdb"] = boost::json::object{
        {"guid", qxdb->guid},
        {"id", qxdb->id},
        {"images",
         boost::json::object{
             {"default", qxdb->image_default}, {"nopadding", qxdb->image_nopadding}, {"topology", qxdb->image_topology}}},
        {"product", boost::json::object{{"abbrev", qxdb->product_abbreviation}, {"name", qxdb->product_name}}}};
  } else {
    o["qxdb"] = nullptr;
  }
  o["console"] = boost::json::object{{"deviceId", console_device_id},
                                     {"name", console_name},
                                     {"sysId", console_sys_id},
                                     {"model", console_model},
                                     {"timezone", console_timezone}};
  boost::json::object limits;
  for (const auto& [k, v] : storage_specs.raid_group_count_limit) limits[k] = v;
  o["modelSpecs"] = boost::json::object{
      {"storage", boost::json::object{{"fileSystem", storage_specs.file_system},
                                      {"multiplePools", storage_specs.multiple_pools},
                                      {"ssdCache", storage_specs.ssd_cache},
                                      {"ssdDisk", storage_specs.ssd_disk},
                                      {"globalHotSpare", storage_specs.global_hot_spare},
                                      {"preferRaidLevels", TextArray(storage_specs.prefer_raid_levels)},
                                      {"displayableRaidLevels", TextArray(storage_specs.displayable_raid_levels)},
                                      {"raidGroupCountLimit", std::move(limits)},
                                      {"slotCount", storage_specs.slot_count}}},
      {"encryption", encryption}};
  boost::json::object groups;
  for (const auto& [group, members] : features) {
    boost::json::object g;
    for (const auto& [key, support] : members) g[key] = boost::json::value_from(support);
    groups[group] = std::move(g);
  }
  o["features"] = std::move(groups);
  o["deviceLayout"] =
      device_layout ? boost::json::value(boost::json::object{{"version", device_layout->version}, {"data", device_layout->data}})
                    : boost::json::value(nullptr);
  return o;
}

boost::json::object DiskSlot::Brief() const {
  boost::json::object o;
  if (!healthy.empty()) o["healthy"] = healthy;
  if (!model.empty()) o["model"] = model;
  if (size != 0) o["size"] = size;
  o["slot"] = slot;
  o["state"] = state;
  if (!type.empty()) o["type"] = type;
  return o;
}

boost::json::object DiskSlot::Detail() const {
  boost::json::object o;
  if (!healthy.empty()) o["healthy"] = healthy;
  if (!model.empty()) o["model"] = model;
  if (power_on_hours != 0) o["powerOnHrs"] = power_on_hours;
  o["rpm"] = rpm;
  if (!sata.empty()) o["sata"] = sata;
  if (!serial.empty()) o["serial"] = serial;
  if (size != 0) o["size"] = size;
  o["slot"] = slot;
  o["state"] = state;
  if (temperature != 0) o["temperature"] = temperature;
  if (!type.empty()) o["type"] = type;
  if (!reason.empty()) o["reason"] = TextArray(reason);
  return o;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const StorageUsage& x) {
  Writer(v)
      .Always("myDrives", x.my_drives)
      .Always("sharedDrives", x.shared_drives)
      .Always("system", x.system)
      .Always("unassigned", x.unassigned);
}

namespace {
boost::json::object DiskInfoObject(const StorageInfo& s, bool detail) {
  boost::json::array slots;
  for (const auto& d : s.slots) slots.push_back(detail ? d.Detail() : d.Brief());
  return {{"slots", std::move(slots)}, {"needMoreDisk", s.need_more_disk}, {"recommendedDiskSize", s.recommended_disk_size}};
}
}  // namespace

pellix::Result<boost::json::value> StorageInfo::ToBrief() const {
  return boost::json::object{
      {"status", status}, {"diskInfo", DiskInfoObject(*this, false)}, {"estimate", estimate}, {"progress", progress}};
}

pellix::Result<boost::json::value> StorageInfo::ToDetail() const {
  return boost::json::object{{"status", status},          {"diskInfo", DiskInfoObject(*this, true)},
                             {"estimate", estimate},      {"progress", progress},
                             {"totalQuota", total_quota}, {"usage", boost::json::value_from(usage)}};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const NetworkInterface& x) {
  Writer(v)
      .Always("interface", x.interface_type)
      .Always("interfaceName", x.interface_name)
      .Always("connected", x.connected)
      .Always("maxSpeed", x.max_speed)
      .Always("linkSpeed", x.link_speed)
      .OmitEmpty("address", x.address)
      .OmitEmpty("mac", x.mac);
}

namespace {
boost::json::value InterfacesOrNull(const std::optional<std::vector<NetworkInterface>>& list) {
  if (!list) return nullptr;
  return boost::json::value_from(*list);
}
}  // namespace

pellix::Result<boost::json::value> DeviceInfo::ToBrief() const {
  boost::json::value ports = nullptr;
  if (usbs) {
    boost::json::array list;
    for (const auto& u : *usbs) list.push_back(boost::json::object{{"portId", u.port_id}, {"connected", u.connected}});
    ports = std::move(list);
  }
  return boost::json::object{
      {"networkInterfaces", InterfacesOrNull(network_interfaces)},
      {"usbs", std::move(ports)},
      {"version", version},
      {"name", name},
      {"fabricName", fabric_name},
      {"fabricId", fabric_id},
      {"model", model},
      {"startupTime", FormatRFC3339(startup_time)},
      {"realtimeStorageIOStat", boost::json::value_from(realtime_storage_io_stat)},
      {"memory", boost::json::object{{"free", memory_free}, {"total", memory_total}, {"available", memory_available}}},
      {"cpu", boost::json::object{{"currentload", cpu_current_load}, {"temperature", cpu_temperature}}},
      {"firmwareVersion", firmware_version},
      {"status", status}};
}

pellix::Result<boost::json::value> ServiceSettings::ToBrief() const {
  return boost::json::object{{"customDomain", custom_domain}, {"networkInterfaces", InterfacesOrNull(network_interfaces)}};
}

// Times as seconds since the epoch to the millisecond, the interval as seconds.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const StatsTimeWindow& x) {
  auto seconds = [](Time t) {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
    return static_cast<double>(ms) / 1000.0;
  };
  Writer(v)
      .Always("samples", x.samples)
      .Always("start", seconds(x.start))
      .Always("end", seconds(x.end))
      .Always("interval", static_cast<double>(x.interval.count()) / 1e6);
}

bool ActiveInMonth(const DataScrubbingSchedule& s, unsigned month_of_now) {
  if (s.frequency_months <= 1) return true;
  auto start = ReadDate(s.start_date);
  int start_month = start ? static_cast<int>(static_cast<unsigned>(start->month())) : 1;
  int diff = (static_cast<int>(month_of_now) - start_month + 12) % 12;
  return diff % s.frequency_months == 0;
}

bool BeforeStartDate(const DataScrubbingSchedule& s, Time now, std::chrono::seconds utc_offset) {
  auto start = ReadDate(s.start_date);
  if (!start) return false;
  Time midnight = Time{std::chrono::sys_days{*start}} - utc_offset;
  return now < midnight;
}

boost::json::object CleanupObject(const Cleanup& c) {
  return {{"startedAt", FormatRFC3339(c.created_at)}, {"finishedAt", FormatRFC3339(c.finished_at)}};
}

}  // namespace tavix::model
