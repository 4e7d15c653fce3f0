/*
 * Decides whether a requested change to pools, disks or caches may go ahead, and returns Ok or the
 * first rule that fails. Small rule functions work on plain DiskView copies and take no locks; the
 * request validators fetch those copies through a DiskLookup, run the rules in a fixed order and
 * leave at the first failure through PX_TRY. Pool fields are read straight from ZfsPool under its
 * shared lock, in short scopes that close before a helper locks the same pool again. Nothing is
 * written, and state read in one scope may have changed by the next.
 */
#include "pkg/storage/zfs/validate.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavix::pkg::storage::zfs {

namespace {

// Inclusive limit for data and metadata groups alike: 9 disks pass, 10 are refused.
constexpr std::size_t kMaxGroupDisks = 9;
// Counts groups in the whole pool, not disks in a group; an update adds the existing groups to the
// new ones before comparing.
constexpr std::size_t kMaxMetadataGroups = 1;

// Puts context in front of a failure and lets success through untouched. The status is taken by
// value so that its error can be moved into the wrapper.
pellix::Status Within(pellix::Status st, std::string prefix) {
  if (st) return st;
  return pellix::Fail(pellix::Wrap(std::move(st.error()), std::move(prefix)));
}

// Shared body of the two offline checks; `metadata` picks which group id of the disk is compared.
// It gathers all offline members before failing, so slots 3 and 5 are reported together as "slots:
// 3, 5". An id that matches no disk passes, which is why ValidateUpdatePool first makes sure the
// group exists in the pool.
pellix::Status OfflineMembers(const std::vector<DiskView>& pool_disks, const std::string& group_id, bool metadata) {
  std::vector<std::string> slots;
  for (const auto& d : pool_disks)
    if ((metadata ? d.metadata_group_id : d.raid_group_id) == group_id && d.state_from_pool == "offline")
      slots.push_back(d.slot_id);
  if (slots.empty()) return pellix::Ok();
  return pellix::Fail(ValidationFailed(
      fmt::format("{} group has offline disks (slots: {}), please online or replace them before expanding",
                  metadata ? "metadata" : "raid", fmt::join(slots, ", "))));
}

}  // namespace

// Copies the fields under one shared lock, so they belong to the same moment. PreferredDeviceKey
// and State run while that lock is held and therefore must not lock the disk's mutex themselves.
DiskView ViewOf(const ZfsDisk& disk) {
  std::shared_lock lock(disk.mu);
  return {.slot_id = disk.slot_id,
          .type = disk.type,
          .location = disk.location,
          .size = disk.size,
          .state_from_pool = disk.state_from_pool,
          .raid_group_id = disk.raid_group_id,
          .metadata_group_id = disk.metadata_group_id,
          .preferred_device_key = disk.PreferredDeviceKey(),
          .sector_format = disk.sector_format,
          .state = disk.State(),
          .pool_id = disk.pool_id};
}

// The returned function keeps a reference to the cache, so the cache must outlive it. Each call
// takes a fresh copy, and two lookups of one slot can differ if the disk changed in between.
DiskLookup LookupIn(const ZfsDiskCache& disks) {
  return [&disks](const std::string& slot_id) -> std::optional<DiskView> {
    auto d = disks.Get(slot_id);
    if (!d) return std::nullopt;
    return ViewOf(*d);
  };
}

// Unknown slots are dropped without an error, so the result can be shorter than the request and
// its indexes need not line up with it: for 1, 99, 2 with 99 unknown, slot 2 ends up at index 1.
// Callers that need the requested size use the size of the id list. A slot id given twice yields
// two views.
std::vector<DiskView> GetDisksBySlotIDs(const DiskLookup& disks, const std::vector<std::string>& slot_ids) {
  std::vector<DiskView> out;
  for (const auto& id : slot_ids)
    if (auto d = disks(id)) out.push_back(std::move(*d));
  return out;
}

