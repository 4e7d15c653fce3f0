/*
 * Keeps one record per slot, merges each new scan into the records and tells the event bus what
 * changed. Three locks are taken in a fixed order: merge_mu_ puts the merges in sequence, mu_
 * guards the records, and threads_mu_ guards the list of check threads. Slow lookups and
 * publishing happen with mu_ released, so readers are not held up; events are gathered under the
 * lock and sent afterwards. For cache slots, a membership update also starts a delayed check on
 * its own thread, which marks a slot that still serves no pool. Stopping cancels and joins these
 * threads.
 */
#include "pkg/storage/lvm/disk_cache.h"

#include <algorithm>
#include <set>
#include <type_traits>

namespace tavix::pkg::storage::lvm {

namespace {

// Cuts finer clock ticks down to microseconds; the stat events are stamped with it.
Time NowMicros() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// Two empty values are equal, but an empty one differs from 0, so a life span that appears or
// vanishes counts as a change.
bool SameLifeSpan(const std::optional<std::uint32_t>& a, const std::optional<std::uint32_t>& b) { return a == b; }

// What project gives for every record that has a device, keyed by that device.
template <typename F>
auto ByDevice(const std::map<std::string, DiskRecord>& disks, F project) {
  // decay_t makes the map hold values and not references, so the result stays valid after the
  // caller lets go of mu_. The caller must hold that lock during the call.
  std::map<std::string, std::decay_t<std::invoke_result_t<F, const DiskRecord&>>> out;
  // If two records name the same device, the one with the later slot id in text order overwrites
  // the other.
  for (const auto& [id, d] : disks)
    if (!d.device.empty()) out[d.device] = project(d);
  return out;
}

}  // namespace

std::vector<Disk> DiskCache::ToDisks() const {
  std::shared_lock lock(mu_);
  std::vector<Disk> out;
  for (const auto& [id, d] : disks_) out.push_back(d.ToDisk());  // the map's order is the text order
  return out;
}

// Takes no lock of its own: ToDisks does, and a thread must not lock a shared mutex it already
// holds.
std::vector<CacheSlot> DiskCache::ToCacheSlots() const {
  std::vector<CacheSlot> out;
  for (auto& d : ToDisks()) {
    CacheSlot c;
    // Moves only the Disk part over; the fields CacheSlot adds keep their defaults.
    static_cast<Disk&>(c) = std::move(d);
    out.push_back(std::move(c));
  }
  return out;
}

// Returns a copy, so the caller sees the record as it was at this moment and can't change the
// cache through it.
std::optional<DiskRecord> DiskCache::Get(const std::string& slot_id) const {
  std::shared_lock lock(mu_);
  auto it = disks_.find(slot_id);
  if (it == disks_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, DiskName> DiskCache::DeviceNameMap() const {
  std::shared_lock lock(mu_);
  return ByDevice(disks_, [](const DiskRecord& d) { return d.Name(); });
}

// Unlike DeviceNameMap, which reads the present records, this map gathers names over time.
// UpdateDisks adds or overwrites entries but takes none out, so a device that has left its slot
// can still be named.
std::map<std::string, DiskName> DiskCache::DeviceToDiskName() const {
  std::shared_lock lock(mu_);
  return device_to_disk_name_;
}

std::map<std::string, std::uint64_t> DiskCache::DiskSizeMap() const {
  std::shared_lock lock(mu_);
  return ByDevice(disks_, [](const DiskRecord& d) { return d.size; });
}

std::map<std::string, std::vector<std::string>> DiskCache::DiskRiskReasonsMap() const {
  std::shared_lock lock(mu_);
  return ByDevice(disks_, [](const DiskRecord& d) { return d.risk_reasons; });
}

// Reports the flags as the last merge left them; the clock is not consulted, so a window whose
// period has run out is listed until the next sample closes it.
std::vector<std::string> DiskCache::OpenSmartHealthWindows() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, d] : disks_)
    if (d.smart_health.active) out.push_back(id);
  return out;
}

