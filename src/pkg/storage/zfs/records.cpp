/*
 * Keeps the in-memory picture of ZFS pools and disks and merges fresh readings into it. Slot
 * readings become disk records, are joined with the pool status by device key, and are merged by
 * ZfsDiskCache::Update, which compares old and new state and publishes the differences. The shown
 * state of a pool or disk is computed on demand from its operation, pool and health or SMART
 * state. Where locks nest, a cache's mutex is taken before that of a pool or disk, and events go
 * out after those locks are released.
 */
#include "pkg/storage/zfs/records.h"

#include <algorithm>
#include <set>
#include <utility>

#include "pkg/storage/events.h"
#include "pkg/storage/lvm/convert.h"
#include "tavix/firmware/storage/v2/raid.pb.h"
#include "tavix/firmware/storage/v2/slot.pb.h"

namespace tavix::pkg::storage::zfs {

namespace {

Time NowMicros() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

bool In(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The timestamp is the time of conversion, not a value from the reading. A default timestamp
// therefore means that no I/O figures came in, which ZfsDiskCache::Update relies on.
IOStat IOStatOf(const v2::IOStat& io) {
  return {.read_kbps = io.read_speed_kilobytes_per_second(),
          .write_kbps = io.write_speed_kilobytes_per_second(),
          .cumulative_read_kb = io.accumulative_read_kilobytes(),
          .cumulative_write_kb = io.accumulative_write_kilobytes(),
          .timestamp = NowMicros()};
}

}  // namespace

// ---- pools ----

PoolStatus StatusOfHealth(std::string_view h) {
  // std::less<> lets find() take the string_view without building a std::string. Most names map to
  // themselves; "online" becomes "fullyOperational" and "notFound" becomes "storageNotFound".
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"online", "fullyOperational"}, {"atRisk", "atRisk"},       {"failed", "failed"},
      {"syncing", "syncing"},         {"mounting", "mounting"},   {"notFound", "storageNotFound"},
      {"scrubbing", "scrubbing"},     {"scrubbingPaused", "scrubbingPaused"}, {"suspended", "suspended"},
      {"expanding", "expanding"},     {"repairing", "repairing"}};
  auto it = kTable.find(h);
  // An unknown health value gives an empty status rather than an error.
  return it == kTable.end() ? PoolStatus() : it->second;
}

// Precedence is found storage, then a running or failed operation, then health. A pool with found
// storage still shows "removing" while it is being removed. The method doesn't lock, so callers
// hold mu; this is what lets ToPool and UpdateOperationStatus call it inside their own lock.
PoolStatus ZfsPool::Status() const {
  if (is_storage_found && operation_status != pool_status::kRemoving) return std::string(pool_status::kKorvStorageFound);
  if (In(operation_status, {"creating", "mounting", "removing", "expanding", "repairing", "replacing", "formatting",
                            "cannotSetup", "removalFailed"}))
    return operation_status;
  return StatusOfHealth(health_status);
}

// Ignores the operation, so a pool that is expanding can still report its data as fully
// operational.
PoolStatus ZfsPool::DataStatus() const { return StatusOfHealth(health_status); }

bool ZfsPool::StorageFound() const {
  std::shared_lock lock(mu);
  return is_storage_found;
}

// Guards changes to a pool whose storage was found rather than set up here: it fails with
// ErrPoolReadOnly, wrapped with the pool's id. It takes the lock itself, so don't call it with mu
// held.
pellix::Status ZfsPool::CheckNotStorageFound() const {
  std::shared_lock lock(mu);
  if (!is_storage_found) return pellix::Ok();
  return pellix::Fail(pellix::Wrap(ErrPoolReadOnly, "pool " + id));
}

// Sets the operation and returns the one it replaced, which a caller can keep for
// RollbackOperationStatus. The event is published even when the shown status stays the same.
std::string ZfsPool::UpdateOperationStatus(const std::string& status, const EventBus& bus) {
  PoolStatusChangedEvent ev;
  std::string previous;
  {
    std::unique_lock lock(mu);
    previous = operation_status;
    // Old status, change and new status share one exclusive lock, so no other change can slip
    // between the two values in the event.
    ev.old_status = Status();
    operation_status = status;
    ev.status = Status();
    ev.pool_number = number;
    ev.pool_id = id;
    ev.mount_point = mount_point;
  }
  // Published after the lock is released, so a handler that reads this pool doesn't block on it.
  bus.Publish(events::kPoolStatusChanged, std::move(ev));
  return previous;
}

// Unlike UpdateOperationStatus, this publishes only when the shown status differs. Going from an
// unlisted operation value to another leaves the health status showing, so no event is sent.
void ZfsPool::RollbackOperationStatus(const std::string& status, const EventBus& bus) {
  std::optional<PoolStatusChangedEvent> ev;
  {
    std::unique_lock lock(mu);
    auto old_status = Status();
    operation_status = status;
    auto now = Status();
    if (old_status != now)
      ev = PoolStatusChangedEvent{.pool_number = number, .pool_id = id, .old_status = old_status, .status = now,
                                  .mount_point = mount_point};
  }
  if (ev) bus.Publish(events::kPoolStatusChanged, std::move(*ev));
}

void ZfsPool::SetRemnantReason(const std::string& reason) {
  std::unique_lock lock(mu);
  for (auto& [k, g] : raid_groups) g.remnant_reason = reason;
  for (auto& [k, g] : metadata_groups) g.remnant_reason = reason;
}

// Builds the whole view under one shared lock, so its fields belong to the same moment.
Pool ZfsPool::ToPool() const {
  std::shared_lock lock(mu);
  // The scrub flag keeps scrubbing marks off metadata groups: they are reported as not scrubbing
  // whatever the record says.
  auto groups = [](const std::map<std::string, ZfsRaidGroup>& m, bool scrub) {
    std::vector<RaidGroup> out;
    for (const auto& [k, g] : m)
      out.push_back({.number = g.number,
                     .id = g.id,
                     .remnant_reason = g.remnant_reason,
                     .current_level = g.current_level,
                     .config_level = g.config_level,
                     .current_protection = g.current_protection,
                     .expected_protection = g.expected_protection,
                     .recommended_disk_size = g.recommended_disk_size,
                     .progress = g.progress,
                     .estimate = g.estimate,
                     .is_scrubbing_active = scrub && g.is_scrubbing_active,
                     .is_scrubbing_paused = scrub && g.is_scrubbing_paused});
    // The map is ordered by group id, while readers of the view get groups by number; equal
    // numbers keep the id order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    return out;
  };
  Pool p;
  p.number = number;
  p.id = id;
  p.prefer_level = raid_level;
  p.type = type;
  p.status = Status();
  p.data_status = DataStatus();
  p.is_tavix_storage_found = is_storage_found;
  p.capacity = capacity;
  p.usage = usage;
  // A pool without a cache type or a cache operation has no cache entry at all. An operation alone
  // is enough, so a cache still being set up is visible.
  if (!cache.type.empty() || !cache.operation_status.empty()) {
    p.cache = Cache{.type = cache.type,
                    .status = CacheStatusOf(cache),
                    .mode = std::string(cache_mode::kReadOnly),
                    .configured_mode = std::string(cache_mode::kReadOnly),
                    .size = cache.size,
                    .used_size = cache.used_size,
                    .read_hit_rate = cache.read_hit_rate};
  }
  p.active_raid_group_id = active_raid_group_id;
  p.raid_groups = groups(raid_groups, true);
  p.metadata_groups = groups(metadata_groups, false);
  p.mount_status = mount_status;
  p.mount_point = mount_point;
  return p;
}