// Checks only the number of devices for the level; the upper limit is left to ValidateDiskCount.
// An unlisted level falls out of the loop and is refused.
pellix::Status ValidateRAIDConfiguration(std::string_view level, std::size_t count) {
  struct Rule {
    std::string_view level;
    std::size_t min;
    bool exact;
  };
  // A mirror takes exactly its count, the others take it as a minimum. So a mirror of 3 is
  // refused, raidz1 with 3 passes and raidz2 with 3 is refused because it needs 4.
  static constexpr Rule kRules[] = {{raid_level::kMirror, 2, true},
                                    {raid_level::kRaidz1, 3, false},
                                    {raid_level::kRaidz2, 4, false},
                                    {raid_level::kRaidz3, 5, false}};
  for (const auto& r : kRules) {
    if (r.level != level) continue;
    if (r.exact && count != r.min) return pellix::Failf("{} requires exactly {} devices, got {}", level, r.min, count);
    if (!r.exact && count < r.min) return pellix::Failf("{} requires at least {} devices, got {}", level, r.min, count);
    return pellix::Ok();
  }
  return pellix::Failf("unsupported RAID level: {}", level);
}

pellix::Status ValidateDiskCount(std::size_t count) {
  if (count > kMaxGroupDisks)
    return pellix::Failf("raid group cannot have more than {} disks, got {}", kMaxGroupDisks, count);
  return pellix::Ok();
}

// Comparing each disk with the first is enough to prove them all alike. The loop starts at 1, so
// an empty list or a single disk passes. The number in the message is a position in the list of
// known disks, counted from 0, and not a slot id.
pellix::Status ValidateDiskTypes(const std::vector<DiskView>& disks) {
  for (std::size_t i = 1; i < disks.size(); ++i)
    if (disks[i].type != disks[0].type)
      return pellix::Failf("cannot mix disk types in same group: disk {} is {} but disk 0 is {}", i, disks[i].type,
                           disks[0].type);
  return pellix::Ok();
}

// The minimum of two is measured on the disks passed in, while callers apply the upper limit to
// the requested ids. A single disk of another type refuses the whole group.
pellix::Status ValidateMetadataGroup(const std::vector<DiskView>& disks) {
  if (disks.size() < 2) return pellix::Failf("metadata group requires at least 2 SSDs, got {} disks", disks.size());
  for (std::size_t i = 0; i < disks.size(); ++i)
    if (disks[i].type != disk_type::kSSD)
      return pellix::Failf("metadata group disk {} must be SSD, found {}", i, disks[i].type);
  return pellix::Ok();
}

pellix::Status ValidateMetadataGroupCount(std::size_t count) {
  if (count > kMaxMetadataGroups)
    return pellix::Failf("metadata group cannot have more than {} disks, got {}", kMaxMetadataGroups, count);
  return pellix::Ok();
}

// The first disk sets the expected location, so the order of the list decides which disk the
// message blames. ValidateUpdatePool relies on this by putting a disk of the pool in front.
pellix::Status ValidateLocation(const std::vector<DiskView>& disks) {
  for (std::size_t i = 1; i < disks.size(); ++i)
    if (disks[i].location != disks[0].location)
      return pellix::Failf("all disks must be from the same location. Disk (SlotID: {}) has Location {}, expected {}",
                           disks[i].slot_id, disks[i].location, disks[0].location);
  return pellix::Ok();
}

// The new disk must be at least as large as the smallest known member: with members of 8, 4 and 6
// a disk of 4 passes and a disk of 3 does not.
pellix::Status ValidateExpandDiskSize(const std::vector<DiskView>& existing, const DiskView& disk) {
  // With no known member there is nothing to compare, and min_element would return the end
  // iterator, which must not be dereferenced.
  if (existing.empty()) return pellix::Ok();
  auto smallest = std::min_element(existing.begin(), existing.end(),
                                   [](const DiskView& a, const DiskView& b) { return a.size < b.size; })
                      ->size;
  if (disk.size < smallest)
    return pellix::Failf("new disk size ({}) is smaller than minimum existing disk size ({})", disk.size, smallest);
  return pellix::Ok();
}

