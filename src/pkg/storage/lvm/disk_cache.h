// The disks of the console's slots (or of its SSD cache slots) as the firmware last showed
// them. A fresh slot list is merged in with the state, analytics and statistics events it
// causes; the events go out after the cache's lock is released, in merge order.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/storage/bus.h"
#include "pkg/storage/lvm/model.h"

namespace tavix::pkg::storage::lvm {

// Whether a device answers SMART self-test capability queries. Runs a tool: never called
// with a cache lock held.
using SmartSupportProbe = std::function<bool(const std::string& device)>;
// The newest finished SMART test of a slot with that serial.
using LatestSmartTest =
    std::function<std::optional<SmartTestDB>(const std::string& slot_id, bool is_cache_slot, const std::string& serial)>;

struct DiskUpdateInputs {
  std::map<std::string, int> pool_numbers;                  // by pool id
  std::map<std::string, std::uint64_t> recommended_sizes;  // by RAID group id
  LatestSmartTest latest_smart_test;                        // may be empty
};

class DiskCache {
 public:
  DiskCache(bool is_cache_slots, std::chrono::nanoseconds debounce_period, SmartSupportProbe probe)
      : is_cache_slots_(is_cache_slots), debounce_period_(debounce_period), probe_(std::move(probe)) {}

  [[nodiscard]] bool IsCacheSlots() const { return is_cache_slots_; }
  [[nodiscard]] std::vector<Disk> ToDisks() const;
  [[nodiscard]] std::vector<CacheSlot> ToCacheSlots() const;
  [[nodiscard]] std::optional<DiskRecord> Get(const std::string& slot_id) const;
  [[nodiscard]] std::map<std::string, DiskName> DeviceNameMap() const;
  [[nodiscard]] std::map<std::string, DiskName> DeviceToDiskName() const;
  [[nodiscard]] std::map<std::string, std::uint64_t> DiskSizeMap() const;
  [[nodiscard]] std::map<std::string, std::vector<std::string>> DiskRiskReasonsMap() const;
  // Slot ids whose SMART-health window is open, sorted as text.
  [[nodiscard]] std::vector<std::string> OpenSmartHealthWindows() const;
  // Effective state by device, for the disks that have one.
  [[nodiscard]] std::map<std::string, DiskState> StatesByDevice() const;

  // Merges a fresh list (from ConvertSlotDisksToDisks) and publishes what changed.
  void UpdateDisks(std::vector<DiskRecord> fresh, const EventBus& bus, const DiskUpdateInputs& in,
                   SteadyTime now = std::chrono::steady_clock::now());
  // Re-assigns pool membership by device.
  void UpdatePools(const std::map<std::string, std::string>& pool_by_device,
                   const std::map<std::string, std::string>& group_by_device);

 private:
  const bool is_cache_slots_;
  const std::chrono::nanoseconds debounce_period_;
  SmartSupportProbe probe_;
  // Keeps merges and their publications in order; never held by a reader.
  std::mutex merge_mu_;
  mutable std::shared_mutex mu_;
  std::map<std::string, DiskRecord> disks_;
  std::map<std::string, DiskName> device_to_disk_name_;
};

}  // namespace tavix::pkg::storage::lvm
