// The ZFS backend's in-memory picture: pools (with their data and metadata groups, spares
// and SSD read-cache summary), the disks of the slots and the SSD cache slots, each record
// under a lock of its own and held by shared ownership, so a record dropped from its cache
// (or a whole cache replaced after a restore) stays valid for whoever still holds it.
//
// Lock order: a cache's lock before a record's; two caches are never locked together; no
// tool runs and no event is published while a cache or record lock is held.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pellix/error.h"
#include "pkg/storage/bus.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/firmware/firmware.h"
#include "pkg/storage/lvm/model.h"
#include "pkg/storage/records.h"
#include "pkg/storage/zfs/status.h"

namespace tavix::pkg::storage::zfs {

namespace v2 = tavix::firmware::storage::v2;
using SteadyTime = std::chrono::steady_clock::time_point;

// ---- pools ----

struct ZfsPool {
  mutable std::shared_mutex mu;
  int number = 0;
  std::string id;
  std::string name;
  std::string guid;
  RaidLevel raid_level;
  PoolType type = std::string(pool_type::kZpool);
  std::string operation_status;
  std::string health_status;
  std::uint64_t capacity = 0;
  std::uint64_t usage = 0;
  std::string mount_point;
  MountStatus mount_status;
  bool is_storage_found = false;
  std::string active_raid_group_id;
  std::map<std::string, ZfsRaidGroup> raid_groups;      // by id
  std::map<std::string, ZfsRaidGroup> metadata_groups;  // by id
  std::map<std::string, ZfsSpare> spares;               // by name
  ZfsCache cache;
  IOStat io_stat;
  std::optional<SteadyTime> scrub_resuming_until;

  // The public status; the caller holds mu.
  [[nodiscard]] PoolStatus Status() const;
  // The health table alone; the caller holds mu.
  [[nodiscard]] PoolStatus DataStatus() const;
  [[nodiscard]] bool StorageFound() const;
  // "pool <id>: " around ErrPoolReadOnly for storage found on the disks.
  [[nodiscard]] pellix::Status CheckNotStorageFound() const;
  // Sets the operation status and hands the status change to the bus; the previous value.
  std::string UpdateOperationStatus(const std::string& status, const EventBus& bus);
  // Sets it back; publishes only a real change.
  void RollbackOperationStatus(const std::string& status, const EventBus& bus);
  void SetRemnantReason(const std::string& reason);
  [[nodiscard]] Pool ToPool() const;
  // Takes the read lock: the caller holds no lock of the pool.
  [[nodiscard]] std::pair<db::StoragePoolDB, std::vector<db::RaidGroupDB>> ToDBModels() const;
};
using ZfsPoolPtr = std::shared_ptr<ZfsPool>;

// The health table of pools: "online" → "fullyOperational" and so on; empty otherwise.
[[nodiscard]] PoolStatus StatusOfHealth(std::string_view health);

class ZfsPoolCache {
 public:
  [[nodiscard]] ZfsPoolPtr Get(const std::string& id) const;
  // The lowest free number; "pool <id> already exists" for a temporary id taken.
  pellix::Status AddTmpPool(const ZfsPoolPtr& pool);
  pellix::Status PromotePool(const std::string& tmp_id, const std::string& new_id);
  void DeletePool(const std::string& id);
  [[nodiscard]] std::vector<Pool> ToPools() const;
  // Stored pools, then temporary ones.
  [[nodiscard]] std::vector<ZfsPoolPtr> All() const;
  [[nodiscard]] std::vector<ZfsPoolPtr> Stored() const;
  // A stored pool only: none for a temporary id.
  [[nodiscard]] ZfsPoolPtr GetStored(const std::string& id) const;
  // Replaces everything with the stored rows (pools of storage type "zfs" only); rows of
  // groups without a pool are reported through `skipped`.
  void Load(const std::vector<db::StoragePoolDB>& pools, const std::vector<db::RaidGroupDB>& groups,
            const std::function<void(const std::string& group_id)>& skipped);
  [[nodiscard]] std::string PoolOfGroup(const std::string& group_id) const;
  void MapVdevs(const std::vector<std::string>& vdev_ids, const std::string& pool_id);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ZfsPoolPtr> tmp_pools_;
  std::map<std::string, ZfsPoolPtr> pools_;
  std::map<std::string, std::string> vdev_pool_map_;
};

// ---- disks and cache slots ----

// One record per disk slot, or per SSD cache slot (`is_cache_slot`); the cache slot keeps
// `pool_ids` and has no location or group fields.
struct ZfsDisk {
  mutable std::shared_mutex mu;
  bool is_cache_slot = false;
  firmware::SlotDisk slot_disk;
  std::string device;
  std::string dev_id;  // the firmware's by-id name; empty when it gives none
  EnclosureType enclosure_type = std::string(enclosure_type::kMain);
  std::uint32_t enclosure_index = 0;
  std::string slot_id;
  std::uint32_t slot_index = 0;
  std::string location;
  std::string pool_id;
  std::string raid_group_id;
  std::string metadata_group_id;
  std::vector<std::string> pool_ids;  // cache slots
  bool is_global_hot_spare = false;
  std::string operation_status;
  DiskType type;
  std::uint64_t size = 0;
  std::uint64_t read_errors = 0, write_errors = 0, checksum_errors = 0;
  DiskState state_from_smart;
  std::uint32_t rpm = 0;
  std::string model, sata, ata, nvme_version, firmware;
  DiskSectorFormat sector_format;
  std::string serial;
  std::uint32_t temperature = 0, power_on_hours = 0, bad_sector_count = 0, uncorrectable_sector_count = 0,
                read_error_rate = 0, smart_read_error_count = 0;
  std::vector<std::string> risk_reasons;
  std::vector<std::string> incompatible_reasons;
  int assignment_state = 0;
  IOStat io_stat;
  std::string state_from_pool;
  std::string fault_aux;
  bool has_zfs_data = false;
  std::string special_preferred_device_key;
  std::optional<SteadyTime> removed_since;
  bool removed_grace_active = false;
  lvm::SmartHealthDebounce smart_health;
  lvm::SmartHealthSample new_sample;  // the sample of a freshly converted record
  std::optional<SmartTestDB> latest_smart_test;
  bool smart_test_supported = false;

