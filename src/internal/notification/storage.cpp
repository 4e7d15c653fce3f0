// The storage kinds: one event to the administrators per pool, RAID group, disk, hot
// spare, cache, enclosure, SMART-test, provisioning or throughput change.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "internal/model/basic.h"
#include "internal/drivepath/drivepath.h"
#include "internal/notification/manager.h"
#include "internal/tvdc/quotagroup/quotagroup.h"
#include "internal/tvpath/drivepath.h"
#include "pkg/storage/events.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;
namespace storage = pkg::storage;

// Used for disks and for cache slots alike, so a key changed here changes both events.
json::object DiskStateBody(const storage::DiskStateChangedEvent& e) {
  return json::object{{"slotId", e.slot_id},
                      {"oldState", e.old_state},
                      {"newState", e.new_state},
                      {"isGlobalHotSpare", e.is_global_hot_spare},
                      {"type", e.type},
                      {"riskReasons", json::value_from(e.risk_reasons)},
                      {"poolNumber", e.pool_number},
                      {"recommendedDiskSize", e.recommended_disk_size},
                      {"size", e.size}};
}

// Serves both the offline and the online event; the two differ in their name and in the status
// carried over from the event.
json::object DiskOnOffBody(const storage::DiskOfflinedEvent& e) {
  return json::object{
      {"poolId", e.pool_id}, {"slotId", e.disk_name.slot_id}, {"type", e.disk_name.type}, {"status", e.status}};
}

// Holds the part common to the added, updated and removed cache events. The pool is given both as
// a single number and id and as lists, and the callers add the mode and status keys that differ.
json::object CacheBody(std::int64_t number, const std::vector<std::int64_t>& numbers, const std::string& id,
                       const std::vector<std::string>& ids) {
  return json::object{{"poolNumber", number},
                      {"poolNumbers", json::value_from(numbers)},
                      {"poolId", id},
                      {"poolIds", json::value_from(ids)}};
}

}  // namespace

// Name and payload go out as the caller gives them; the pool subscribers pass the whole event
// converted to JSON.
NotificationPtr Manager::NewStoragePoolNotification(std::string event_type, boost::json::value payload) {
  return ToAdmins(std::move(event_type), std::move(payload));
}

NotificationPtr Manager::NewStorageRaidGroupNotification(std::string event_type, const storage::RaidGroupRemovedEvent& e) {
  return ToAdmins(std::move(event_type), json::object{{"poolId", e.pool_id},
                                                      {"raidGroupId", e.raid_group_id},
                                                      {"raidGroupNumber", e.raid_group_number},
                                                      {"status", e.status}});
}

NotificationPtr Manager::NewStorageDiskHotSpareNotification(std::string event_type,
                                                            const storage::DiskHotSpareUpdatedEvent& e) {
  return ToAdmins(std::move(event_type), json::object{{"slotId", e.slot_id}, {"type", e.type}, {"status", e.status}});
}

NotificationPtr Manager::NewStorageDiskReplacedNotification(const storage::DiskReplacedEvent& e) {
  json::array replaces;
  for (const auto& r : e.replaces) {
    // Each replacement has a status of its own beside the overall one below. The type is taken
    // from the new disk, and that of the old disk is not sent. Without replacements the event
    // carries an empty array.
    replaces.push_back(json::object{{"poolId", r.pool_id},
                                    {"oldSlotId", r.old_disk_name.slot_id},
                                    {"newSlotId", r.new_disk_name.slot_id},
                                    {"type", r.new_disk_name.type},
                                    {"status", r.status}});
  }
  return ToAdmins("STORAGE_DISK_REPLACED", json::object{{"status", e.status}, {"replaces", std::move(replaces)}});
}

NotificationPtr Manager::NewStorageDiskOfflinedNotification(const storage::DiskOfflinedEvent& e) {
  return ToAdmins("STORAGE_DISK_OFFLINED", DiskOnOffBody(e));
}

// The subscriber for disks coming online hands its DiskOnlinedEvent to this parameter, so that
// type must stay the same as, or convertible to, DiskOfflinedEvent.
NotificationPtr Manager::NewStorageDiskOnlinedNotification(const storage::DiskOfflinedEvent& e) {
  return ToAdmins("STORAGE_DISK_ONLINED", DiskOnOffBody(e));
}

