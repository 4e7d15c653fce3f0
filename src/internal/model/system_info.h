// What the system API tells clients: system facts, feature support, the storage
// overview with its disk slots, device figures, throughput history windows, and the
// data-scrubbing month rules.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/basic.h"
#include "internal/model/records.h"

namespace tavix::model {

struct FeatureSupport {
  bool supported = false;
  std::string unsupported_code;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const FeatureSupport& x);
// A feature group: member key → support, in declaration order.
using FeatureGroup = std::vector<std::pair<std::string, FeatureSupport>>;

struct ClientVersionDetail {
  std::string min_version, opt_version;
};
struct QXDBInfo {
  std::string guid, id;
  std::string image_default, image_nopadding, image_topology;
  std::string product_abbreviation, product_name;
};
struct StorageSpecs {
  std::string file_system;
  bool multiple_pools = false, ssd_cache = false, ssd_disk = false, global_hot_spare = false;
  std::vector<std::string> prefer_raid_levels, displayable_raid_levels;
  std::map<std::string, std::int64_t> raid_group_count_limit;
  std::int64_t slot_count = 0;
};
struct DeviceLayout {
  std::string version;
  boost::json::value data;
};

struct SystemInfo {
  std::string firmware_version, version;
  ClientVersionDetail ios, android, macos, windows;
  bool has_internet = false, remote_access_enabled = false, ssh_enabled = false;
  std::string ui_dir, ui_cdn, ui_index;
  std::int64_t ui_swai_version = 0;
  std::string ui_portal;
  std::optional<QXDBInfo> qxdb;
  std::string console_device_id, console_name, console_sys_id, console_model, console_timezone;
  StorageSpecs storage_specs;
  bool encryption = false;
  // Feature groups by their key ("remoteBackup", "zulm", ...), in declaration order.
  std::vector<std::pair<std::string, FeatureGroup>> features;
  std::optional<DeviceLayout> device_layout;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

// One disk as the console's storage service reports it.
struct DiskSlot {
  std::string healthy, model;
  std::int64_t power_on_hours = 0, rpm = 0;
  std::string sata, serial;
  std::int64_t size = 0, slot = 0;
  std::string state;
  std::int64_t temperature = 0;
  std::string type, node;
  std::vector<std::string> reason;
  [[nodiscard]] boost::json::object Brief() const;
  [[nodiscard]] boost::json::object Detail() const;
};

struct StorageUsage {
  std::int64_t my_drives = 0, shared_drives = 0, system = 0, unassigned = 0;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const StorageUsage& x);

struct StorageInfo {
  StorageUsage usage;
  std::string status;
  std::vector<DiskSlot> slots;
  bool need_more_disk = false;
  std::int64_t recommended_disk_size = 0;
  std::int64_t estimate = 0, progress = 0, total_quota = 0;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const;
};

struct NetworkInterface {
  std::string interface_type, interface_name;
  bool connected = false;
  std::string max_speed, link_speed, address, mac;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const NetworkInterface& x);

struct USBPort {
  std::string port_id;
  bool connected = false;
};

// The device's live figures.
struct DeviceInfo {
  std::optional<std::vector<NetworkInterface>> network_interfaces;
  std::optional<std::vector<USBPort>> usbs;
  std::string version, name, fabric_name, fabric_id, model;
  Time startup_time = kZeroTime;
  IOStat realtime_storage_io_stat;
  std::int64_t memory_free = 0, memory_total = 0, memory_available = 0;
  double cpu_current_load = 0, cpu_temperature = 0;
  std::string firmware_version;
  std::string status;  // the console state's name ("STATE_RUNNING"), or its digits
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

// The global settings answer of the file services.
struct ServiceSettings {
  std::string custom_domain;
  std::optional<std::vector<NetworkInterface>> network_interfaces;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

// The time frame of a history series.
struct StatsTimeWindow {
  Time start = kZeroTime, end = kZeroTime;
  std::chrono::microseconds interval{0};
  std::int64_t samples = 0;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const StatsTimeWindow& x);

// Data-scrubbing month rules.
[[nodiscard]] bool ActiveInMonth(const DataScrubbingSchedule& s, unsigned month_of_now);
// True when `now` lies before midnight of the start date in a zone `utc_offset` east of UTC.
[[nodiscard]] bool BeforeStartDate(const DataScrubbingSchedule& s, Time now, std::chrono::seconds utc_offset);

// A finished or running clean-up.
[[nodiscard]] boost::json::object CleanupObject(const Cleanup& c);

}  // namespace tavix::model
