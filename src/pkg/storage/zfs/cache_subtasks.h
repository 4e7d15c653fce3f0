// The SSD read cache of ZFS pools: every cache SSD is split into one partition per pool,
// sized by the pools' capacities, and each partition joins its pool as a level-2 read
// cache device. Here are the storage-core commands on cache disks and pools, and the four
// subtasks that create the cache, remove it, move it to another set of pools and rebuild it
// for the pools left after a deletion.
//
//   auto specs = PoolPartitionSpecs({{"tank", 12}, {"vault", 8}});  // "tank:3", "vault:2"
//   auto create = NewZfsCreateCache(env, {.pool_ids = ids, .cache_slot_dev_ids = devs,
//                                         .pool_parts = specs});
//
// Device names and pool names are checked before they reach a tool; a subtask never undoes
// what it did before a failure.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/storage/tools.h"
#include "pkg/storage/zfs/pool_subtasks.h"
#include "pkg/storage/zfs/status.h"

namespace tavix::pkg::storage::zfs {

// "<name>:<weight>" per pool, in order; the weights are the capacities reduced by their
// greatest common divisor (a zero capacity weighs 0, all zero weigh 1 each).
[[nodiscard]] std::vector<std::string> PoolPartitionSpecs(const std::vector<std::pair<std::string, std::uint64_t>>& pools);

// The whole-disk name of a cache partition: cut before its last "-part" when that comes
// after the first character.
[[nodiscard]] std::string CacheDiskOfPartition(std::string_view partition);

// The storage-core commands (under sudo, except the status read of RemoveCacheFromPool).
pellix::Status InitializeCacheDisk(const pellix::Context& ctx, const Tools& tools, const std::string& device,
                                   const std::vector<std::string>& specs);
// Only a listing whose every partition is labelled with one of the expected pools.
pellix::Result<CachePartitions> GetCachePartitions(const pellix::Context& ctx, const Tools& tools,
                                                   const std::string& device,
                                                   const std::vector<std::string>& expected_pool_ids);
pellix::Status AddCachePartitionsToPools(const pellix::Context& ctx, const Tools& tools,
                                         const CachePartitions& partitions);
// Removes every cache device of the pool and adds the disks they live on to `devices`.
pellix::Status RemoveCacheFromPool(const pellix::Context& ctx, const Tools& tools, const std::string& pool_name,
                                   std::set<std::string>& devices);
pellix::Status CleanCacheDisk(const pellix::Context& ctx, const Tools& tools, const std::string& device);

struct CacheCreateSpec {
  std::vector<std::string> pool_ids;
  std::vector<std::string> cache_slot_ids;
  std::vector<std::string> cache_slot_dev_ids;
  std::vector<std::string> pool_parts;
};
// "zfsCreateCache": publishes "internal.zfs.cache.adding", then lays out, reads and adds
// the partitions of each cache disk in order.
ZfsSubTaskPtr NewZfsCreateCache(SubTaskEnv env, CacheCreateSpec spec);
// "zfsRemoveCache": the cache of each pool removed, then every freed disk wiped once.
ZfsSubTaskPtr NewZfsRemoveCache(SubTaskEnv env, std::vector<std::string> pool_ids);

struct CacheMoveSpec {
  std::vector<std::string> old_pool_ids;
  std::vector<std::string> new_pool_ids;
  std::vector<std::int64_t> pool_numbers;  // the reassignment's event
  std::vector<std::string> cache_slot_ids;
  std::vector<std::string> cache_slot_dev_ids;
  std::vector<std::string> pool_parts;
};
// "zfsUpdateCache": the cache taken from the old pools and laid out anew for the new ones.
ZfsSubTaskPtr NewZfsUpdateCache(SubTaskEnv env, CacheMoveSpec spec);
// "zfsReassignCache": the same for the pools left after a deletion; it publishes
// "cache.updated" itself, successful or failed.
ZfsSubTaskPtr NewZfsReassignCache(SubTaskEnv env, CacheMoveSpec spec);

}  // namespace tavix::pkg::storage::zfs
