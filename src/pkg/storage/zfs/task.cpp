/*
 * Turns the results of a ZFS task into the one event that tells the rest of the system how it
 * ended. ZfsTaskToEvent picks a converter by the task's name; the converter walks
 * metadata.results, keeps the kinds it knows and derives an overall status from theirs.
 * GetZFSUnexecuted makes placeholder results for the subtasks behind a failed one, and these count
 * only if they are in metadata.results before the conversion. The event can then be published or
 * shown as text. Nothing is shared between calls.
 */
#include "pkg/storage/zfs/task.h"

#include <fmt/format.h>

namespace tavix::pkg::storage::zfs {

namespace {

// The cast drops whatever finer part the system clock carries, so event times hold whole
// microseconds.
Time NowMicros() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// Statuses of single results, compared as exact text; the status of an event comes from
// operation_status instead.
constexpr std::string_view kSuccessful = "successful", kFailed = "failed", kUnexecuted = "unexecuted";

// "failed" with no success, "successful" with no failure, else "partiallySuccessful".
std::string Outcome(int successes, int failures) {
  // Successes are tested first, so 0 and 0 give "failed": a task with no matching result never
  // reports success. 2 and 1 pass both tests and come out as partial.
  if (successes == 0) return std::string(operation_status::kFailed);
  if (failures == 0) return std::string(operation_status::kSuccessful);
  return std::string(operation_status::kPartiallySuccessful);
}

// Sorts group numbers by kind and outcome for the two pool events. An unexecuted group is listed
// as failed, and a status outside the three known ones is left out of every list.
struct GroupLists {
  std::vector<std::int64_t> ok_data, failed_data, ok_meta, failed_meta;
  void Add(bool metadata, int number, const std::string& status) {
    if (status == kSuccessful) {
      (metadata ? ok_meta : ok_data).push_back(number);
    } else if (status == kFailed || status == kUnexecuted) {
      (metadata ? failed_meta : failed_data).push_back(number);
    }
  }
  // Looks at both kinds together: data group 1 done and metadata group 2 failed is partial, and
  // "failed" needs both success lists to be empty.
  std::string Status() const {
    if (ok_data.empty() && ok_meta.empty()) return std::string(operation_status::kFailed);
    if (!failed_data.empty() || !failed_meta.empty()) return std::string(operation_status::kPartiallySuccessful);
    return std::string(operation_status::kSuccessful);
  }
};

// Gives null when the result holds another type. The pointer looks into the result itself, so it
// is valid only as long as that result is.
template <typename T>
const T* As(const ZfsSubTaskResult& r) {
  return std::get_if<T>(&r);
}

// Several subtasks share the one ZfsStepResult type, so the type alone does not identify the step
// and the kind must match too.
const ZfsStepResult* Step(const ZfsSubTaskResult& r, std::string_view kind) {
  const auto* s = std::get_if<ZfsStepResult>(&r);
  return s && s->kind == kind ? s : nullptr;
}

// Creating the pool also creates its first data group, so that result counts as a group: create 1
// successful, vdev 2 failed and special vdev 3 unexecuted give {1}, {2} and failed metadata {3},
// with a partial status.
PoolAddedEvent ToPoolAdded(const ZfsTask& t) {
  GroupLists lists;
  PoolAddedEvent e{.pool_number = t.metadata.pool_number, .disks = t.metadata.disks, .timestamp = NowMicros()};
  for (const auto& r : t.metadata.results) {
    if (const auto* c = As<ZfsCreatePoolResult>(r)) {
      lists.Add(false, c->raid_group_number, c->status);
      // The new pool's ID is known only from the creation result; without one the field keeps its
      // default.
      e.pool_id = c->pool_id;
    } else if (const auto* v = As<ZfsAddVdevResult>(r)) {
      lists.Add(false, v->vdev_number, v->status);
    } else if (const auto* m = As<ZfsAddSpecialVdevResult>(r)) {
      lists.Add(true, m->vdev_number, m->status);
    }
  }
  // The lists are copied, not moved, because Status() still reads them below; emptied lists would
  // turn a success into "failed".
  e.successful_raid_groups = lists.ok_data;
  e.failed_raid_groups = lists.failed_data;
  e.successful_metadata_groups = lists.ok_meta;
  e.failed_metadata_groups = lists.failed_meta;
  e.status = lists.Status();
  return e;
}

PoolUpdatedEvent ToPoolUpdated(const ZfsTask& t) {
  GroupLists lists;
  PoolUpdatedEvent e{.pool_number = t.metadata.pool_number, .pool_id = t.metadata.pool_id, .timestamp = NowMicros()};
  for (const auto& r : t.metadata.results) {
    if (const auto* v = As<ZfsAddVdevResult>(r)) {
      lists.Add(false, v->vdev_number, v->status);
    } else if (const auto* m = As<ZfsAddSpecialVdevResult>(r)) {
      lists.Add(true, m->vdev_number, m->status);
    } else if (const auto* x = As<ZfsExpandVdevResult>(r)) {
      // Every group type other than data is filed as metadata, an empty one included, so whoever
      // makes such a result must set the type.
      lists.Add(x->group_type != kGroupData, x->vdev_number, x->status);
    } else if (const auto* y = As<ZfsExpandReplaceDiskResult>(r)) {
      lists.Add(y->group_type != kGroupData, y->vdev_number, y->status);
    }
  }
  e.successful_raid_groups = lists.ok_data;
  e.failed_raid_groups = lists.failed_data;
  e.successful_metadata_groups = lists.ok_meta;
  e.failed_metadata_groups = lists.failed_meta;
  e.status = lists.Status();
  if (e.status == operation_status::kPartiallySuccessful)
    e.partially_successful_type = std::string(partially_type::kExpandPartiallySuccessful);
  return e;
}

PoolRemovedEvent ToPoolRemoved(const ZfsTask& t) {
  int ok = 0, failed = 0;
  for (const auto& r : t.metadata.results) {
    const auto* s = Step(r, zfs_subtask::kDeletePool);
    // Deleting the pool and reassigning the cache are the two steps that decide the outcome.
    // Whatever is not successful counts as failed, placeholders included: a deleted pool with an
    // unexecuted reassignment is partial.
    if (!s) s = Step(r, zfs_subtask::kReassignCache);
    if (!s) continue;
    (s->status == kSuccessful ? ok : failed)++;
  }
  return {.pool_number = t.metadata.pool_number,
          .pool_id = t.metadata.pool_id,
          .pool_old_status = t.metadata.pool_status,
          .status = Outcome(ok, failed),
          .has_cache = t.metadata.has_cache,
          .timestamp = NowMicros()};
}

// The values are matched by position, so their order must follow the fields of DiskName.
DiskName NameOf(const DiskLocation& l) { return {l.disk_type, l.slot_id, l.enclosure_type, l.enclosure_index}; }

DiskReplacedEvent ToDiskReplaced(const ZfsTask& t) {
  DiskReplacedEvent e{.timestamp = NowMicros()};
  int ok = 0, failed = 0;
  for (const auto& r : t.metadata.results) {
    const auto* x = As<ZfsReplaceDiskResult>(r);
    if (!x) continue;
    // An entry is either successful or failed; a placeholder is reported as failed, with the
    // default pool ID and locations, since it carries only its vdev number.
    const bool success = x->status == kSuccessful;
    (success ? ok : failed)++;
    e.replaces.push_back({.pool_id = x->pool_id,
                          .old_disk_name = NameOf(x->old_location),
                          .new_disk_name = NameOf(x->new_location),
                          .status = std::string(success ? operation_status::kSuccessful : operation_status::kFailed)});
  }
  e.status = Outcome(ok, failed);
  return e;
}

DiskHotSpareUpdatedEvent ToHotSpare(const ZfsTask& t, std::string_view kind, std::string_view action) {
  int ok = 0, failed = 0;
  for (const auto& r : t.metadata.results) {
    const auto* s = Step(r, kind);
    if (!s) continue;
    if (s->status == kSuccessful) ++ok;
    // One success beside a placeholder is therefore "successful", where removing a pool would
    // report it as partial. Placeholders alone still give "failed", through the 0 and 0 case of
    // Outcome.
    if (s->status == kFailed) ++failed;  // a placeholder counts as neither
  }
  return {.slot_id = t.metadata.slot_id,
          .type = t.metadata.disk_type,
          .status = Outcome(ok, failed),
          .action = std::string(action),
          .timestamp = NowMicros()};
}

// The caller sets the status to "failed" beforehand and a successful result raises it. Nothing
// lowers it again, so cache events have no partial outcome.
template <typename E>
void TakeCacheResults(const ZfsTask& t, std::string_view kind, E& e, bool keep_empty_pools) {
  for (const auto& r : t.metadata.results) {
    const auto* s = Step(r, kind);
    if (!s) continue;
    // The flag matters when a result has no pool IDs: with it set, the empty list replaces what an
    // earlier result gave; without it, the earlier IDs stay.
    if (keep_empty_pools || !s->pool_ids.empty()) e.pool_ids = s->pool_ids;
    // Compiled only for event types that have a slot_ids field, so one template serves them all.
    if constexpr (requires { e.slot_ids; }) e.slot_ids = s->slot_ids;
    if (s->status == kSuccessful) e.status = std::string(operation_status::kSuccessful);
  }
}

}  // namespace

// A task name not listed here has no event and gives nullopt, which the caller must expect.
std::optional<ZfsTaskEvent> ZfsTaskToEvent(const ZfsTask& task) {
  const auto& n = task.name;
  const auto& m = task.metadata;
  const std::string failed(operation_status::kFailed);
  const std::string read_only(cache_mode::kReadOnly);
  if (n == zfs_task::kCreatePool) return ToPoolAdded(task);
  if (n == zfs_task::kUpdatePool) return ToPoolUpdated(task);
  if (n == zfs_task::kDeletePool) return ToPoolRemoved(task);
  if (n == zfs_task::kReplaceDisk) return ToDiskReplaced(task);
  if (n == zfs_task::kAssignHotspare) return ToHotSpare(task, zfs_subtask::kAssignHotSpare, hot_spare_action::kAssigned);
  if (n == zfs_task::kRemoveHotspare) return ToHotSpare(task, zfs_subtask::kRemoveHotSpare, hot_spare_action::kRemoved);
  if (n == zfs_task::kCreateCache) {
    CacheAddedEvent e{.pool_numbers = m.pool_numbers, .mode = read_only, .status = failed, .timestamp = NowMicros()};
    TakeCacheResults(task, zfs_subtask::kCreateCache, e, true);
    return e;
  }
  if (n == zfs_task::kUpdateCache) {
    CacheUpdatedEvent e{.pool_numbers = m.pool_numbers, .old_mode = read_only, .mode = read_only, .status = failed,
                        .timestamp = NowMicros()};
    TakeCacheResults(task, zfs_subtask::kUpdateCache, e, true);
    return e;
  }
  if (n == zfs_task::kRemoveCache) {
    CacheRemovedEvent e{.pool_numbers = m.pool_numbers, .cache_old_mode = read_only, .cache_old_status = m.cache_status,
                        .status = failed, .timestamp = NowMicros()};
    TakeCacheResults(task, zfs_subtask::kRemoveCache, e, false);
    return e;
  }
  return std::nullopt;
}

// Starts after the failed index, because the failed subtask has a result of its own: with four
// subtasks and a failure at index 1, placeholders are made for 2 and 3. A failure in the last one
// gives an empty list.
std::vector<ZfsSubTaskResult> GetZFSUnexecuted(const ZfsTask& task, std::size_t failed) {
  namespace n = zfs_subtask;
  const std::string un(kUnexecuted);
  std::vector<ZfsSubTaskResult> out;
  for (std::size_t i = failed + 1; i < task.subtasks.size(); ++i) {
    // Each entry is dereferenced unchecked, so the task must hold no null subtasks.
    const auto& s = *task.subtasks[i];
    const auto name = s.Name();
    const int target = s.TargetNumber();
    if (name == n::kCreatePool) {
      out.emplace_back(ZfsCreatePoolResult{.raid_group_number = target, .status = un});
    } else if (name == n::kAddVdev) {
      out.emplace_back(ZfsAddVdevResult{.vdev_number = target, .status = un});
    } else if (name == n::kAddSpecialVdev) {
      out.emplace_back(ZfsAddSpecialVdevResult{.vdev_number = target, .status = un});
    } else if (name == n::kExpandVdev) {
      // The group type travels with the placeholder, so a pending data-group expansion is
      // reported among the data groups.
      out.emplace_back(ZfsExpandVdevResult{.vdev_number = target, .group_type = s.GroupType(), .status = un});
    } else if (name == n::kReplaceDisk) {
      out.emplace_back(ZfsReplaceDiskResult{.vdev_number = target, .status = un});
    } else if (name == n::kExpandReplaceDisk) {
      out.emplace_back(ZfsExpandReplaceDiskResult{.vdev_number = target, .group_type = s.GroupType(), .status = un});
    } else if (name == n::kDeletePool || name == n::kAssignHotSpare || name == n::kRemoveHotSpare ||
               name == n::kCreateCache || name == n::kRemoveCache || name == n::kUpdateCache ||
               name == n::kReassignCache || name == n::kDedupTableQuota || name == n::kScrubStart ||
               name == n::kScrubPause || name == n::kScrubResume || name == n::kScrubStop) {
      // The kind is kept because Step() finds these results by it. A subtask name in none of the
      // branches gets no placeholder, so the list can be shorter than the number of subtasks left.
      out.emplace_back(ZfsStepResult{.kind = std::string(name), .status = un});
    }
  }
  return out;
}

void PublishZfsTaskEvent(const EventBus& bus, const ZfsTaskEvent& event) {
  // The branch is chosen at compile time for each event type. A type added to the variant without
  // a line here would compile and publish nothing.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PoolAddedEvent>) bus.Publish(events::kPoolAdded, e);
        if constexpr (std::is_same_v<T, PoolUpdatedEvent>) bus.Publish(events::kPoolUpdated, e);
        if constexpr (std::is_same_v<T, PoolRemovedEvent>) bus.Publish(events::kPoolRemoved, e);
        if constexpr (std::is_same_v<T, DiskReplacedEvent>) bus.Publish(events::kDiskReplaced, e);
        if constexpr (std::is_same_v<T, DiskHotSpareUpdatedEvent>) bus.Publish(events::kDiskHotSpareUpdated, e);
        if constexpr (std::is_same_v<T, CacheAddedEvent>) bus.Publish(events::kCacheAdded, e);
        if constexpr (std::is_same_v<T, CacheUpdatedEvent>) bus.Publish(events::kCacheUpdated, e);
        if constexpr (std::is_same_v<T, CacheRemovedEvent>) bus.Publish(events::kCacheRemoved, e);
      },
      event);
}

std::string ShowZfsTaskEvent(const ZfsTaskEvent& event) {
  // Indexed by the variant's position, so the names must stand in the order of its types, one for
  // each; a new event type needs its name here as well.
  static constexpr std::string_view kNames[] = {"pool.added",  "pool.updated", "pool.removed",  "disk.replaced",
                                                "disk.hotspare.updated", "cache.added", "cache.updated", "cache.removed"};
  const auto status = std::visit([](const auto& e) { return e.status; }, event);
  return fmt::format("{} (status {})", kNames[event.index()], status);
}

}  // namespace tavix::pkg::storage::zfs
