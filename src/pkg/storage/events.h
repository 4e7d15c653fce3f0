// Storage event names and their payload records. Every subscriber matches on these
// exact names; each name carries one payload type, bound to it by its Event constant.
// Payloads compare field by field, so a publication equal to the previous one of its
// name reaches nobody; most carry a Timestamp, which makes successive events differ.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "pkg/storage/records.h"

namespace tavix::pkg::storage {

using StorageEventName = std::string;

// A name bound to its payload type.
template <typename T>
struct Event {
  using Payload = T;
  // Only the name is stored; the payload type lives in the template argument, so generic code can
  // take Event<T> and deduce T. The view does not own its text, so it has to point at a string
  // that outlives it, as the literals below do.
  std::string_view name;
};

// Shared parts.
struct DiskReplacedInfo {
  std::string pool_id;
  DiskName old_disk_name;
  DiskName new_disk_name;
  // The outcome of this one swap; DiskReplacedEvent has a status of its own beside the list.
  OperationStatus status;
  bool operator==(const DiskReplacedInfo&) const = default;
};

// Has no timestamp, so inside a ScrubProgressEvent only a changed value, or a changed set or order
// of groups, makes the event differ from the one before.
struct ScrubRaidGroupProgress {
  std::string id;
  std::string device;
  std::int64_t progress = 0;
  std::int64_t estimate = 0;
  bool operator==(const ScrubRaidGroupProgress&) const = default;
};

// Public payloads.
struct PoolAddedEvent {
  std::int64_t pool_number = 0;
  std::string pool_id;
  // These four lists hold group numbers, not ids. GroupResults in events.cpp reads them by name
  // from both the added and the updated event, so a rename must be made in both structs and there.
  std::vector<std::int64_t> successful_raid_groups;
  std::vector<std::int64_t> failed_raid_groups;
  std::vector<std::int64_t> successful_metadata_groups;
  std::vector<std::int64_t> failed_metadata_groups;
  OperationStatus status;
  // Left out of the JSON but still part of the comparison, so two events with the same JSON text
  // can be different events to the bus.
  std::vector<DiskName> disks;  // not in JSON
  Time timestamp{};             // not in JSON
  bool operator==(const PoolAddedEvent&) const = default;
};

struct PoolUpdatedEvent {
  std::int64_t pool_number = 0;
  std::string pool_id;
  std::vector<std::int64_t> successful_raid_groups;
  std::vector<std::int64_t> failed_raid_groups;
  std::vector<std::int64_t> successful_metadata_groups;
  std::vector<std::int64_t> failed_metadata_groups;
  OperationStatus status;
  // Written to the JSON whatever the status is, so readers should look at status before giving
  // this a meaning.
  PoolUpdatePartiallyType partially_successful_type;
  RaidLevel prefer_level;
  Time timestamp{};  // not in JSON
  bool operator==(const PoolUpdatedEvent&) const = default;
};

struct PoolRemovedEvent {
  std::int64_t pool_number = 0;
  std::string pool_id;
  // A PoolStatus, the condition the pool was in, while status below is an OperationStatus, the
  // outcome of the removal. The two types are not interchangeable.
  PoolStatus pool_old_status;
  OperationStatus status;
  bool has_cache = false;  // not in JSON
  Time timestamp{};        // not in JSON
  bool operator==(const PoolRemovedEvent&) const = default;
};

struct RaidGroupRemovedEvent {
  std::string pool_id;
  std::string raid_group_id;
  std::int64_t raid_group_number = 0;
  OperationStatus status;
  Time timestamp{};
  bool operator==(const RaidGroupRemovedEvent&) const = default;
};

struct VdevAddedEvent {
  std::string pool_id;
  std::string vdev_id;
  std::string group_type;
  OperationStatus status;
  Time timestamp{};
  bool operator==(const VdevAddedEvent&) const = default;
};

// One event can cover several swaps. Vectors compare in order, so the same swaps listed in another
// order count as a different event.
struct DiskReplacedEvent {
  std::vector<DiskReplacedInfo> replaces;
  OperationStatus status;
  Time timestamp{};
  bool operator==(const DiskReplacedEvent&) const = default;
};

// DiskOnlinedEvent is an alias of this and not a type of its own. An overload or template
// specialisation cannot tell the two apart; only the event name says whether the disk went offline
// or online.
struct DiskOfflinedEvent {
  std::string pool_id;
  DiskName disk_name;
  OperationStatus status;
  Time timestamp{};
  bool operator==(const DiskOfflinedEvent&) const = default;
};
using DiskOnlinedEvent = DiskOfflinedEvent;

struct DiskRemovedFromPoolEvent {
  std::string pool_id;
  std::int64_t pool_number = 0;
  DiskName disk_name;
  OperationStatus status;
  Time timestamp{};
  bool operator==(const DiskRemovedFromPoolEvent&) const = default;
};

// Names the disk by slot and type only. A DiskName also needs the enclosure type and index, so one
// cannot be built from this payload alone.
struct DiskHotSpareUpdatedEvent {
  std::string slot_id;
  DiskType type;
  OperationStatus status;
  DiskHotSpareAction action;
  Time timestamp{};
  bool operator==(const DiskHotSpareUpdatedEvent&) const = default;
};

// The old and new status have the same type and sit side by side, so a positional initialiser with
// the two swapped still compiles. Designated initialisers avoid that.
struct PoolStatusChangedEvent {
  std::int64_t pool_number = 0;
  std::string pool_id;
  PoolStatus old_status;
  PoolStatus status;
  std::string mount_point;
  Time timestamp{};
  // Comes after the timestamp, so an initialiser that stops at the timestamp leaves the list
  // empty.
  std::vector<DiskName> failed_disks;
  bool operator==(const PoolStatusChangedEvent&) const = default;
};

struct PoolDataStatusChangedEvent {
  std::int64_t pool_number = 0;
  std::string pool_id;
  PoolStatus old_data_status;
  PoolStatus data_status;
  std::string mount_point;
  Time timestamp{};
  bool operator==(const PoolDataStatusChangedEvent&) const = default;
};

// Carries the present status without the earlier one; successive increases of one pool are kept
// apart by the timestamp.
struct PoolBadBlocksSeverityIncreasedEvent {
  std::int64_t pool_number = 0;
  std::string pool_id;
  PoolStatus status;
  bool no_data_protection = false;
  Time timestamp{};
  bool operator==(const PoolBadBlocksSeverityIncreasedEvent&) const = default;
};

// Without a timestamp, the same change published twice in a row is delivered once. Mounting,
// unmounting and mounting again still gives three events, because each is compared only with the
// one just before it.
struct PoolMountStatusChangedEvent {
  std::int64_t pool_number = 0;
  std::string pool_id;
  MountStatus old_status;
  MountStatus status;
  std::string mount_point;
  bool operator==(const PoolMountStatusChangedEvent&) const = default;
};

// No timestamp, so an unchanged reading of the same pool is held back. The comparison is with the
// last event of this name, whichever pool it was for: pool 1 at 40, pool 2 at 70 and pool 1 at 40
// again are three deliveries.
struct PoolUsageChangedEvent {
  std::int64_t pool_number = 0;
  std::string pool_id;
  std::uint64_t capacity = 0;
  std::uint64_t usage = 0;
  bool operator==(const PoolUsageChangedEvent&) const = default;
};

struct PoolActionCompletedEvent {
  std::int64_t pool_number = 0;
  std::string pool_id;
  int pool_action = 0;  // the firmware's RAID sync action number
  std::vector<DiskName> disks;
  // When the action ended (not in JSON): a later completion of the same action on the same
  // disks is a new event, not a repeat that the bus would hold back.
  Time timestamp{};
  bool operator==(const PoolActionCompletedEvent&) const = default;
};

// Also the payload of "cacheslot.state.changed".
struct DiskStateChangedEvent {
  // This payload has no timestamp: two events are equal when the slot, states, reasons and all
  // other fields match. Repeats are judged per event name, so the disk and cache slot events do
  // not hold each other back.
  std::string slot_id;
  EnclosureType enclosure_type;
  std::uint32_t enclosure_index = 0;
  DiskState old_state;
  DiskState new_state;
  bool is_global_hot_spare = false;
  DiskType type;
  std::vector<std::string> risk_reasons;
  std::int64_t pool_number = 0;
  std::uint64_t recommended_disk_size = 0;
  std::string pool_id;
  // Nothing in the struct ties these change flags to is_global_hot_spare or to risk_reasons. The
  // publisher has to set them consistently.
  bool is_new_global_hot_spare = false;
  bool is_removed_global_hot_spare = false;
  bool investigation_needed_added = false;
  LimitedGlobalHotSpareType limited_global_hot_spare_type;
  std::uint64_t size = 0;
  std::uint32_t rpm = 0;
  DiskSectorFormat sector_format;
  std::vector<DiskName> same_sector_format_disk_names;