// Stores identity, level and remnant reasons but no status, capacity or members. Load reads back
// the group_type written here to put each group into the right map.
std::pair<db::StoragePoolDB, std::vector<db::RaidGroupDB>> ZfsPool::ToDBModels() const {
  std::shared_lock lock(mu);
  db::StoragePoolDB row{.id = id, .number = number, .prefer_raid_level = raid_level, .storage_type = "zfs"};
  std::vector<db::RaidGroupDB> groups;
  for (const auto& [k, g] : raid_groups)
    groups.push_back({.id = g.id, .number = g.number, .storage_pool_id = id, .remnant_reason = g.remnant_reason,
                      .group_type = "data"});
  for (const auto& [k, g] : metadata_groups)
    groups.push_back({.id = g.id, .number = g.number, .storage_pool_id = id, .remnant_reason = g.remnant_reason,
                      .group_type = "metadata"});
  return {row, groups};
}

// Looks among stored pools first, then temporary ones, so a stored pool wins if both have the id.
// Returns nullptr when neither has it.
ZfsPoolPtr ZfsPoolCache::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  if (auto it = pools_.find(id); it != pools_.end()) return it->second;
  if (auto it = tmp_pools_.find(id); it != tmp_pools_.end()) return it->second;
  return nullptr;
}

// Reserves the smallest number not used by any other pool, stored or temporary: with 1, 2 and 4
// taken the new pool gets 3. Holding mu_ throughout stops two creations from picking the same
// number.
pellix::Status ZfsPoolCache::AddTmpPool(const ZfsPoolPtr& pool) {
  std::unique_lock lock(mu_);
  std::set<int> taken;
  for (const auto* m : {&pools_, &tmp_pools_})
    for (const auto& [k, p] : *m) {
      // The pool's own earlier number must not count as taken.
      if (p == pool) continue;
      std::shared_lock pl(p->mu);
      taken.insert(p->number);
    }
  int n = 1;
  while (taken.contains(n)) ++n;
  std::string id;
  {
    std::unique_lock pl(pool->mu);
    pool->number = n;
    id = pool->id;
  }
  if (tmp_pools_.contains(id)) return pellix::Failf("pool {} already exists", id);
  tmp_pools_[id] = pool;
  return pellix::Ok();
}

// Moves a pool from the temporary to the stored map under its final id. The object stays the same,
// so code that already holds the pointer sees the new id.
pellix::Status ZfsPoolCache::PromotePool(const std::string& tmp_id, const std::string& new_id) {
  if (tmp_id.empty() || new_id.empty()) return pellix::Failf("tmp pool id or pool id is empty");
  std::unique_lock lock(mu_);
  auto it = tmp_pools_.find(tmp_id);
  if (it == tmp_pools_.end()) return pellix::Failf("tmp pool {} not found", tmp_id);
  // Keeps a reference of its own, since the erase below drops the map's while the pool's mutex is
  // locked.
  auto p = it->second;
  std::unique_lock pl(p->mu);
  p->id = new_id;
  tmp_pools_.erase(it);
  pools_[new_id] = p;
  // Group ids are indexed under the final id here, so that PoolOfGroup can answer for the new
  // pool.
  for (const auto& [k, g] : p->raid_groups) vdev_pool_map_[k] = new_id;
  for (const auto& [k, g] : p->metadata_groups) vdev_pool_map_[k] = new_id;
  return pellix::Ok();
}

// Overwrites the entry of a group that is already mapped.
void ZfsPoolCache::MapVdevs(const std::vector<std::string>& vdev_ids, const std::string& pool_id) {
  std::unique_lock lock(mu_);
  for (const auto& v : vdev_ids) vdev_pool_map_[v] = pool_id;
}

// Accepts a stored or a temporary id and does nothing for an unknown one. The group index is
// cleaned along with the pool, or PoolOfGroup would go on naming a deleted pool.
void ZfsPoolCache::DeletePool(const std::string& id) {
  std::unique_lock lock(mu_);
  ZfsPoolPtr p;
  if (auto it = pools_.find(id); it != pools_.end()) p = it->second;
  if (!p)
    if (auto it = tmp_pools_.find(id); it != tmp_pools_.end()) p = it->second;
  if (!p) return;
  pools_.erase(id);
  tmp_pools_.erase(id);
  // p is declared before this lock, so the lock is released before p can free the pool and its
  // mutex.
  std::shared_lock pl(p->mu);
  for (const auto& [k, g] : p->raid_groups) vdev_pool_map_.erase(k);
  for (const auto& [k, g] : p->metadata_groups) vdev_pool_map_.erase(k);
}

// Merges stored and temporary pools and sorts them by number, since the two maps are each ordered
// by id.
std::vector<Pool> ZfsPoolCache::ToPools() const {
  std::shared_lock lock(mu_);
  std::vector<Pool> out;
  for (const auto& [k, p] : pools_) out.push_back(p->ToPool());
  for (const auto& [k, p] : tmp_pools_) out.push_back(p->ToPool());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return out;
}

std::vector<ZfsPoolPtr> ZfsPoolCache::All() const {
  std::shared_lock lock(mu_);
  std::vector<ZfsPoolPtr> out;
  for (const auto& [k, p] : pools_) out.push_back(p);
  for (const auto& [k, p] : tmp_pools_) out.push_back(p);
  return out;
}

// Leaves out temporary pools, unlike All().
std::vector<ZfsPoolPtr> ZfsPoolCache::Stored() const {
  std::shared_lock lock(mu_);
  std::vector<ZfsPoolPtr> out;
  for (const auto& [k, p] : pools_) out.push_back(p);
  return out;
}

ZfsPoolPtr ZfsPoolCache::GetStored(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = pools_.find(id);
  return it == pools_.end() ? nullptr : it->second;
}

