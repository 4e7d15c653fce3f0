// The checks a ZFS pool creation, update or deletion, a disk replacement, offline or erase
// passes before anything is marked or
// queued: group shapes per RAID level, disk types, one metadata group of SSDs, one location
// for all disks, sizes and offline members of a group being widened, and pools busy with
// another change. Each check reports its first failure; unknown slot ids count toward the
// sizes of groups but are otherwise left to the operation.
//
//   auto st = ValidateCreatePool(opts, LookupIn(disks), pools.All());
//   if (!st) return Fail(Wrap(st.error(), "pool creation validation failed"));
//
// Validators read snapshots taken under read locks; the caller keeps validation and marking
// under its own mutex when two requests must not both pass.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"
#include "pkg/storage/records.h"
#include "pkg/storage/zfs/records.h"

namespace tavix::pkg::storage::zfs {

// What the checks read of a disk, copied under its read lock.
struct DiskView {
  std::string slot_id;
  DiskType type;
  std::string location;
  std::uint64_t size = 0;
  std::string state_from_pool;
  std::string raid_group_id;
  std::string metadata_group_id;
  std::string preferred_device_key;
  DiskSectorFormat sector_format;
  DiskState state;
  std::string pool_id;
};
[[nodiscard]] DiskView ViewOf(const ZfsDisk& disk);

// A disk by slot id; none for a slot the disk cache does not know.
using DiskLookup = std::function<std::optional<DiskView>(const std::string& slot_id)>;
[[nodiscard]] DiskLookup LookupIn(const ZfsDiskCache& disks);
// The known disks of the slot ids, in their order.
[[nodiscard]] std::vector<DiskView> GetDisksBySlotIDs(const DiskLookup& disks, const std::vector<std::string>& slot_ids);

// The slot id of a member's device key; none for a member without a known disk.
using SlotOfDevice = std::function<std::optional<std::string>(const std::string& device_key)>;

// The single rules.
[[nodiscard]] pellix::Status ValidateRAIDConfiguration(std::string_view level, std::size_t count);
[[nodiscard]] pellix::Status ValidateDiskCount(std::size_t count);
[[nodiscard]] pellix::Status ValidateDiskTypes(const std::vector<DiskView>& disks);
[[nodiscard]] pellix::Status ValidateMetadataGroup(const std::vector<DiskView>& disks);
[[nodiscard]] pellix::Status ValidateMetadataGroupCount(std::size_t count);
[[nodiscard]] pellix::Status ValidateLocation(const std::vector<DiskView>& disks);
[[nodiscard]] pellix::Status ValidateExpandDiskSize(const std::vector<DiskView>& existing, const DiskView& disk);
[[nodiscard]] pellix::Status ValidateAddVdevDiskType(const std::vector<DiskView>& new_disks,
                                                     const std::vector<DiskView>& pool_disks);
// A disk without an identifier has no device key for the pool to know it by.
[[nodiscard]] pellix::Status ValidateHasDeviceKeys(const std::vector<DiskView>& disks);
[[nodiscard]] pellix::Status ValidateRaidGroupHasNoOfflineDisk(const std::vector<DiskView>& pool_disks,
                                                               const std::string& group_id);
[[nodiscard]] pellix::Status ValidateMetadataGroupHasNoOfflineDisk(const std::vector<DiskView>& pool_disks,
                                                                   const std::string& group_id);
// A replacement disk against the member it takes the place of: at least the group's
// recommended size, the same type, and 4Kn only next to 4Kn.
[[nodiscard]] pellix::Status ValidateReplaceDiskSize(const ZfsPool& pool, const std::string& raid_group_id,
                                                     const std::string& metadata_group_id, const DiskView& new_disk);
[[nodiscard]] pellix::Status ValidateReplaceDiskType(const DiskView& new_disk, const DiskView& old_disk);
[[nodiscard]] pellix::Status ValidateReplaceSectorFormat(const DiskView& new_disk, const DiskView& old_disk);
// A group is busy only while it is the pool's active group and the pool is in one of the statuses.
[[nodiscard]] pellix::Status CheckRaidGroupNotInStatus(const ZfsPool& pool, const std::string& group_id,
                                                       const std::vector<std::string_view>& statuses);
// No pool of the list (stored and temporary) is in one of the statuses.
[[nodiscard]] pellix::Status CheckNoPoolInStatus(const std::vector<ZfsPoolPtr>& pools,
                                                 const std::vector<std::string_view>& statuses);
[[nodiscard]] pellix::Status CheckPoolNotInStatus(const ZfsPool& pool, const std::vector<std::string_view>& statuses);

// Statuses in which no other pool may be created or changed.
inline const std::vector<std::string_view> kBusySystemStatuses = {pool_status::kCreating, pool_status::kFormatting,
                                                                  pool_status::kRemoving};
// Statuses in which a pool takes no new groups and no expansion.
inline const std::vector<std::string_view> kUpdateBlockedStatuses = {
    pool_status::kFormatting, pool_status::kExpanding, pool_status::kRepairing,
    pool_status::kReplacing,  pool_status::kSyncing,   pool_status::kScrubbing,
    pool_status::kScrubbingPaused, pool_status::kSuspended, pool_status::kKorvStorageFound};
// Statuses in which no disk of the pool is replaced or removed.
inline const std::vector<std::string_view> kReplaceBlockedStatuses = {
    pool_status::kCreating, pool_status::kFormatting, pool_status::kRemoving, pool_status::kSuspended,
    pool_status::kKorvStorageFound};
// Statuses in which no disk of the pool is taken offline.
inline const std::vector<std::string_view> kOfflineBlockedStatuses = {
    pool_status::kCreating,  pool_status::kFormatting,      pool_status::kRemoving,        pool_status::kScrubbing,
    pool_status::kScrubbingPaused, pool_status::kSuspended, pool_status::kKorvStorageFound};
// Statuses of a pool whose active group is busy.
inline const std::vector<std::string_view> kGroupBusyStatuses = {pool_status::kExpanding, pool_status::kReplacing,
                                                                 pool_status::kRepairing, pool_status::kSyncing};

// Statuses in which a pool takes no SSD cache.
inline const std::vector<std::string_view> kCacheBlockedStatuses = {
    pool_status::kSuspended, pool_status::kCreating, pool_status::kFormatting,
    pool_status::kMounting,  pool_status::kRemoving, pool_status::kKorvStorageFound};

// What the checks read of a cache slot, copied under its read lock.
struct CacheSlotView {
  std::string slot_id;
  std::string dev_id;
  std::vector<std::string> pool_ids;
  DiskState state;
};
// Every cache slot, in slot id order.
[[nodiscard]] std::vector<CacheSlotView> CacheSlotViews(const ZfsDiskCache& slots);
// At least one slot, and none serving a pool yet.
[[nodiscard]] pellix::Status ValidateCacheSlotsNotAssigned(const std::vector<CacheSlotView>& slots);
[[nodiscard]] pellix::Status ValidateHasOptimalCacheSlot(const std::vector<CacheSlotView>& slots);

// The request as a whole.
[[nodiscard]] pellix::Status ValidateCreatePool(const PoolCreateOpts& opts, const DiskLookup& disks,
                                                const std::vector<ZfsPoolPtr>& pools);
// `pool_disks` are the disks whose pool id is the pool's; `pools` every pool, for the
// busy-system check.
[[nodiscard]] pellix::Status ValidateUpdatePool(const PoolUpdateOpts& opts, const ZfsPool& pool,
                                                const std::vector<DiskView>& pool_disks, const DiskLookup& disks,
                                                const SlotOfDevice& slot_of_device, const std::vector<ZfsPoolPtr>& pools);
[[nodiscard]] pellix::Status ValidateDeletePool(const ZfsPool& pool);

[[nodiscard]] pellix::Status ValidateReplaceDiskRequests(const ZfsPool& pool, const DiskLookup& disks,
                                                         const std::vector<DiskReplaceOpts>& replaces);
[[nodiscard]] pellix::Status ValidateOfflineDiskRequest(const ZfsPool& pool, const DiskLookup& disks,
                                                        const std::string& slot_id);
// `pool` is read only for a disk of a pool; it may be null otherwise.
[[nodiscard]] pellix::Status ValidateEraseDiskRequest(const ZfsPool* pool, const DiskLookup& disks,
                                                      const std::string& slot_id);

// Only the pool ids of the request count; `pool` finds a stored or temporary pool.
[[nodiscard]] pellix::Status ValidateCreateCache(const CacheCreateOpts& opts, const std::vector<CacheSlotView>& slots,
                                                 const std::function<ZfsPoolPtr(const std::string&)>& pool);

}  // namespace tavix::pkg::storage::zfs