// Compares only the first disk on each side. ValidateUpdatePool later runs ValidateDiskTypes on
// the same group, which ties the remaining new disks to that first one. If either list is empty
// the check passes.
pellix::Status ValidateAddVdevDiskType(const std::vector<DiskView>& new_disks, const std::vector<DiskView>& pool_disks) {
  if (new_disks.empty() || pool_disks.empty() || new_disks[0].type == pool_disks[0].type) return pellix::Ok();
  return pellix::Failf("new vdev disk {} type ({}) does not match pool disk type ({})", new_disks[0].slot_id,
                       new_disks[0].type, pool_disks[0].type);
}

pellix::Status ValidateHasDeviceKeys(const std::vector<DiskView>& disks) {
  for (const auto& d : disks)
    if (d.preferred_device_key.empty())
      return pellix::Fail(ValidationFailed(fmt::format("disk in slot {} has no device identifier", d.slot_id)));
  return pellix::Ok();
}

pellix::Status ValidateRaidGroupHasNoOfflineDisk(const std::vector<DiskView>& pool_disks, const std::string& group_id) {
  return OfflineMembers(pool_disks, group_id, false);
}

pellix::Status ValidateMetadataGroupHasNoOfflineDisk(const std::vector<DiskView>& pool_disks,
                                                     const std::string& group_id) {
  return OfflineMembers(pool_disks, group_id, true);
}

// Locks the pool itself, so callers must not hold its mutex. Name and status are copied in one
// locked scope and therefore match each other; the search and the message are done after the lock
// is released.
pellix::Status CheckPoolNotInStatus(const ZfsPool& pool, const std::vector<std::string_view>& statuses) {
  std::string name, status;
  {
    std::shared_lock lock(pool.mu);
    name = pool.name;
    status = pool.Status();
  }
  if (std::find(statuses.begin(), statuses.end(), status) != statuses.end())
    return pellix::Fail(ValidationFailed(fmt::format("{} is in {} state", name, status)));
  return pellix::Ok();
}

// A raid group id, when present, takes priority; the metadata group id is used for the lookup only
// without one. The limit is inclusive, so a disk of exactly the recommended size passes.
pellix::Status ValidateReplaceDiskSize(const ZfsPool& pool, const std::string& raid_group_id,
                                      const std::string& metadata_group_id, const DiskView& new_disk) {
  // Zero stands both for a group that was not found and for one with no recommended size. Both are
  // refused below, since there is no size to compare with.
  std::uint64_t recommended = 0;
  const bool data = !raid_group_id.empty();
  {
    std::shared_lock lock(pool.mu);
    // Refers to the pool's own map without copying it, so it may be used only while the lock is
    // held; the size is copied out for the checks that follow.
    const auto& groups = data ? pool.raid_groups : pool.metadata_groups;
    if (auto it = groups.find(data ? raid_group_id : metadata_group_id); it != groups.end())
      recommended = it->second.recommended_disk_size;
  }
  if (recommended == 0)
    return pellix::Failf("failed to get recommended size for raid group({}) or metadata group({})", raid_group_id,
                         metadata_group_id);
  if (new_disk.size < recommended)
    return pellix::Failf("new disk size ({}) is smaller than {} recommended size ({})", new_disk.size,
                         data ? "raid group" : "metadata group", recommended);
  return pellix::Ok();
}

pellix::Status ValidateReplaceDiskType(const DiskView& new_disk, const DiskView& old_disk) {
  if (new_disk.type == old_disk.type) return pellix::Ok();
  return pellix::Failf("new disk type ({}) does not match old disk type ({})", new_disk.type, old_disk.type);
}

