/*
 * Keeps the in-memory index of storage pools and turns it into the records handed out to callers.
 * A pool sits in either the stored or the temporary map, and lookups by device or RAID group id
 * first find a pool id in a side map, then resolve it through Get, so each change of id must move
 * the pool and its side-map entries together. A pool enters through AddTmp, which numbers it, and
 * becomes stored through Promote; UpdateID and PromoteRemnantToFound change its id. UpdateStatus
 * is the guarded way to change a status and also claims the pool for an operation.
 */
#include "pkg/storage/lvm/pool_cache.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pkg/storage/lvm/convert.h"

namespace tavix::pkg::storage::lvm {

std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

StoredPools ReadStoredPools(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db,
                            const pellix::logger::LoggerPtr& log) {
  StoredPools out;
  // The two tables are read independently: when the pools fail to load, the RAID groups are still
  // tried, and the other way round.
  if (auto r = db::StoragePoolRepository(db).GetAll(ctx)) {
    out.pools = std::move(*r);
  } else {
    log->Error("failed to get pools from db: {}", OneLine(r.error().message()));
  }
  if (auto g = db::RaidGroupRepository(db).GetAll(ctx)) {
    out.groups = std::move(*g);
  } else {
    log->Error("failed to get raid groups from db: {}", OneLine(g.error().message()));
  }
  return out;
}

// Drops the cache's own references only; a PoolPtr that a caller still holds stays valid but is no
// longer reachable from here.
void PoolCache::Clear() {
  legacy.reset();
  tmp_pools.clear();
  pools.clear();
  device_pool.clear();
  raid_pool.clear();
  dangling_cache.clear();
}

// Stored pools are searched first, so they win over a temporary pool of the same id. Null means
// the id is unknown, which callers must check.
PoolPtr PoolCache::Get(const std::string& id) const {
  if (auto it = pools.find(id); it != pools.end()) return it->second;
  if (auto it = tmp_pools.find(id); it != tmp_pools.end()) return it->second;
  return nullptr;
}

// Goes by way of the pool id, so the result is null both for an unregistered device and for an
// entry whose pool is in neither map.
PoolPtr PoolCache::ByDevice(const std::string& device) const {
  auto it = device_pool.find(device);
  return it == device_pool.end() ? nullptr : Get(it->second);
}

PoolPtr PoolCache::ByRaidGroupID(const std::string& id) const {
  auto it = raid_pool.find(id);
  return it == raid_pool.end() ? nullptr : Get(it->second);
}

PoolPtr PoolCache::ByName(const std::string& name) const {
  for (const auto* m : {&pools, &tmp_pools})
    for (const auto& [id, p] : *m)
      if (p->name == name) return p;
  return nullptr;
}

// Scans every group because raid_pool is keyed by group id, not by the group's device.
PoolPtr PoolCache::ByRaidGroupDevice(const std::string& device) const {
  for (const auto* m : {&pools, &tmp_pools})
    for (const auto& [id, p] : *m)
      for (const auto& [gid, g] : p->raid_groups)
        if (g.device == device) return p;
  return nullptr;
}

// Counts stored and temporary pools together, so a number is unique across both maps. With 1 and 3
// in use the loop stops at 2.
int PoolCache::NextNumber() const {
  std::set<int> used;
  for (const auto* m : {&pools, &tmp_pools})
    for (const auto& [id, p] : *m) used.insert(p->number);
  int n = 1;
  while (used.contains(n)) ++n;
  return n;
}

pellix::Status PoolCache::AddTmp(const PoolPtr& pool) {
  // Numbered before it is filed, so a number the pool carries from earlier does not count as
  // taken.
  pool->number = NextNumber();
  if (tmp_pools.contains(pool->id)) return pellix::Fail(pellix::Errorf("pool {} already exists", pool->id));
  tmp_pools[pool->id] = pool;
  // Only the group ids are registered here; the space's device needs a separate AddDevice call
  // before ByDevice can find the pool.
  for (const auto& [gid, g] : pool->raid_groups) AddRaid(gid, pool->id);
  return pellix::Ok();
}

// The id and number stay the same, so the device and RAID group maps remain right without being
// touched.
pellix::Status PoolCache::Promote(const std::string& tmp_id) {
  if (tmp_id.empty()) return pellix::Fail(pellix::Error("tmp pool id is empty"));
  auto it = tmp_pools.find(tmp_id);
  if (it == tmp_pools.end()) return pellix::Fail(pellix::Errorf("tmp pool {} not found", tmp_id));
  // Copied into the stored map first, since the erase invalidates the iterator.
  pools[tmp_id] = it->second;
  tmp_pools.erase(it);
  return pellix::Ok();
}

pellix::Status PoolCache::UpdateID(const std::string& old_id, const std::string& new_id) {
  if (old_id.empty() || new_id.empty()) return pellix::Fail(pellix::Error("tmp pool id or pool id is empty"));
  auto it = pools.find(old_id);
  if (it == pools.end()) return pellix::Fail(pellix::Errorf("pool with tmp id {} not found", old_id));
  // This copy keeps the pool alive and reachable after its map entry is erased.
  auto p = it->second;
  pools.erase(it);
  p->id = new_id;
  pools[new_id] = p;
  // A pool without a device has no entry to re-point, and an empty key must not get into the map.
  if (!p->device.empty()) device_pool[p->device] = new_id;
  for (const auto& [gid, g] : p->raid_groups) raid_pool[gid] = new_id;
  return pellix::Ok();
}

// The pool stays in the temporary map under its new id. All checks come before the first change,
// so a refusal leaves the cache as it was; a new id equal to the old one is refused as already
// existing.
pellix::Status PoolCache::PromoteRemnantToFound(const std::string& tmp_id, const std::string& new_id,
                                                const PoolStatus& status) {
  if (tmp_id.empty() || new_id.empty()) return pellix::Fail(pellix::Error("tmp pool id or pool id is empty"));
  auto it = tmp_pools.find(tmp_id);
  if (it == tmp_pools.end()) return pellix::Fail(pellix::Errorf("remnant pool {} not found", tmp_id));
  if (pools.contains(new_id) || tmp_pools.contains(new_id))
    return pellix::Fail(pellix::Errorf("pool {} already exists", new_id));
  auto p = it->second;
  tmp_pools.erase(it);
  p->id = new_id;
  p->is_storage_found = true;
  p->status = status;
  tmp_pools[new_id] = p;
  // Entries are matched by their value rather than by the pool's own device and groups, so
  // whatever was registered under the old id follows the rename.
  for (auto* m : {&device_pool, &raid_pool})
    for (auto& [k, v] : *m)
      if (v == tmp_id) v = new_id;
  return pellix::Ok();
}

void PoolCache::Delete(const std::string& id) {
  // Holds the pool past the erasures below, because its device and groups are still needed to
  // clear the side maps. An unknown id changes nothing.
  PoolPtr p;
  if (auto it = pools.find(id); it != pools.end()) {
    p = it->second;
  } else if (auto t = tmp_pools.find(id); t != tmp_pools.end()) {
    p = t->second;
  }
  if (!p) return;
  pools.erase(id);
  tmp_pools.erase(id);
  device_pool.erase(p->device);
  for (const auto& [gid, g] : p->raid_groups) raid_pool.erase(gid);
}

// Empty values are ignored, otherwise pools without a device would share one entry under the empty
// key. A known device is re-pointed to the new id.
void PoolCache::AddDevice(const std::string& device, const std::string& id) {
  if (!device.empty() && !id.empty()) device_pool[device] = id;
}

void PoolCache::AddRaid(const std::string& group_id, const std::string& id) {
  if (!group_id.empty() && !id.empty()) raid_pool[group_id] = id;
}

std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> PoolCache::DiskMapping() const {
  std::map<std::string, std::string> to_pool, to_group;
  for (const auto* m : {&pools, &tmp_pools})
    for (const auto& [id, p] : *m)
      for (const auto& [gid, g] : p->raid_groups)
        for (const auto& member : g.members) {
          // Members are usually partitions, so they are reduced to their disk: sda3 is filed under
          // sda. A disk with several member partitions gets one entry, that of the member visited
          // last.
          auto dev = ParseDeviceFromMember(member).device;
          to_pool[dev] = p->id;
          to_group[dev] = gid;
        }
  return {to_pool, to_group};
}

std::map<std::string, int> PoolCache::PoolNumbers() const {
  std::map<std::string, int> out;
  for (const auto* m : {&pools, &tmp_pools})
    for (const auto& [id, p] : *m) out[p->id] = p->number;
  return out;
}

std::map<std::string, std::uint64_t> PoolCache::RecommendedSizes() const {
  std::map<std::string, std::uint64_t> out;
  for (const auto* m : {&pools, &tmp_pools})
    for (const auto& [id, p] : *m)
      for (const auto& [gid, g] : p->raid_groups) out[gid] = g.recommended_disk_size;
  return out;
}

std::vector<Pool> PoolCache::ToPools() const {
  std::vector<Pool> out;
  for (const auto* m : {&pools, &tmp_pools})
    for (const auto& [id, p] : *m) out.push_back(ToPool(*p));
  // The maps are ordered by id, hence the sort; on equal numbers the stable sort leaves stored
  // pools ahead of temporary ones.
  std::stable_sort(out.begin(), out.end(), [](const Pool& a, const Pool& b) { return a.number < b.number; });
  return out;
}

bool AddRaidGroup(PoolState& pool, RaidGroupState group) {
  if (group.id.empty() || pool.raid_groups.contains(group.id)) return false;
  std::set<int> used;
  for (const auto& [id, g] : pool.raid_groups) used.insert(g.number);
  int n = 1;
  while (used.contains(n)) ++n;
  group.number = n;
  // The key is copied from the id before the group itself is moved into the map's value.
  pool.raid_groups.emplace(group.id, std::move(group));
  return true;
}

pellix::Result<PoolStatusChangedEvent> UpdateStatus(PoolState& pool, const PoolStatus& status) {
  namespace ps = pool_status;
  auto in = [&](std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), pool.status) != set.end();
  };
  auto refuse = [&](std::string_view how) {
    return pellix::Fail(pellix::Errorf("{} from {} to {}", how, pool.status, status));
  };
  // Applies to every target status, so whoever runs an operation must clear is_executing before
  // setting the final status through this function.
  if (pool.is_executing) return pellix::Fail(ErrPoolOperationInProgress);
  if (status == ps::kRemoving) {
    if (in({ps::kErasing, ps::kUpdating, ps::kCreating, ps::kRemoving, ps::kFormatting}))
      return refuse("invalid status transition");
    // Accepting a removal, or an update below, marks the pool as busy in the same step as the
    // status change, so a second operation is refused. This function never clears the mark.
    pool.is_executing = true;
  } else if (status == ps::kUpdating) {
    if (in({ps::kErasing, ps::kUpdating, ps::kCreating, ps::kRemoving, ps::kFormatting, ps::kStorageNotFound,
            ps::kKnavStorageFound}))
      return refuse("invalid status transition");
    pool.is_executing = true;
  } else if (status == ps::kStorageNotFound) {
    if (in({ps::kErasing, ps::kFormatting, ps::kCannotSetup})) return refuse("skip status change");
  }
  // Built before the assignment below, while the pool still has its old status.
  PoolStatusChangedEvent ev{.pool_number = pool.number,
                            .pool_id = pool.id,
                            .old_status = pool.status,
                            .status = status,
                            .mount_point = pool.mount_point};
  pool.status = status;
  if (status == ps::kStorageNotFound) pool.data_status = status;
  return ev;
}

