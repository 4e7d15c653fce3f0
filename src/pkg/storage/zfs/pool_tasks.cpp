/*
 * Turns a pool request into an ordered list of subtasks plus the metadata that goes with the task.
 * The builders copy what they need from the pool under its shared lock, resolve slot ids to disk
 * locations through the DiskIndex callbacks, and append subtasks in the order they are to run.
 * Creation and update stop at the first group that can't be resolved and return an error instead
 * of a partly built task. Deletion has no failing path: members without a known slot are left out.
 */
#include "pkg/storage/zfs/pool_tasks.h"

#include <mutex>
#include <shared_mutex>

#include "pkg/storage/zfs/prepare.h"

namespace tavix::pkg::storage::zfs {

namespace {

// Turns an empty lookup into an error, so callers can rely on at least one location. The index
// drops unknown slots, so three requested slots of which one is known still pass, with a single
// location.
pellix::Result<std::vector<DiskLocation>> LocationsOf(const DiskIndex& disks, const std::vector<std::string>& slot_ids) {
  auto l = disks.locations(slot_ids);
  if (l.empty()) return pellix::Failf("no valid disk locations");
  return l;
}

// A by-value snapshot of a group, so that subtasks can be assembled after the pool's lock is
// released.
struct GroupCopy {
  int number = 0;
  std::string name;
  std::vector<RaidGroupMember> members;
};

// Reads the map without locking, so the caller must hold the pool's lock.
std::set<int> Numbers(const std::map<std::string, ZfsRaidGroup>& groups) {
  std::set<int> out;
  for (const auto& [id, g] : groups) out.insert(g.number);
  return out;
}

// The subtasks widening one group: replacements of the members that need it, then one
// growth per remaining disk.
void AddExpansion(const SubTaskEnv& env, const std::string& pool_name, const std::string& group_id, bool metadata,
                  const GroupCopy& g, const std::vector<DiskLocation>& fresh,
                  const std::vector<ZfsDiskPtr>& member_disks, const DiskIndex& disks,
                  std::vector<ZfsSubTaskPtr>& out) {
  const std::string type(metadata ? kGroupMetadata : kGroupData);
  // Bad members take the new disks before the group grows. With one bad member and three new
  // disks, fresh[0] replaces it while fresh[1] and fresh[2] become growth subtasks; bad members
  // beyond the number of new disks get no subtask.
  auto repair = CollectRepairDevicePartitions(member_disks, g.members, group_id);
  std::size_t i = 0;
  for (; i < repair.size() && i < fresh.size(); ++i) {
    // A member's disk may have no cached slot any more; the old location then carries just the
    // device key, which still names the member.
    DiskLocation old{.preferred_device_key = repair[i]};
    if (auto slot = disks.slot_of_device(repair[i])) {
      auto known = disks.locations({*slot});
      if (!known.empty()) old = known.front();
    }
    out.push_back(NewZfsExpandReplaceDisk(
        env, {.pool_name = pool_name, .old_location = old, .new_location = fresh[i], .group_type = type,
              .target = g.number}));
  }
  // Continues with the same i, so a disk used for a replacement is not also used for growth.
  for (; i < fresh.size(); ++i) {
    ExpandVdevSpec spec{.pool_name = pool_name, .group_type = type, .vdev_name = g.name, .disk_location = fresh[i],
                        .target = g.number};
    if (metadata) {
      // front() needs a member, so a metadata group without any passes an empty partition.
      spec.device_partition = g.members.empty() ? "" : g.members.front().name;
      spec.metadata_group_id = group_id;
    } else {
      spec.raid_group_id = group_id;
    }
    out.push_back(NewZfsExpandVdev(env, std::move(spec)));
  }
}

}  // namespace

// The lambdas keep a reference to the cache, so the cache must outlive the returned index.
DiskIndex IndexOf(const ZfsDiskCache& disks) {
  return {.locations = [&disks](const std::vector<std::string>& ids) { return disks.DiskLocations(ids); },
          .names = [&disks](const std::vector<std::string>& ids) { return disks.Names(ids); },
          .slot_of_device = [&disks](const std::string& key) { return disks.SlotOfDevice(key); }};
}

// Existing numbers {1, 2, 4} give 3; an empty set gives 1.
int FirstFreeGroupNumber(const std::set<int>& existing) {
  int n = 1;
  while (existing.contains(n)) ++n;
  return n;
}

pellix::Result<PoolTask> BuildCreatePoolTask(const SubTaskEnv& env, const PoolCreateOpts& opts, const ZfsPool& tmp,
                                             const DiskIndex& disks) {
  std::string id;
  int number = 0;
  {
    std::shared_lock lock(tmp.mu);
    id = tmp.id;
    number = tmp.number;
  }
  std::vector<std::string> all;
  for (const auto& g : opts.raid_groups) all.insert(all.end(), g.slot_ids.begin(), g.slot_ids.end());
  for (const auto& g : opts.metadata_groups) all.insert(all.end(), g.slot_ids.begin(), g.slot_ids.end());
  auto known = disks.locations(all);
  // The type comes from the first known disk of the whole request, data groups before metadata
  // groups, and keeps its default value when no disk is known.
  const DiskType type = known.empty() ? DiskType() : known.front().disk_type;

  PoolTask task;
  // Must come before front() below, which is undefined on an empty vector.
  if (opts.raid_groups.empty()) return pellix::Failf("no valid disk locations");
  PX_ASSIGN_OR_RETURN(auto first, LocationsOf(disks, opts.raid_groups.front().slot_ids));
  task.subtasks.push_back(NewZfsCreatePool(env, {.tmp_pool_id = id, .pool_number = number, .pool_name = id,
                                                 .raid_level = opts.prefer_level, .disk_locations = std::move(first),
                                                 .is_force = opts.is_force, .disk_type = type}));
  // Group 0 was built together with the pool, so the loop starts at 1 and passes i + 1: the second
  // requested group gets number 2.
  for (std::size_t i = 1; i < opts.raid_groups.size(); ++i) {
    PX_ASSIGN_OR_RETURN(auto l, LocationsOf(disks, opts.raid_groups[i].slot_ids));
    task.subtasks.push_back(NewZfsAddVdev(env, id, opts.prefer_level, std::move(l), static_cast<int>(i + 1)));
  }
  for (std::size_t j = 0; j < opts.metadata_groups.size(); ++j) {
    PX_ASSIGN_OR_RETURN(auto l, LocationsOf(disks, opts.metadata_groups[j].slot_ids));
    task.subtasks.push_back(NewZfsAddSpecialVdev(env, id, std::move(l), static_cast<int>(j + 1)));
  }
  // One quota subtask is enough for the pool however many metadata groups there are, and it
  // follows them in the list.
  if (!opts.metadata_groups.empty()) task.subtasks.push_back(NewZfsDedupTableQuota(env, id));
  task.metadata.pool_number = number;
  task.metadata.disks = disks.names(all);
  return task;
}

pellix::Result<PoolTask> BuildUpdatePoolTask(const SubTaskEnv& env, const PoolUpdateOpts& opts, const ZfsPool& pool,
                                             const std::vector<ZfsDiskPtr>& member_disks, const DiskIndex& disks) {
  std::set<int> data_numbers, meta_numbers;
  std::string name, id;
  RaidLevel level;
  int number = 0;
  {
    std::shared_lock lock(pool.mu);
    data_numbers = Numbers(pool.raid_groups);
    meta_numbers = Numbers(pool.metadata_groups);
    name = pool.name;
    id = pool.id;
    level = pool.raid_level;
    number = pool.number;
  }
  PoolTask task;
  int next = FirstFreeGroupNumber(data_numbers);
  for (const auto& g : opts.new_raid_groups) {
    PX_ASSIGN_OR_RETURN(auto l, LocationsOf(disks, g.slot_ids));
    task.subtasks.push_back(NewZfsAddVdev(env, name, level, std::move(l), next++));
  }
  // Metadata groups count separately from data groups, so both kinds can have a number 1.
  next = FirstFreeGroupNumber(meta_numbers);
  for (const auto& g : opts.new_metadata_groups) {
    PX_ASSIGN_OR_RETURN(auto l, LocationsOf(disks, g.slot_ids));
    task.subtasks.push_back(NewZfsAddSpecialVdev(env, name, std::move(l), next++));
  }
  if (!opts.new_metadata_groups.empty()) task.subtasks.push_back(NewZfsDedupTableQuota(env, name));

  // Takes the lock anew for each lookup and returns a copy, so the pool is not held locked while
  // the disk lookups and AddExpansion run. A group that has gone by then gives nullopt and fails
  // the build.
  auto copy = [&](const std::map<std::string, ZfsRaidGroup>& groups, const std::string& gid) -> std::optional<GroupCopy> {
    std::shared_lock lock(pool.mu);
    auto it = groups.find(gid);
    if (it == groups.end()) return std::nullopt;
    return GroupCopy{it->second.number, it->second.name, it->second.members};
  };
  for (const auto& e : opts.expand_raid_groups) {
    auto g = copy(pool.raid_groups, e.raid_group_id);
    if (!g) return pellix::Failf("vdev {} not found", e.raid_group_id);
    PX_ASSIGN_OR_RETURN(auto l, LocationsOf(disks, e.slot_ids));
    AddExpansion(env, name, e.raid_group_id, false, *g, l, member_disks, disks, task.subtasks);
  }
  for (const auto& e : opts.expand_metadata_groups) {
    auto g = copy(pool.metadata_groups, e.metadata_group_id);
    if (!g) return pellix::Failf("special vdev {} not found", e.metadata_group_id);
    PX_ASSIGN_OR_RETURN(auto l, LocationsOf(disks, e.slot_ids));
    AddExpansion(env, name, e.metadata_group_id, true, *g, l, member_disks, disks, task.subtasks);
  }
  task.metadata.pool_number = number;
  task.metadata.pool_id = id;
  return task;
}

PoolTask BuildDeletePoolTask(const SubTaskEnv& env, const ZfsPool& pool, const DiskIndex& disks,
                             std::vector<std::string> cache_slots_to_cleanup) {
  DeletePoolSpec spec;
  spec.cache_slots_to_cleanup = std::move(cache_slots_to_cleanup);
  std::vector<std::string> members;
  PoolStatus status;
  std::string id;
  int number = 0;
  {
    // Status() does no locking of its own, so it can be called here. Reading everything under one
    // lock keeps guid, status and members consistent with each other.
    std::shared_lock lock(pool.mu);
    spec.pool_name = pool.name;
    spec.skip_delete_by_cli = pool.guid.empty();
    status = pool.Status();
    id = pool.id;
    number = pool.number;
    for (const auto* groups : {&pool.raid_groups, &pool.metadata_groups})
      for (const auto& [gid, g] : *groups)
        for (const auto& m : g.members) members.push_back(m.name);
  }
  spec.skip_space_cleanup = status == pool_status::kStorageNotFound;
  // Members are known by device key but locations are looked up by slot, hence the two steps. A
  // key that the index doesn't know drops out.
  std::vector<std::string> slots;
  for (const auto& m : members)
    if (auto s = disks.slot_of_device(m)) slots.push_back(*s);
  spec.disk_locations = disks.locations(slots);
  PoolTask task;
  task.subtasks.push_back(NewZfsDeletePool(env, std::move(spec)));
  task.metadata.pool_number = number;
  task.metadata.pool_id = id;
  task.metadata.pool_status = status;
  return task;
}

}  // namespace tavix::pkg::storage::zfs
