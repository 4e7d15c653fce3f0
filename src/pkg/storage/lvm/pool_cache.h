// The pools the backend knows: stored pools (with a storage_pools row) and temporary ones
// (being created, or found on the disks without a row), with the maps from a space's
// device and from a RAID group id to its pool, and the leftover SSD-cache spaces.
//
// One read-write lock guards the whole cache, the pools' fields included. The methods
// below do not lock: callers hold `mu` (shared to read, exclusive to change) and never
// run a tool, write the database or publish an event while holding it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/events.h"
#include "pkg/storage/lvm/model.h"

namespace tavix::pkg::storage::lvm {

using PoolPtr = std::shared_ptr<PoolState>;

// A log entry is one line; database errors quote the statement over several.
[[nodiscard]] std::string OneLine(std::string text);

// The stored pools and RAID groups a cache loads at start-up. A table that cannot be read
// loads as empty, its failure logged as an error on one line.
struct StoredPools {
  std::vector<db::StoragePoolDB> pools;
  std::vector<db::RaidGroupDB> groups;
};
[[nodiscard]] StoredPools ReadStoredPools(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db,
                                          const pellix::logger::LoggerPtr& log);

struct LegacyRecord {
  std::string id;
  std::string storage_id;
};

class PoolCache {
 public:
  mutable std::shared_mutex mu;

  std::optional<LegacyRecord> legacy;
  std::map<std::string, PoolPtr> tmp_pools;
  std::map<std::string, PoolPtr> pools;
  std::map<std::string, std::string> device_pool;  // space device → pool id
  std::map<std::string, std::string> raid_pool;    // RAID group id → pool id
  std::map<std::string, PoolState> dangling_cache;  // disk device → leftover SSD-cache space

  void Clear();
  [[nodiscard]] PoolPtr Get(const std::string& id) const;
  [[nodiscard]] bool IsTmp(const std::string& id) const { return tmp_pools.contains(id); }
  [[nodiscard]] PoolPtr ByDevice(const std::string& device) const;
  [[nodiscard]] PoolPtr ByRaidGroupID(const std::string& id) const;
  [[nodiscard]] PoolPtr ByName(const std::string& name) const;
  [[nodiscard]] PoolPtr ByRaidGroupDevice(const std::string& device) const;
  // The smallest number from 1 that no pool has.
  [[nodiscard]] int NextNumber() const;

  // Numbers the pool and files it as temporary; "pool %s already exists".
  pellix::Status AddTmp(const PoolPtr& pool);
  pellix::Status Promote(const std::string& tmp_id);
  // Renames a stored pool and re-points its maps.
  pellix::Status UpdateID(const std::string& old_id, const std::string& new_id);
  pellix::Status PromoteRemnantToFound(const std::string& tmp_id, const std::string& new_id, const PoolStatus& status);
  void Delete(const std::string& id);
  void AddDevice(const std::string& device, const std::string& id);
  void AddRaid(const std::string& group_id, const std::string& id);

  // Disk device → pool id and disk device → RAID group id, from every group's members.
  [[nodiscard]] std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> DiskMapping() const;
  [[nodiscard]] std::map<std::string, int> PoolNumbers() const;
  [[nodiscard]] std::map<std::string, std::uint64_t> RecommendedSizes() const;
  // Every pool, sorted by number.
  [[nodiscard]] std::vector<Pool> ToPools() const;
};

// Adds the group under the smallest number from 1 that no group of the pool has. A group
// without an id, or one whose id the pool already has, is refused (false) and the pool
// stays as it was.
bool AddRaidGroup(PoolState& pool, RaidGroupState group);

// The guarded status change. On acceptance the event to publish (after the lock is
// released); on refusal the error and the status stays.
[[nodiscard]] pellix::Result<PoolStatusChangedEvent> UpdateStatus(PoolState& pool, const PoolStatus& status);

[[nodiscard]] Pool ToPool(const PoolState& pool);
[[nodiscard]] db::RaidGroupDB RaidGroupRow(const PoolState& pool, const RaidGroupState& group);

}  // namespace tavix::pkg::storage::lvm