// Gives an empty string for a group that isn't mapped.
std::string ZfsPoolCache::PoolOfGroup(const std::string& group_id) const {
  std::shared_lock lock(mu_);
  auto it = vdev_pool_map_.find(group_id);
  return it == vdev_pool_map_.end() ? std::string() : it->second;
}

// Replaces the whole cache, temporary pools included, with the stored rows. Pools must be created
// before the groups, because each group is attached to its pool by id.
void ZfsPoolCache::Load(const std::vector<db::StoragePoolDB>& rows, const std::vector<db::RaidGroupDB>& groups,
                        const std::function<void(const std::string&)>& skipped) {
  std::unique_lock lock(mu_);
  tmp_pools_.clear();
  pools_.clear();
  vdev_pool_map_.clear();
  for (const auto& row : rows) {
    if (row.storage_type != "zfs") continue;
    auto p = std::make_shared<ZfsPool>();
    // The name starts out equal to the id, which is all the row provides.
    p->id = p->name = row.id;
    p->number = row.number;
    p->raid_level = row.prefer_raid_level;
    // StatusOfHealth maps this to "mounting", which is what the pool shows until its health is set
    // again.
    p->health_status = "mounting";
    pools_[row.id] = p;
  }
  for (const auto& g : groups) {
    auto it = pools_.find(g.storage_pool_id);
    ZfsPoolPtr p = it != pools_.end() ? it->second : nullptr;
    if (!p)
      if (auto t = tmp_pools_.find(g.storage_pool_id); t != tmp_pools_.end()) p = t->second;
    if (!p) {
      // Runs with mu_ held, so the callback must not call into this cache, and it must not be
      // empty when a group has no matching pool.
      skipped(g.id);
      continue;
    }
    ZfsRaidGroup rg{.number = g.number, .id = g.id, .remnant_reason = g.remnant_reason};
    {
      // Any group type other than "metadata" is loaded as a data group.
      std::unique_lock pl(p->mu);
      (g.group_type == "metadata" ? p->metadata_groups : p->raid_groups)[g.id] = std::move(rg);
    }
    vdev_pool_map_[g.id] = g.storage_pool_id;
  }
}

// ---- disks ----

DiskState GetZFSDiskState(int slot_state, int health, const v2::DiskInfo& info) {
  // The checks run from the strongest evidence to the weakest: slot state, broken health, real
  // risk, foreign data, then optimal. A broken disk with foreign data is therefore reported as
  // failed.
  const auto& reasons = info.abnormal_info().risk_reasons();
  // True when the sole risk reason is that SMART could not be read: either the query failed, or
  // the check failed while failed requests were counted. A second reason of any kind makes it
  // false.
  const bool query_only =
      (reasons.size() == 1 && reasons[0] == v2::DISK_RISK_REASON_SMART_QUERY_FAILED) ||
      (info.smart_attr().failed_smart_request_count() != 0 && reasons.size() == 1 &&
       reasons[0] == v2::DISK_RISK_REASON_SMART_CHECK_FAILED);
  if (slot_state == v2::SLOT_STATE_EMPTY_SLOT) return std::string(disk_state::kEmpty);
  if (slot_state == v2::SLOT_STATE_PROBING) return std::string(disk_state::kScanning);
  if (slot_state == v2::SLOT_STATE_BROKEN || health == v2::DEVICE_HEALTH_STATUS_BROKEN)
    return std::string(disk_state::kFailed);
  if (health == v2::DEVICE_HEALTH_STATUS_AT_RISK && !query_only) return std::string(disk_state::kAtRisk);
  if (info.raid_state() == v2::DISK_RAID_STATE_FOREIGN) return std::string(disk_state::kForeign);
  // At risk for nothing but unreadable SMART data counts as optimal, so a refused query doesn't
  // mark the disk for repair.
  if (health == v2::DEVICE_HEALTH_STATUS_HEALTHY || (health == v2::DEVICE_HEALTH_STATUS_AT_RISK && query_only))
    return std::string(disk_state::kOptimal);
  // No rule matched, for instance when the health is not known; the empty state stands for that.
  return {};
}

// While a debounce window is open, a degraded reading is replaced by the state the disk would have
// with healthy SMART data. Like State(), it reads without locking, so the caller holds mu.
DiskState ZfsDisk::EffectiveStateFromSmart() const {
  if (smart_health.active && lvm::Degraded(state_from_smart)) return smart_health.sample.if_healthy;
  return state_from_smart;
}

// Combines three sources: an operation in progress wins, then the state the pool reports, then
// SMART. Cache slots take a shorter path, where "offline" is the one pool state that counts.
DiskState ZfsDisk::State() const {
  const auto s = EffectiveStateFromSmart();
  auto from_smart = [&]() -> DiskState {
    if (In(s, {"empty", "atRisk", "failed", "foreign", "scanning"})) return s;
    // A healthy disk that carries ZFS data from elsewhere is shown as foreign instead of optimal.
    if (s == disk_state::kOptimal) return has_zfs_data ? std::string(disk_state::kForeign) : s;
    return {};
  };
  if (is_cache_slot) {
    if (In(operation_status, {"erasing", "initializing"})) return operation_status;
    if (state_from_pool == "offline") return "offline";
    return from_smart();
  }
  if (In(operation_status, {"erasing", "expanding", "repairing", "replacing", "initializing"})) return operation_status;
  const auto& p = state_from_pool;
  // During the grace period a removed disk falls through to its SMART state, so a short dropout
  // doesn't make it "unusable".
  if (p == "removed") {
    if (!removed_grace_active) return "unusable";
  } else if (In(p, {"unavail", "degraded", "cannotOpen"})) {
    return "unusable";
  } else if (p == "faulted") {
    // A faulted disk shows "unusable" when SMART can't explain the fault, either because it is
    // optimal or because its bad reading is being held back. Otherwise the SMART state, such as
    // "failed", says more and is shown.
    if (smart_health.active || s == disk_state::kOptimal) return "unusable";
  } else if (In(p, {"syncing", "offline", "expanding", "repairing"})) {
    return p;
  }
  return from_smart();
}

// The name recorded by the pool wins over the derived one. A dev_id of "ata-B" gives
// "ata-B-part5"; without a dev_id the key is empty, which callers test for instead of finding a
// bare "-part5".
std::string ZfsDisk::PreferredDeviceKey() const {
  if (!special_preferred_device_key.empty()) return special_preferred_device_key;
  if (dev_id.empty()) return {};
  return dev_id + "-part5";
}

std::optional<std::uint32_t> ZfsDisk::LifeSpan() const {
  if (!slot_disk.slot.has_disk()) return std::nullopt;
  return firmware::GetDiskInfoLifeSpan(slot_disk.slot.disk().info());
}

