// The disks of the console's slots (or of its SSD cache slots) as the firmware last showed
// them. A fresh slot list is merged in with the state, analytics and statistics events it
// causes; the events go out after the cache's lock is released, in merge order.
#pragma once

#include <atomic>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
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

// How long an assigned SSD cache slot that serves no pool shows "processing" before it is
// taken for a leftover of another console ("foreign").
inline constexpr std::chrono::seconds kDanglingCacheSlotDelay{600};

class DiskCache {
 public:
  DiskCache(bool is_cache_slots, std::chrono::nanoseconds debounce_period, SmartSupportProbe probe,
            pellix::clock::Clock& clock = pellix::clock::System())
      : is_cache_slots_(is_cache_slots), debounce_period_(debounce_period), probe_(std::move(probe)), clock_(clock) {}
  // Cancels and joins the pending dangling-slot checks.
  ~DiskCache();
  DiskCache(const DiskCache&) = delete;
  DiskCache& operator=(const DiskCache&) = delete;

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
  // Re-assigns pool membership by device. On the cache-slot cache, while no cache is being
  // added or removed, an assigned slot that serves no pool starts the delayed dangling
  // check; the state changes go out on bus after the lock is released.
  void UpdatePools(const std::map<std::string, std::string>& pool_by_device,
                   const std::map<std::string, std::string>& group_by_device, const EventBus* bus = nullptr);

  // The guarded state change: refused with "disk %s is executing" while the disk's
  // executing mark is set; "converting" sets the mark. Publishes the state and analytics
  // events and returns the previous state.
  pellix::Result<DiskState> UpdateState(const std::string& slot_id, const DiskState& state, const EventBus& bus);
  // Keeps the row as the slot's newest SMART test; the slot's type and serial, or nullopt
  // when the slot is unknown.
  std::optional<std::pair<DiskType, std::string>> SetLatestSmartTest(const std::string& slot_id, const SmartTestDB& row);
  // false when the slot is unknown.
  bool SetExecuting(const std::string& slot_id, bool executing);
  void MarkCacheAdding(bool adding);
  void MarkCacheRemoving(bool removing);
  [[nodiscard]] bool CacheAdding() const;
  [[nodiscard]] bool CacheRemoving() const;
  // A slot found dangling is no longer one (its leftover space was cleaned): the mark and a
  // pending check go, and the state events of the slots whose state changed are returned.
  std::vector<DiskStateChangedEvent> ClearDangling(const std::vector<std::string>& devices);
  // Cancels and joins the pending dangling checks.
  void Stop();

 private:
  void Stop(bool final);
  struct DanglingCheck {
    pellix::CancelFunc cancel;
  };
  // Under mu_: one step of the dangling check on d; the event when d's state changed.
  std::optional<DiskStateChangedEvent> CheckDangling(DiskRecord& d, const EventBus* bus);
  void DanglingAfter(pellix::Context ctx, std::string slot_id, std::shared_ptr<DanglingCheck> check,
                     const EventBus* bus);
  DiskStateChangedEvent StateEvent(const DiskRecord& d) const;

  const bool is_cache_slots_;
  const std::chrono::nanoseconds debounce_period_;
  SmartSupportProbe probe_;
  // Keeps merges and their publications in order; never held by a reader.
  std::mutex merge_mu_;
  mutable std::shared_mutex mu_;
  std::map<std::string, DiskRecord> disks_;
  std::map<std::string, DiskName> device_to_disk_name_;
  pellix::clock::Clock& clock_;
  bool cache_adding_ = false;
  bool cache_removing_ = false;
  std::map<std::string, std::shared_ptr<DanglingCheck>> dangling_;  // pending checks by slot id
  std::mutex threads_mu_;
  bool stopped_ = false;
  // A delayed check's thread and whether it has returned; finished ones are joined when the
  // next check starts, so flapping slots do not pile up threads until the stop.
  struct CheckThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::vector<CheckThread> threads_;
};

}  // namespace tavix::pkg::storage::lvm
