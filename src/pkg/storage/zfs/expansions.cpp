/*
 * Converts enclosure messages into records, keeps the latest record per index behind a lock, and
 * turns the difference between the old and the new one into hook calls and events. For each
 * enclosure the slot disks are passed on, the stored slot ids are read, the record is replaced,
 * and the change returned by that replacement alone decides what is published. The slot ids have
 * to be read first, because the record of an absent enclosure no longer lists them. Separately, a
 * function without shared state compares disks with the commonest traits of their group.
 */
#include "pkg/storage/zfs/expansions.h"

#include <chrono>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "pkg/storage/events.h"

namespace tavix::pkg::storage::zfs {

namespace {

// States that settle nothing about the cable. Update replaces them before storing, so neither ever
// ends up in a stored record.
bool Transient(std::string_view state) {
  return state == connection_state::kDetecting || state == connection_state::kUnknown;
}

Time Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

}  // namespace

ExpansionStatus ExpansionRecord::Status() const {
  if (!is_present) return std::string(expansion_status::kOffline);
  // Before "::" only namespaces and types are looked up, so the right side means the namespace
  // although a member has the same name. Presence is tested first; booting, shutdown and error all
  // read as online.
  if (operational_state == operational_state::kUpgrading) return std::string(expansion_status::kUpdating);
  return std::string(expansion_status::kOnline);
}

ExpansionInfo ExpansionRecord::ToInfo() const {
  return {.index = index,
          .is_present = is_present,
          .status = Status(),
          .connection_state = connection_state,
          .device_layout = device_layout};
}

ExpansionRecord ConvertExpansion(const accessory::StorageExpansion* e) {
  ExpansionRecord r;
  if (e != nullptr) {
    r.index = e->index();
    r.is_present = e->is_present();
  }
  const bool has_link = e != nullptr && e->has_status() && e->status().has_cable_link_state();
  const auto link = has_link ? e->status().cable_link_state() : accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_UNSPECIFIED;
  // A missing message, status or cable field ends up here just like an explicit "unspecified", and
  // presence then decides the link.
  if (link == accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_UNSPECIFIED) {
    r.connection_state = std::string(r.is_present ? connection_state::kConnected : connection_state::kDisconnected);
  } else {
    static const std::map<int, std::string_view> kLinks = {
        {accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_CONNECTED, connection_state::kConnected},
        {accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_DISCONNECTED, connection_state::kDisconnected},
        {accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_LINK_NOT_DETECTED, connection_state::kLinkNotDetected},
        {accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_DETECTING, connection_state::kDetecting}};
    // Protobuf enums can carry numbers that have no name; such a value misses the map and reads
    // "unknown".
    auto it = kLinks.find(link);
    r.connection_state = std::string(it == kLinks.end() ? connection_state::kUnknown : it->second);
  }
  // Returns with an empty operational state and a layout without slot ids. A null message also
  // leaves here, so `e` can be dereferenced below.
  if (!r.is_present) {
    r.device_layout = {.version = "unknown"};
    return r;
  }
  r.device_layout = GenerateDefaultExpansionDeviceLayout(r.index);
  static const std::map<int, std::string_view> kStates = {
      {accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_BOOTING, operational_state::kBooting},
      {accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_RUNNING, operational_state::kRunning},
      {accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_UPGRADING, operational_state::kUpgrading},
      {accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_SHUTDOWN, operational_state::kShutdown},
      {accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_ERROR, operational_state::kError}};
  auto it = e->has_status() ? kStates.find(e->status().state()) : kStates.end();
  r.operational_state = std::string(it == kStates.end() ? operational_state::kUnspecified : it->second);
  return r;
}

ExpansionStateChange ExpansionCache::Update(ExpansionRecord rec) {
  // Held from lookup to store, so each change is measured against exactly the record it replaces.
  std::unique_lock lock(mu_);
  // Has to come before the transient check: an absent enclosure reported as "detecting" would
  // otherwise keep a stored "connected".
  if (!rec.is_present) rec.connection_state = std::string(connection_state::kDisconnected);
  ExpansionStateChange ch;
  if (auto it = records_.find(rec.index); it != records_.end()) {
    auto& stored = it->second;
    // Stored "connected" followed by "detecting" stays "connected", so a cable being probed causes
    // no connection event.
    if (Transient(rec.connection_state)) rec.connection_state = stored.connection_state;
    ch.old_status = stored.Status();
    ch.old_state = stored.connection_state;
    ch.new_status = rec.Status();
    ch.new_state = rec.connection_state;
    // Moves the record away, so the old and new values were copied into the change beforehand.
    stored = std::move(rec);
    ch.connection_changed = ch.old_state != ch.new_state;
    // A step from "connected" to "linkNotDetected" sets only connection_changed, neither of the
    // two flags.
    ch.connected = ch.connection_changed && ch.new_state == connection_state::kConnected;
    ch.disconnected = ch.connection_changed && ch.new_state == connection_state::kDisconnected;
    return ch;
  }
  if (Transient(rec.connection_state)) rec.connection_state = std::string(connection_state::kDisconnected);
  // A first sighting is compared with an imagined offline, disconnected enclosure, so a present
  // one reports a status change and an absent one reports nothing.
  ch.old_status = std::string(expansion_status::kOffline);
  ch.new_status = rec.Status();
  ch.old_state = std::string(connection_state::kDisconnected);
  ch.new_state = rec.connection_state;
  ch.connected = ch.new_state == connection_state::kConnected;
  ch.connection_changed = ch.new_state != connection_state::kDisconnected;
  // Moving the record leaves its integer index readable, so it does not matter which argument is
  // used first.
  records_.emplace(rec.index, std::move(rec));
  return ch;
}

std::vector<std::string> ExpansionCache::SlotIDs(std::uint32_t index) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(index);
  // Returns a copy, which stays valid after the lock is released and the record is replaced.
  return it == records_.end() ? std::vector<std::string>{} : it->second.device_layout.slot_ids;
}