// Starts the grace period on the first reading that says "removed" and ends it once kRemovedGrace
// has passed. was_removed must come from before state_from_pool was overwritten, otherwise the
// first reading would not be recognised. Once ended, the period starts again only after the disk
// has left the "removed" state.
void ZfsDisk::RefreshRemovedGrace(SteadyTime now, bool was_removed) {
  if (state_from_pool == "removed") {
    if (!was_removed) {
      removed_since = now;
      removed_grace_active = true;
    } else if (removed_grace_active && removed_since && now - *removed_since >= kRemovedGrace) {
      removed_grace_active = false;
    }
    return;
  }
  removed_since.reset();
  removed_grace_active = false;
}

Disk ZfsDisk::ToDisk() const {
  std::shared_lock lock(mu);
  Disk d;
  d.slot_id = slot_id;
  d.location = location;
  d.pool_id = pool_id;
  d.raid_group_id = raid_group_id;
  d.metadata_group_id = metadata_group_id;
  d.is_global_hot_spare = is_global_hot_spare;
  firmware::FillDiskView(d, *this, slot_disk.slot);
  // A disk at risk or failed with an EXTERNAL fault is shown without pool and groups. Just the
  // view is changed; the record keeps its membership.
  if (fault_aux == "EXTERNAL" && (d.state == disk_state::kAtRisk || d.state == disk_state::kFailed)) {
    d.pool_id.clear();
    d.raid_group_id.clear();
    d.metadata_group_id.clear();
  }
  return d;
}

// Reuses the disk view and blanks what applies only to data disks.
CacheSlot ZfsDisk::ToCacheSlot() const {
  CacheSlot c;
  static_cast<Disk&>(c) = ToDisk();
  c.location.clear();
  c.pool_id.clear();
  c.raid_group_id.clear();
  c.metadata_group_id.clear();
  c.is_global_hot_spare = false;
  c.read_kbps = c.write_kbps = 0;
  // Taken after ToDisk() has returned, because that call locks the same mutex.
  std::shared_lock lock(mu);
  c.pool_ids = pool_ids;
  return c;
}

// Shared path for changes to one disk: applies the change and publishes an event only if the shown
// state differs. The flags choose whether an analytics event is sent, whether it carries the risk
// reasons, and whether the state event names the pool.
template <typename Change>
void ZfsDisk::ChangeState(Change change, const EventBus& bus, bool analytics, bool reasons, bool pool_number) {
  DiskStateChangedEvent ev;
  AnalyticsDiskStateChangedEvent an;
  {
    std::unique_lock lock(mu);
    ev.old_state = State();
    // Runs under the exclusive lock, so the callable must set fields directly and not call methods
    // that lock.
    change();
    ev.new_state = State();
    ev.slot_id = slot_id;
    ev.enclosure_type = enclosure_type;
    ev.enclosure_index = enclosure_index;
    if (!is_cache_slot && pool_number) ev.pool_id = pool_id;
    ev.type = type;
    ev.risk_reasons = risk_reasons;
    ev.sector_format = sector_format;
    ev.size = size;
    ev.rpm = rpm;
    an = {.model = model, .firmware_version = firmware, .old_state = ev.old_state, .new_state = ev.new_state};
    if (reasons) an.risk_reasons = risk_reasons;
  }
  // For example, a new operation value that State() doesn't list changes the field but not the
  // shown state, so nothing is sent.
  if (ev.old_state == ev.new_state) return;
  bus.Publish(is_cache_slot ? events::kCacheSlotStateChanged : events::kDiskStateChanged, std::move(ev));
  if (analytics) bus.Publish(events::kAnalyticsDiskStateChanged, std::move(an));
}

// Returns the replaced operation, which the caller can hand to RollbackOperationStatus if its work
// fails.
std::string ZfsDisk::UpdateOperationStatus(const std::string& status, const EventBus& bus) {
  std::string previous;
  ChangeState([&] { previous = std::exchange(operation_status, status); }, bus, true, true, true);
  return previous;
}

// Sends no analytics event and leaves the pool out of the state event, unlike the update.
void ZfsDisk::RollbackOperationStatus(const std::string& status, const EventBus& bus) {
  ChangeState([&] { operation_status = status; }, bus, false, true, false);
}

void ZfsDisk::UpdateHasZFSData(bool value, const EventBus& bus) {
  ChangeState([&] { has_zfs_data = value; }, bus, true, false, true);
}

namespace {

// Fills what the slot reading alone can tell, for data disks and cache slots alike. Pool
// membership is added afterwards by the converters.
void FillFromSlot(ZfsDisk& d, const firmware::SlotDisk& s) {
  const auto& slot = s.slot;
  const auto& disk = slot.disk();
  const auto& info = disk.info();
  d.slot_disk = s;
  d.slot_index = slot.index();
  d.slot_id = s.GetSlotID();
  d.enclosure_type = s.enclosure_type;
  d.enclosure_index = s.enclosure_index;
  d.state_from_smart = GetZFSDiskState(slot.state(), disk.status(), info);
  // For a bad state that may come from SMART access itself, the state is worked out a second time
  // with healthy input. That second value is what EffectiveStateFromSmart shows while the debounce
  // window is open, for example "optimal" in place of "atRisk".
  if (lvm::Degraded(d.state_from_smart) && lvm::SmartAccessAttributable(slot.state(), disk.status(), info)) {
    d.new_sample = {d.state_from_smart, GetZFSDiskState(slot.state(), v2::DEVICE_HEALTH_STATUS_HEALTHY, info), true};
  } else {
    d.new_sample = {d.state_from_smart, {}, false};
  }
  d.device = disk.device();
  firmware::FillDiskFigures(d, info);
  // A disk without an identifier gets an empty dev_id and so has no derived key.
  d.dev_id = disk.has_identifier() ? disk.identifier().by_id() : std::string();
  d.assignment_state = info.assignment_state();
  if (disk.stats().has_io()) d.io_stat = IOStatOf(disk.stats().io());
}

// Lookup with a default: an absent key gives an empty value and adds nothing to the map. An empty
// key is refused first, so a disk without a device key can't pick up an entry stored under "".
template <typename T>
T At(const std::map<std::string, T>& m, const std::string& key) {
  if (key.empty()) return T{};
  auto it = m.find(key);
  return it == m.end() ? T{} : it->second;
}

}  // namespace

