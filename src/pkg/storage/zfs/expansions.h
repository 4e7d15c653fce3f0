// Expansion enclosures of a ZFS console: one record per enclosure index as the accessory
// service's enclosure stream reports it (presence, cable link, operational state), the
// public enclosure records, and the enclosure events of each stream message in their
// order: connected or disconnected, status changed, connection state changed, with an
// enclosure's disks passed on before it reads connected.
//
//   ExpansionCache cache;
//   ApplyExpansions(cache, message.peripheral().expansions(), {.update_disks = ..., .remove_disks = ...}, bus);
//   auto infos = cache.Infos();   // by index
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pellix/required.h"
#include "pkg/storage/bus.h"
#include "pkg/storage/records.h"
#include "tavix/firmware/accessory/v1/expansion.pb.h"

namespace tavix::pkg::storage::zfs {

namespace accessory = tavix::firmware::accessory::v1;

// Operational states ("" for an enclosure that is not present).
namespace operational_state {
inline constexpr std::string_view kBooting = "booting", kRunning = "running", kUpgrading = "upgrading",
                                  kShutdown = "shutdown", kError = "error", kUnspecified = "unspecified";
}

struct ExpansionRecord {
  std::uint32_t index = 0;
  bool is_present = false;
  std::string operational_state;
  ExpansionConnectionState connection_state;
  ExpansionDeviceLayout device_layout;
  // "offline" when not present, "updating" while upgrading, else "online".
  [[nodiscard]] ExpansionStatus Status() const;
  [[nodiscard]] ExpansionInfo ToInfo() const;
  bool operator==(const ExpansionRecord&) const = default;
};

// A firmware enclosure (none: index 0, not present) as a record.
[[nodiscard]] ExpansionRecord ConvertExpansion(const accessory::StorageExpansion* e);

struct ExpansionStateChange {
  bool connected = false;
  bool disconnected = false;
  ExpansionStatus old_status, new_status;
  bool connection_changed = false;
  ExpansionConnectionState old_state, new_state;
  bool operator==(const ExpansionStateChange&) const = default;
};

class ExpansionCache {
 public:
  // Stores the record; "detecting" and "unknown" keep the stored connection state (or
  // "disconnected" for a new enclosure), an absent enclosure is "disconnected".
  ExpansionStateChange Update(ExpansionRecord rec);
  // The slot ids of the enclosure's layout; none for an unknown index.
  [[nodiscard]] std::vector<std::string> SlotIDs(std::uint32_t index) const;
  // Every enclosure, smallest index first.
  [[nodiscard]] std::vector<ExpansionInfo> Infos() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::uint32_t, ExpansionRecord> records_;
};

// Required: update_disks and remove_disks (Check, when the enclosures are applied).
struct ExpansionHooks {
  // The slot disks of a present enclosure, before its events.
  std::function<void(std::uint32_t index, const std::vector<tavix::firmware::storage::v2::SlotDisk>& slots)>
      update_disks;
  // The disk records of a disconnected enclosure's slots.
  std::function<void(const std::vector<std::string>& slot_ids)> remove_disks;
  std::function<void(std::string_view line)> debug;  // empty: the messages are not logged

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("zfs::ExpansionHooks", {PX_MEMBER(update_disks), PX_MEMBER(remove_disks)});
  }
};

// Applies one stream message's enclosures in order and publishes their events; refuses
// hooks without their required members (pellix::MissingDependency).
void ApplyExpansions(ExpansionCache& cache,
                     const google::protobuf::RepeatedPtrField<accessory::StorageExpansion>& expansions,
                     const ExpansionHooks& hooks, const EventBus& bus);

// What the incompatibility reasons read of one disk record.
struct DiskProfile {
  std::string key;    // its preferred device key
  std::string group;  // its RAID group, else its metadata group; empty for none
  std::string type;   // "HDD", "SSD"
  std::uint32_t rpm = 0;
  std::string sector_format;
  std::uint64_t size = 0;
  bool faulted = false;  // its state in the pool
};
// The reasons each disk fits its group badly, by device key (an empty list for a disk
// without a group, or whose group has no known recommended size): another type, lower or
// higher rpm, another sector format, larger or smaller than the recommended size. Each
// group's expected values are those most of its members that are not faulted have.
[[nodiscard]] std::map<std::string, std::vector<std::string>> CalculateIncompatibleReasons(
    const std::vector<DiskProfile>& disks, const std::map<std::string, std::uint64_t>& recommended_sizes);

}  // namespace tavix::pkg::storage::zfs
