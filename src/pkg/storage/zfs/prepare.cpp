/*
 * Checks disk locations, runs the initialisation tool on them and picks the group members that
 * have to be replaced. Validation covers the whole batch before the single tool run, and the keys
 * returned come from the input rather than from the tool's output. The choice of members merges
 * two views: the disk's SMART state and the member state the pool reports.
 */
#include "pkg/storage/zfs/prepare.h"

#include <set>

#include <fmt/format.h>

namespace tavix::pkg::storage::zfs {

pellix::Status RequireDeviceKeys(const std::vector<DiskLocation>& locations) {
  for (const auto& l : locations)
    if (l.preferred_device_key.empty())
      return pellix::Fail(ValidationFailed(fmt::format("disk in slot {} has no device identifier", l.slot_id)));
  return pellix::Ok();
}

pellix::Result<std::vector<std::string>> InitializeDisksAndGetPartitions(const pellix::Context& ctx, const Tools& tools,
                                                                         const std::vector<DiskLocation>& locations) {
  // The code below calls front(), which needs at least one location.
  if (locations.empty()) return pellix::Failf("no disk location provided");
  PX_TRY(RequireDeviceKeys(locations));
  std::vector<std::string> slots;
  for (const auto& l : locations) slots.push_back(std::to_string(l.slot_index));
  std::vector<std::string> args = {"disk-init", "--type", "disk", "--slots", fmt::format("{}", fmt::join(slots, ",")),
                                   "--feature", "zfs"};
  // The first location decides the enclosure for the whole batch, so the disks passed together
  // must share one.
  if (locations.front().enclosure_type == enclosure_type::kExpansion) {
    args.push_back("--enclosure");
    args.push_back(std::to_string(locations.front().enclosure_index));
  }
  auto out = tools.Combined(ctx, tools.Sudo("tavstackctl", std::move(args)));
  if (!out.status) return pellix::Failf("disk-init failed: {}, output: {}", out.status.error().message(), out.text);
  std::vector<std::string> keys;
  for (const auto& l : locations) keys.push_back(l.preferred_device_key);
  return keys;
}

// Locks the disk itself, so it must not be called with that lock held.
// CollectRepairDevicePartitions, which holds it, repeats the test inline.
bool IsZFSDiskNeedRepair(const ZfsDisk& disk) {
  std::shared_lock lock(disk.mu);
  const auto s = disk.EffectiveStateFromSmart();
  return s == disk_state::kFailed || s == disk_state::kAtRisk || s == disk_state::kEmpty;
}

std::vector<std::string> CollectRepairDevicePartitions(const std::vector<ZfsDiskPtr>& pool_disks,
                                                       const std::vector<RaidGroupMember>& members,
                                                       const std::string& group_id) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& key) {
    // The set filters repeats while the vector keeps the order in which keys were first seen.
    if (seen.insert(key).second) out.push_back(key);
  };
  for (const auto& d : pool_disks) {
    std::shared_lock lock(d->mu);
    const auto s = d->EffectiveStateFromSmart();
    // The id is compared with both fields, so data and metadata groups work alike.
    const bool in_group = d->raid_group_id == group_id || d->metadata_group_id == group_id;
    if (in_group && (s == disk_state::kFailed || s == disk_state::kAtRisk || s == disk_state::kEmpty))
      add(d->PreferredDeviceKey());
  }
  // Adds members the pool reports as bad even when no disk in pool_disks stands for them, as with
  // a pulled disk.
  for (const auto& m : members)
    if (m.state == "cannotOpen" || m.state == "removed" || m.state == "unavail" || m.state == "faulted" ||
        m.state == "degraded")
      add(m.name);
  return out;
}

}  // namespace tavix::pkg::storage::zfs