// Makes a data disk record per slot and joins it with the pool status. The MemberMaps are keyed by
// the device key, so the key has to be settled before any of them is read.
std::vector<ZfsDiskPtr> ConvertSlotDisksToZFSDisks(const std::vector<firmware::SlotDisk>& slots, const MemberMaps& m) {
  std::vector<ZfsDiskPtr> out;
  for (const auto& s : slots) {
    if (s.slot.index() == 0) continue;
    auto d = std::make_shared<ZfsDisk>();
    FillFromSlot(*d, s);
    d->location = s.GetLocation();
    // The name the pool status knows the disk by, when its path (not its key) names it.
    const auto derived = d->PreferredDeviceKey();
    // The derived key is tried first, then the device name. Either hit stores the pool's own name
    // for the member, which PreferredDeviceKey returns from then on.
    if (auto it = m.member_by_device_name.find(derived); !derived.empty() && it != m.member_by_device_name.end()) {
      d->special_preferred_device_key = it->second;
    } else if (auto dv = m.member_by_device_name.find(d->device);
               !d->device.empty() && dv != m.member_by_device_name.end()) {
      d->special_preferred_device_key = dv->second;
    }
    // Asked again because the special name may just have been set; the earlier value could miss in
    // the maps below.
    const auto key = d->PreferredDeviceKey();
    d->pool_id = At(m.pool_ids, key);
    d->raid_group_id = At(m.raid_group_ids, key);
    d->metadata_group_id = At(m.metadata_group_ids, key);
    d->is_global_hot_spare = At(m.spares, key);
    d->state_from_pool = At(m.states, key);
    d->fault_aux = At(m.fault_aux, key);
    d->incompatible_reasons = At(m.incompatible_reasons, key);
    out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->slot_index < b->slot_index; });
  return out;
}

// Cache slots are joined by slot id, not by device key, and can serve several pools.
std::vector<ZfsDiskPtr> ConvertSlotDisksToZFSCacheSlots(const std::vector<firmware::SlotDisk>& slots,
                                                        const std::map<std::string, std::vector<std::string>>& pools) {
  std::vector<ZfsDiskPtr> out;
  for (const auto& s : slots) {
    if (s.slot.index() == 0) continue;
    auto d = std::make_shared<ZfsDisk>();
    d->is_cache_slot = true;
    FillFromSlot(*d, s);
    d->pool_ids = At(pools, d->slot_id);
    out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->slot_index < b->slot_index; });
  return out;
}

