/*
 * Turns the v2 storage messages into the pool and disk records used by the rest of the package.
 * For pools, each space is walked group by group, and the collected groups, issues and cache data
 * are then reduced to one status by ordered rules. For disks, each slot yields a raw state plus a
 * SMART sample; Refresh feeds such samples into a debounce, and State combines the raw state, that
 * debounce and the cache-slot flags. The status functions return on the first match, so the order
 * of their checks is their priority.
 */
#include "pkg/storage/lvm/convert.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "pkg/storage/firmware/firmware.h"

namespace tavix::pkg::storage::lvm {

namespace {

Time NowMicros() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// The timestamp is the moment of conversion, not a time carried by the message.
IOStat IOStatOf(const v2::IOStat& io) {
  return {.read_kbps = io.read_speed_kilobytes_per_second(),
          .write_kbps = io.write_speed_kilobytes_per_second(),
          .cumulative_read_kb = io.accumulative_read_kilobytes(),
          .cumulative_write_kb = io.accumulative_write_kilobytes(),
          .timestamp = NowMicros()};
}

// An unknown type becomes the explicit "none" name, whereas the mount, cache mode and RAID level
// mappings below answer unknown values with an empty string.
PoolType PoolTypeName(int t) {
  switch (t) {
    case v2::POOL_TYPE_LVM: return std::string(pool_type::kLvm);
    case v2::POOL_TYPE_ZPOOL: return std::string(pool_type::kZpool);
    default: return std::string(pool_type::kNone);
  }
}

MountStatus MountStatusName(int m) {
  switch (m) {
    case v2::FILESYSTEM_MOUNT_STATUS_MOUNTED: return std::string(mount_status::kMounted);
    case v2::FILESYSTEM_MOUNT_STATUS_UNMOUNTED: return std::string(mount_status::kUnmounted);
    case v2::FILESYSTEM_MOUNT_STATUS_MOUNT_FAILED: return std::string(mount_status::kFailed);
    case v2::FILESYSTEM_MOUNT_STATUS_MOUNT_READ_ONLY: return std::string(mount_status::kReadOnly);
    default: return {};
  }
}

// Write-through counts as read-only because writes also reach the backing device, so losing such a
// cache loses no data. The pool conversion relies on this name when it judges a missing cache.
CacheMode CacheModeName(int m) {
  switch (m) {
    case v2::CACHE_MODE_WRITE_THROUGH: return std::string(cache_mode::kReadOnly);
    case v2::CACHE_MODE_WRITE_BACK:
    case v2::CACHE_MODE_PASSTHROUGH: return std::string(cache_mode::kReadWrite);
    default: return {};
  }
}

// A disk whose only risk is failed SMART access (an unconfirmed risk).
bool OnlyUnconfirmedRisk(const v2::DiskInfo& info) {
  const auto& reasons = info.abnormal_info().risk_reasons();
  // Exactly one reason is required: a second reason, even another SMART one, makes the risk count
  // as confirmed here.
  if (reasons.size() != 1) return false;
  if (reasons[0] == v2::DISK_RISK_REASON_SMART_QUERY_FAILED) return true;
  // A failed SMART check is put down to access trouble only if SMART requests failed as well; with
  // a count of 0 the disk did answer and the result stands.
  return reasons[0] == v2::DISK_RISK_REASON_SMART_CHECK_FAILED && info.smart_attr().failed_smart_request_count() != 0;
}

// Looser than OnlyUnconfirmedRisk: it accepts several reasons as long as each can be explained by
// failed SMART access, and an empty list if requests failed. With query-failed and check-failed
// together and 3 failed requests this returns true, while OnlyUnconfirmedRisk returns false.
bool NoConfirmedRiskReason(const v2::DiskInfo& info) {
  const auto failed = info.smart_attr().failed_smart_request_count();
  const auto& reasons = info.abnormal_info().risk_reasons();
  if (reasons.empty()) return failed != 0;
  for (int r : reasons) {
    if (r == v2::DISK_RISK_REASON_SMART_QUERY_FAILED) continue;
    if (r == v2::DISK_RISK_REASON_SMART_CHECK_FAILED && failed != 0) continue;
    return false;
  }
  return true;
}

}  // namespace

RaidLevel RaidLevelName(int level) {
  switch (level) {
    case v2::RAID_LEVEL_0: return std::string(raid_level::kRaid0);
    case v2::RAID_LEVEL_1: return std::string(raid_level::kRaid1);
    case v2::RAID_LEVEL_4: return std::string(raid_level::kRaid4);
    case v2::RAID_LEVEL_5: return std::string(raid_level::kRaid5);
    case v2::RAID_LEVEL_6: return std::string(raid_level::kRaid6);
    case v2::RAID_LEVEL_10: return std::string(raid_level::kRaid10);
    default: return {};
  }
}

// Strips the partition from a member name: "nvme0n1p3" gives "nvme0n1" and "sda5" gives "sda".
// NVMe names need their own rule because the disk name itself ends in a digit; cutting digits from
// "nvme0n1" would leave "nvme0n". An NVMe name without "p" comes back whole but with ok false, so
// callers that read just the device can still match it.
MemberDevice ParseDeviceFromMember(const std::string& member) {
  if (member.size() > 3 && member.starts_with("nvme")) {
    auto p = member.rfind('p');
    if (p == std::string::npos) return {member, false};
    return {member.substr(0, p), true};
  }
  // A name made of digits alone, or an empty one, gives an empty device with ok still true.
  auto end = member.find_last_not_of("0123456789");
  return {end == std::string::npos ? std::string() : member.substr(0, end + 1), true};
}

// Walks from the most to the least urgent condition. Removal, erasing and a running repair hide
// everything after them, so a failed pool under repair reads as repairing. Syncing and expanding
// come late and show up only on a mounted pool without a graver state.
PoolStatus GetSpaceStatus(int state, int mount, int action, bool no_data_protection, bool only_wt_cache_missing,
                          int bad_blocks) {
  auto s = [](std::string_view v) { return std::string(v); };
  if (state == v2::SPACE_STATE_REMOVED) return s(pool_status::kRemoved);
  if (state == v2::SPACE_STATE_ERASING) return s(pool_status::kErasing);
  if (action == v2::RAID_SYNC_ACTION_REPAIRING) return s(pool_status::kRepairing);
  // Has to precede the plain failed check, which would otherwise swallow the mount failure.
  if (state == v2::SPACE_STATE_FAILED && mount == v2::FILESYSTEM_MOUNT_STATUS_MOUNT_FAILED)
    return s(pool_status::kFileSystemIssue);
  if (state == v2::SPACE_STATE_READ_ONLY) return s(pool_status::kFailed);
  // Also ahead of the plain failed check: a space that failed merely because its write-through
  // cache is gone is reported as a file system issue.
  if (only_wt_cache_missing) return s(pool_status::kFileSystemIssue);
  if (state == v2::SPACE_STATE_FAILED) return s(pool_status::kFailed);
  // With bad blocks recorded, the at-risk state falls through to the more specific bad-block
  // statuses. For example, at risk, mounted, no RAID action and warning severity ends as bad
  // blocks detected.
  if (state == v2::SPACE_STATE_AT_RISK && bad_blocks <= 0) return s(pool_status::kAtRisk);
  if (state == v2::SPACE_STATE_FORMATTING) return s(pool_status::kFormatting);
  if (mount != v2::FILESYSTEM_MOUNT_STATUS_MOUNTED) return s(pool_status::kMounting);
  if (action == v2::RAID_SYNC_ACTION_SYNCING) return s(pool_status::kSyncing);
  if (action == v2::RAID_SYNC_ACTION_EXPANDING) return s(pool_status::kExpanding);
  if (bad_blocks >= v2::SPACE_ISSUE_SEVERITY_AT_RISK) return s(pool_status::kRaidBadBlocksAtRisk);
  if (bad_blocks == v2::SPACE_ISSUE_SEVERITY_WARNING) return s(pool_status::kRaidBadBlocksDetected);
  if (no_data_protection) return s(pool_status::kNoDataProtectionYet);
  if (state == v2::SPACE_STATE_HEALTHY) return s(pool_status::kFullyOperational);
  return {};
}

// A repair of the cache's RAID group outranks even a missing cache, and a missing cache outranks a
// failed one.
CacheStatus GetCacheStatus(int cache_state, int raid_state, int raid_action, bool missing, bool degraded,
                           int policy) {
  auto s = [](std::string_view v) { return std::string(v); };
  if (raid_action == v2::RAID_SYNC_ACTION_REPAIRING) return s(cache_status::kRepairing);
  if (cache_state == v2::CACHE_STATE_INACTIVE || missing) return s(cache_status::kStorageNotFound);
  if (cache_state == v2::CACHE_STATE_FAILED) return s(cache_status::kFailed);
  // The cleaner policy writes dirty blocks back to the origin device. It is tested before the
  // degraded check, so a cache being flushed reads as transferring even when its group is
  // degraded.
  if (policy == v2::CACHE_POLICY_LVM_CLEANER) return s(cache_status::kTransferring);
  if (raid_state == v2::RAID_STATE_DEGRADED || degraded) return s(cache_status::kAtRisk);
  if (cache_state == v2::CACHE_STATE_CREATING) return s(cache_status::kCreating);
  if (cache_state == v2::CACHE_STATE_REMOVING) return s(cache_status::kRemoving);
  if (raid_action == v2::RAID_SYNC_ACTION_SYNCING) return s(cache_status::kSyncing);
  if (raid_action == v2::RAID_SYNC_ACTION_EXPANDING) return s(cache_status::kExpanding);
  if (cache_state == v2::CACHE_STATE_ACTIVE) return s(cache_status::kFullyOperational);
  return {};
}

// Slot state and RAID activity are tested before health, so a disk taking part in a repair reads
// as repairing even if its health is broken or at risk. Health counts once none of those
// activities applies.
DiskState GetDiskState(int slot_state, int health, const v2::DiskInfo& info) {
  auto s = [](std::string_view v) { return std::string(v); };
  const int raid = info.raid_state();
  if (slot_state == v2::SLOT_STATE_EMPTY_SLOT) return s(disk_state::kEmpty);
  if (slot_state == v2::SLOT_STATE_PROBING) return s(disk_state::kScanning);
  if (raid == v2::DISK_RAID_STATE_INITIALIZING) return s(disk_state::kInitializing);
  if (raid == v2::DISK_RAID_STATE_REPAIRING) return s(disk_state::kRepairing);
  if (raid == v2::DISK_RAID_STATE_EXPANDING) return s(disk_state::kExpanding);
  if (raid == v2::DISK_RAID_STATE_AWAITING_EXPANSION) return s(disk_state::kAwaitingExpansion);
  if (slot_state == v2::SLOT_STATE_BROKEN || health == v2::DEVICE_HEALTH_STATUS_BROKEN ||
      raid == v2::DISK_RAID_STATE_FAULTY)
    return s(disk_state::kFailed);
  // An at-risk disk whose sole reason is failed SMART access skips the at-risk answer and can
  // still end as optimal, unless it is being processed or is foreign.
  const bool unconfirmed = OnlyUnconfirmedRisk(info);
  if (health == v2::DEVICE_HEALTH_STATUS_AT_RISK && !unconfirmed) return s(disk_state::kAtRisk);
  if (info.assignment_state() == v2::DISK_ASSIGNMENT_STATE_PROCESSING) return s(disk_state::kProcessing);
  if (raid == v2::DISK_RAID_STATE_FOREIGN || info.assignment_state() == v2::DISK_ASSIGNMENT_STATE_DIRTY)
    return s(disk_state::kForeign);
  if (health == v2::DEVICE_HEALTH_STATUS_HEALTHY || (health == v2::DEVICE_HEALTH_STATUS_AT_RISK && unconfirmed))
    return s(disk_state::kOptimal);
  return {};
}

// Tells whether a bad health value can be blamed on SMART access alone, which makes it eligible
// for debouncing. An empty, probing or broken slot is excluded, since its state does not come from
// SMART.
bool SmartAccessAttributable(int slot_state, int health, const v2::DiskInfo& info) {
  if (slot_state == v2::SLOT_STATE_EMPTY_SLOT || slot_state == v2::SLOT_STATE_PROBING ||
      slot_state == v2::SLOT_STATE_BROKEN)
    return false;
  if (health == v2::DEVICE_HEALTH_STATUS_AT_RISK) return NoConfirmedRiskReason(info);
  if (health == v2::DEVICE_HEALTH_STATUS_BROKEN) {
    const auto& r = info.abnormal_info().risk_reasons();
    // Broken health needs an explicit query-failed reason on top. With no reasons and 2 failed
    // requests, an at-risk disk qualifies but a broken one does not.
    bool query_failed = std::find(r.begin(), r.end(), v2::DISK_RISK_REASON_SMART_QUERY_FAILED) != r.end();
    return query_failed && NoConfirmedRiskReason(info);
  }
  return false;
}

SmartHealthSample NewDiskSmartHealthSample(int slot_state, int health, const v2::DiskInfo& info,
                                           const DiskState& state) {
  // Evaluates the disk a second time with its health replaced by healthy, giving the state to show
  // while the debounce holds. Slot and RAID state stay as they are, so a disk that is faulty in
  // its RAID group still comes out as failed.
  if (Degraded(state) && SmartAccessAttributable(slot_state, health, info))
    return {state, GetDiskState(slot_state, v2::DEVICE_HEALTH_STATUS_HEALTHY, info), true};
  return {state, {}, false};
}

// Picks the data group whose action matters most: repair, then sync, then expansion, then the
// rest; the lower number wins a tie. If group 1 is syncing and group 2 repairing, group 2 is
// chosen. With no groups, or cache groups alone, the result is empty.
std::string HighestPriorityRaidGroupID(const std::map<std::string, RaidGroupState>& groups) {
  auto rank = [](int action) {
    switch (action) {
      case v2::RAID_SYNC_ACTION_REPAIRING: return 0;
      case v2::RAID_SYNC_ACTION_SYNCING: return 1;
      case v2::RAID_SYNC_ACTION_EXPANDING: return 2;
      default: return 3;
    }
  };
  const RaidGroupState* best = nullptr;
  for (const auto& [id, g] : groups) {
    if (g.is_ssd_cache) continue;
    if (!best || std::tuple(rank(g.action), g.number) < std::tuple(rank(best->action), best->number)) best = &g;
  }
  return best ? best->id : std::string();
}

// The configured level goes first, so a group being converted shows its target level; the current
// one fills in when the configured level is unknown. The map must be keyed by each group's own id,
// because the chosen id is looked up in it again.
RaidLevel RaidLevelFromRaidGroups(const std::map<std::string, RaidGroupState>& groups) {
  auto id = HighestPriorityRaidGroupID(groups);
  auto it = groups.find(id);
  if (id.empty() || it == groups.end()) return {};
  return it->second.config_level.empty() ? it->second.current_level : it->second.config_level;
}

// The answer is the smallest known disk among the members: with sda3 on a 4 TB disk and sdb3 on an
// 8 TB disk it is 4 TB. Members that cannot be parsed or have no known size are passed over, and 0
// means no size could be found.
std::uint64_t RecommendedDiskSize(const std::vector<std::string>& members, const DeviceSizes* disk_sizes,
                                  const DeviceSizes* cache_slot_sizes) {
  if (members.empty() || !disk_sizes) return 0;
  std::optional<std::uint64_t> smallest;
  for (const auto& m : members) {
    auto dev = ParseDeviceFromMember(m);
    if (!dev.ok) continue;
    std::optional<std::uint64_t> size;
    if (auto it = disk_sizes->find(dev.device); it != disk_sizes->end()) {
      size = it->second;
    } else if (cache_slot_sizes) {
      // Cache slots are a fallback; a device listed in both maps takes its size from the disk map.
      if (auto c = cache_slot_sizes->find(dev.device); c != cache_slot_sizes->end()) size = c->second;
    }
    if (size && (!smallest || *size < *smallest)) smallest = size;
  }
  return smallest.value_or(0);
}

// The order inside the loop matters: the cache is read first because it helps to recognise cache
// groups, the groups come next, and the statuses last, since they need the groups, their actions
// and the issues.
std::vector<PoolState> ConvertSpacesToPools(const pellix::logger::Logger& log,
                                            const google::protobuf::RepeatedPtrField<v2::Space>& spaces,
                                            const SpaceInputs& in) {
  std::vector<PoolState> out;
  for (const auto& space : spaces) {
    // A removed space passes whatever its type, so its removal can still be reported.
    if (space.type() != v2::SPACE_TYPE_DATA && space.state() != v2::SPACE_STATE_REMOVED) {
      if (space.type() == v2::SPACE_TYPE_UNSPECIFIED) log.Info("skip space: {}", space.ShortDebugString());
      continue;
    }
    if (space.state() == v2::SPACE_STATE_MERGED) continue;
    if (space.state() == v2::SPACE_STATE_REMOVED || space.state() == v2::SPACE_STATE_SCANNING)
      log.Info("space device: {}, space: {}", space.device(), space.ShortDebugString());

    const auto& info = space.info();
    const auto& fs = info.filesystem();
    PoolState p;
    p.id = fs.uuid();
    p.device = space.device();
    p.name = info.pool().name();
    p.type = PoolTypeName(info.pool().type());
    p.mount_point = fs.mount_point();
    p.mount_status = MountStatusName(fs.mount_status());
    p.capacity = fs.total_bytes();
    // System-reserved space counts as used.
    p.usage = fs.used_bytes() + fs.system_reserved_bytes();

    // A removed cache is treated as no cache, so p.cache stays unset and the later cache steps are
    // skipped.
    const bool has_cache = info.has_cache() && info.cache().state() != v2::CACHE_STATE_REMOVED;
    if (has_cache) {
      const auto& ci = info.cache().cache_info();
      CacheState c;
      c.type = info.cache().type() == v2::CACHE_TYPE_LVM_CACHE_POOL ? std::string(cache_type::kLvm) : std::string();
      c.configured_mode = CacheModeName(ci.configured_mode());
      c.mode = CacheModeName(ci.mode());
      c.devices.assign(ci.devices().begin(), ci.devices().end());
      // Kilobytes become bytes: 1048576 KB gives 1073741824 bytes.
      c.size = ci.usage().total_size_kilobytes() * 1024;
      c.used_size = ci.usage().used_size_kilobytes() * 1024;
      c.dirty_size = ci.usage().dirty_size_kilobytes() * 1024;
      c.read_hit_rate = ci.stats().read_hit_rate_percentage();
      c.write_hit_rate = ci.stats().write_hit_rate_percentage();
      c.cache_policy = ci.policy();
      p.cache = std::move(c);
    }

    // Points into the message, which outlives this loop pass; it stays null without a cache group,
    // and the last one found wins.
    const v2::Raid* cache_raid = nullptr;
    bool needs_investigation = false;
    int cache_count = 0;
    for (int k = 0; k < info.raid_size(); ++k) {
      const auto& raid = info.raid(k);
      // Without a filesystem, a space that is just its own RAID device gets no pool name or
      // device. This runs before the skip below, so a group that is then dropped still clears
      // them.
      if (!info.has_filesystem() && raid.device() == space.device()) {
        p.name.clear();
        p.device.clear();
      }
      if (raid.info().uuid().empty() || raid.device().empty()) {
        log.Warn("skip raid group, missing id or device: {}", space.ShortDebugString());
        continue;
      }
      RaidGroupState g;
      g.id = raid.info().uuid();
      g.device = raid.device();
      // Cache groups are taken out of the count, so data, cache, data are numbered 1, 1 and 2,
      // with cache groups counted separately. A skipped group still uses up its position: if the
      // first is dropped, the next one is number 2.
      g.number = k + 1 - cache_count;
      g.action = raid.info().sync_action();
      g.current_level = RaidLevelName(raid.info().current_level());
      g.config_level = RaidLevelName(raid.info().configured_level());
      g.progress = static_cast<std::int64_t>(raid.info().action_progress_percent());
      g.estimate = static_cast<std::int64_t>(raid.info().action_complete_estimate_seconds());
      g.current_protection = raid.members().parity_count();
      g.expected_protection = raid.info().expected_parity_count();
      g.members.assign(raid.members().names().begin(), raid.members().names().end());
      g.recommended_disk_size = RecommendedDiskSize(g.members, &in.disk_sizes, &in.cache_slot_sizes);

      // Either sign is enough: a member sitting in a cache slot, or the group's device listed by
      // the pool's cache.
      bool ssd = false;
      for (const auto& m : g.members)
        if (in.cache_slot_names.contains(ParseDeviceFromMember(m).device)) ssd = true;
      if (p.cache && std::find(p.cache->devices.begin(), p.cache->devices.end(), g.device) != p.cache->devices.end())
        ssd = true;
      if (ssd) {
        g.is_ssd_cache = true;
        g.number = ++cache_count;
        cache_raid = &raid;
      } else {
        // Both counts must be 1, so a mirror that has shrunk to one member is not mistaken for a
        // single-disk group. One such group marks the whole pool as unprotected.
        if (raid.members().max_configured_count() == 1 && g.members.size() == 1) p.no_data_protection = true;
        // Disks of cache groups are left out, so their risks do not raise the pool's state.
        for (const auto& m : g.members) {
          auto it = in.disk_risk_reasons.find(ParseDeviceFromMember(m).device);
          if (it != in.disk_risk_reasons.end() && HasInvestigationNeeded(it->second)) needs_investigation = true;
        }
      }
      p.raid_groups[g.id] = std::move(g);
    }

    p.active_raid_group_id = HighestPriorityRaidGroupID(p.raid_groups);
    // Stays unspecified when there is no data group, so no repair, sync or expansion is reported
    // for the pool.
    int action = v2::RAID_SYNC_ACTION_UNSPECIFIED;
    if (auto it = p.raid_groups.find(p.active_raid_group_id); it != p.raid_groups.end()) action = it->second.action;

    bool cache_missing = false, cache_degraded = false;
    for (const auto& issue : info.issues()) {
      // Several bad-block issues may be present; the highest severity is kept.
      if (issue.type() == v2::SPACE_ISSUE_TYPE_RAID_BAD_BLOCKS)
        p.bad_blocks_severity = std::max(p.bad_blocks_severity, static_cast<int>(issue.severity()));
      if (issue.type() == v2::SPACE_ISSUE_TYPE_CACHE_MISSING) cache_missing = true;
      if (issue.type() == v2::SPACE_ISSUE_TYPE_CACHE_DEGRADED) cache_degraded = true;
    }

    int state = space.state();
    // Raises a healthy state and no other, so a graver state from the message is not softened to
    // at risk.
    if (state == v2::SPACE_STATE_HEALTHY && needs_investigation) state = v2::SPACE_STATE_AT_RISK;

    // True when the cache is write-through and each failed issue is about the missing cache. A
    // missing-cache failure plus a bad-block warning still qualifies, but a second failure of
    // another type does not.
    bool only_wt_missing = false;
    if (p.cache && p.cache->configured_mode == cache_mode::kReadOnly && !info.issues().empty()) {
      bool any_failed = false, other = false;
      for (const auto& issue : info.issues()) {
        if (issue.severity() != v2::SPACE_ISSUE_SEVERITY_FAILED) continue;
        any_failed = true;
        if (issue.type() != v2::SPACE_ISSUE_TYPE_CACHE_MISSING) {
          other = true;
          break;
        }
      }
      only_wt_missing = any_failed && !other;
    }
    p.status = GetSpaceStatus(state, fs.mount_status(), action, p.no_data_protection, only_wt_missing,
                              p.bad_blocks_severity);
    p.data_status = p.status;

    if (p.cache) {
      // Both stay 0 when no cache group was found; the cache's own state, its issues and its
      // policy then settle the status.
      int raid_state = 0, raid_action = 0;
      if (cache_raid && !cache_raid->info().uuid().empty()) {
        p.cache->active_raid_group_id = cache_raid->info().uuid();
        raid_state = cache_raid->state();
        raid_action = cache_raid->info().sync_action();
      }
      p.cache->status = GetCacheStatus(info.cache().state(), raid_state, raid_action, cache_missing, cache_degraded,
                                       p.cache->cache_policy);
    }

    if (space.stats().has_io()) p.io_stat = IOStatOf(space.stats().io());

    // Checked this late because it needs the groups that survived the loop. A space with neither a
    // filesystem nor a valid group is dropped, but a removed one is kept.
    if (!info.has_filesystem() && p.raid_groups.empty() && space.state() != v2::SPACE_STATE_REMOVED) {
      log.Warn("skip space: no valid raid groups: {}", space.ShortDebugString());
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<DiskRecord> ConvertSlotDisksToDisks(const google::protobuf::RepeatedPtrField<v2::SlotDisk>& slots,
                                                const std::map<std::string, std::string>& pool_id_by_device,
                                                const std::map<std::string, std::string>& raid_group_id_by_device) {
  std::vector<DiskRecord> out;
  for (const auto& slot : slots) {
    // Index 0 is not treated as a slot, so such an entry yields no record.
    if (slot.index() == 0) continue;
    const auto& disk = slot.disk();
    const auto& info = disk.info();
    DiskRecord d;
    d.slot = slot;
    d.slot_id = std::to_string(slot.index());
    d.enclosure_type = std::string(enclosure_type::kMain);
    d.raw_state = GetDiskState(slot.state(), disk.status(), info);
    // The sample is just stored beside the raw state; this function does not advance the debounce.
    d.new_sample = NewDiskSmartHealthSample(slot.state(), disk.status(), info, d.raw_state);
    d.device = disk.device();
    // A disk belonging to no pool or group is normal, for instance an unused one, so a failed
    // lookup leaves the id unset.
    if (auto it = pool_id_by_device.find(d.device); it != pool_id_by_device.end()) d.pool_id = it->second;
    if (auto it = raid_group_id_by_device.find(d.device); it != raid_group_id_by_device.end())
      d.raid_group_id = it->second;
    d.is_global_hot_spare = info.raid_state() == v2::DISK_RAID_STATE_GLOBAL_SPARE;
    d.is_local_hot_spare = info.raid_state() == v2::DISK_RAID_STATE_LOCAL_SPARE;
    firmware::FillDiskFigures(d, info);
    d.incompatible_reasons = firmware::IncompatibleReasonNames(info.abnormal_info());
    d.assignment_state = info.assignment_state();
    if (disk.stats().has_io()) d.io_stat = IOStatOf(disk.stats().io());
    out.push_back(std::move(d));
  }
  // The ids are compared as text, so slot "10" sorts before slot "2".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.slot_id < b.slot_id; });
  return out;
}

bool Degraded(const DiskState& s) { return s == disk_state::kAtRisk || s == disk_state::kFailed; }

// Hides a SMART-access degradation for up to one period. With 60 s, a first sample at 0 s is
// active until just before 60 s and then shows. If the disk looks healthy at 70 s but the trouble
// is back at 100 s, the old start still counts and no new grace begins. A period of zero turns the
// hiding off.
void SmartHealthDebounce::Refresh(SteadyTime now, const SmartHealthSample& s, bool was_degraded,
                                  std::chrono::nanoseconds period) {
  sample = s;
  if (s.debouncable) {
    healthy_since.reset();
    // A disk already shown as degraded starts no grace period, so a visible problem does not
    // vanish again.
    if (!since && !was_degraded) since = now;
    active = since && now - *since < period;
    return;
  }
  // A degradation not attributable to SMART access is shown at once, and both clocks are dropped.
  if (Degraded(s.reported)) {
    since.reset();
    healthy_since.reset();
    active = false;
    return;
  }
  if (!healthy_since) healthy_since = now;
  // The start is forgotten after a full healthy period without interruption; clearing it sooner
  // would let a flapping disk earn a new grace each time.
  if (now - *healthy_since >= period) since.reset();
  active = false;
}

DiskState DiskRecord::ReportedState() const {
  // The raw state is tested too, so the substitute applies just while there is a degradation to
  // hide.
  if (smart_health.active && Degraded(raw_state)) return smart_health.sample.if_healthy;
  return raw_state;
}

// The cache-slot flags override an optimal disk alone, so real trouble stays visible. The pending
// check wins over the dangling flag: until it ends the disk reads as processing, not foreign.
DiskState DiskRecord::State() const {
  auto s = ReportedState();
  if (s == disk_state::kOptimal && dangling_check_pending) return std::string(disk_state::kProcessing);
  if (s == disk_state::kOptimal && is_dangling_cache_slot) return std::string(disk_state::kForeign);
  return s;
}

std::optional<std::uint32_t> DiskRecord::LifeSpan() const {
  // An empty slot has no life span, which is kept distinct from a value of 0.
  if (!slot.has_disk()) return std::nullopt;
  return firmware::GetDiskInfoLifeSpan(slot.disk().info());
}

Disk DiskRecord::ToDisk() const {
  Disk d;
  d.slot_id = slot_id;
  d.pool_id = pool_id;
  d.raid_group_id = raid_group_id;
  d.is_global_hot_spare = is_global_hot_spare;
  d.is_local_hot_spare = is_local_hot_spare;
  firmware::FillDiskView(d, *this, slot);
  return d;
}

}  // namespace tavix::pkg::storage::lvm