pellix::Status ValidateReplaceSectorFormat(const DiskView& new_disk, const DiskView& old_disk) {
  // Only the split between 4KN and everything else matters. 512N next to 512E passes, while 4KN
  // next to 512E is refused whichever of the two is the new disk.
  const bool a = new_disk.sector_format == sector_format::k4KN, b = old_disk.sector_format == sector_format::k4KN;
  if (a == b) return pellix::Ok();
  return pellix::Failf("sector format {} is not compatible with {} (4KN cannot mix with 512N/512E)",
                       new_disk.sector_format, old_disk.sector_format);
}

pellix::Status CheckRaidGroupNotInStatus(const ZfsPool& pool, const std::string& group_id,
                                         const std::vector<std::string_view>& statuses) {
  // A disk that belongs to no group gives an empty id here, and no group means none that could be
  // busy.
  if (group_id.empty()) return pellix::Ok();
  std::string status;
  {
    std::shared_lock lock(pool.mu);
    // The active group and the status are read under the same lock, so the status is the one that
    // goes with that group. If group A is being expanded, a request on group B of the same pool
    // leaves here with Ok.
    if (pool.active_raid_group_id != group_id) return pellix::Ok();
    status = pool.Status();
  }
  if (std::find(statuses.begin(), statuses.end(), status) != statuses.end())
    return pellix::Fail(ValidationFailed(fmt::format("raid group {} is in {} state", group_id, status)));
  return pellix::Ok();
}

pellix::Status CheckNoPoolInStatus(const std::vector<ZfsPoolPtr>& pools, const std::vector<std::string_view>& statuses) {
  // Each pool is locked and released in turn, so no two pool locks are held together. The pointers
  // are dereferenced directly, so the list must not contain null.
  for (const auto& p : pools) PX_TRY(CheckPoolNotInStatus(*p, statuses));
  return pellix::Ok();
}

// Checks the shape of each group first, then the rules that span all groups, and the state of the
// other pools last. A request with several problems reports the earliest in that order.
pellix::Status ValidateCreatePool(const PoolCreateOpts& opts, const DiskLookup& disks,
                                  const std::vector<ZfsPoolPtr>& pools) {
  std::vector<std::string> all;
  for (std::size_t i = 0; i < opts.raid_groups.size(); ++i) {
    const auto& ids = opts.raid_groups[i].slot_ids;
    // The level and count rules below use the requested ids, while the type rule can judge only
    // the disks that were found.
    auto known = GetDisksBySlotIDs(disks, ids);
    // Each later rule runs only if the one before passed, so a single Within below can add the
    // group's number to whichever failed.
    auto st = ValidateRAIDConfiguration(opts.prefer_level, ids.size());
    if (st) st = ValidateDiskCount(ids.size());
    if (st) st = ValidateDiskTypes(known);
    // Group numbers in messages start at 1, so index 0 is reported as raid group 1.
    PX_TRY(Within(std::move(st), fmt::format("raid group {} validation failed", i + 1)));
    all.insert(all.end(), ids.begin(), ids.end());
  }
  PX_TRY(Within(ValidateMetadataGroupCount(opts.metadata_groups.size()), "metadata group count validation failed"));
  for (std::size_t j = 0; j < opts.metadata_groups.size(); ++j) {
    const auto& ids = opts.metadata_groups[j].slot_ids;
    auto st = ValidateMetadataGroup(GetDisksBySlotIDs(disks, ids));
    if (st) st = ValidateDiskCount(ids.size());
    PX_TRY(Within(std::move(st), fmt::format("metadata group {} validation failed", j + 1)));
    all.insert(all.end(), ids.begin(), ids.end());
  }
  // Data and metadata disks are looked up together, because the location has to match across
  // groups and not just inside each one.
  auto known = GetDisksBySlotIDs(disks, all);
  PX_TRY(Within(ValidateLocation(known), "validate location failed"));
  PX_TRY(ValidateHasDeviceKeys(known));
  return Within(CheckNoPoolInStatus(pools, kBusySystemStatuses), "check system pools validation failed");
}