// Merges fresh readings into the cache and returns the disks in slots it didn't know. It works in
// three phases: slow lookups without the cache locked, the merge under the exclusive lock, then
// publishing. Slots absent from the input are left as they are.
std::vector<ZfsDiskPtr> ZfsDiskCache::Update(std::vector<ZfsDiskPtr> fresh, const EventBus& bus,
                                             const DiskUpdateInputs& in, SteadyTime now) {
  // Lets one update run at a time, so what is prepared for a disk isn't outdated by another update
  // before the merge uses it.
  std::lock_guard merge(merge_mu_);
  auto probe = [&](const std::string& device) { return !device.empty() && in.probe && in.probe(device); };
  // The SMART capability probe and the self-test lookup run before the cache is locked:
  // only for a new slot, a new serial or a new device name.
  struct Prepared {
    // Unset means that no probe was made, so the cached answer stays.
    std::optional<bool> supported;
    // The outer optional says whether a lookup was made, the inner one whether it found a test. An
    // empty inner value clears the test of the previous disk.
    std::optional<std::optional<SmartTestDB>> latest;
  };
  std::vector<Prepared> prepared(fresh.size());
  {
    std::vector<std::pair<std::string, std::string>> known(fresh.size());  // serial, device
    std::vector<bool> exists(fresh.size(), false);
    {
      std::shared_lock lock(mu_);
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        auto it = disks_.find(fresh[i]->slot_id);
        if (it == disks_.end()) continue;
        exists[i] = true;
        std::shared_lock dl(it->second->mu);
        known[i] = {it->second->serial, it->second->device};
      }
    }
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      const auto& n = *fresh[i];
      auto lookup = [&] {
        if (in.latest_smart_test && !n.serial.empty())
          prepared[i].latest = in.latest_smart_test(n.slot_id, is_cache_slots_, n.serial);
        else
          prepared[i].latest = std::optional<SmartTestDB>();
      };
      if (!exists[i]) {
        prepared[i].supported = probe(n.device);
        // A different serial means another disk in the slot, so both answers are needed again. An
        // empty serial is a missing reading, not a new disk.
        lookup();
      } else if (!n.serial.empty() && n.serial != known[i].first) {
        prepared[i].supported = probe(n.device);
        lookup();
      } else if (n.device != known[i].second) {
        // Same disk under a new device name: only the probe depends on that name.
        prepared[i].supported = probe(n.device);
      }
    }
  }

  // Events are gathered here during the merge and published once the cache is unlocked.
  std::vector<ZfsDiskPtr> added;
  std::vector<PoolActionCompletedEvent> actions;
  std::vector<DiskStateChangedEvent> states;
  std::vector<AnalyticsDiskStateChangedEvent> analytics;
  std::vector<DiskStatUpdatedEvent> stats;
  {
    std::unique_lock lock(mu_);
    // Disks are handled per location: hot-spare limits compare with the pools there.
    std::map<std::string, std::vector<std::size_t>> by_location;
    for (std::size_t i = 0; i < fresh.size(); ++i) by_location[fresh[i]->location].push_back(i);
    // One completion event per pool: the first disk that finishes creates it, later disks of the
    // same pool are added to its list.
    std::map<std::string, std::size_t> action_index;
    for (const auto& [location, indexes] : by_location) {
      std::map<std::string, std::vector<DiskName>> sector_formats;
      std::vector<DiskStateChangedEvent> pending;
      std::vector<AnalyticsDiskStateChangedEvent> group_analytics;
      for (auto i : indexes) {
        auto& n = *fresh[i];
        auto it = disks_.find(n.slot_id);
        // A new slot takes the fresh record as it is and produces no events; the caller learns of
        // it through the returned list.
        if (it == disks_.end()) {
          n.smart_test_supported = prepared[i].supported.value_or(false);
          if (prepared[i].latest) n.latest_smart_test = *prepared[i].latest;
          n.smart_health.Refresh(now, n.new_sample, false, in.debounce_period);
          disks_[n.slot_id] = fresh[i];
          added.push_back(fresh[i]);
          continue;
        }
        auto& d = *it->second;
        std::unique_lock dl(d.mu);
        // Must be read before any field of d is overwritten.
        const auto old_state = d.State();
        DiskStateChangedEvent ev{.slot_id = n.slot_id,
                                 .enclosure_type = n.enclosure_type,
                                 .enclosure_index = n.enclosure_index,
                                 .old_state = old_state,
                                 .is_global_hot_spare = n.is_global_hot_spare,
                                 .risk_reasons = n.risk_reasons,
                                 .size = n.size,
                                 .rpm = n.rpm,
                                 .sector_format = n.sector_format};
        AnalyticsDiskStateChangedEvent an{.model = n.model, .firmware_version = n.firmware, .old_state = old_state,
                                          .risk_reasons = n.risk_reasons};
        // A reading without a type, as from an emptied slot, falls back to the type the slot had,
        // so the event can still name it.
        const auto event_type = n.type.empty() ? d.type : n.type;
        const bool became_spare = n.is_global_hot_spare && !d.is_global_hot_spare;
        const bool left_spare = d.is_global_hot_spare && !n.is_global_hot_spare;
        if (!is_cache_slots_) {
          // Collects the sector formats of pool disks at this location, for the hot-spare check
          // further down. A disk that just became a spare is left out, since it is the one being
          // compared.
          if (!became_spare && !n.pool_id.empty()) sector_formats[n.sector_format].push_back(n.Name());
          // Expansion is taken as finished when a disk that was "expanding" reports another pool
          // state.
          if (d.state_from_pool == "expanding" && n.state_from_pool != "expanding") {
            auto [ai, fresh_action] = action_index.try_emplace(n.pool_id, actions.size());
            if (fresh_action)
              actions.push_back({.pool_number = At(in.pool_numbers, n.pool_id),
                                 .pool_id = n.pool_id,
                                 .pool_action = v2::RAID_SYNC_ACTION_EXPANDING,
                                 .timestamp = NowMicros()});
            actions[ai->second].disks.push_back(n.Name());
          }
        }
        bool stat_changed = false;
        // Without new I/O figures the old ones are kept, and just the temperature decides whether
        // a statistics event is sent.
        if (n.io_stat.timestamp != Time{}) {
          stat_changed = d.io_stat.timestamp != n.io_stat.timestamp || d.temperature != n.temperature;
          d.io_stat = n.io_stat;
        } else {
          stat_changed = d.temperature != n.temperature;
        }
        const bool serial_changed = !n.serial.empty() && n.serial != d.serial;
        if (prepared[i].supported) d.smart_test_supported = *prepared[i].supported;
        if (serial_changed && prepared[i].latest) d.latest_smart_test = *prepared[i].latest;
        // Key, group and removed state are saved here because the assignments below replace them,
        // and the index update, the change test and the grace period need the old values.
        const auto old_key = d.PreferredDeviceKey();
        const auto old_group = d.raid_group_id;
        const bool was_removed = d.state_from_pool == "removed";
        d.slot_disk = n.slot_disk;
        d.dev_id = n.dev_id;
        d.device = n.device;
        d.type = n.type;
        d.rpm = n.rpm;
        d.model = n.model;
        d.size = n.size;
        d.sata = n.sata;
        d.ata = n.ata;
        d.nvme_version = n.nvme_version;
        d.firmware = n.firmware;
        d.sector_format = n.sector_format;
        d.serial = n.serial;
        d.temperature = n.temperature;
        d.power_on_hours = n.power_on_hours;
        d.bad_sector_count = n.bad_sector_count;
        d.uncorrectable_sector_count = n.uncorrectable_sector_count;
        d.read_error_rate = n.read_error_rate;
        d.smart_read_error_count = n.smart_read_error_count;
        if (is_cache_slots_) {
          d.slot_index = n.slot_index;
          d.pool_ids = n.pool_ids;
          // Once the slot serves a pool, ZFS data on it belongs there; leaving the flag set would
          // make State() show the disk as foreign.
          if (!n.pool_ids.empty()) d.has_zfs_data = false;
          d.read_errors = n.read_errors;
          d.write_errors = n.write_errors;
          d.checksum_errors = n.checksum_errors;
        } else {
          d.pool_id = n.pool_id;
          if (!n.pool_id.empty()) d.has_zfs_data = false;
          d.raid_group_id = n.raid_group_id;
          d.metadata_group_id = n.metadata_group_id;
          d.is_global_hot_spare = n.is_global_hot_spare;
        }
        // Compared before the next line overwrites the old reasons.
        const bool investigation_added = HasInvestigationNeeded(n.risk_reasons) && !HasInvestigationNeeded(d.risk_reasons);
        d.risk_reasons = n.risk_reasons;
        d.incompatible_reasons = n.incompatible_reasons;
        d.assignment_state = n.assignment_state;
        // A debounce window belongs to the disk, not the slot, so a new disk starts without one.
        if (serial_changed) d.smart_health.Reset();
        // Has to be evaluated before state_from_smart changes. It tells Refresh whether the disk
        // was already shown as bad, and a new disk never counts as that.
        const bool was_degraded = !serial_changed && lvm::Degraded(d.EffectiveStateFromSmart());
        d.state_from_smart = n.state_from_smart;
        d.smart_health.Refresh(now, n.new_sample, was_degraded, in.debounce_period);
        d.state_from_pool = n.state_from_pool;
        if (!is_cache_slots_) {
          d.fault_aux = n.fault_aux;
          d.special_preferred_device_key = n.special_preferred_device_key;
          d.RefreshRemovedGrace(now, was_removed);
        }
        // Computed after the last field that State() reads has been set, the grace period
        // included.
        const auto new_state = d.State();
        ev.new_state = an.new_state = new_state;
        if (!is_cache_slots_) {
          const auto new_key = d.PreferredDeviceKey();
          // When the key changes or is gone, the old entry is removed, so SlotOfDevice no longer
          // leads from it to this slot.
          if (!old_key.empty() && old_key != new_key) device_to_slot_id_.erase(old_key);
          if (!new_key.empty()) {
            device_to_slot_id_[new_key] = d.slot_id;
            // A reading without a type keeps the last good name, so a member whose disk was pulled
            // can still be named.
            if (!d.type.empty()) device_to_disk_name_[new_key] = d.Name();
          }
        }
        if (stat_changed) {
          DiskStatUpdatedEvent st{.slot_id = d.slot_id, .type = d.type, .serial = d.serial,
                                  .is_cache_slots = is_cache_slots_, .temperature = d.temperature,
                                  .io_stat = d.io_stat, .bad_sector_count = d.bad_sector_count,
                                  .life_span = d.LifeSpan(), .timestamp = NowMicros()};
          if (is_cache_slots_) {
            st.pool_ids = d.pool_ids;
          } else if (!d.pool_id.empty()) {
            st.pool_ids = {d.pool_id};
          }
          stats.push_back(std::move(st));
        }
        // From here on the code uses local copies and the fresh record, so d no longer needs its
        // lock.
        dl.unlock();
        if (is_cache_slots_) {
          if (old_state != new_state) {
            states.push_back({.slot_id = n.slot_id, .enclosure_type = n.enclosure_type,
                              .enclosure_index = n.enclosure_index, .old_state = old_state, .new_state = new_state});
            group_analytics.push_back(std::move(an));
          }
          continue;
        }
        // A move to another group or in or out of spare duty is reported even when the shown state
        // is the same.
        const bool changed = old_state != new_state || became_spare || left_spare || old_group != n.raid_group_id;
        // Raised only if nothing else changed and the disk is at risk, so the added reason is
        // reported on its own and not on top of a state change.
        const bool investigation_flag = !changed && investigation_added && new_state == disk_state::kAtRisk;
        if (changed || investigation_flag) {
          ev.pool_number = At(in.pool_numbers, n.pool_id);
          ev.type = event_type;
          ev.pool_id = n.pool_id;
          ev.is_new_global_hot_spare = became_spare;
          ev.is_removed_global_hot_spare = left_spare;
          ev.investigation_needed_added = investigation_flag;
          pending.push_back(std::move(ev));
        }
        if (old_state != new_state) group_analytics.push_back(std::move(an));
      }
      if (!is_cache_slots_) {
        // The largest recommended size per disk type at this location. With two HDD groups
        // recommending 4 and 8, an HDD spare is measured against 8.
        std::map<std::string, std::uint64_t> recommended;
        for (const auto& [sid, rec] : disks_) {
          if (rec->location != location) continue;
          auto size = At(in.recommended_sizes, rec->raid_group_id);
          auto& r = recommended[rec->type];
          r = std::max(r, size);
        }
        // These events had to wait until all disks of the location were merged, since sizes and
        // sector formats depend on them together.
        for (auto& ev : pending) {
          ev.recommended_disk_size = At(recommended, ev.type);
          if (ev.is_new_global_hot_spare) {
            // Size is checked first. Against a recommended 8, a spare of 4 is "smaller"; a spare
            // of 8 is unlimited if the pool disks share one sector format, and limited by sector
            // format if there are two or more.
            ev.limited_global_hot_spare_type = ev.size < ev.recommended_disk_size ? std::string(limited_hot_spare::kSmaller)
                                               : sector_formats.size() < 2 ? std::string(limited_hot_spare::kNone)
                                                                           : std::string(limited_hot_spare::kSectorNotSupported);
            ev.same_sector_format_disk_names = At(sector_formats, ev.sector_format);
          }
          states.push_back(std::move(ev));
        }
      }
      for (auto& a : group_analytics) analytics.push_back(std::move(a));
    }
  }
  // The cache and disk locks are free by now, so handlers can read the cache. merge_mu_ is still
  // held, so a handler running in this call must not start another update.
  for (auto& a : actions) bus.Publish(events::kPoolActionCompleted, std::move(a));
  for (auto& s : states)
    bus.Publish(is_cache_slots_ ? events::kCacheSlotStateChanged : events::kDiskStateChanged, std::move(s));
  for (auto& a : analytics) bus.Publish(events::kAnalyticsDiskStateChanged, std::move(a));
  for (auto& s : stats) bus.Publish(events::kDiskStatUpdated, std::move(s));
  return added;
}