std::map<std::string, DiskState> DiskCache::StatesByDevice() const {
  std::shared_lock lock(mu_);
  return ByDevice(disks_, [](const DiskRecord& d) { return d.State(); });
}

// Merges a scan in three steps: find out what needs a slow lookup, do the lookups unlocked, then
// update the records and collect events. Slots absent from fresh are left as they are and nothing
// is erased, so an emptied slot has to arrive as a record of its own.
void DiskCache::UpdateDisks(std::vector<DiskRecord> fresh, const EventBus& bus, const DiskUpdateInputs& in,
                            SteadyTime now) {
  // Held to the end of the function. Serial and device are written only under this mutex, so the
  // choices made below stay right while mu_ is released in between.
  std::lock_guard merge(merge_mu_);

  // The SMART support probe runs a tool: find out which records need it, run it with no
  // lock held, then merge.
  std::map<std::string, bool> supported;  // by device
  {
    std::set<std::string> probe;
    std::shared_lock lock(mu_);
    for (const auto& r : fresh) {
      if (r.device.empty()) continue;
      auto it = disks_.find(r.slot_id);
      const bool same_serial = it != disks_.end() && (r.serial.empty() || r.serial == it->second.serial);
      // A new slot, another disk or a changed device name calls for a probe. For a record already
      // known with the same disk and device the stored answer is kept.
      if (it == disks_.end() || !same_serial || it->second.device != r.device) probe.insert(r.device);
    }
    lock.unlock();
    // Without a probe function every device counts as unsupported.
    for (const auto& dev : probe) supported[dev] = probe_ ? probe_(dev) : false;
  }
  auto support_of = [&](const std::string& dev) {
    auto it = supported.find(dev);
    return it != supported.end() && it->second;
  };
  // Without a lookup function or a serial there is nothing to ask for, and the slot simply has no
  // latest test.
  auto latest = [&](const DiskRecord& r) -> std::optional<SmartTestDB> {
    if (!in.latest_smart_test || r.serial.empty()) return std::nullopt;
    return in.latest_smart_test(r.slot_id, is_cache_slots_, r.serial);
  };
  // The SMART-test lookup reads the database: done before the lock as well.
  std::map<std::string, std::optional<SmartTestDB>> latest_tests;  // by slot id
  {
    std::shared_lock lock(mu_);
    // The pointers lead into fresh, not into disks_, so they survive the unlock. The serial
    // comparison is the one used again in the merge, which means every result read there has been
    // looked up here.
    std::vector<const DiskRecord*> need;
    for (const auto& r : fresh) {
      auto it = disks_.find(r.slot_id);
      if (it == disks_.end() || r.serial != it->second.serial) need.push_back(&r);
    }
    lock.unlock();
    for (const auto* r : need) latest_tests[r->slot_id] = latest(*r);
  }

  std::vector<DiskStateChangedEvent> state_events;
  std::vector<AnalyticsDiskStateChangedEvent> analytics;
  std::vector<DiskStatUpdatedEvent> stats;
  std::map<std::string, std::vector<DiskName>> by_sector_format;
  {
    std::unique_lock lock(mu_);
    for (auto& r : fresh) {
      auto it = disks_.find(r.slot_id);
      // A slot seen for the first time enters without any event. It has no earlier bad state
      // either, so a first reading that SMART access may explain opens a window at once.
      if (it == disks_.end()) {
        r.smart_test_supported = support_of(r.device);
        r.latest_smart_test = latest_tests[r.slot_id];
        r.smart_health.Refresh(now, r.new_sample, false, debounce_period_);
        // The name has to be taken before the record is moved into the map.
        if (!r.device.empty() && !r.type.empty()) device_to_disk_name_[r.device] = r.Name();
        disks_.emplace(r.slot_id, std::move(r));
        continue;
      }
      DiskRecord& d = it->second;
      // Taken before any field changes. This is the state shown to users of the cache, not
      // raw_state, so a reading hidden by the SMART window causes no event until the window
      // closes.
      const DiskState old_state = d.State();
      DiskStateChangedEvent ev{.slot_id = d.slot_id,
                               .enclosure_type = d.enclosure_type,
                               .enclosure_index = d.enclosure_index,
                               .old_state = old_state,
                               .is_global_hot_spare = d.is_global_hot_spare,
                               .risk_reasons = r.risk_reasons,
                               .size = r.size,
                               .rpm = r.rpm,
                               .sector_format = r.sector_format};
      AnalyticsDiskStateChangedEvent an{
          .model = r.model, .firmware_version = r.firmware, .old_state = old_state, .risk_reasons = r.risk_reasons};
      // A fresh record without a type would leave the event without one, so the last known type
      // stands in; the recommended size is looked up by it further down.
      ev.type = r.type.empty() ? d.type : r.type;
      const bool new_spare = r.is_global_hot_spare && !d.is_global_hot_spare;
      const bool removed_spare = !r.is_global_hot_spare && d.is_global_hot_spare;
      // Gathers the sector formats in use by pool disks. A disk that has just become a spare is
      // left out, since it is to be compared with them.
      if (!new_spare && !r.pool_id.empty()) by_sector_format[r.sector_format].push_back(r.Name());
      const bool serial_changed = !r.serial.empty() && r.serial != d.serial;

      // A cache slot being taken out of its cache reads "foreign" for a moment: kept out.
      if (!d.is_executing && !(cache_removing_ && r.raw_state == disk_state::kForeign)) {
        // A different disk must not inherit the window of the one before it.
        if (serial_changed) d.smart_health.Reset();
        // A slot already shown as degraded gets no new window, or it would jump back to healthy
        // for a while. After a disk swap the old state belongs to the former disk and does not
        // count.
        const bool was_bad = !serial_changed && Degraded(old_state);
        d.raw_state = r.raw_state;
        d.smart_health.Refresh(now, r.new_sample, was_bad, debounce_period_);
      }

      bool stats_changed = false;
      // An unset timestamp means the scan brought no I/O figures; the previous ones are kept
      // instead of being overwritten with nothing.
      if (r.io_stat.timestamp != Time{}) {
        stats_changed = r.io_stat.timestamp != d.io_stat.timestamp;
        d.io_stat = r.io_stat;
      }
      // Read before the fields below are overwritten, so that old and new values are compared.
      const auto old_life = d.LifeSpan();
      if (r.temperature != d.temperature || r.bad_sector_count != d.bad_sector_count ||
          !SameLifeSpan(old_life, r.LifeSpan()))
        stats_changed = true;

      if (r.serial == d.serial) {
        if (r.device != d.device) d.smart_test_supported = support_of(r.device);
      } else {
        d.latest_smart_test = latest_tests[r.slot_id];
        d.smart_test_supported = support_of(r.device);
      }

      // r.slot is moved away here, so nothing below may read it. raw_state is not in this list
      // because it is set only under the condition above. The executing flag and the dangling
      // marks belong to the cache, not to the scan, and survive the merge.
      d.slot = std::move(r.slot);
      d.device = r.device;
      d.pool_id = r.pool_id;
      d.raid_group_id = r.raid_group_id;
      d.is_global_hot_spare = r.is_global_hot_spare;
      d.is_local_hot_spare = r.is_local_hot_spare;
      d.type = r.type;
      d.rpm = r.rpm;
      d.model = r.model;
      d.size = r.size;
      d.sata = r.sata;
      d.ata = r.ata;
      d.nvme_version = r.nvme_version;
      d.firmware = r.firmware;
      d.sector_format = r.sector_format;
      d.serial = r.serial;
      d.temperature = r.temperature;
      d.power_on_hours = r.power_on_hours;
      d.bad_sector_count = r.bad_sector_count;
      d.uncorrectable_sector_count = r.uncorrectable_sector_count;
      d.read_error_rate = r.read_error_rate;
      d.smart_read_error_count = r.smart_read_error_count;
      // Has to come before the next line, which replaces the old reasons it compares with.
      const bool investigation_added = HasInvestigationNeeded(r.risk_reasons) && !HasInvestigationNeeded(d.risk_reasons);
      d.risk_reasons = r.risk_reasons;
      d.incompatible_reasons = r.incompatible_reasons;
      d.assignment_state = r.assignment_state;

      const DiskState new_state = d.State();
      ev.new_state = new_state;
      an.new_state = new_state;
      if (!d.device.empty() && !d.type.empty()) device_to_disk_name_[d.device] = d.Name();

      // A disk that repairs before its pool is known has its event held back. Example: "optimal"
      // turns to "repairing" without a pool, so nothing is sent and "optimal" is remembered. The
      // next scan brings the pool; the state is "repairing" before and after, yet restored makes
      // the event due, and it reads "optimal" to "repairing" with the pool's id.
      const bool repairing_no_pool = new_state == disk_state::kRepairing && r.pool_id.empty();
      std::optional<DiskState> restored;
      if (repairing_no_pool && !d.repairing_missing_pool) {
        d.repairing_missing_pool = true;
        d.repairing_missing_pool_old_state = ev.old_state;
      } else if (d.repairing_missing_pool && !repairing_no_pool) {
        restored = d.repairing_missing_pool_old_state;
        d.repairing_missing_pool = false;
      }

      if (stats_changed)
        stats.push_back({.pool_ids = {d.pool_id},
                         .slot_id = d.slot_id,
                         .type = d.type,
                         .serial = d.serial,
                         .is_cache_slots = is_cache_slots_,
                         .temperature = d.temperature,
                         .io_stat = d.io_stat,
                         .bad_sector_count = d.bad_sector_count,
                         .life_span = d.LifeSpan(),
                         .timestamp = NowMicros()});

      // A change of the spare role is reported even when the state stays the same.
      const bool state_due =
          (new_state != old_state && !repairing_no_pool) || new_spare || removed_spare || restored.has_value();
      // Covers a disk that is already at risk and now also needs investigation. It gives way to a
      // state event, so a record yields at most one of the two.
      const bool investigation_due = !state_due && investigation_added && new_state == disk_state::kAtRisk;
      if (state_due || investigation_due) {
        if (restored) ev.old_state = *restored;
        auto pn = in.pool_numbers.find(r.pool_id);
        // Number 0 stands for a disk whose pool is not in the map.
        ev.pool_number = pn == in.pool_numbers.end() ? 0 : pn->second;
        ev.pool_id = r.pool_id;
        ev.is_new_global_hot_spare = new_spare;
        ev.is_removed_global_hot_spare = removed_spare;
        ev.investigation_needed_added = investigation_due;
        state_events.push_back(std::move(ev));
      }
      // Analytics follow the plain change of state; the hold-back for a missing pool does not
      // apply to them.
      if (an.old_state != an.new_state) analytics.push_back(std::move(an));
    }

    // Worked out after the loop, when all records carry their new groups. Each disk type gets the
    // largest size recommended for any group of its disks: groups at 400 and 800 give 800. Disks
    // without a known group add 0.
    std::map<DiskType, std::uint64_t> largest;
    for (const auto& [id, d] : disks_) {
      auto rs = in.recommended_sizes.find(d.raid_group_id);
      std::uint64_t size = rs == in.recommended_sizes.end() ? 0 : rs->second;
      largest[d.type] = std::max(largest[d.type], size);
    }
    for (auto& ev : state_events) {
      ev.recommended_disk_size = largest[ev.type];
      if (ev.is_new_global_hot_spare) {
        // Size is judged before the sector format: a spare of 2000 against a recommended 4000 is
        // "smaller" whatever its format. With no recommendation the limit is 0 and no spare falls
        // below it.
        if (ev.size < ev.recommended_disk_size) {
          ev.limited_global_hot_spare_type = std::string(limited_hot_spare::kSmaller);
        } else if (by_sector_format.size() <= 1) {
          ev.limited_global_hot_spare_type = std::string(limited_hot_spare::kNone);
        } else {
          ev.limited_global_hot_spare_type = std::string(limited_hot_spare::kSectorNotSupported);
        }
        ev.same_sector_format_disk_names = by_sector_format[ev.sector_format];
      }
    }
  }

  // mu_ is free by now but merge_mu_ is still held, so the events of one merge go out before the
  // next merge begins.
  const auto& state_event = is_cache_slots_ ? events::kCacheSlotStateChanged : events::kDiskStateChanged;
  for (auto& ev : state_events) bus.Publish(state_event, std::move(ev));
  for (auto& an : analytics) bus.Publish(events::kAnalyticsDiskStateChanged, std::move(an));
  for (auto& st : stats) bus.Publish(events::kDiskStatUpdated, std::move(st));
}