// Goes from rules on the disks to rules on each new group, then each expanded group, and ends with
// pool states. The level comes from the pool and not from the request, so new groups follow the
// level the pool already has.
pellix::Status ValidateUpdatePool(const PoolUpdateOpts& opts, const ZfsPool& pool,
                                  const std::vector<DiskView>& pool_disks, const DiskLookup& disks,
                                  const SlotOfDevice& slot_of_device, const std::vector<ZfsPoolPtr>& pools) {
  std::vector<std::string> requested;
  // Collects the slots of all four kinds of change into one list, so that location and device keys
  // are checked once for the whole request.
  auto add = [&](const std::vector<std::string>& ids) { requested.insert(requested.end(), ids.begin(), ids.end()); };
  for (const auto& g : opts.new_raid_groups) add(g.slot_ids);
  for (const auto& g : opts.new_metadata_groups) add(g.slot_ids);
  for (const auto& g : opts.expand_raid_groups) add(g.slot_ids);
  for (const auto& g : opts.expand_metadata_groups) add(g.slot_ids);
  auto new_disks = GetDisksBySlotIDs(disks, requested);
  {
    std::vector<DiskView> located;
    // Put first so that the pool's location is the expected one. Without it the new disks would
    // only be compared with each other and could all sit together in the wrong place. A pool with
    // no listed disks leaves just that comparison.
    if (!pool_disks.empty()) located.push_back(pool_disks.front());
    located.insert(located.end(), new_disks.begin(), new_disks.end());
    PX_TRY(Within(ValidateLocation(located), "validate location failed"));
  }
  PX_TRY(ValidateHasDeviceKeys(new_disks));

  RaidLevel level;
  std::size_t existing_metadata = 0;
  {
    // Copies what the loops below need and then releases the lock, since later helpers lock the
    // same pool.
    std::shared_lock lock(pool.mu);
    level = pool.raid_level;
    existing_metadata = pool.metadata_groups.size();
  }
  for (std::size_t i = 0; i < opts.new_raid_groups.size(); ++i) {
    const auto& ids = opts.new_raid_groups[i].slot_ids;
    auto known = GetDisksBySlotIDs(disks, ids);
    auto n = i + 1;
    // Compares the group with the pool before the group's own shape is checked, so a group of the
    // wrong type is reported as such even if its size is wrong too.
    PX_TRY(Within(ValidateAddVdevDiskType(known, pool_disks), fmt::format("new vdev {} validate disk type failed", n)));
    PX_TRY(Within(ValidateRAIDConfiguration(level, ids.size()),
                  fmt::format("new vdev {} validate RAID configuration failed", n)));
    PX_TRY(Within(ValidateDiskCount(ids.size()), fmt::format("new vdev {} validate disk count failed", n)));
    PX_TRY(Within(ValidateDiskTypes(known), fmt::format("new vdev {} validate disk types failed", n)));
  }
  for (std::size_t j = 0; j < opts.new_metadata_groups.size(); ++j) {
    const auto& ids = opts.new_metadata_groups[j].slot_ids;
    auto n = j + 1;
    PX_TRY(Within(ValidateMetadataGroup(GetDisksBySlotIDs(disks, ids)),
                  fmt::format("new special vdev {} validate metadata group failed", n)));
    PX_TRY(Within(ValidateDiskCount(ids.size()), fmt::format("new special vdev {} validate disk count failed", n)));
  }
  // With one metadata group in the pool and one requested the sum is 2 and the update is refused;
  // with none requested the sum stays 1 and passes.
  PX_TRY(Within(ValidateMetadataGroupCount(opts.new_metadata_groups.size() + existing_metadata),
                "metadata group count validation failed"));

  for (const auto& e : opts.expand_raid_groups) {
    RaidLevel current;
    std::vector<std::string> members;
    {
      // The iterator is valid only under the lock, so the level and the member names are copied
      // out here. The early return for an unknown group releases the lock as well.
      std::shared_lock lock(pool.mu);
      auto it = pool.raid_groups.find(e.raid_group_id);
      if (it == pool.raid_groups.end()) return pellix::Failf("vdev {} not found", e.raid_group_id);
      current = it->second.current_level;
      for (const auto& m : it->second.members) members.push_back(m.name);
    }
    // A mirror has a fixed size of two in ValidateRAIDConfiguration, so it cannot be widened.
    if (current == raid_level::kMirror) return pellix::Failf("vdev {} is mirror, cannot expand", e.raid_group_id);
    // Pool members are known by device name and disks by slot, so the names are translated first.
    // A member without a known slot is left out of the size comparison; if none can be translated,
    // the size check has nothing to compare and passes.
    std::vector<std::string> member_slots;
    for (const auto& m : members)
      if (auto s = slot_of_device(m)) member_slots.push_back(*s);
    auto existing = GetDisksBySlotIDs(disks, member_slots);
    // Each added disk is compared with the members already in the group, not with the other added
    // disks.
    for (const auto& d : GetDisksBySlotIDs(disks, e.slot_ids))
      PX_TRY(Within(ValidateExpandDiskSize(existing, d), "vdev validate disk size failed"));
    // Uses the caller's list of pool disks instead of the lookup, because membership and offline
    // state are taken from that snapshot.
    PX_TRY(Within(ValidateRaidGroupHasNoOfflineDisk(pool_disks, e.raid_group_id),
                  fmt::format("raid group {} validation failed", e.raid_group_id)));
  }
  for (const auto& e : opts.expand_metadata_groups) {
    bool found = false;
    {
      std::shared_lock lock(pool.mu);
      found = pool.metadata_groups.contains(e.metadata_group_id);
    }
    // Tested before the offline check, which finds no members for an unknown id and would let it
    // pass.
    if (!found) return pellix::Failf("metadata group {} not found", e.metadata_group_id);
    PX_TRY(Within(ValidateMetadataGroupHasNoOfflineDisk(pool_disks, e.metadata_group_id),
                  fmt::format("metadata group {} validation failed", e.metadata_group_id)));
  }
  // Applies to the whole system: another pool being created, formatted or removed refuses this
  // update even if the pool itself is idle.
  PX_TRY(Within(CheckNoPoolInStatus(pools, kBusySystemStatuses), "system pools validate status failed"));
  std::string name;
  {
    // The prefix for the last check needs the name, and the lock has to be released before
    // CheckPoolNotInStatus takes it again.
    std::shared_lock lock(pool.mu);
    name = pool.name;
  }
  return Within(CheckPoolNotInStatus(pool, kUpdateBlockedStatuses), fmt::format("{} validate status failed", name));
}

