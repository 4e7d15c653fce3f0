// What the ZFS backend reads from the storage-core tool and the kernel, and the pure rules
// it applies to them: the pool status document (`tavstgcore pool status`), the cache
// partition document, a member disk's state, a vdev's protection, the health and active
// group of a pool, the SSD read-cache summary, the root dataset figures, the ARC statistics
// and the mount table. Nothing here runs a tool or takes a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"
#include "pkg/storage/records.h"

namespace tavix::pkg::storage::zfs {

struct RaidzExpandStats {
  std::string name;
  std::string state;
  std::uint64_t expanding_vdev = 0;
  std::uint64_t waiting_for_resilver = 0;
  std::uint64_t end_time = 0;
  std::uint64_t reflowed = 0;
  std::uint64_t start_time = 0;
  std::uint64_t to_reflow = 0;
};

struct ScanStats {
  std::uint64_t bytes_per_scan = 0;
  std::uint64_t end_time = 0;
  std::uint64_t errors = 0;
  std::uint64_t examined = 0;
  std::string function;  // "SCRUB" or "RESILVER"
  std::uint64_t issued = 0;
  std::uint64_t issued_bytes_per_scan = 0;
  std::uint64_t pass_start = 0;
  std::uint64_t processed = 0;
  std::uint64_t scrub_pause = 0;
  std::uint64_t scrub_spent_paused = 0;
  std::uint64_t skipped = 0;
  std::uint64_t start_time = 0;
  std::string state;  // "SCANNING" while running
  std::uint64_t to_examine = 0;
};

struct TavstgcoreVdev {
  std::string name;
  std::string state;
  std::string aux;
  std::string vdev_type;
  std::string vdev_class;  // "class"
  std::uint64_t guid = 0;
  std::uint64_t alloc_space = 0;
  std::uint64_t def_space = 0;
  std::uint64_t total_space = 0;
  std::uint64_t rep_dev_size = 0;
  std::uint64_t phys_space = 0;
  std::uint64_t read_errors = 0;
  std::uint64_t write_errors = 0;
  std::uint64_t checksum_errors = 0;
  std::uint64_t slow_ios = 0;
  std::string path;
  std::map<std::string, TavstgcoreVdev> vdevs;  // children by the name the pool knows them by
};

struct TavstgcorePool {
  std::string name;
  std::string state;
  std::uint64_t pool_guid = 0;
  std::uint64_t spa_version = 0;
  std::uint64_t error_count = 0;
  std::uint64_t txg = 0;
  std::uint64_t zpl_version = 0;
  std::optional<RaidzExpandStats> raidz_expand_stats;
  std::optional<ScanStats> scan_stats;
  std::map<std::string, TavstgcoreVdev> vdevs;  // the root vdev, keyed by the pool's name
  std::map<std::string, TavstgcoreVdev> special;
  std::map<std::string, TavstgcoreVdev> spares;
  std::map<std::string, TavstgcoreVdev> l2cache;
};

// Pools by name.
using TavstgcorePoolStatus = std::map<std::string, TavstgcorePool>;

struct CachePartitionInfo {
  std::string part_label;
  std::uint64_t size = 0;
  std::string dev_name;
  bool operator==(const CachePartitionInfo&) const = default;
};
using CachePartitions = std::map<std::string, CachePartitionInfo>;

// The whole output must be one JSON object; numbers must be JSON numbers (a number written
// as a string fails); unknown keys are ignored and absent ones keep their zero value.
[[nodiscard]] pellix::Result<TavstgcorePoolStatus> ParseTavstgcorePoolStatus(std::string_view output);
[[nodiscard]] pellix::Result<CachePartitions> ParseCachePartitions(std::string_view output);

// A member disk's state in its pool: "repairing"/"syncing" while resilvering, "expanding"
// while expanding, else by the state text (any case); empty for an unknown text.
[[nodiscard]] std::string MapZFSDiskStateToPoolDiskState(std::string_view state, bool expanding, bool resilvering,
                                                         std::string_view pool_health);
// "online", "failed", "atRisk", "suspended" or empty.
[[nodiscard]] std::string MapZFSStateToHealth(std::string_view state);

[[nodiscard]] pellix::Result<std::string> GetVdevTypeFromRaidLevel(std::string_view level);
// "<type>:<partitions sorted and joined by spaces>"; sorts the caller's list.
[[nodiscard]] pellix::Result<std::string> GetVdevSpecFromRaidLevel(std::string_view level,
                                                                   std::vector<std::string>& partitions);

// Disk failures the vdev survives now.
[[nodiscard]] std::uint32_t CalculateCurrentProtection(std::uint32_t expected, const TavstgcoreVdev& vdev);
// The smallest whole-number ratio of the sizes; all zero gives all one.
[[nodiscard]] std::vector<std::uint64_t> SimplifyRatios(const std::vector<std::uint64_t>& values);
// A random version-4 UUID in its 36-character form.
[[nodiscard]] std::string NewUUIDv4();
// A version-4 UUID whose first character is a letter from a to f.
[[nodiscard]] std::string NewZFSPoolID();

// ---- pool assembly ----

struct RaidGroupMember {
  std::string name;  // the disk's preferred device key
  std::string path;
  std::string state;  // pool disk state
  std::string fault_aux;
  bool operator==(const RaidGroupMember&) const = default;
};

struct SpareReplacement {
  std::string disk_to_detach;
  std::string replacement_disk;
  bool operator==(const SpareReplacement&) const = default;
};

// A data or metadata group.
struct ZfsRaidGroup {
  int number = 0;
  std::string id;  // the vdev's GUID
  std::string name;
  RaidGroupRemnantReason remnant_reason;
  RaidLevel current_level;
  RaidLevel config_level;
  std::uint32_t current_protection = 0;
  std::uint32_t expected_protection = 0;
  std::string state;
  std::uint64_t alloc_space = 0;
  std::uint64_t capacity = 0;
  std::uint64_t recommended_disk_size = 0;
  std::int64_t progress = 0;
  std::int64_t estimate = 0;
  std::uint64_t read_errors = 0;
  std::uint64_t write_errors = 0;
  std::uint64_t checksum_errors = 0;
  std::vector<RaidGroupMember> members;
  std::vector<SpareReplacement> spares;
  bool is_expanding = false;
  bool is_resilver = false;
  bool is_scrubbing_active = false;
  bool is_scrubbing_paused = false;
};

struct ZfsSpare {
  std::string name;
  std::string state;
};

struct ZfsCache {
  CacheType type;
  std::string state_from_pool;   // "online", "atRisk", "failed", "cannotOpen"
  std::string operation_status;  // "repairing", "formatting" or empty
  std::uint64_t size = 0;
  std::uint64_t used_size = 0;
  double read_hit_rate = 0;
  bool operator==(const ZfsCache&) const = default;
};

// Builds a group from a top-level vdev; `now` is Unix seconds.
[[nodiscard]] ZfsRaidGroup CreateRaidGroupFromVdev(const std::string& name, int number,
                                                   const std::optional<RaidzExpandStats>& expand,
                                                   const std::optional<ScanStats>& scan, const std::string& pool_health,
                                                   const TavstgcoreVdev& vdev, std::int64_t now,
                                                   const std::map<std::string, std::uint64_t>& disk_sizes);
[[nodiscard]] std::vector<RaidGroupMember> ExtractMembersFromVdev(bool expanding, bool resilvering,
                                                                  const std::string& pool_health,
                                                                  const TavstgcoreVdev& vdev);

struct HealthAndGroup {
  std::string active_group_id;
  std::string health;
};
// The pool's health and the group whose resilver or expansion drives it.
[[nodiscard]] HealthAndGroup DeterminePoolStatusFromGroups(const std::vector<const ZfsRaidGroup*>& data_groups,
                                                           const std::vector<const ZfsRaidGroup*>& metadata_groups,
                                                           std::string_view state, bool investigation_needed);

struct L2ArcStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t size = 0;
};
[[nodiscard]] ZfsCache CreateZfsCacheFromL2Cache(const std::map<std::string, TavstgcoreVdev>& l2cache,
                                                 const L2ArcStats& stats);
// The arcstats file's l2_hits, l2_misses and l2_size (a value that does not parse reads 0).
[[nodiscard]] L2ArcStats ParseArcstats(std::string_view text);

struct MountInfo {
  std::string mount_point;
  MountStatus status;  // empty: unknown
};
// The first mount table line whose device field is the pool's name.
[[nodiscard]] MountInfo MountPointFromProcMounts(std::string_view text, std::string_view pool_name);

// `zfs get -Hp -o property,value used,available` output: usage and capacity.
[[nodiscard]] pellix::Result<PoolSpace> ParseRootSpace(std::string_view output);

// The public status of a cache summary (empty without a cache).
[[nodiscard]] CacheStatus CacheStatusOf(const ZfsCache& cache);

// The deduplication table figures of `zpool get -Hp -o property,value
// dedup_table_size,dedup_table_quota`: a quota of "auto" (any case) is -1, and so is every
// quota of a pool with a metadata group, whose table lives there. The threshold ratio is 0.9;
// the metadata group's figures are the caller's to add.
[[nodiscard]] pellix::Result<DedupInfo> ParseDedupFigures(std::string_view output, bool has_metadata_group);

}  // namespace tavix::pkg::storage::zfs
