// Turns the firmware's space and slot lists into the backend's pools and disks. Pure
// functions: they read their inputs and return new records; unusable spaces and RAID
// entries are skipped with a log line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pellix/logger/logger.h"
#include "pkg/storage/lvm/model.h"
#include "tavix/firmware/storage/v2/space.pb.h"

namespace tavix::pkg::storage::lvm {

// The disk device of a RAID member: "sdb3" → "sdb", "nvme0n1p2" → "nvme0n1". A name that
// begins with "nvme" and has no "p" is given back whole, with false.
struct MemberDevice {
  std::string device;
  bool ok = false;
};
[[nodiscard]] MemberDevice ParseDeviceFromMember(const std::string& member);

[[nodiscard]] PoolStatus GetSpaceStatus(int space_state, int mount_status, int action, bool no_data_protection,
                                        bool only_write_through_cache_missing, int bad_blocks_severity);

[[nodiscard]] CacheStatus GetCacheStatus(int cache_state, int cache_raid_state, int cache_raid_action,
                                         bool cache_missing, bool cache_degraded, int policy);

[[nodiscard]] DiskState GetDiskState(int slot_state, int health_status, const v2::DiskInfo& info);

// Whether a degraded reading of this slot may be blamed on SMART access alone.
[[nodiscard]] bool SmartAccessAttributable(int slot_state, int health_status, const v2::DiskInfo& info);
[[nodiscard]] SmartHealthSample NewDiskSmartHealthSample(int slot_state, int health_status, const v2::DiskInfo& info,
                                                         const DiskState& state);

// The data group shown first: repairing before syncing before expanding before the rest,
// then the lower number. Empty without data groups.
[[nodiscard]] std::string HighestPriorityRaidGroupID(const std::map<std::string, RaidGroupState>& groups);
[[nodiscard]] RaidLevel RaidLevelFromRaidGroups(const std::map<std::string, RaidGroupState>& groups);

using DeviceSizes = std::map<std::string, std::uint64_t>;
[[nodiscard]] std::uint64_t RecommendedDiskSize(const std::vector<std::string>& members, const DeviceSizes* disk_sizes,
                                                const DeviceSizes* cache_slot_sizes);

// What the space conversion needs of the disk caches, by disk device.
struct SpaceInputs {
  std::map<std::string, DiskName> cache_slot_names;
  DeviceSizes disk_sizes;
  DeviceSizes cache_slot_sizes;
  std::map<std::string, std::vector<std::string>> disk_risk_reasons;
};

[[nodiscard]] std::vector<PoolState> ConvertSpacesToPools(const pellix::logger::Logger& log,
                                                          const google::protobuf::RepeatedPtrField<v2::Space>& spaces,
                                                          const SpaceInputs& in);

// One record per slot with a non-zero index, sorted by slot id as text.
[[nodiscard]] std::vector<DiskRecord> ConvertSlotDisksToDisks(
    const google::protobuf::RepeatedPtrField<v2::SlotDisk>& slots,
    const std::map<std::string, std::string>& pool_id_by_device,
    const std::map<std::string, std::string>& raid_group_id_by_device);

[[nodiscard]] RaidLevel RaidLevelName(int level);

}  // namespace tavix::pkg::storage::lvm