ZfsDiskPtr ZfsDiskCache::Get(const std::string& slot_id) const {
  std::shared_lock lock(mu_);
  auto it = disks_.find(slot_id);
  return it == disks_.end() ? nullptr : it->second;
}

// Sorted by slot index because the map orders slot ids as text, which puts "10" before "2".
std::vector<Disk> ZfsDiskCache::MainHostDisks() const {
  std::shared_lock lock(mu_);
  std::vector<Disk> out;
  std::vector<std::pair<std::uint32_t, Disk>> sorted;
  for (const auto& [k, d] : disks_)
    if (d->enclosure_type == enclosure_type::kMain) sorted.emplace_back(d->slot_index, d->ToDisk());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [i, d] : sorted) out.push_back(std::move(d));
  return out;
}

std::vector<CacheSlot> ZfsDiskCache::ToCacheSlots() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::uint32_t, CacheSlot>> sorted;
  for (const auto& [k, d] : disks_) {
    std::uint32_t index = 0;
    {
      // Limited to this block, because ToCacheSlot below locks the same disk.
      std::shared_lock dl(d->mu);
      index = d->slot_index;
    }
    sorted.emplace_back(index, d->ToCacheSlot());
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CacheSlot> out;
  for (auto& [i, c] : sorted) out.push_back(std::move(c));
  return out;
}

// Compares the pool recorded on the disk itself, while ZfsDisksByPoolID goes by the pool's member
// list. An empty id matches disks that are in no pool.
std::vector<ZfsDiskPtr> ZfsDiskCache::ByPoolID(const std::string& pool_id) const {
  std::shared_lock lock(mu_);
  std::vector<ZfsDiskPtr> out;
  for (const auto& [k, d] : disks_) {
    std::shared_lock dl(d->mu);
    if (d->pool_id == pool_id) out.push_back(d);
  }
  return out;
}

std::map<std::string, std::uint64_t> ZfsDiskCache::DiskSizeMap() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::uint64_t> out;
  for (const auto& [k, d] : disks_) {
    std::shared_lock dl(d->mu);
    auto key = d->PreferredDeviceKey();
    // Disks without a key are skipped, otherwise they would overwrite each other under "".
    if (!key.empty()) out[key] = d->size;
  }
  return out;
}

std::map<std::string, std::vector<std::string>> ZfsDiskCache::PoolIDsBySlotID() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, d] : disks_) {
    std::shared_lock dl(d->mu);
    out[k] = d->pool_ids;
  }
  return out;
}

std::vector<std::string> ZfsDiskCache::OpenSmartHealthWindows() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, d] : disks_) {
    std::shared_lock dl(d->mu);
    if (d->smart_health.active) out.push_back(k);
  }
  return out;  // the map's order is the text order
}

