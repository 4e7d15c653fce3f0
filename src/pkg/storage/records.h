// The storage pool service's public records: pools, RAID groups, disks, SSD cache slots
// and expansion enclosures as both storage backends report them, the option records of
// the service's operations, the SMART self-test history row, and the error values
// callers match on. Nothing here depends on gRPC or protobuf.
//
// Enumerations are text: the empty string is "not set", values compare exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "pellix/error.h"

namespace tavix::pkg::storage {

// Microsecond precision, as the database keeps times.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

using RaidLevel = std::string;
using PoolType = std::string;
using PoolStatus = std::string;
using MountStatus = std::string;
using CacheType = std::string;
using CacheMode = std::string;
using CacheStatus = std::string;
using RaidGroupRemnantReason = std::string;
using RaidBadBlocksSeverity = std::string;
using DiskType = std::string;
using DiskState = std::string;
using DiskSectorFormat = std::string;
using EnclosureType = std::string;
using OperationStatus = std::string;
using PoolUpdatePartiallyType = std::string;
using DiskHotSpareAction = std::string;
using LimitedGlobalHotSpareType = std::string;
using ExpansionStatus = std::string;
using ExpansionConnectionState = std::string;
using SmartTestType = std::string;
using SmartTestStatus = std::string;
using SmartTestResult = std::string;

namespace raid_level {
// The mirror and raidz names are ZFS terms, the raidN ones the usual RAID levels. Values compare
// exactly, so "RAID5" is not kRaid5.
inline constexpr std::string_view kRaid0 = "raid0", kRaid1 = "raid1", kRaid4 = "raid4", kRaid5 = "raid5", kRaid6 = "raid6",
                                  kRaid10 = "raid10", kMirror = "mirror", kRaidz1 = "raidz1", kRaidz2 = "raidz2",
                                  kRaidz3 = "raidz3";
}
namespace pool_type {
// kNone is a value of its own, different from the empty string that means not set.
inline constexpr std::string_view kLvm = "lvm", kZpool = "zpool", kNone = "none";
}
namespace pool_status {
// Words such as "failed" and "syncing" occur in several of these namespaces, and every enumeration
// type is the same std::string. The compiler will not notice a disk state stored as a pool status,
// so take the constant from the namespace that belongs to the field.
inline constexpr std::string_view kFullyOperational = "fullyOperational", kAtRisk = "atRisk", kFailed = "failed",
                                  kSyncing = "syncing", kExpanding = "expanding", kRepairing = "repairing",
                                  kMounting = "mounting", kFormatting = "formatting", kErasing = "erasing", kRemoved = "removed",
                                  kFileSystemIssue = "fileSystemIssue", kRaidBadBlocksAtRisk = "raidBadBlocksAtRisk",
                                  kRaidBadBlocksDetected = "raidBadBlocksDetected", kNoDataProtectionYet = "noDataProtectionYet",
                                  kScrubbing = "scrubbing", kScrubbingPaused = "scrubbingPaused", kCreating = "creating",
                                  kUpdating = "updating", kRemoving = "removing", kRemovalFailed = "removalFailed",
                                  kCannotSetup = "cannotSetup", kStorageNotFound = "storageNotFound",
                                  kKnavStorageFound = "knavStorageFound", kKorvStorageFound = "korvStorageFound",
                                  kReplacing = "replacing", kSuspended = "suspended";
}
namespace mount_status {
inline constexpr std::string_view kMounted = "mounted", kUnmounted = "unmounted", kFailed = "failed", kReadOnly = "readOnly";
}
namespace cache_type {
// L2ARC is the second-level read cache of ZFS.
inline constexpr std::string_view kLvm = "lvm", kL2arc = "l2arc";
}
namespace cache_mode {
inline constexpr std::string_view kReadOnly = "readOnly", kReadWrite = "readWrite";
}
namespace cache_status {
inline constexpr std::string_view kCreating = "creating", kFormatting = "formatting", kRemoving = "removing",
                                  kSyncing = "syncing", kExpanding = "expanding", kRepairing = "repairing",
                                  kTransferring = "transferring", kFullyOperational = "fullyOperational", kAtRisk = "atRisk",
                                  kFailed = "failed", kStorageNotFound = "storageNotFound";
}
namespace remnant_reason {
inline constexpr std::string_view kCreation = "creation", kRemoval = "removal", kExpansion = "expansion";
}
namespace bad_blocks_severity {
inline constexpr std::string_view kWarning = "warning", kAtRisk = "atRisk";
}
namespace disk_type {
// Upper case, unlike most values here. DiskHealthScore compares against these exact texts: a disk
// of another type gets no points for bad sectors or life span and cannot score above 3.
inline constexpr std::string_view kHDD = "HDD", kSSD = "SSD";
}
namespace disk_state {
// kEmpty and kFailed are the two states for which DiskHealthScore returns 0 without looking at the
// SMART figures.
inline constexpr std::string_view kOptimal = "optimal", kAtRisk = "atRisk", kFailed = "failed", kEmpty = "empty",
                                  kScanning = "scanning", kInitializing = "initializing", kRepairing = "repairing",
                                  kExpanding = "expanding", kAwaitingExpansion = "awaitingExpansion", kProcessing = "processing",
                                  kForeign = "foreign", kConverting = "converting", kOffline = "offline", kErasing = "erasing",
                                  kReplacing = "replacing", kSyncing = "syncing";
}
namespace sector_format {
// 512E disks have 4096-byte physical sectors and present 512-byte ones, 512N disks use 512 bytes
// for both, and 4KN disks use 4096 for both.
inline constexpr std::string_view k512E = "512E", k512N = "512N", k4KN = "4KN";
}
namespace enclosure_type {
// The slot and location functions test for kExpansion alone, so any other text, empty included, is
// handled like kMain.
inline constexpr std::string_view kMain = "main", kExpansion = "expansion";
}
namespace operation_status {
// These describe a whole operation. The subtask records of the LVM backend have a further status,
// "unexecuted", which is not an operation status.
inline constexpr std::string_view kSuccessful = "successful", kPartiallySuccessful = "partiallySuccessful", kFailed = "failed";
}
namespace partially_type {
// Says which part of a pool update fell short. If the level change works for group 1 and fails for
// group 2, the type is kLevelPartiallySuccessful; if the level change works and the expansion
// fails, it is kExpandPartiallySuccessful.
inline constexpr std::string_view kLevelPartiallySuccessful = "levelPartiallySuccessful",
                                  kExpandPartiallySuccessful = "expandPartiallySuccessful",
                                  kLevelSuccessfulExpandPartiallySuccessful = "levelSuccessfulExpandPartiallySuccessful";
}
namespace hot_spare_action {
inline constexpr std::string_view kAssigned = "assigned", kRemoved = "removed", kConverted = "converted";
}
namespace limited_hot_spare {
inline constexpr std::string_view kNone = "none", kSmaller = "smaller", kSectorNotSupported = "sectorNotSupported";
}
namespace expansion_status {
inline constexpr std::string_view kOnline = "online", kOffline = "offline", kUpdating = "updating";
}
namespace connection_state {
inline constexpr std::string_view kConnected = "connected", kDisconnected = "disconnected", kLinkNotDetected = "linkNotDetected",
                                  kDetecting = "detecting", kUnknown = "unknown";
}
namespace smart_test_type {
inline constexpr std::string_view kQuick = "quick", kExtended = "extended";
}
namespace smart_test_status {
inline constexpr std::string_view kInProgress = "inProgress", kSuccessful = "successful", kFailed = "failed",
                                  kCancelled = "cancelled";
}
namespace smart_test_result {
// A self-test has both a status and a result, and "failed" is a value of each, so a comparison has
// to name the right field.
inline constexpr std::string_view kOptimal = "optimal", kAttentionRequired = "attentionRequired",
                                  kExtendedTestRecommended = "extendedTestRecommended", kInterrupted = "interrupted",
                                  kAborted = "aborted", kFailed = "failed";
}

// The risk reason that asks for an investigation, as the firmware names it.
inline constexpr std::string_view kRiskInvestigationNeeded = "DISK_RISK_REASON_INVESTIGATION_NEEDED";
inline constexpr std::string_view kRiskTooShortLifeSpan = "DISK_RISK_REASON_TOO_SHORT_LIFE_SPAN";

// Error values; callers match them anywhere in a wrapped chain with pellix::Is.
inline constexpr const pellix::Sentinel& ErrNotFound = pellix::kNotFound;
// As inline variables these sentinels are one object each across the whole program, so a reference
// or address taken in one source file is the same in every other.
inline constexpr pellix::Sentinel ErrPoolReadOnly{"pool holds Tavix storage found on the installed drives and is read-only"};
inline constexpr pellix::Sentinel ErrPoolHasRaidBadBlocks{"pool has RAID bad blocks"};
inline constexpr pellix::Sentinel ErrPoolHasUnrecoverableRaidBadBlocks{"pool has unrecoverable RAID bad blocks"};
inline constexpr pellix::Sentinel ErrCacheAlreadyExist{"cache already exist"};
inline constexpr pellix::Sentinel ErrCacheNotApplicable{"cache not applicable: unsupported pool type"};
inline constexpr pellix::Sentinel ErrCacheNotExist{"cache not exist"};
inline constexpr pellix::Sentinel ErrSameCacheMode{"same cache mode"};
// What the LVM task handler answers to AddTask, Run and Submit while a batch runs. The refused
// work is not kept: the caller has to hand it in again once the handler is idle.
inline constexpr pellix::Sentinel ErrTaskIsProcessing{"task is processing"};
// ValidationFailed puts this text in front of its reason, so changing it changes those messages
// too.
inline constexpr pellix::Sentinel ErrValidationFailed{"validation failed"};
// The four values from here on are listed by name in IsNotFound. The kind alone does not make that
// function return true, so a fifth one has to be added there as well.
inline constexpr pellix::Sentinel ErrPoolNotFound{"pool not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel ErrRaidGroupNotFound{"raid group not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel ErrDiskNotFound{"disk not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel ErrCacheSlotNotFound{"cache slot not found", pellix::Kind::kNotFound};
// A pool's own operation (an update or a deletion) runs: its status cannot change until it ends.
inline constexpr pellix::Sentinel ErrPoolOperationInProgress{"pool operation is currently in progress", pellix::Kind::kConflict};
// An operation the console's storage backend does not offer (the LVM backend's disk replacement).
inline constexpr pellix::Sentinel ErrReplaceDiskUnsupported{"disk replacement not supported in LVM storage", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel ErrOfflineDiskUnsupported{"disk offline not supported in LVM storage", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel ErrOnlineDiskUnsupported{"disk online not supported in LVM storage", pellix::Kind::kInvalid};
// True for ErrNotFound and each of the four not-found values above, anywhere in the
// chain: match the base through this, a particular kind through pellix::Is.
[[nodiscard]] bool IsNotFound(const pellix::Error& err);
// "validation failed: <reason>".
[[nodiscard]] pellix::Error ValidationFailed(std::string_view reason);
// The failure naming a missing object by its id, "raid group not found: <id>", of one of
// the not-found values above (its kind says not found).
[[nodiscard]] pellix::Error NotFoundError(const pellix::Sentinel& what, std::string_view id);

// The current and the configured mode are separate fields and both go into the JSON, so setting
// one does not update the other.
struct Cache {
  CacheType type;
  CacheStatus status;
  CacheMode mode;
  CacheMode configured_mode;
  std::uint64_t size = 0;
  std::uint64_t used_size = 0;
  std::uint64_t dirty_size = 0;
  double read_hit_rate = 0;
  double write_hit_rate = 0;
  // The hit rates are compared as exact doubles: a tiny change between two readings makes the
  // caches unequal.
  bool operator==(const Cache&) const = default;
};

// Serves both as a pool's RAID group and as its metadata group; which of the two it is shows in
// the Pool list that holds it.
struct RaidGroup {
  int number = 0;
  std::string id;
  RaidGroupRemnantReason remnant_reason;
  bool is_ssd_cache = false;
  RaidLevel current_level;
  RaidLevel config_level;
  std::uint32_t current_protection = 0;
  std::uint32_t expected_protection = 0;
  std::uint64_t recommended_disk_size = 0;
  std::int64_t progress = 0;
  std::int64_t estimate = 0;
  std::string device;  // not in JSON
  // The scrub flags and the member count are left out of the JSON but take part in ==, so two
  // groups can differ while their JSON is the same.
  bool is_scrubbing_active = false;
  bool is_scrubbing_paused = false;
  int member_count = 0;
  bool operator==(const RaidGroup&) const = default;
};

// A plain value that owns its groups and cache: a copy shares nothing with the original.
struct Pool {
  int number = 0;
  std::string id;
  RaidLevel prefer_level;
  PoolType type;
  PoolStatus status;
  std::uint64_t capacity = 0;
  std::uint64_t usage = 0;
  // Absent is not the same as a Cache with empty fields: when absent, the JSON has no "cache" key
  // at all.
  std::optional<Cache> cache;
  std::string active_cache_raid_group_id;
  std::string active_raid_group_id;
  // Comparison goes element by element, so the same groups in another order make two pools
  // unequal. An empty list is written as null, not as [].
  std::vector<RaidGroup> raid_groups;  // by number
  std::vector<RaidGroup> metadata_groups;
  // Not in JSON:
  std::string mount_point;
  MountStatus mount_status;
  PoolStatus data_status;
  bool is_tavix_storage_found = false;
  RaidBadBlocksSeverity bad_blocks_severity;
  // Covers the fields kept out of the JSON too: a change of the mount or data status makes two
  // pools unequal although their JSON matches.
  bool operator==(const Pool&) const = default;
};

// The history row of one SMART self-test (table "disk_smart_test_histories").
struct SmartTestDB {
  std::int64_t id = 0;
  // The slot id, the serial and the cache slot flag tie the row to its disk. They are not part of
  // the JSON form.
  std::string slot_id;
  std::string serial;
  bool is_cache_slots = false;
  SmartTestType type;
  SmartTestStatus status;
  SmartTestResult result;
  std::string error_code;
  std::string aborted_by;
  // The default is the clock's epoch, the start of 1970, not an unset value; it would be formatted
  // like any other time.
  Time created_at{};
  // Absent while there is no finish time, which the JSON shows as null.
  std::optional<Time> finished_at;
  int progress = 0;  // in memory only
  static constexpr std::string_view TableName() { return "disk_smart_test_histories"; }
  bool operator==(const SmartTestDB&) const = default;
};

// Also the base of CacheSlot, so a field added here becomes part of both records. It reaches the
// JSON only when the shared field writer in records.cpp writes it.
struct Disk {
  std::string slot_id;
  std::string location;
  std::string pool_id;
  std::string raid_group_id;
  std::string metadata_group_id;
  bool is_global_hot_spare = false;
  bool is_local_hot_spare = false;
  DiskType type;
  DiskState state;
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
  // When absent, the key is missing from the JSON, so a 0 that is present remains a real reading.
  std::optional<std::uint32_t> life_span;
  std::uint32_t read_error_rate = 0;
  std::uint32_t smart_read_error_count = 0;
  // HasInvestigationNeeded searches a list of this form. An empty list becomes null in the JSON.
  std::vector<std::string> risk_reasons;
  std::vector<std::string> incompatible_reasons;
  double read_kbps = 0;
  double write_kbps = 0;
  std::optional<SmartTestDB> smart_test;
  bool smart_test_supported = false;
  // The default 0 is also what DiskHealthScore returns for a disk it cannot score, so 0 does not
  // mean the worst health; 1 does.
  int health_score = 0;
  std::string device;  // not in JSON
  bool operator==(const Disk&) const = default;
};

// Copying a CacheSlot into a plain Disk keeps the disk's fields and drops the two below. Pass it
// by reference where they are still needed.
struct CacheSlot : Disk {
  std::vector<std::string> pool_ids;
  bool pair_format = false;
  // Compares the Disk part first, then the pool ids in order and the pair format.
  bool operator==(const CacheSlot&) const = default;
};

// A default record has index 0 and no disks; the empty list is written as null.
struct Expansion {
  std::uint32_t index = 0;
  ExpansionStatus status;
  std::vector<Disk> disks;
  bool operator==(const Expansion&) const = default;
};

// Four separate lists, each written as null when empty, so a default Storage gives an object with
// four nulls and not an empty object.
struct Storage {
  std::vector<Pool> pools;
  std::vector<Disk> disks;
  std::vector<CacheSlot> cache_slots;
  std::vector<Expansion> expansions;
  bool operator==(const Storage&) const = default;
};

// The id takes two forms: a plain number such as "3" while a layout is being built, and "exp-1-3"
// after TransformExpansionDeviceLayout.
struct ExpansionSlot {
  std::string slot_id;
  std::string type;  // "slot" for a disk slot
  bool operator==(const ExpansionSlot&) const = default;
};

// The same ids appear twice, flat in slot_ids and by row in data, and slot_count is stored apart
// from both. Nothing here ties the three together, so change them together. The default layout has
// a count of 16, 16 ids and 4 rows of 4.
struct ExpansionDeviceLayout {
  std::string version;
  std::uint32_t slot_count = 0;
  std::vector<std::string> slot_ids;
  std::vector<std::vector<ExpansionSlot>> data;  // rows, top first
  bool operator==(const ExpansionDeviceLayout&) const = default;
};

// Holds its layout by value, so a copy can be changed without touching the original. By default it
// is not present and its layout has no slots.
struct ExpansionInfo {
  std::uint32_t index = 0;
  bool is_present = false;
  ExpansionStatus status;
  ExpansionConnectionState connection_state;
  ExpansionDeviceLayout device_layout;
  bool operator==(const ExpansionInfo&) const = default;
};

struct DedupInfo {
  std::uint64_t dedup_table_size = 0;
  // Signed, while the table size is unsigned. A plain comparison of the two converts the quota to
  // unsigned, and a negative one becomes a huge number; check its sign first.
  std::int64_t dedup_table_quota = 0;
  double dedup_table_threshold_ratio = 0;
  // The three metadata group figures can be absent, which is different from a group with 0 bytes
  // allocated. Test each one before reading it.
  std::optional<std::uint64_t> metadata_group_allocated;
  std::optional<std::uint64_t> metadata_group_size;
  std::optional<double> metadata_group_threshold_ratio;
  bool operator==(const DedupInfo&) const = default;
};

// Usage comes before capacity here, the reverse of Pool. Both have the same type, so swapped
// values in a positional initializer compile without complaint; name the fields.
struct PoolSpace {
  std::uint64_t usage = 0;
  std::uint64_t capacity = 0;
  bool operator==(const PoolSpace&) const = default;
};

// All-zero rates can mean an idle device or no statistics at all; the timestamp tells the two
// apart.
struct IOStat {
  double read_kbps = 0;
  double write_kbps = 0;
  double cumulative_read_kb = 0;
  double cumulative_write_kb = 0;
  Time timestamp{};  // zero when the firmware sent no statistics
  bool operator==(const IOStat&) const = default;
};

// How events name a disk.
struct DiskName {
  DiskType type;
  std::string slot_id;
  // Decides whether String() strips the prefix. With "exp-1-7" and this field empty, the name is
  // "HDD exp-1-7", not "HDD 7". The enclosure index is read only for an expansion.
  EnclosureType enclosure_type;
  std::uint32_t enclosure_index = 0;
  // "HDD 3", "Bay 5": the type (or "Bay") and the slot id without an enclosure's
  // "exp-<index>-" prefix.
  [[nodiscard]] std::string String() const;
  bool operator==(const DiskName&) const = default;
};

// Keeps the raw index and enclosure beside the texts for them. For index 7 in expansion enclosure
// 1, SlotID gives "exp-1-7" and Location gives "exp-1". The struct does not keep them in step, so
// set them together.
struct DiskLocation {
  std::string preferred_device_key;
  DiskType disk_type;
  EnclosureType enclosure_type;
  std::uint32_t enclosure_index = 0;
  std::string location;
  std::string slot_id;
  std::uint32_t slot_index = 0;
  bool operator==(const DiskLocation&) const = default;
};

// Where a firmware slot sits: the slot id and location of its index in an enclosure.
// "7" in the console's own bays, "exp-1-7" in enclosure 1.
[[nodiscard]] std::string SlotID(std::uint32_t index, std::string_view enclosure_type, std::uint32_t enclosure_index);
// "main", or "exp-<index>" for an expansion enclosure.
[[nodiscard]] std::string Location(std::string_view enclosure_type, std::uint32_t enclosure_index);

// The default layout of an expansion enclosure: four rows of four slots, ids exp-<i>-1..16.
[[nodiscard]] ExpansionDeviceLayout GenerateDefaultExpansionDeviceLayout(std::uint32_t enclosure_index);
// A copy with every slot id made "exp-<index>-<id>".
[[nodiscard]] ExpansionDeviceLayout TransformExpansionDeviceLayout(std::uint32_t enclosure_index,
                                                                   const ExpansionDeviceLayout& layout);

// Whether a risk-reason list asks for an investigation.
[[nodiscard]] bool HasInvestigationNeeded(const std::vector<std::string>& risk_reasons);

// The SMART figures the disk health score reads.
struct HealthInputs {
  bool has_smart_attributes = false;  // false: no disk information or no SMART attributes
  // Read for HDDs only, as the life span below is read for SSDs only; a value set for the other
  // type has no effect.
  std::uint32_t hdd_bad_sector_count = 0;
  // Leave it absent when the disk does not report it. Absent scores like 70 or more, while 0
  // counts as critical.
  std::optional<std::uint32_t> ssd_life_span;
  std::uint32_t uncorrectable_sector_count = 0;
  // The default counts as a failed self-assessment. Once has_smart_attributes is true this has to
  // be filled in, or a healthy disk scores 2 at best.
  bool smart_self_assessment = false;
  // The limit is sharp: 59 failed requests still earn the point, 60 count as critical.
  std::uint32_t failed_smart_request_count = 0;
};
// 0 for an empty or failed disk or one without SMART attributes, else 1 to 5.
[[nodiscard]] int DiskHealthScore(std::string_view state, std::string_view type, const HealthInputs& in);

// Option records of the service's operations.
struct RaidGroupCreateOpts {
  // Asks for a cache group instead of a data group; left alone, the options describe a data group.
  bool is_ssd_cache = false;
  std::vector<std::string> slot_ids;
  bool operator==(const RaidGroupCreateOpts&) const = default;
};
// A separate type from RaidGroupCreateOpts although the slot list is the same, so the compiler
// keeps data and metadata groups from being mixed up.
struct MetadataGroupCreateOpts {
  std::vector<std::string> slot_ids;
  bool operator==(const MetadataGroupCreateOpts&) const = default;
};
// Plain data without checks of its own: it can hold an empty level or no groups at all, and
// whoever takes it has to judge that. Force is off unless the caller sets it.
struct PoolCreateOpts {
  RaidLevel prefer_level;
  std::vector<RaidGroupCreateOpts> raid_groups;
  std::vector<MetadataGroupCreateOpts> metadata_groups;
  bool is_force = false;
  bool operator==(const PoolCreateOpts&) const = default;
};
using RaidGroupAddOpts = RaidGroupCreateOpts;
using MetadataGroupAddOpts = MetadataGroupCreateOpts;
// Names an existing group by its id and lists slots for it, where the create options have no id to
// give.
struct RaidGroupExpandOpts {
  std::string raid_group_id;
  std::vector<std::string> slot_ids;
  bool operator==(const RaidGroupExpandOpts&) const = default;
};
struct MetadataGroupExpandOpts {
  std::string metadata_group_id;
  std::vector<std::string> slot_ids;
  bool operator==(const MetadataGroupExpandOpts&) const = default;
};
// With nothing but the pool id filled in, this asks for no change: the level is absent and the
// four lists are empty. Several kinds of change can be asked for in one record.
struct PoolUpdateOpts {
  std::string pool_id;
  // An optional that holds an empty string is present, so it does not mean keep; reset it instead
  // of assigning "".
  std::optional<RaidLevel> prefer_level;  // absent: keep
  std::vector<RaidGroupAddOpts> new_raid_groups;
  std::vector<MetadataGroupAddOpts> new_metadata_groups;
  std::vector<RaidGroupExpandOpts> expand_raid_groups;
  std::vector<MetadataGroupExpandOpts> expand_metadata_groups;
  bool operator==(const PoolUpdateOpts&) const = default;
};
// The level is not optional here, unlike in PoolUpdateOpts, so a default record holds an empty
// one.
struct RaidGroupUpdateOpts {
  RaidLevel prefer_level;
  bool operator==(const RaidGroupUpdateOpts&) const = default;
};
// pool_id and pool_ids are independent fields, and filling one does not fill the other.
// CacheUpdateOpts is an alias of this type, so a create and an update overload taking them would
// clash.
struct CacheCreateOpts {
  std::string pool_id;
  std::vector<std::string> pool_ids;
  CacheMode mode;
  bool operator==(const CacheCreateOpts&) const = default;
};
using CacheUpdateOpts = CacheCreateOpts;
struct CacheRemoveOpts {
  std::string pool_id;
  bool operator==(const CacheRemoveOpts&) const = default;
};
// Both ids are strings, the old slot first. Swapped in a positional initializer they still compile
// and name the wrong disk to replace.
struct DiskReplaceOpts {
  std::string old_slot_id;
  std::string new_slot_id;
  bool operator==(const DiskReplaceOpts&) const = default;
};
// The pairs keep their order, and == is sensitive to it.
struct DiskReplacesOpts {
  std::vector<DiskReplaceOpts> replaces;
  bool operator==(const DiskReplacesOpts&) const = default;
};

// JSON forms as the storage API passes them on.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Cache& x);
// Boost.JSON finds these overloads through the namespace of the record, so they have to stay in
// the namespace that declares the types.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RaidGroup& x);
// The cache and the groups inside are converted by their own overloads, so a key changed there
// changes in a pool's JSON too.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Pool& x);
// Times go out as RFC 3339 text, not as numbers.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SmartTestDB& x);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Disk& x);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CacheSlot& x);  // the disk's keys, flat
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Expansion& x);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Storage& x);

}  // namespace tavix::pkg::storage