std::vector<ExpansionInfo> ExpansionCache::Infos() const {
  std::shared_lock lock(mu_);
  std::vector<ExpansionInfo> out;
  for (const auto& [index, r] : records_) out.push_back(r.ToInfo());  // the map is ordered by index
  return out;
}

void ApplyExpansions(ExpansionCache& cache,
                     const google::protobuf::RepeatedPtrField<accessory::StorageExpansion>& expansions,
                     const ExpansionHooks& hooks, const EventBus& bus) {
  pellix::MustHave(hooks.Check());
  const auto debug = [&](std::string line) {
    if (hooks.debug) hooks.debug(line);
  };
  for (const auto& e : expansions) {
    // Independent of any change, so repeated messages refresh the disks. An empty slot list is
    // skipped and does not count as "no disks".
    if (e.is_present() && e.has_info() && e.info().slots_size() > 0) {
      hooks.update_disks(e.index(), {e.info().slots().begin(), e.info().slots().end()});
    }
    const auto before = cache.SlotIDs(e.index());
    const auto ch = cache.Update(ConvertExpansion(&e));
    const auto index = e.index();
    if (ch.connected) {
      debug(fmt::format("expansion {} connected", index));
      bus.Publish(events::kExpansionConnected, {.expansion_index = index, .timestamp = Now()});
    } else if (ch.disconnected) {
      debug(fmt::format("expansion {} disconnected", index));
      hooks.remove_disks(before);
      bus.Publish(events::kExpansionDisconnected, {.expansion_index = index, .timestamp = Now()});
    }
    // Checked apart from the link: the start of an upgrade changes online to updating with the
    // cable untouched.
    if (ch.old_status != ch.new_status) {
      debug(fmt::format("expansion {} status: {} -> {}", index, ch.old_status, ch.new_status));
      bus.Publish(events::kExpansionStatusChanged, {.expansion_index = index,
                                                     .old_status = ch.old_status,
                                                     .new_status = ch.new_status,
                                                     .timestamp = Now()});
    }
    if (ch.connection_changed) {
      debug(fmt::format("expansion {} connection state: {} -> {}", index, ch.old_state, ch.new_state));
      bus.Publish(events::kExpansionConnectionStateChanged,
                  {.expansion_index = index, .old_state = ch.old_state, .new_state = ch.new_state, .timestamp = Now()});
    }
  }
}

std::map<std::string, std::vector<std::string>> CalculateIncompatibleReasons(
    const std::vector<DiskProfile>& disks, const std::map<std::string, std::uint64_t>& recommended_sizes) {
  struct Counts {
    std::map<std::string, int> types;
    std::map<std::uint32_t, int> rpms;
    std::map<std::string, int> sector_formats;
  };
  std::map<std::string, Counts> groups;
  for (const auto& d : disks) {
    // Faulted disks have no vote in the group's profile but are still judged by the second loop.
    if (d.group.empty() || d.faulted) continue;
    auto& c = groups[d.group];
    if (!d.type.empty()) ++c.types[d.type];
    if (d.type == disk_type::kHDD && d.rpm != 0) ++c.rpms[d.rpm];
    ++c.sector_formats[d.sector_format];
  }
  const auto most = [](const auto& counts) {
    typename std::decay_t<decltype(counts)>::key_type best{};
    int n = 0;
    // Only a higher count replaces the best, and the map is sorted, so a tie goes to the smallest
    // value: two disks at 5400 and two at 7200 give 5400. No counts give an empty or zero value,
    // which switches the matching check off.
    for (const auto& [v, k] : counts)
      if (k > n) {
        best = v;
        n = k;
      }
    return best;
  };
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& d : disks) {
    // Creates the entry before any skip, so every disk's key is in the answer, if only with an
    // empty list.
    auto& reasons = out[d.key];
    if (d.group.empty()) continue;
    auto g = groups.find(d.group);
    auto size = recommended_sizes.find(d.group);
    // A group is missing here when all its members are faulted, as then nothing was counted for
    // it.
    if (g == groups.end() || size == recommended_sizes.end() || size->second == 0) continue;
    const auto type = most(g->second.types);
    const auto rpm = most(g->second.rpms);
    const auto sector = most(g->second.sector_formats);
    if (!type.empty() && d.type != type) reasons.emplace_back("DISK_INCOMPATIBLE_REASON_DIFFERENT_TYPE");
    if (d.type == disk_type::kHDD && rpm != 0 && d.rpm != rpm)
      reasons.emplace_back(d.rpm < rpm ? "DISK_INCOMPATIBLE_REASON_LOWER_RPM" : "DISK_INCOMPATIBLE_REASON_HIGHER_RPM");
    if (!sector.empty() && d.sector_format != sector) reasons.emplace_back("DISK_INCOMPATIBLE_REASON_SECTOR_FORMAT");
    // The comparison is exact; a single byte over or under gives a reason.
    if (d.size > size->second) reasons.emplace_back("DISK_INCOMPATIBLE_REASON_LARGER_SIZE");
    if (d.size < size->second) reasons.emplace_back("DISK_INCOMPATIBLE_REASON_SMALLER_SIZE");
  }
  return out;
}

}  // namespace tavix::pkg::storage::zfs
