// The LVM/Btrfs backend's own picture of the storage: a pool as the firmware's space shows
// it (with its RAID groups and SSD cache), a disk as its slot shows it, and the SMART-health
// debounce that holds back a degraded reading blamed on SMART access alone. The conversions
// from the firmware's messages fill these records; the caches keep them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/storage/records.h"
#include "tavix/firmware/storage/v2/slot.pb.h"

namespace tavix::pkg::storage::lvm {

namespace v2 = tavix::firmware::storage::v2;
using SteadyTime = std::chrono::steady_clock::time_point;

struct RaidGroupState {
  int number = 0;
  std::string id;
  std::string device;
  RaidGroupRemnantReason remnant_reason;
  int action = 0;  // the firmware's RaidSyncAction
  bool is_ssd_cache = false;
  RaidLevel current_level;
  RaidLevel config_level;
  std::uint32_t current_protection = 0;
  std::uint32_t expected_protection = 0;
  std::uint64_t recommended_disk_size = 0;
  std::int64_t progress = 0;
  std::int64_t estimate = 0;
  std::vector<std::string> members;  // as the firmware names them, usually partitions
};

struct CacheState {
  CacheType type;
  CacheStatus status;
  CacheMode configured_mode;
  CacheMode mode;
  std::vector<std::string> devices;
  std::uint64_t size = 0;
  std::uint64_t used_size = 0;
  std::uint64_t dirty_size = 0;
  double read_hit_rate = 0;
  double write_hit_rate = 0;
  std::string active_raid_group_id;
  int cache_policy = 0;  // the firmware's CachePolicy
};

struct PoolState {
  int number = 0;
  std::string id;
  RaidLevel raid_level;
  PoolType type;
  PoolStatus status;
  std::uint64_t capacity = 0;
  std::uint64_t usage = 0;
  std::string name;    // the LVM pool's name
  std::string device;  // the space's block device
  std::string mount_point;
  MountStatus mount_status;
  std::string active_raid_group_id;
  std::map<std::string, RaidGroupState> raid_groups;  // by id
  bool is_executing = false;
  bool is_storage_found = false;  // this product's storage on moved-in drives (read-only)
  PoolStatus data_status;
  IOStat io_stat;
  std::optional<CacheState> cache;
  CacheStatus override_cache_status;
  // The cache as the firmware last reported it, kept while an override hides it so the
  // override's end shows it at once rather than at the firmware's next change.
  std::optional<CacheState> firmware_cache;
  bool cache_dirty_cleaning = false;
  // Cancels the pending switch of the cache back from the cleaner policy; empty when none.
  std::function<void()> cache_policy_revert_cancel;
  // Until then a resumed scrub shows although the firmware does not report it yet.
  std::optional<SteadyTime> scrub_resuming_until;
  int bad_blocks_severity = 0;  // the firmware's SpaceIssueSeverity
  int notified_bad_blocks_severity = 0;
  bool no_data_protection = false;
  // The firmware's last report of this pool. An operation's run holds back parts of it
  // (the status above all); when the run ends the report is merged again, since the
  // firmware tells nothing more until something changes.
  std::shared_ptr<const PoolState> last_report;
};

// One SMART-health reading: the state it gives, the state the slot would have with healthy
// SMART, and whether the degraded reading may be held back.
struct SmartHealthSample {
  DiskState reported;
  DiskState if_healthy;
  bool debouncable = false;
};

// The hold-back window of one slot. The period is the service's setting.
struct SmartHealthDebounce {
  SmartHealthSample sample;
  std::optional<SteadyTime> since;
  std::optional<SteadyTime> healthy_since;
  bool active = false;

  void Refresh(SteadyTime now, const SmartHealthSample& s, bool was_degraded, std::chrono::nanoseconds period);
  void Reset() { *this = {}; }
};

[[nodiscard]] bool Degraded(const DiskState& s);

struct DiskRecord {
  v2::SlotDisk slot;
  std::string device;
  std::string slot_id;
  EnclosureType enclosure_type;
  std::uint32_t enclosure_index = 0;
  std::string pool_id;
  std::string raid_group_id;
  bool is_global_hot_spare = false;
  bool is_local_hot_spare = false;
  bool is_executing = false;
  DiskType type;
  DiskState raw_state;
  std::uint32_t rpm = 0;
  std::string model;
  std::uint64_t size = 0;
  std::string sata;
  std::string ata;
  std::string nvme_version;
  std::string firmware;
  DiskSectorFormat sector_format;
  std::string serial;
  std::uint32_t temperature = 0;
  std::uint32_t power_on_hours = 0;
  std::uint32_t bad_sector_count = 0;
  std::uint32_t uncorrectable_sector_count = 0;
  std::uint32_t read_error_rate = 0;
  std::uint32_t smart_read_error_count = 0;
  std::vector<std::string> risk_reasons;
  std::vector<std::string> incompatible_reasons;
  int assignment_state = 0;
  IOStat io_stat;
  SmartHealthDebounce smart_health;
  SmartHealthSample new_sample;  // the sample of a freshly converted record
  std::optional<SmartTestDB> latest_smart_test;
  bool smart_test_supported = false;
  bool is_dangling_cache_slot = false;
  bool dangling_check_pending = false;
  bool repairing_missing_pool = false;
  DiskState repairing_missing_pool_old_state;

  // The raw state seen through the SMART-health window.
  [[nodiscard]] DiskState ReportedState() const;
  // What the disk shows.
  [[nodiscard]] DiskState State() const;
  [[nodiscard]] DiskName Name() const { return {type, slot_id, enclosure_type, enclosure_index}; }
  [[nodiscard]] std::optional<std::uint32_t> LifeSpan() const;
  [[nodiscard]] Disk ToDisk() const;
};

}  // namespace tavix::pkg::storage::lvm