// Both maps must be complete, since a device missing from them loses its pool or group. A null bus
// still updates the records and only drops the events. The pointer is also handed to the check
// threads, so the bus has to outlive them.
void DiskCache::UpdatePools(const std::map<std::string, std::string>& pool_by_device,
                            const std::map<std::string, std::string>& group_by_device, const EventBus* bus) {
  std::vector<DiskStateChangedEvent> changed;
  std::vector<AnalyticsDiskStateChangedEvent> analytics;
  {
    std::lock_guard merge(merge_mu_);
    std::unique_lock lock(mu_);
    for (auto& [id, d] : disks_) {
      auto p = pool_by_device.find(d.device);
      auto g = group_by_device.find(d.device);
      d.pool_id = p == pool_by_device.end() ? std::string() : p->second;
      d.raid_group_id = g == group_by_device.end() ? std::string() : g->second;
      // The membership is set by now, which CheckDangling relies on. Plain disk slots are never
      // checked, and while a cache is being added or removed no check is started or cancelled
      // here.
      if (!is_cache_slots_ || cache_adding_ || cache_removing_) continue;
      if (auto ev = CheckDangling(d, bus)) {
        analytics.push_back({.model = d.model, .firmware_version = d.firmware, .old_state = ev->old_state,
                             .new_state = ev->new_state});
        changed.push_back(std::move(*ev));
      }
    }
  }
  if (!bus) return;
  const auto& state_event = is_cache_slots_ ? events::kCacheSlotStateChanged : events::kDiskStateChanged;
  for (auto& ev : changed) bus->Publish(state_event, std::move(ev));
  for (auto& an : analytics) bus->Publish(events::kAnalyticsDiskStateChanged, std::move(an));
}