NotificationPtr Manager::NewStorageExpansionNotification(std::string event_type, boost::json::value body) {
  return ToAdmins(std::move(event_type), std::move(body));
}

NotificationPtr Manager::NewStoragePoolStatusUpdateNotification(const storage::PoolStatusChangedEvent& e) {
  return ToAdmins("STORAGE_POOL_STATUS_UPDATED",
                  json::object{{"poolId", e.pool_id}, {"poolNumber", e.pool_number}, {"status", e.status}});
}

NotificationPtr Manager::NewStorageDiskStateUpdateNotification(const storage::DiskStateChangedEvent& e) {
  return ToAdmins("STORAGE_DISK_STATE_UPDATED", DiskStateBody(e));
}

// The event type is the same as for disks, so only the method called decides which name is sent.
NotificationPtr Manager::NewStorageCacheSlotStateUpdateNotification(const storage::DiskStateChangedEvent& e) {
  return ToAdmins("STORAGE_CACHE_SLOT_STATE_UPDATED", DiskStateBody(e));
}

NotificationPtr Manager::NewStorageCacheNotification(const storage::CacheAddedEvent& e) {
  auto body = CacheBody(e.pool_number, e.pool_numbers, e.pool_id, e.pool_ids);
  // Indexing a boost::json object by a key it lacks inserts that key, so these lines extend the
  // common body.
  body["mode"] = e.mode;
  body["status"] = e.status;
  return ToAdmins("STORAGE_CACHE_ADDED", std::move(body));
}

NotificationPtr Manager::NewStorageCacheNotification(const storage::CacheUpdatedEvent& e) {
  auto body = CacheBody(e.pool_number, e.pool_numbers, e.pool_id, e.pool_ids);
  body["mode"] = e.mode;
  body["status"] = e.status;
  return ToAdmins("STORAGE_CACHE_UPDATED", std::move(body));
}

NotificationPtr Manager::NewStorageCacheNotification(const storage::CacheRemovedEvent& e) {
  auto body = CacheBody(e.pool_number, e.pool_numbers, e.pool_id, e.pool_ids);
  // A removal reports the mode and status the cache had before, under keys of their own, and
  // "status" holds the event's own status. There is no "mode" key as in the other two events.
  body["cacheOldMode"] = e.cache_old_mode;
  body["cacheOldStatus"] = e.cache_old_status;
  body["status"] = e.status;
  return ToAdmins("STORAGE_CACHE_REMOVED", std::move(body));
}

// An event that is filtered out still gives a valid pointer: a Deferred with nullptr in place of
// its function. Going from an empty status to "removing" is filtered, while going from any other
// status to "removing" is announced.
NotificationPtr Manager::NewStorageCacheStatusUpdateNotification(const storage::CacheStatusChangedEvent& e) {
  // A cache that only begins its removal, and a status that went empty, are not news.
  if (e.status.empty() || (e.old_status.empty() && e.status == "removing")) return std::make_unique<Deferred>(Log(), nullptr);
  return ToAdmins("STORAGE_CACHE_STATUS_UPDATED",
                  json::object{{"poolId", e.pool_id}, {"poolNumber", e.pool_number}, {"status", e.status}});
}

// The smartTest key is present even when the event has no test; its value is then null.
NotificationPtr Manager::NewStorageDiskSmartTestUpdatedNotification(const storage::DiskSmartTestUpdatedEvent& e) {
  return ToAdmins("STORAGE_DISK_SMART_TEST_UPDATED",
                  json::object{{"slotId", e.slot_id},
                               {"isCacheSlots", e.is_cache_slots},
                               {"type", e.type},
                               {"serial", e.serial},
                               {"smartTest", e.smart_test ? json::value_from(*e.smart_test) : json::value(nullptr)}});
}

NotificationPtr Manager::NewStoragePoolExpandedNotification(std::int64_t pool_number, std::string pool_id) {
  return ToAdmins("STORAGE_POOL_EXPANDED", json::object{{"poolNumber", pool_number}, {"poolId", pool_id}});
}