// Suspended is the one status that refuses a deletion here; the other pools are not consulted.
pellix::Status ValidateDeletePool(const ZfsPool& pool) {
  return Within(CheckPoolNotInStatus(pool, {pool_status::kSuspended}), "cannot delete pool");
}

namespace {

// Keeps ErrDiskNotFound as the base error and adds the slot to its text, so the unknown disk can
// be told from a rule that failed.
pellix::Error NoDisk(const std::string& slot_id) {
  return pellix::Error(ErrDiskNotFound, fmt::format("{}: slot {}", ErrDiskNotFound.text(), slot_id));
}

// The group a member belongs to: its data group, else its metadata group.
const std::string& GroupOf(const DiskView& d) { return d.raid_group_id.empty() ? d.metadata_group_id : d.raid_group_id; }

}  // namespace

// Checks the pool once and then each replacement in request order, stopping at the first failure.
// An empty list passes if the pool's status allows it.
pellix::Status ValidateReplaceDiskRequests(const ZfsPool& pool, const DiskLookup& disks,
                                           const std::vector<DiskReplaceOpts>& replaces) {
  PX_TRY(Within(CheckPoolNotInStatus(pool, kReplaceBlockedStatuses), "validate pool status failed"));
  std::string pool_id;
  {
    std::shared_lock lock(pool.mu);
    pool_id = pool.id;
  }
  // Holds old and new slots together across all replacements, so a slot may appear once in any
  // role. Replacing 1 with 2 and then 2 with 3 is refused at the second entry, because 2 is
  // already in the set.
  std::set<std::string> seen;
  for (const auto& r : replaces) {
    // Has to come before the set is filled; otherwise a disk replaced by itself would be reported
    // as being in more than one replacement.
    if (r.old_slot_id == r.new_slot_id) return pellix::Fail(ValidationFailed("old disk and new disk are the same"));
    for (const auto* id : {&r.old_slot_id, &r.new_slot_id})
      if (!seen.insert(*id).second)
        return pellix::Fail(ValidationFailed(fmt::format("disk {} is in more than one replacement", *id)));
    auto old_disk = disks(r.old_slot_id);
    if (!old_disk) return pellix::Fail(NoDisk(r.old_slot_id));
    auto new_disk = disks(r.new_slot_id);
    if (!new_disk) return pellix::Fail(NoDisk(r.new_slot_id));
    // The old disk is a member of this pool; the new one serves no pool, whose data it holds.
    if (old_disk->pool_id != pool_id)
      return pellix::Fail(ValidationFailed(fmt::format("disk {} is not a member of pool {}", r.old_slot_id, pool_id)));
    if (!new_disk->pool_id.empty())
      return pellix::Fail(
          ValidationFailed(fmt::format("disk {} belongs to pool {}", r.new_slot_id, new_disk->pool_id)));
    PX_TRY(Within(ValidateLocation({*new_disk, *old_disk}), "validate location failed"));
    PX_TRY(ValidateHasDeviceKeys({*old_disk, *new_disk}));
    // Only a busy status on this disk's own group refuses the replacement. Work on another group
    // of the pool does not.
    PX_TRY(Within(CheckRaidGroupNotInStatus(pool, GroupOf(*old_disk), kGroupBusyStatuses),
                  "validate raid group status failed"));
    // Both group ids are passed on, and the size check applies the same preference as GroupOf,
    // data group before metadata group.
    PX_TRY(Within(ValidateReplaceDiskSize(pool, old_disk->raid_group_id, old_disk->metadata_group_id, *new_disk),
                  "validate replace disk size failed"));
    PX_TRY(Within(ValidateReplaceDiskType(*new_disk, *old_disk), "validate replace disk type failed"));
    PX_TRY(Within(ValidateReplaceSectorFormat(*new_disk, *old_disk), "validate replace sector format failed"));
  }
  return pellix::Ok();
}