  // The braces fill DiskName by position, so the order must stay type, slot id, enclosure type,
  // enclosure index. Returns a new value that holds no reference to the event.
  [[nodiscard]] DiskName ToDiskName() const { return {type, slot_id, enclosure_type, enclosure_index}; }
  // The storage:: qualifier is needed: inside the class the bare name finds this member, which
  // takes no argument, and the call would not compile. The answer is worked out from risk_reasons
  // on each call, whereas investigation_needed_added is a separate stored flag.
  [[nodiscard]] bool HasInvestigationNeeded() const { return storage::HasInvestigationNeeded(risk_reasons); }
  bool operator==(const DiskStateChangedEvent&) const = default;
};

// Describes the kind of disk and its change of state without slot, serial or pool, so it cannot be
// traced back to one disk. Equal events in a row are delivered as one.
struct AnalyticsDiskStateChangedEvent {
  std::string model;
  std::string firmware_version;
  DiskState old_state;
  DiskState new_state;
  std::vector<std::string> risk_reasons;
  bool operator==(const AnalyticsDiskStateChangedEvent&) const = default;
};

struct DiskStatUpdatedEvent {
  // A list, so one disk's reading can be tied to several pools, or to none when it is empty.
  std::vector<std::string> pool_ids;
  std::string slot_id;
  DiskType type;
  std::string serial;
  bool is_cache_slots = false;
  std::uint32_t temperature = 0;
  IOStat io_stat;
  std::uint32_t bad_sector_count = 0;
  // Empty means that no value is known, which is different from 0; test for presence before using
  // it.
  std::optional<std::uint32_t> life_span;
  // Lets each sample through even when all the readings equal those of the previous one.
  Time timestamp{};
  bool operator==(const DiskStatUpdatedEvent&) const = default;
};

struct DiskSmartTestUpdatedEvent {
  std::string slot_id;
  DiskType type;
  bool is_cache_slots = false;
  std::string serial;
  // Two events without a test compare equal here; otherwise SmartTestDB's own equality decides.
  // With no timestamp in this struct, an update passes only when the test row or one of the fields
  // above changed.
  std::optional<SmartTestDB> smart_test;
  bool operator==(const DiskSmartTestUpdatedEvent&) const = default;
};

// The pool's number is called number here, not pool_number as in the other pool events. An idle
// pool whose figures stay the same causes no repeats as long as no other pool's event comes
// between.
struct PoolIOStatUpdatedEvent {
  std::int64_t number = 0;
  std::string pool_id;
  IOStat io_stat;
  bool operator==(const PoolIOStatUpdatedEvent&) const = default;
};

// Carries both ids because the migration moves the pool row, drives and profiles to the new one.
// In the migration test that is "legacy" to "fs"; anything keyed by the old id needs this pair to
// follow.
struct PoolLegacyPoolMigratedEvent {
  std::string old_pool_id;
  std::string pool_id;
  bool operator==(const PoolLegacyPoolMigratedEvent&) const = default;
};

// Has both a single pool and lists of pools. Nothing here keeps the two forms in step, so the
// publisher must fill the ones its subscribers read.
struct CacheAddedEvent {
  std::int64_t pool_number = 0;
  std::vector<std::int64_t> pool_numbers;
  std::string pool_id;
  std::vector<std::string> pool_ids;
  CacheMode mode;
  OperationStatus status;
  std::vector<std::string> slot_ids;
  Time timestamp{};
  bool operator==(const CacheAddedEvent&) const = default;
};

struct CacheUpdatedEvent {
  std::int64_t pool_number = 0;
  std::vector<std::int64_t> pool_numbers;
  std::string pool_id;
  std::vector<std::string> pool_ids;
  // Old and new mode share one type and are adjacent, so name them when initialising.
  CacheMode old_mode;
  CacheMode mode;
  OperationStatus status;
  std::vector<std::string> slot_ids;
  Time timestamp{};
  bool operator==(const CacheUpdatedEvent&) const = default;
};

// Keeps the mode and status the cache had before, since a subscriber can no longer look them up
// once the cache is gone. Unlike the added and updated events it lists no slots.
struct CacheRemovedEvent {
  std::int64_t pool_number = 0;
  std::vector<std::int64_t> pool_numbers;
  std::string pool_id;
  std::vector<std::string> pool_ids;
  CacheMode cache_old_mode;
  CacheStatus cache_old_status;
  OperationStatus status;
  Time timestamp{};
  bool operator==(const CacheRemovedEvent&) const = default;
};

// Both statuses are CacheStatus values, not operation outcomes. There is no timestamp, so an
// identical change published twice in a row arrives once.
struct CacheStatusChangedEvent {
  std::int64_t pool_number = 0;
  std::vector<std::int64_t> pool_numbers;
  std::string pool_id;
  std::vector<std::string> pool_ids;
  CacheStatus old_status;
  CacheStatus status;
  bool operator==(const CacheStatusChangedEvent&) const = default;
};

// One event covers the RAID groups of one pool together, so progress in a single group sends the
// whole list again.
struct ScrubProgressEvent {
  std::string pool_id;
  std::vector<ScrubRaidGroupProgress> raid_groups;
  bool operator==(const ScrubProgressEvent&) const = default;
};

struct ScrubCompletedEvent {
  std::int64_t pool_number = 0;
  std::string pool_id;
  // Two independent lists; the type does not promise that equal positions in devices and
  // raid_group_ids belong together.
  std::vector<std::string> devices;
  std::vector<std::string> raid_group_ids;
  Time timestamp{};
  bool operator==(const ScrubCompletedEvent&) const = default;
};

struct ExpansionConnectedEvent {
  std::uint32_t expansion_index = 0;
  // Connecting and disconnecting have separate names, so connecting expansion 1, unplugging it and
  // connecting it again gives two "expansion.connected" events in a row with the same index. Only
  // the timestamp keeps the second from being held back.
  Time timestamp{};  // not in JSON
  bool operator==(const ExpansionConnectedEvent&) const = default;
};
using ExpansionDisconnectedEvent = ExpansionConnectedEvent;

struct ExpansionStatusChangedEvent {
  std::uint32_t expansion_index = 0;
  ExpansionStatus old_status;
  ExpansionStatus new_status;
  Time timestamp{};
  bool operator==(const ExpansionStatusChangedEvent&) const = default;
};

// Separate from ExpansionStatusChangedEvent: the connection state is another enum, and an
// expansion can be reported under either name independently.
struct ExpansionConnectionStateChangedEvent {
  std::uint32_t expansion_index = 0;
  ExpansionConnectionState old_state;
  ExpansionConnectionState new_state;
  Time timestamp{};  // not in JSON
  bool operator==(const ExpansionConnectionStateChangedEvent&) const = default;
};

// Internal payloads: a running subtask's progress for its own backend's callbacks.
struct PoolInitializedInternalEvent {
  std::int64_t pool_number = 0;
  // A temporary id, not the pool's final one; PoolAddedInternalEvent below carries this id
  // together with the final one. A row stored under it has to be renamed, as
  // PoolWriter::UpdateDBPoolID does.
  std::string tmp_pool_id;
  std::string pool_name;
  std::string pool_device;
  std::string raid_group_id;
  std::string raid_group_device;
  Time timestamp{};
  bool operator==(const PoolInitializedInternalEvent&) const = default;
};

struct ZfsPoolInitializedInternalEvent {
  std::int64_t pool_number = 0;
  std::string tmp_pool_id;
  std::string pool_name;
  std::string pool_device;
  std::string raid_group_id;
  std::string raid_group_device;
  std::vector<std::string> vdev_ids;
  Time timestamp{};
  bool operator==(const ZfsPoolInitializedInternalEvent&) const = default;
};

// The temporary and the final pool id travel together, which is the pair that a rename of the pool
// row needs. Check status before relying on pool_id.
struct PoolAddedInternalEvent {
  std::int64_t pool_number = 0;
  std::string tmp_pool_id;
  std::string pool_id;
  std::string raid_group_id;
  std::string raid_group_device;
  OperationStatus status;
  Time timestamp{};
  bool operator==(const PoolAddedInternalEvent&) const = default;
};

// Names the disks by slot and the pool by name, where PoolAddedInternalEvent names a RAID group
// and its device.
struct ZfsPoolAddedInternalEvent {
  std::int64_t pool_number = 0;
  std::string tmp_pool_id;
  std::string pool_id;
  std::string pool_name;
  std::vector<std::string> slot_ids;
  OperationStatus status;
  Time timestamp{};
  bool operator==(const ZfsPoolAddedInternalEvent&) const = default;
};

struct RaidGroupAddedInternalEvent {
  std::string pool_id;
  std::string raid_group_id;
  std::string raid_group_device;
  OperationStatus status;
  Time timestamp{};
  bool operator==(const RaidGroupAddedInternalEvent&) const = default;
};

struct RaidGroupLevelUpdatedInternalEvent {
  std::string pool_id;
  RaidLevel raid_level;
  Time timestamp{};
  bool operator==(const RaidGroupLevelUpdatedInternalEvent&) const = default;
};

// Has no field for the kind of group: RAID and metadata groups share this type, and only the event
// name tells them apart. A handler serving both has to be told which name it was called for.
struct GroupAddingInternalEvent {  // RaidGroupAddingInternalEvent, MetadataGroupAddingInternalEvent
  std::string pool_id;
  std::vector<std::string> slot_ids;
  Time timestamp{};
  bool operator==(const GroupAddingInternalEvent&) const = default;
};

// The slots are those being added to group_id, not the group's full membership. As with
// GroupAddingInternalEvent, the event name tells a RAID group from a metadata group.
struct GroupExpandingInternalEvent {  // RaidGroupExpanding..., MetadataGroupExpandingInternalEvent
  std::string pool_id;
  std::string group_id;
  std::vector<std::string> new_slot_ids;
  Time timestamp{};
  bool operator==(const GroupExpandingInternalEvent&) const = default;
};

struct VdevAddedInternalEvent {  // also SpecialVdevAddedInternalEvent
  std::string pool_id;
  std::string vdev_id;
  std::string vdev_name;
  std::vector<std::string> slot_ids;
  OperationStatus status;
  Time timestamp{};
  bool operator==(const VdevAddedInternalEvent&) const = default;
};

// Describes a single swap by slot ids, while the public DiskReplacedEvent holds a list of swaps
// with full disk names.
struct DiskReplacedInternalEvent {
  std::string pool_id;
  std::string old_slot_id;
  std::string new_slot_id;
  OperationStatus status;
  Time timestamp{};
  bool operator==(const DiskReplacedInternalEvent&) const = default;
};

struct DiskErasingInternalEvent {
  std::string slot_id;
  Time timestamp{};
  bool operator==(const DiskErasingInternalEvent&) const = default;
};

struct CacheAddedInternalEvent {
  std::string pool_id;
  CacheMode mode;
  OperationStatus status;
  Time timestamp{};
  bool operator==(const CacheAddedInternalEvent&) const = default;
};

// Marks a step in progress and so has no status, unlike CacheAddedInternalEvent, which reports an
// outcome.
struct CacheInitializingInternalEvent {
  std::string pool_id;
  CacheMode mode;
  Time timestamp{};
  bool operator==(const CacheInitializingInternalEvent&) const = default;
};

// The payload of the cache formatting, removing, dirty-cleaning (and finished) and the
// scrub started, paused, resuming and cancelled internal events.
struct PoolStepInternalEvent {
  // The step itself is known only from the event name. Eight names below share this type, so a
  // field added here becomes part of all eight payloads.
  std::string pool_id;
  Time timestamp{};
  bool operator==(const PoolStepInternalEvent&) const = default;
};

// Lists several pools where the other internal cache events name just one, so handlers must loop
// over pool_ids.
struct ZfsCacheInternalEvent {  // adding, updating
  std::vector<std::string> pool_ids;
  std::vector<std::string> slot_ids;
  Time timestamp{};
  bool operator==(const ZfsCacheInternalEvent&) const = default;
};

namespace events {
// Public.
inline constexpr Event<PoolAddedEvent> kPoolAdded{"pool.added"};
// As inline constexpr variables these are one object across the whole program, ready before any
// dynamic initialisation. Changing a string cuts off subscribers that match on the old text, and
// the compiler does not notice.
inline constexpr Event<PoolUpdatedEvent> kPoolUpdated{"pool.updated"};
inline constexpr Event<PoolRemovedEvent> kPoolRemoved{"pool.removed"};
inline constexpr Event<RaidGroupRemovedEvent> kRaidGroupRemoved{"raidgroup.removed"};
inline constexpr Event<VdevAddedEvent> kVdevAdded{"vdev.added"};
inline constexpr Event<DiskReplacedEvent> kDiskReplaced{"disk.replaced"};
inline constexpr Event<DiskOfflinedEvent> kDiskOfflined{"disk.offlined"};
inline constexpr Event<DiskOnlinedEvent> kDiskOnlined{"disk.onlined"};
inline constexpr Event<DiskRemovedFromPoolEvent> kDiskRemovedFromPool{"disk.removed.from.pool"};
inline constexpr Event<DiskHotSpareUpdatedEvent> kDiskHotSpareUpdated{"disk.hotspare.updated"};
inline constexpr Event<PoolStatusChangedEvent> kPoolStatusChanged{"pool.status.changed"};
inline constexpr Event<PoolDataStatusChangedEvent> kPoolDataStatusChanged{"pool.data.status.changed"};
inline constexpr Event<PoolBadBlocksSeverityIncreasedEvent> kPoolBadBlocksSeverityIncreased{"pool.badblocks.severity.increased"};
inline constexpr Event<PoolMountStatusChangedEvent> kPoolMountStatusChanged{"pool.mount.status.changed"};
inline constexpr Event<PoolUsageChangedEvent> kPoolUsageChanged{"pool.usage.changed"};
inline constexpr Event<PoolActionCompletedEvent> kPoolActionCompleted{"pool.action.completed"};
inline constexpr Event<DiskStateChangedEvent> kDiskStateChanged{"disk.state.changed"};
inline constexpr Event<DiskStatUpdatedEvent> kDiskStatUpdated{"disk.stat.updated"};
inline constexpr Event<DiskSmartTestUpdatedEvent> kDiskSmartTestUpdated{"disk.smart.test.updated"};
inline constexpr Event<PoolIOStatUpdatedEvent> kPoolIOStatUpdated{"pool.iostat.updated"};
inline constexpr Event<PoolLegacyPoolMigratedEvent> kPoolLegacyPoolMigrated{"pool.legacy.pool.migrated"};
inline constexpr Event<CacheAddedEvent> kCacheAdded{"cache.added"};
inline constexpr Event<CacheUpdatedEvent> kCacheUpdated{"cache.updated"};
inline constexpr Event<CacheRemovedEvent> kCacheRemoved{"cache.removed"};
inline constexpr Event<CacheStatusChangedEvent> kCacheStatusChanged{"cache.status.changed"};
// Same payload type as kDiskStateChanged, so a handler written for one accepts the other;
// subscribing to one name does not bring the other's events.
inline constexpr Event<DiskStateChangedEvent> kCacheSlotStateChanged{"cacheslot.state.changed"};
inline constexpr Event<AnalyticsDiskStateChangedEvent> kAnalyticsDiskStateChanged{"analytics.disk.state.changed"};
inline constexpr Event<ScrubProgressEvent> kScrubProgress{"pool.scrub.progress"};
inline constexpr Event<ScrubCompletedEvent> kScrubCompleted{"pool.scrub.completed"};
inline constexpr Event<ExpansionConnectedEvent> kExpansionConnected{"expansion.connected"};
inline constexpr Event<ExpansionDisconnectedEvent> kExpansionDisconnected{"expansion.disconnected"};
inline constexpr Event<ExpansionStatusChangedEvent> kExpansionStatusChanged{"expansion.status.changed"};
inline constexpr Event<ExpansionConnectionStateChangedEvent> kExpansionConnectionStateChanged{
    "expansion.connection.state.changed"};

// Internal.
inline constexpr Event<PoolInitializedInternalEvent> kInternalPoolInitialized{"internal.pool.initialized"};
inline constexpr Event<ZfsPoolInitializedInternalEvent> kInternalZfsPoolInitialized{"internal.pool.initialized"};
// The "internal." prefix keeps this apart from the public "pool.added", whose payload is a
// different type. Names are matched exactly, so neither subscription receives the other's events.
inline constexpr Event<PoolAddedInternalEvent> kInternalPoolAdded{"internal.pool.added"};
inline constexpr Event<ZfsPoolAddedInternalEvent> kInternalZfsPoolAdded{"internal.zfs.pool.added"};
inline constexpr Event<RaidGroupAddedInternalEvent> kInternalRaidGroupAdded{"internal.raidgroup.added"};
inline constexpr Event<RaidGroupLevelUpdatedInternalEvent> kInternalRaidGroupLevelUpdated{"internal.raidgroup.level.updated"};
inline constexpr Event<GroupAddingInternalEvent> kInternalRaidGroupAdding{"internal.raidgroup.adding"};
inline constexpr Event<GroupExpandingInternalEvent> kInternalRaidGroupExpanding{"internal.raidgroup.expanding"};
inline constexpr Event<GroupAddingInternalEvent> kInternalMetadataGroupAdding{"internal.metadatagroup.adding"};
inline constexpr Event<GroupExpandingInternalEvent> kInternalMetadataGroupExpanding{"internal.metadatagroup.expanding"};
inline constexpr Event<VdevAddedInternalEvent> kInternalVdevAdded{"internal.vdev.added"};
inline constexpr Event<VdevAddedInternalEvent> kInternalSpecialVdevAdded{"internal.specialvdev.added"};
inline constexpr Event<DiskReplacedInternalEvent> kInternalDiskReplaced{"internal.disk.replaced"};
inline constexpr Event<DiskErasingInternalEvent> kInternalDiskErasing{"internal.disk.erasing"};
inline constexpr Event<CacheAddedInternalEvent> kInternalCacheAdded{"internal.cache.added"};
inline constexpr Event<CacheInitializingInternalEvent> kInternalCacheInitializing{"internal.cache.initializing"};
inline constexpr Event<PoolStepInternalEvent> kInternalCacheFormatting{"internal.cache.formatting"};
inline constexpr Event<PoolStepInternalEvent> kInternalCacheRemoving{"internal.cache.removing"};
inline constexpr Event<PoolStepInternalEvent> kInternalCacheDirtyCleaning{"internal.cache.dirty.cleaning"};
// A separate name rather than a status field, because PoolStepInternalEvent cannot say whether the
// cleaning is running or done.
inline constexpr Event<PoolStepInternalEvent> kInternalCacheDirtyCleaningFinished{"internal.cache.dirty.cleaning.finished"};
inline constexpr Event<ZfsCacheInternalEvent> kInternalZfsCacheAdding{"internal.zfs.cache.adding"};
inline constexpr Event<ZfsCacheInternalEvent> kInternalZfsCacheUpdating{"internal.zfs.cache.updating"};
inline constexpr Event<PoolStepInternalEvent> kInternalScrubStarted{"internal.scrub.started"};
inline constexpr Event<PoolStepInternalEvent> kInternalScrubPaused{"internal.scrub.paused"};
inline constexpr Event<PoolStepInternalEvent> kInternalScrubResuming{"internal.scrub.resuming"};
inline constexpr Event<PoolStepInternalEvent> kInternalScrubCancelled{"internal.scrub.cancelled"};
}  // namespace events

// JSON forms of the payloads that have one.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const PoolAddedEvent& x);
// These overloads live in the payloads' namespace so that value_from can find them. Only the
// forward declarations of Boost.JSON are included here, so a file that converts an event must
// include the full library header itself.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const PoolUpdatedEvent& x);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const PoolRemovedEvent& x);

}  // namespace tavix::pkg::storage