// storage_found matters only in state 2: 2 with true gives "restricted", 2 with false gives
// "successful". A state outside 1 to 3, such as 0, keeps "unknown". At most one of the tests can
// match, so their order has no effect.
NotificationPtr Manager::NewStoragePoolInitStatusUpdateNotification(std::string pool_id, int state, bool storage_found) {
  std::string_view status = "unknown";
  if (state == 1) status = "inProgress";
  if (state == 2) status = storage_found ? "restricted" : "successful";
  if (state == 3) status = "failed";
  return ToAdmins("STORAGE_POOL_INIT_STATUS_UPDATED", json::object{{"storagePoolId", pool_id}, {"status", status}});
}

// Sends whatever rates it is given; repeated values are held back by the subscriber that calls it.
NotificationPtr Manager::NewStorageDiskIOStatUpdatedNotification(const storage::DiskStatUpdatedEvent& e) {
  return ToAdmins("STORAGE_DISK_IOSTAT_UPDATED", json::object{{"slotId", e.slot_id},
                                                              {"type", e.type},
                                                              {"serial", e.serial},
                                                              {"readKBPS", e.io_stat.read_kbps},
                                                              {"writeKBPS", e.io_stat.write_kbps},
                                                              {"isCacheSlots", e.is_cache_slots}});
}

// Builds the events at once and returns them to the caller, whereas NewStorageUpdateNotification
// does the same work later, inside its deferred lambda.
std::vector<event::Event> Manager::NewStorageUpdateEvents(const tvpath::DriveFilePath& path) {
  return StorageEventsOf(*drive::NewWithTVFilePath(d_.drives, path));
}

NotificationPtr Manager::NewStorageUpdateNotification(std::string path) {
  // The path is moved into the lambda and resolved to a drive only when that runs, so the figures
  // are those of that moment. The manager must still exist then.
  return Defer(d_.log, [this, path = std::move(path)](Base& b) {
    for (auto& e : StorageEventsOf(*drive::New(d_.drives, drivepath::ToAbsolutePath(path)))) {
      b.AddEvent(e.Name(), false, e.To(), e.Body());
    }
  });
}

std::vector<event::Event> Manager::StorageEventsOf(drive::Drive& d) const {
  auto storage = d.Storage();
  // A drive without storage data gives no events at all, and neither its users nor the quota are
  // asked for.
  if (!storage) return {};
  const auto to = d.UserIDs();
  // The figures stay null when there is no quota source or when its call fails. That is logged but
  // does not stop the events, because the drive's own data can still be sent.
  json::value figures = nullptr;
  if (d_.group_quota) {
    auto [u, st] = tvdc::quotagroup::GetMinPoolGroupUsage(pellix::Context::Background(), *d_.group_quota);
    if (!st) {
      d_.log->Error("[notification] get group quota err: {}", st.error());
    } else {
      json::object o;
      // The total is the sum of the same four parts that go into "usage": 30 personal, 50 shared,
      // 5 other and 15 available give a totalQuota of 100. A total of 0 leaves that key out, but
      // "usage" is sent all the same.
      const std::int64_t total = u.personal_usage + u.shared_usage + u.other_usage + u.global_avail;
      if (total != 0) o["totalQuota"] = total;
      o["usage"] = json::object{{"myDrives", u.personal_usage},
                                {"sharedDrives", u.shared_usage},
                                {"system", u.other_usage},
                                {"unassigned", u.global_avail}};
      figures = std::move(o);
    }
  }
  // A type that none of the three tests below matches keeps this name.
  std::string_view second = "MY_DRIVE_UPDATED";
  if (d.Type() == drive::kUSB) second = "DRIVE_UPDATED";
  if (d.Type() == drive::kShared) second = "SHARED_UPDATED";
  if (d.Type() == drive::kUsersTrashcan) second = "USERS_TRASHCAN_UPDATED";
  // Both events go to the same users. The first carries the group quota figures and the second the
  // data of this one drive, under the name chosen by its type.
  return {event::Event("STORAGE_UPDATED", false, to, std::move(figures)),
          event::Event(std::string(second), false, to, std::move(*storage))};
}

}  // namespace tavix::notification