// Requires the pool to allow it, the disk to be known and in a usable state, a device key to
// address it by, and its group not to be busy, in that order.
pellix::Status ValidateOfflineDiskRequest(const ZfsPool& pool, const DiskLookup& disks, const std::string& slot_id) {
  PX_TRY(Within(CheckPoolNotInStatus(pool, kOfflineBlockedStatuses), "cannot offline disk"));
  auto d = disks(slot_id);
  if (!d) return pellix::Fail(NoDisk(slot_id));
  // States other than these two are refused.
  if (d->state != disk_state::kOptimal && d->state != disk_state::kAtRisk)
    return pellix::Fail(
        ValidationFailed(fmt::format("disk state must be Optimal or At Risk, current state: {}", d->state)));
  if (d->preferred_device_key.empty()) return pellix::Fail(ValidationFailed("device partition not found"));
  return Within(CheckRaidGroupNotInStatus(pool, GroupOf(*d), kGroupBusyStatuses), "cannot offline disk");
}

pellix::Status ValidateEraseDiskRequest(const ZfsPool* pool, const DiskLookup& disks, const std::string& slot_id) {
  auto d = disks(slot_id);
  if (!d) return pellix::Fail(NoDisk(slot_id));
  // A disk outside any pool needs no further checks, and `pool` is not touched on this path.
  if (d->pool_id.empty()) return pellix::Ok();
  // A disk still in a pool may be erased only when it is at risk or failed, so a healthy member is
  // refused before the pool is looked at.
  if (d->state != disk_state::kAtRisk && d->state != disk_state::kFailed)
    return pellix::Fail(ValidationFailed(fmt::format("cannot remove disk {} (state: {}) which is not {} or {} state",
                                                     slot_id, d->state, disk_state::kAtRisk, disk_state::kFailed)));
  // From here on the pool is dereferenced, so a disk that names a pool needs a pointer to it.
  if (!pool) return pellix::Failf("pool {} not found", d->pool_id);
  // Shares the list used for replacements, which does not contain the scrubbing statuses, so a
  // scrub does not refuse the removal as it does for taking a disk offline.
  PX_TRY(Within(CheckPoolNotInStatus(*pool, kReplaceBlockedStatuses), "cannot remove disk"));
  return Within(CheckRaidGroupNotInStatus(*pool, GroupOf(*d), kGroupBusyStatuses), "cannot remove disk");
}