  // The caller holds mu for all of these.
  [[nodiscard]] DiskState State() const;
  [[nodiscard]] DiskState EffectiveStateFromSmart() const;
  // The special key, else "<by-id>-part5"; a disk without an identifier has none.
  [[nodiscard]] std::string PreferredDeviceKey() const;
  [[nodiscard]] std::optional<std::uint32_t> LifeSpan() const;
  void RefreshRemovedGrace(SteadyTime now, bool was_removed);
  [[nodiscard]] DiskName Name() const { return {type, slot_id, enclosure_type, enclosure_index}; }
  // Takes the read lock.
  [[nodiscard]] Disk ToDisk() const;
  [[nodiscard]] CacheSlot ToCacheSlot() const;
  // Sets the operation status and publishes the state change when there is one.
  std::string UpdateOperationStatus(const std::string& status, const EventBus& bus);
  // Sets it back to a saved value: the state change only, no analytics event.
  void RollbackOperationStatus(const std::string& status, const EventBus& bus);
  // The foreign-data flag, with the state change it makes.
  void UpdateHasZFSData(bool value, const EventBus& bus);

 private:
  // Applies `change` under the lock and publishes the state change it makes (with the
  // analytics event when `analytics`, its risk reasons when `reasons`).
  template <typename Change>
  void ChangeState(Change change, const EventBus& bus, bool analytics, bool reasons, bool pool_number);
};
using ZfsDiskPtr = std::shared_ptr<ZfsDisk>;

inline constexpr std::chrono::seconds kRemovedGrace{8};

// What the pool side tells the disk conversion, by member name (the preferred device key).
struct MemberMaps {
  std::map<std::string, std::string> pool_ids, raid_group_ids, metadata_group_ids;
  std::map<std::string, bool> spares;
  std::map<std::string, std::string> states, fault_aux;
  std::map<std::string, std::vector<std::string>> incompatible_reasons;
  std::map<std::string, std::string> member_by_device_name;  // base name of a member's path → member
};

// One record per slot with a non-zero index, sorted by slot index.
[[nodiscard]] std::vector<ZfsDiskPtr> ConvertSlotDisksToZFSDisks(const std::vector<firmware::SlotDisk>& slots,
                                                                 const MemberMaps& maps);
[[nodiscard]] std::vector<ZfsDiskPtr> ConvertSlotDisksToZFSCacheSlots(
    const std::vector<firmware::SlotDisk>& slots, const std::map<std::string, std::vector<std::string>>& pool_ids_by_slot);
// The SMART-derived state of a slot.
[[nodiscard]] DiskState GetZFSDiskState(int slot_state, int health, const v2::DiskInfo& info);

using SmartSupportProbe = std::function<bool(const std::string& device)>;
using LatestSmartTest =
    std::function<std::optional<SmartTestDB>(const std::string& slot_id, bool is_cache_slot, const std::string& serial)>;

struct DiskUpdateInputs {
  std::map<std::string, int> pool_numbers;                  // by pool id
  std::map<std::string, std::uint64_t> recommended_sizes;  // by group id
  LatestSmartTest latest_smart_test;                        // may be empty
  SmartSupportProbe probe;                                  // may be empty: no support
  std::chrono::nanoseconds debounce_period{};
};

class ZfsDiskCache {
 public:
  explicit ZfsDiskCache(bool is_cache_slots) : is_cache_slots_(is_cache_slots) {}