Pool ToPool(const PoolState& p) {
  Pool out;
  out.number = p.number;
  out.id = p.id;
  out.prefer_level = p.raid_level;
  out.type = p.type;
  out.status = p.status;
  out.capacity = p.capacity;
  out.usage = p.usage;
  out.active_raid_group_id = p.active_raid_group_id;
  out.mount_point = p.mount_point;
  out.mount_status = p.mount_status;
  out.data_status = p.data_status;
  out.is_tavix_storage_found = p.is_storage_found;
  if (p.cache) {
    const auto& c = *p.cache;
    out.cache = Cache{.type = c.type,
                      .status = c.status,
                      .mode = c.mode,
                      .configured_mode = c.configured_mode,
                      .size = c.size,
                      .used_size = c.used_size,
                      .dirty_size = c.dirty_size,
                      .read_hit_rate = c.read_hit_rate,
                      .write_hit_rate = c.write_hit_rate};
  }
  // Severity 2 and above shows as at risk and 1 as warning; at 0 the field keeps its default.
  if (p.bad_blocks_severity >= 2) {
    out.bad_blocks_severity = std::string(bad_blocks_severity::kAtRisk);
  } else if (p.bad_blocks_severity == 1) {
    out.bad_blocks_severity = std::string(bad_blocks_severity::kWarning);
  }
  for (const auto& [id, g] : p.raid_groups) {
    out.raid_groups.push_back(RaidGroup{.number = g.number,
                                        .id = g.id,
                                        .remnant_reason = g.remnant_reason,
                                        .is_ssd_cache = g.is_ssd_cache,
                                        .current_level = g.current_level,
                                        .config_level = g.config_level,
                                        .current_protection = g.current_protection,
                                        .expected_protection = g.expected_protection,
                                        .recommended_disk_size = g.recommended_disk_size,
                                        .progress = g.progress,
                                        .estimate = g.estimate,
                                        .device = g.device,
                                        .is_scrubbing_active = g.action == 5,  // checking
                                        .is_scrubbing_paused = false,
                                        .member_count = static_cast<int>(g.members.size())});
  }
  // Groups come out of the map by id, while callers get them by number: g1 with number 2 follows
  // g3 with number 1.
  std::stable_sort(out.raid_groups.begin(), out.raid_groups.end(),
                   [](const RaidGroup& a, const RaidGroup& b) { return a.number < b.number; });
  return out;
}

// Takes the owner from the pool's current id, so a row built before a rename still names the old
// one.
db::RaidGroupDB RaidGroupRow(const PoolState& pool, const RaidGroupState& g) {
  return {.id = g.id, .number = g.number, .storage_pool_id = pool.id, .remnant_reason = g.remnant_reason};
}

}  // namespace tavix::pkg::storage::lvm