// old_state is the state at the time of the call, so call this before changing the record and fill
// in new_state afterwards.
DiskStateChangedEvent DiskCache::StateEvent(const DiskRecord& d) const {
  return {.slot_id = d.slot_id,
          .enclosure_type = d.enclosure_type,
          .enclosure_index = d.enclosure_index,
          .old_state = d.State(),
          .is_global_hot_spare = d.is_global_hot_spare,
          .type = d.type,
          .risk_reasons = d.risk_reasons,
          .size = d.size,
          .rpm = d.rpm,
          .sector_format = d.sector_format};
}

namespace {
// Assigned by the firmware, serving no pool, and healthy: the leftover of a cache.
bool DanglingCandidate(const DiskRecord& d) {
  // Asked twice: when a check is started and again when its delay is over.
  return d.assignment_state == v2::DISK_ASSIGNMENT_STATE_ASSIGNED && d.pool_id.empty() &&
         d.ReportedState() == disk_state::kOptimal;
}
}  // namespace

// Call with merge_mu_ and mu_ held. A candidate's first pass starts one check and sets the pending
// mark, later passes leave it alone, and a slot that stops being a candidate loses its check and
// both marks. Starting a check changes no state yet, so an event comes back only when the shown
// state changes.
std::optional<DiskStateChangedEvent> DiskCache::CheckDangling(DiskRecord& d, const EventBus* bus) {
  auto ev = StateEvent(d);
  if (!DanglingCandidate(d)) {
    if (auto it = dangling_.find(d.slot_id); it != dangling_.end()) {
      it->second->cancel();
      dangling_.erase(it);
    }
    d.dangling_check_pending = false;
    d.is_dangling_cache_slot = false;
  } else if (!d.is_dangling_cache_slot && !d.dangling_check_pending) {
    std::lock_guard tl(threads_mu_);
    // Set by the destructor; from then on no thread may be added, as nobody would join it.
    if (!stopped_) {
      auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
      // The pointer also serves as the check's identity: the thread compares it with the entry in
      // dangling_ to learn whether it has been replaced.
      auto check = std::make_shared<DanglingCheck>(DanglingCheck{cancel});
      dangling_[d.slot_id] = check;
      d.dangling_check_pending = true;
      // Joins only threads that have announced their end. Waiting here for one still at work could
      // block for good, as it may need the locks held by this caller.
      std::erase_if(threads_, [](CheckThread& t) {
        if (!t.done->load()) return false;
        t.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The thread uses this, so the cache must not go away before it is joined. The flag is its
      // last action and is shared, so both the thread and the list keep it alive.
      threads_.push_back({done, std::thread([this, ctx = ctx, slot = d.slot_id, check, bus, done] {
                            DanglingAfter(ctx, slot, check, bus);
                            done->store(true);
                          })});
    }
  }
  ev.new_state = d.State();
  if (ev.new_state == ev.old_state) return std::nullopt;
  return ev;
}

void DiskCache::DanglingAfter(pellix::Context ctx, std::string slot_id, std::shared_ptr<DanglingCheck> check,
                              const EventBus* bus) {
  // The wait holds no lock; a cancelled wait ends the thread here.
  if (!clock_.Sleep(ctx, kDanglingCacheSlotDelay)) return;
  std::optional<DiskStateChangedEvent> ev;
  AnalyticsDiskStateChangedEvent an;
  {
    std::lock_guard merge(merge_mu_);
    std::unique_lock lock(mu_);
    auto it = dangling_.find(slot_id);
    // A check cancelled while it woke up, or replaced by a newer one, changes nothing.
    if (ctx.Done() || it == dangling_.end() || it->second != check) return;
    dangling_.erase(it);
    auto d = disks_.find(slot_id);
    if (d == disks_.end()) return;
    auto e = StateEvent(d->second);
    d->second.dangling_check_pending = false;
    // Tested again because UpdateDisks may have changed the slot's pool or state during the wait,
    // and it does not cancel checks. The pending mark goes either way, so a later membership pass
    // can start a new check.
    if (DanglingCandidate(d->second)) d->second.is_dangling_cache_slot = true;
    e.new_state = d->second.State();
    an = {.model = d->second.model, .firmware_version = d->second.firmware, .old_state = e.old_state,
          .new_state = e.new_state};
    if (e.new_state != e.old_state) ev = std::move(e);
  }
  if (!ev || !bus) return;
  bus->Publish(is_cache_slots_ ? events::kCacheSlotStateChanged : events::kDiskStateChanged, *ev);
  bus->Publish(events::kAnalyticsDiskStateChanged, an);
}

// Publishes nothing and leaves that to the caller. Every matching slot yields an event, even one
// whose old and new state are equal.
std::vector<DiskStateChangedEvent> DiskCache::ClearDangling(const std::vector<std::string>& devices) {
  std::vector<DiskStateChangedEvent> out;
  std::lock_guard merge(merge_mu_);
  std::unique_lock lock(mu_);
  for (auto& [id, d] : disks_) {
    if (std::find(devices.begin(), devices.end(), d.device) == devices.end()) continue;
    auto ev = StateEvent(d);
    d.is_dangling_cache_slot = false;
    d.dangling_check_pending = false;
    if (auto it = dangling_.find(id); it != dangling_.end()) {
      it->second->cancel();
      dangling_.erase(it);
    }
    ev.new_state = d.State();
    out.push_back(std::move(ev));
  }
  return out;
}

pellix::Result<DiskState> DiskCache::UpdateState(const std::string& slot_id, const DiskState& state,
                                                 const EventBus& bus) {
  // The merge mutex keeps this change and its events in order with the merges; the data
  // lock is released before publishing, as subscribers write the database.
  std::lock_guard merge(merge_mu_);
  DiskStateChangedEvent ev;
  AnalyticsDiskStateChangedEvent an;
  DiskState previous;
  {
    std::unique_lock lock(mu_);
    auto it = disks_.find(slot_id);
      if (it == disks_.end()) return pellix::Fail(pellix::Error(ErrDiskNotFound, "disk not found: " + slot_id));
    auto& d = it->second;
    previous = d.State();
    if (d.is_executing) return pellix::Failf("disk {} is executing", slot_id);
    ev = StateEvent(d);
    an = {.model = d.model, .firmware_version = d.firmware, .old_state = previous, .new_state = state,
          .risk_reasons = d.risk_reasons};
    // A converting disk is locked against change: merges leave its raw_state alone and further
    // calls here fail until SetExecuting clears the flag.
    if (state == disk_state::kConverting) d.is_executing = true;
    d.raw_state = state;
    ev.new_state = state;
  }
  bus.Publish(is_cache_slots_ ? events::kCacheSlotStateChanged : events::kDiskStateChanged, ev);
  bus.Publish(events::kAnalyticsDiskStateChanged, an);
  return previous;
}

// Type and serial are read under the same lock as the write, so they belong to the record that
// received the row. An unknown slot gives nothing.
std::optional<std::pair<DiskType, std::string>> DiskCache::SetLatestSmartTest(const std::string& slot_id,
                                                                              const SmartTestDB& row) {
  std::unique_lock lock(mu_);
  auto it = disks_.find(slot_id);
  if (it == disks_.end()) return std::nullopt;
  it->second.latest_smart_test = row;
  return std::make_pair(it->second.type, it->second.serial);
}

// Clearing the flag leaves raw_state as it was; the next merge brings the scanned state in.
bool DiskCache::SetExecuting(const std::string& slot_id, bool executing) {
  std::unique_lock lock(mu_);
  auto it = disks_.find(slot_id);
  if (it == disks_.end()) return false;
  it->second.is_executing = executing;
  return true;
}

void DiskCache::MarkCacheAdding(bool adding) {
  std::unique_lock lock(mu_);
  cache_adding_ = adding;
}
// Besides pausing the dangling checks in UpdatePools, this makes UpdateDisks ignore "foreign"
// readings.
void DiskCache::MarkCacheRemoving(bool removing) {
  std::unique_lock lock(mu_);
  cache_removing_ = removing;
}
bool DiskCache::CacheAdding() const {
  std::shared_lock lock(mu_);
  return cache_adding_;
}
bool DiskCache::CacheRemoving() const {
  std::shared_lock lock(mu_);
  return cache_removing_;
}

// Ends the running checks but leaves the cache usable, so later membership passes may start new
// ones.
void DiskCache::Stop() { Stop(false); }

void DiskCache::Stop(bool final) {
  std::vector<CheckThread> threads;
  {
    std::unique_lock lock(mu_);
    // The pending marks go with their checks; the next membership pass starts them anew.
    for (auto& [id, c] : dangling_) c->cancel();
    dangling_.clear();
    for (auto& [id, d] : disks_) d.dangling_check_pending = false;
    std::lock_guard tl(threads_mu_);
    if (final) stopped_ = true;
    threads.swap(threads_);
  }
  // Joined with mu_ free, because a check that has just woken takes merge_mu_ and mu_ before it
  // sees that it was cancelled. A thread can't join itself, so this must not be called from a
  // check thread.
  for (auto& t : threads) t.thread.join();
}

// The final stop also bars new checks, so no thread is left using the members when they are
// destroyed.
DiskCache::~DiskCache() { Stop(true); }

}  // namespace tavix::pkg::storage::lvm