  // Merges converted records and publishes what changed (after the lock is released, in
  // merge order). Returns the records that were new to the cache.
  std::vector<ZfsDiskPtr> Update(std::vector<ZfsDiskPtr> fresh, const EventBus& bus, const DiskUpdateInputs& in,
                                 SteadyTime now);
  [[nodiscard]] ZfsDiskPtr Get(const std::string& slot_id) const;
  [[nodiscard]] std::vector<Disk> MainHostDisks() const;
  [[nodiscard]] std::vector<CacheSlot> ToCacheSlots() const;
  [[nodiscard]] std::vector<ZfsDiskPtr> ByPoolID(const std::string& pool_id) const;
  [[nodiscard]] std::map<std::string, std::uint64_t> DiskSizeMap() const;
  [[nodiscard]] std::map<std::string, std::vector<std::string>> PoolIDsBySlotID() const;
  [[nodiscard]] std::vector<std::string> OpenSmartHealthWindows() const;
  [[nodiscard]] std::optional<std::string> SlotOfDevice(const std::string& key) const;
  [[nodiscard]] std::map<std::string, DiskName> DeviceToDiskName() const;
  // Every record, in slot id order.
  [[nodiscard]] std::vector<ZfsDiskPtr> All() const;
  // One name per slot id, in the order given; a slot without a record is named with the
  // enclosure type "unknown".
  [[nodiscard]] std::vector<DiskName> Names(const std::vector<std::string>& slot_ids) const;
  // Drops the records (an enclosure went away) and their device-key entries.
  void CleanDisksBySlotIDs(const std::vector<std::string>& slot_ids);
  [[nodiscard]] std::vector<DiskLocation> DiskLocations(const std::vector<std::string>& slot_ids) const;
  void ClearPoolDisks(const std::string& pool_id);

 private:
  const bool is_cache_slots_;
  std::mutex merge_mu_;  // merges and their publications in order
  mutable std::shared_mutex mu_;
  std::map<std::string, ZfsDiskPtr> disks_;
  std::map<std::string, std::string> device_to_slot_id_;
  std::map<std::string, DiskName> device_to_disk_name_;
};

// The latest firmware snapshot of every slot seen.
class SlotCache {
 public:
  void MergeSlots(const std::vector<firmware::SlotDisk>& slots);
  // Empty when nothing is stored.
  [[nodiscard]] std::vector<firmware::SlotDisk> GetAllSlots() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, firmware::SlotDisk> slots_;
};

// The disks of a pool (stored or temporary), data groups' members first, in member order;
// members without a disk record are skipped.
[[nodiscard]] std::vector<ZfsDiskPtr> ZfsDisksByPoolID(const ZfsPoolCache& pools, const ZfsDiskCache& disks,
                                                       const std::string& pool_id);
// Pool name → usable spares (those whose disk is "optimal"), for every stored pool that
// is not "storageNotFound"; a pool without one has an empty map.
[[nodiscard]] std::map<std::string, std::map<std::string, ZfsSpare>> PoolSpareMap(const ZfsPoolCache& pools,
                                                                                 const ZfsDiskCache& disks);
// The location of the pool's first disk; "no disks found in pool <id>" without one.
[[nodiscard]] pellix::Result<std::string> PoolLocation(const ZfsPoolCache& pools, const ZfsDiskCache& disks,
                                                       const std::string& pool_id);

// The failed members of a pool, by their disk names.
[[nodiscard]] std::vector<DiskName> CollectZFSFailedDisks(const ZfsPool& pool, const ZfsDiskCache& disks);

}  // namespace tavix::pkg::storage::zfs