// The index is filled for data disks during Update; cache slots are not entered.
std::optional<std::string> ZfsDiskCache::SlotOfDevice(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = device_to_slot_id_.find(key);
  if (it == device_to_slot_id_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy, so callers can search it without holding the cache's lock.
std::map<std::string, DiskName> ZfsDiskCache::DeviceToDiskName() const {
  std::shared_lock lock(mu_);
  return device_to_disk_name_;
}

std::vector<ZfsDiskPtr> ZfsDiskCache::All() const {
  std::shared_lock lock(mu_);
  std::vector<ZfsDiskPtr> out;
  for (const auto& [k, d] : disks_) out.push_back(d);
  return out;
}

// Gives exactly one name per requested id, in order, with a placeholder for unknown slots.
// DiskLocations drops those instead, so the two results can differ in length.
std::vector<DiskName> ZfsDiskCache::Names(const std::vector<std::string>& slot_ids) const {
  std::shared_lock lock(mu_);
  std::vector<DiskName> out;
  for (const auto& id : slot_ids) {
    auto it = disks_.find(id);
    if (it == disks_.end()) {
      out.push_back({.slot_id = id, .enclosure_type = "unknown"});
      continue;
    }
    std::shared_lock dl(it->second->mu);
    out.push_back(it->second->Name());
  }
  return out;
}

void ZfsDiskCache::CleanDisksBySlotIDs(const std::vector<std::string>& slot_ids) {
  std::unique_lock lock(mu_);
  for (const auto& id : slot_ids) {
    auto it = disks_.find(id);
    if (it == disks_.end()) continue;
    std::string key;
    {
      // The lock must end before the erase below, which may free the disk together with its mutex.
      std::shared_lock dl(it->second->mu);
      key = it->second->PreferredDeviceKey();
    }
    if (!key.empty()) device_to_slot_id_.erase(key);
    disks_.erase(it);
  }
}

std::vector<DiskLocation> ZfsDiskCache::DiskLocations(const std::vector<std::string>& slot_ids) const {
  std::shared_lock lock(mu_);
  std::vector<DiskLocation> out;
  for (const auto& id : slot_ids) {
    auto it = disks_.find(id);
    if (it == disks_.end()) continue;
    const auto& d = *it->second;
    std::shared_lock dl(d.mu);
    out.push_back({d.PreferredDeviceKey(), d.type, d.enclosure_type, d.enclosure_index, d.location, d.slot_id,
                   d.slot_index});
  }
  return out;
}

// Detaches the disks of a pool without removing them from the cache. Their state from the pool is
// left as it was.
void ZfsDiskCache::ClearPoolDisks(const std::string& pool_id) {
  std::unique_lock lock(mu_);
  for (const auto& [k, d] : disks_) {
    std::unique_lock dl(d->mu);
    if (d->pool_id != pool_id) continue;
    d->pool_id.clear();
    d->raid_group_id.clear();
    d->metadata_group_id.clear();
  }
}

// Adds or replaces the given slots and keeps the others, so a partial reading doesn't lose slots.
// Entries without an id are ignored.
void SlotCache::MergeSlots(const std::vector<firmware::SlotDisk>& slots) {
  std::unique_lock lock(mu_);
  for (const auto& s : slots) {
    auto id = s.GetSlotID();
    if (!id.empty()) slots_[id] = s;
  }
}

std::vector<firmware::SlotDisk> SlotCache::GetAllSlots() const {
  std::shared_lock lock(mu_);
  std::vector<firmware::SlotDisk> out;
  for (const auto& [k, s] : slots_) out.push_back(s);
  return out;
}

// Follows the pool's member names through the device index to the cached disks. An unknown pool
// gives an empty list, and members without a cached disk are skipped.
std::vector<ZfsDiskPtr> ZfsDisksByPoolID(const ZfsPoolCache& pools, const ZfsDiskCache& disks,
                                         const std::string& pool_id) {
  auto pool = pools.Get(pool_id);
  if (!pool) return {};
  std::vector<std::string> names;
  {
    // Names are copied out first, so the pool isn't locked while the disk cache is.
    std::shared_lock lock(pool->mu);
    for (const auto* groups : {&pool->raid_groups, &pool->metadata_groups})
      for (const auto& [k, g] : *groups)
        for (const auto& m : g.members) names.push_back(m.name);
  }
  std::vector<ZfsDiskPtr> out;
  for (const auto& name : names) {
    auto slot = disks.SlotOfDevice(name);
    if (!slot) continue;
    if (auto d = disks.Get(*slot)) out.push_back(std::move(d));
  }
  return out;
}

// Lists the usable spares by pool name. Disk states are collected before any pool is locked, so
// disk and pool locks are not held together.
std::map<std::string, std::map<std::string, ZfsSpare>> PoolSpareMap(const ZfsPoolCache& pools,
                                                                    const ZfsDiskCache& disks) {
  std::map<std::string, bool> optimal;
  for (const auto& d : disks.All()) {
    std::shared_lock lock(d->mu);
    auto key = d->PreferredDeviceKey();
    if (!key.empty()) optimal[key] = d->State() == disk_state::kOptimal;
  }
  std::map<std::string, std::map<std::string, ZfsSpare>> out;
  for (const auto& p : pools.Stored()) {
    std::shared_lock lock(p->mu);
    if (p->Status() == pool_status::kStorageNotFound) continue;
    // Creates the pool's entry even if no spare qualifies, so a pool without usable spares appears
    // with an empty map.
    auto& spares = out[p->name];
    for (const auto& [name, s] : p->spares)
      if (auto it = optimal.find(name); it != optimal.end() && it->second) spares[name] = s;
  }
  return out;
}

// Takes the location of the first member disk found as that of the whole pool, and fails when no
// member has a cached disk.
pellix::Result<std::string> PoolLocation(const ZfsPoolCache& pools, const ZfsDiskCache& disks,
                                         const std::string& pool_id) {
  auto found = ZfsDisksByPoolID(pools, disks, pool_id);
  if (found.empty()) return pellix::Failf("no disks found in pool {}", pool_id);
  std::shared_lock lock(found.front()->mu);
  return found.front()->location;
}

// A member counts as failed if the pool's member state is bad, or else if its cached disk has a
// bad SMART or pool state. The result follows the member order, data groups before metadata
// groups.
std::vector<DiskName> CollectZFSFailedDisks(const ZfsPool& pool, const ZfsDiskCache& disks) {
  std::vector<std::pair<std::string, std::string>> members;
  {
    std::shared_lock lock(pool.mu);
    for (const auto* groups : {&pool.raid_groups, &pool.metadata_groups})
      for (const auto& [k, g] : *groups)
        for (const auto& m : g.members) members.emplace_back(m.name, m.state);
  }
  auto names = disks.DeviceToDiskName();
  auto bad = [](const std::string& s) {
    return In(s, {"removed", "unavail", "faulted", "offline", "degraded", "cannotOpen"});
  };
  std::vector<DiskName> out;
  for (const auto& [name, state] : members) {
    auto it = names.find(name);
    // A member whose key has no recorded name can't be reported and is skipped.
    if (it == names.end()) continue;
    bool failed = bad(state);
    // The disk is looked up only when the member state alone doesn't settle it. If it is no longer
    // cached, the member stays out of the list.
    if (!failed) {
      if (auto d = disks.Get(it->second.slot_id)) {
        std::shared_lock dl(d->mu);
        failed = In(d->EffectiveStateFromSmart(), {"empty", "atRisk", "failed"}) || bad(d->state_from_pool);
      }
    }
    if (failed) out.push_back(it->second);
  }
  return out;
}

}  // namespace tavix::pkg::storage::zfs