std::vector<CacheSlotView> CacheSlotViews(const ZfsDiskCache& slots) {
  std::vector<CacheSlotView> out;
  for (const auto& d : slots.All()) {
    // Locks one slot at a time, so each view is consistent in itself, but the list as a whole is
    // not a picture of a single moment.
    std::shared_lock lock(d->mu);
    out.push_back({.slot_id = d->slot_id, .dev_id = d->dev_id, .pool_ids = d->pool_ids, .state = d->State()});
  }
  return out;
}

// The two failures carry different errors: no slots at all is ErrCacheSlotNotFound, a slot that
// serves a pool is ErrCacheAlreadyExist. One assigned slot is enough to refuse, even if the others
// are free.
pellix::Status ValidateCacheSlotsNotAssigned(const std::vector<CacheSlotView>& slots) {
  if (slots.empty()) return pellix::Fail(pellix::Wrap(pellix::Error(ErrCacheSlotNotFound), "no cache slots available"));
  for (const auto& s : slots)
    if (!s.pool_ids.empty())
      return pellix::Fail(pellix::Wrap(pellix::Error(ErrCacheAlreadyExist),
                                       fmt::format("cache slot {} is already assigned to pools [{}]", s.slot_id,
                                                   fmt::join(s.pool_ids, " "))));
  return pellix::Ok();
}

// One optimal slot is enough, whatever the state of the rest. An empty list fails here too.
pellix::Status ValidateHasOptimalCacheSlot(const std::vector<CacheSlotView>& slots) {
  for (const auto& s : slots)
    if (s.state == disk_state::kOptimal) return pellix::Ok();
  return pellix::Fail(pellix::Wrap(pellix::Error(ErrCacheSlotNotFound), "no cache slots in optimal state"));
}

pellix::Status ValidateCreateCache(const CacheCreateOpts& opts, const std::vector<CacheSlotView>& slots,
                                   const std::function<ZfsPoolPtr(const std::string&)>& pool) {
  if (opts.pool_ids.empty()) return pellix::Failf("poolIDs is required for ZFS");
  // Runs before the state check, so slots that are already assigned are reported as an existing
  // cache and not as a lack of optimal slots.
  PX_TRY(ValidateCacheSlotsNotAssigned(slots));
  PX_TRY(ValidateHasOptimalCacheSlot(slots));
  std::set<std::string> seen;
  for (const auto& id : opts.pool_ids) {
    // One partition per pool: a pool named twice would get two.
    if (!seen.insert(id).second) return pellix::Fail(ValidationFailed(fmt::format("pool {} is named twice", id)));
    // The callback returns null for an unknown id, which must be caught before the status check
    // dereferences the pool.
    auto p = pool(id);
    if (!p) return pellix::Fail(pellix::Wrapf(pellix::Error(ErrPoolNotFound), "pool {}", id));
    // Needs no extra prefix, as the message already starts with the pool's name.
    PX_TRY(CheckPoolNotInStatus(*p, kCacheBlockedStatuses));
  }
  return pellix::Ok();
}

}  // namespace tavix::pkg::storage::zfs
