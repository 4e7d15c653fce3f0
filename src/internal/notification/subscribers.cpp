/*
 * Connects the sources of storage, shared drive, group role, ACL job and other changes to the
 * notification manager. The public functions either register a subscriber on a source or return a
 * callback for the caller to install. When a change arrives, the callback locks its weak pointer,
 * lets the manager build the notification and passes it to Publish. Most storage topics go through
 * Follow, and two entry points choose the topics for their kind of storage. Only the disk rate
 * subscriber remembers earlier events. Once the manager is gone nothing is published, though the
 * remote access callback still turns links off.
 */
#include "internal/notification/subscribers.h"

#include <map>
#include <mutex>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "internal/acl/service.h"
#include "internal/group/service.h"
#include "internal/model/basic.h"
#include "internal/model/records.h"
#include "internal/shareddrive/event/event.h"
#include "internal/storage/multipool/multipool.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/storage/events.h"
#include "pkg/storage/service.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;
namespace storage = pkg::storage;
namespace events = pkg::storage::events;
namespace subscriber = pellix::observer::subscriber;

// Subscribers hold the manager weakly: the sources they follow may outlive it, and the
// manager's own collaborators may hold those sources.
using WeakManager = std::weak_ptr<Manager>;

// T comes from the topic, so a handler for the wrong event type does not compile. The locked
// pointer keeps the manager alive while the handler and Publish run. Handlers may return null for
// an event that is not to be announced, so Publish has to accept a null notification.
template <typename T, typename Make>
void Follow(const ManagerPtr& m, const storage::Service& svc, storage::Event<T> topic, Make make) {
  svc.EventObservable(topic)->Register(subscriber::New<T>([weak = WeakManager(m), make](const T& e) {
    if (auto m = weak.lock()) m->Publish(make(*m, e));
  }));
}

// These three send the whole event through json::value_from, so the JSON conversion of the event
// types fixes the keys that go out.
void PoolTopics(const ManagerPtr& m, const storage::Service& svc) {
  Follow(m, svc, events::kPoolAdded, [](Manager& n, const storage::PoolAddedEvent& e) {
    return n.NewStoragePoolNotification("STORAGE_POOL_ADDED", json::value_from(e));
  });
  Follow(m, svc, events::kPoolUpdated, [](Manager& n, const storage::PoolUpdatedEvent& e) {
    return n.NewStoragePoolNotification("STORAGE_POOL_UPDATED", json::value_from(e));
  });
  Follow(m, svc, events::kPoolRemoved, [](Manager& n, const storage::PoolRemovedEvent& e) {
    return n.NewStoragePoolNotification("STORAGE_POOL_REMOVED", json::value_from(e));
  });
}

void HotSpareAndStates(const ManagerPtr& m, const storage::Service& svc) {
  // The return type is spelled out because the lambda returns both a NotificationPtr and nullptr,
  // from which no common type can be deduced. The action must match exactly; any other value
  // publishes nothing.
  Follow(m, svc, events::kDiskHotSpareUpdated, [](Manager& n, const storage::DiskHotSpareUpdatedEvent& e) -> NotificationPtr {
    if (e.action == "removed") return n.NewStorageDiskHotSpareNotification("STORAGE_DISK_HOT_SPARE_REMOVED", e);
    if (e.action == "assigned") return n.NewStorageDiskHotSpareNotification("STORAGE_DISK_HOT_SPARE_ASSIGNED", e);
    if (e.action == "converted") return n.NewStorageDiskHotSpareNotification("STORAGE_DISK_HOT_SPARE_CONVERTED", e);
    return nullptr;
  });
  Follow(m, svc, events::kPoolStatusChanged, [](Manager& n, const storage::PoolStatusChangedEvent& e) {
    return n.NewStoragePoolStatusUpdateNotification(e);
  });
  Follow(m, svc, events::kDiskStateChanged, [](Manager& n, const storage::DiskStateChangedEvent& e) {
    return n.NewStorageDiskStateUpdateNotification(e);
  });
}

// The event type of each lambda picks the overload of NewStorageCacheNotification, and with it the
// event name and the mode and status keys.
void CacheTopics(const ManagerPtr& m, const storage::Service& svc) {
  Follow(m, svc, events::kCacheAdded, [](Manager& n, const storage::CacheAddedEvent& e) { return n.NewStorageCacheNotification(e); });
  Follow(m, svc, events::kCacheUpdated,
         [](Manager& n, const storage::CacheUpdatedEvent& e) { return n.NewStorageCacheNotification(e); });
  Follow(m, svc, events::kCacheRemoved,
         [](Manager& n, const storage::CacheRemovedEvent& e) { return n.NewStorageCacheNotification(e); });
}

// Carries the same event type as the disk state topic above. Only the topic tells a cache slot
// from a disk, so the two handlers must not be swapped.
void CacheSlot(const ManagerPtr& m, const storage::Service& svc) {
  Follow(m, svc, events::kCacheSlotStateChanged, [](Manager& n, const storage::DiskStateChangedEvent& e) {
    return n.NewStorageCacheSlotStateUpdateNotification(e);
  });
}

void SmartAndExpanded(const ManagerPtr& m, const storage::Service& svc) {
  Follow(m, svc, events::kDiskSmartTestUpdated, [](Manager& n, const storage::DiskSmartTestUpdatedEvent& e) {
    return n.NewStorageDiskSmartTestUpdatedNotification(e);
  });
  Follow(m, svc, events::kPoolActionCompleted, [](Manager& n, const storage::PoolActionCompletedEvent& e) -> NotificationPtr {
    constexpr int kExpanding = 4;  // the firmware's RAID sync action "expanding"
    // This topic reports other finished actions as well, and those end here with null. An event
    // with action 4 for pool 2 gives STORAGE_POOL_EXPANDED with poolNumber 2.
    if (e.pool_action != kExpanding) return nullptr;
    return n.NewStoragePoolExpandedNotification(e.pool_number, e.pool_id);
  });
}

}  // namespace

// Registers anew on each call without looking for earlier subscribers, so it is meant to run once
// for a manager and service.
void OnStorageV2Changed(const ManagerPtr& m, const storage::Service& svc) {
  PoolTopics(m, svc);
  Follow(m, svc, events::kRaidGroupRemoved, [](Manager& n, const storage::RaidGroupRemovedEvent& e) {
    return n.NewStorageRaidGroupNotification("STORAGE_RAID_GROUP_REMOVED", e);
  });
  HotSpareAndStates(m, svc);
  CacheTopics(m, svc);
  // Cache status changes are followed here but not in the ZFS variant, and the same holds for the
  // removal of RAID groups.
  Follow(m, svc, events::kCacheStatusChanged, [](Manager& n, const storage::CacheStatusChangedEvent& e) {
    return n.NewStorageCacheStatusUpdateNotification(e);
  });
  CacheSlot(m, svc);
  SmartAndExpanded(m, svc);
  RegisterDiskIOStatUpdatedSubscriber(m, svc);
}

// Shares the pool, hot spare, cache, SMART and rate topics with OnStorageV2Changed, and adds disks
// that are replaced or go offline or online, and expansion units. A topic meant for both kinds of
// storage belongs in one of the shared helpers, or it has to be added in both functions.
void OnZFSStorageV2Changed(const ManagerPtr& m, const storage::Service& svc) {
  PoolTopics(m, svc);
  HotSpareAndStates(m, svc);
  Follow(m, svc, events::kDiskReplaced,
         [](Manager& n, const storage::DiskReplacedEvent& e) { return n.NewStorageDiskReplacedNotification(e); });
  Follow(m, svc, events::kDiskOfflined,
         [](Manager& n, const storage::DiskOfflinedEvent& e) { return n.NewStorageDiskOfflinedNotification(e); });
  Follow(m, svc, events::kDiskOnlined,
         [](Manager& n, const storage::DiskOnlinedEvent& e) { return n.NewStorageDiskOnlinedNotification(e); });
  CacheTopics(m, svc);
  CacheSlot(m, svc);
  Follow(m, svc, events::kExpansionConnected, [](Manager& n, const storage::ExpansionConnectedEvent& e) {
    return n.NewStorageExpansionNotification("STORAGE_EXPANSION_CONNECTED", json::object{{"expansionIndex", e.expansion_index}});
  });
  Follow(m, svc, events::kExpansionDisconnected, [](Manager& n, const storage::ExpansionDisconnectedEvent& e) {
    return n.NewStorageExpansionNotification("STORAGE_EXPANSION_DISCONNECTED",
                                             json::object{{"expansionIndex", e.expansion_index}});
  });
  Follow(m, svc, events::kExpansionStatusChanged, [](Manager& n, const storage::ExpansionStatusChangedEvent& e) {
    return n.NewStorageExpansionNotification("STORAGE_EXPANSION_STATUS_CHANGED",
                                             json::object{{"expansionIndex", e.expansion_index},
                                                          {"oldStatus", e.old_status},
                                                          {"newStatus", e.new_status},
                                                          {"Timestamp", model::FormatRFC3339(e.timestamp)}});
  });
  // A topic separate from the status change above, with the keys oldState and newState in place of
  // oldStatus and newStatus.
  Follow(m, svc, events::kExpansionConnectionStateChanged,
         [](Manager& n, const storage::ExpansionConnectionStateChangedEvent& e) {
           return n.NewStorageExpansionNotification(
               "STORAGE_EXPANSION_CONNECTION_STATE_CHANGED",
               json::object{{"expansionIndex", e.expansion_index}, {"oldState", e.old_state}, {"newState", e.new_state}});
         });
  SmartAndExpanded(m, svc);
  RegisterDiskIOStatUpdatedSubscriber(m, svc);
}

// Publishes a disk's rates only when they differ from the last ones seen for the same slot, so a
// steady or idle disk does not repeat the same event with every measurement.
void RegisterDiskIOStatUpdatedSubscriber(const ManagerPtr& m, const storage::Service& svc) {
  struct Cache {
    std::mutex mu;
    // The flag is part of the key so that a disk and a cache disk with the same slot id keep
    // separate rates. Entries are not removed, so the map holds one for each slot seen.
    std::map<std::pair<std::string, bool>, std::pair<double, double>> last;  // (slot, cache bay) -> (read, write)
  };
  // Shared ownership, because the subscriber outlives this function and copies of the lambda must
  // all see the same map and mutex.
  auto cache = std::make_shared<Cache>();
  svc.EventObservable(events::kDiskStatUpdated)
      ->Register(subscriber::New<storage::DiskStatUpdatedEvent>([weak = WeakManager(m), cache](const storage::DiskStatUpdatedEvent& e) {
        auto m = weak.lock();
        // An event with the default timestamp is dropped before it can enter the map, so its rates
        // are not taken as the last ones known.
        if (!m || e.io_stat.timestamp == storage::Time{}) return;
        const std::pair<double, double> rates{e.io_stat.read_kbps, e.io_stat.write_kbps};
        {
          // The lock covers the comparison and the update together, so two events for one slot
          // cannot both read the old value. The block ends before Publish, which therefore runs
          // without the mutex held.
          std::lock_guard lock(cache->mu);
          // try_emplace leaves an existing entry as it is. A first event with rates 100 and 50 is
          // inserted and published, a second with 100 and 50 returns early, and a third with 100
          // and 60 is stored and published. The comparison is exact, so even a tiny difference
          // counts as a change.
          auto [it, added] = cache->last.try_emplace({e.slot_id, e.is_cache_slots}, rates);
          if (!added) {
            if (it->second == rates) return;
            it->second = rates;
          }
        }
        m->Publish(m->NewStorageDiskIOStatUpdatedNotification(e));
      }));
}

void OnSharedDriveChanged(const ManagerPtr& m, pellix::observer::subject::Observable<shareddrive::event::Event>& subject) {
  namespace ev = shareddrive::event;
  subject.Register(subscriber::New<ev::Event>([weak = WeakManager(m)](const ev::Event& e) {
    auto m = weak.lock();
    if (!m) return;
    const auto& d = e.shared_drive;
    if (e.action == ev::kCreate) {
      // A new drive has no earlier members, hence the empty list.
      m->Publish(m->NewSharedDriveNotification(d.storage_pool_id, d.id, d.type, d.name, {}));
    } else if (e.action == ev::kUpdate) {
      std::vector<model::Member> before;
      // The earlier members are known only if the event carries update extras with a member
      // change. For other updates, such as a new name alone, the list stays empty.
      if (const auto* x = e.GetUpdateExtras(); x && x->update_members) before = x->update_members->original_members;
      m->Publish(m->NewSharedDriveNotification(d.storage_pool_id, d.id, d.type, d.name, std::move(before)));
    } else if (e.action == ev::kDelete) {
      // Uses the members carried by the event itself; if it has none, the list is empty. An action
      // that is none of these three publishes nothing.
      m->Publish(m->NewSharedDriveDeletedNotification(d.id, d.name, d.members.value_or(std::vector<model::Member>{})));
    }
  }));
}

void OnDriveGroupRolesChanged(const ManagerPtr& m,
                              pellix::observer::subject::Observable<group::DriveGroupRoleChangedEvent>& subject) {
  subject.Register(subscriber::New<group::DriveGroupRoleChangedEvent>([weak = WeakManager(m)](
                                                                           const group::DriveGroupRoleChangedEvent& e) {
    // The subject's starting value stands for no change.
    auto m = weak.lock();
    // Compares with a default event, so one in which every compared field has its default value is
    // skipped too.
    if (!m || e == group::DriveGroupRoleChangedEvent{}) return;
    m->Publish(m->NewDriveGroupRolesNotification(e.storage_pool_id, e.drive_id, e.drive_name, e.drive_type, e.group_roles,
                                                 e.original_user_ids));
  }));
}

// Returns a function and registers nothing, so the caller has to install it. It holds the manager
// weakly and may be called after the manager is gone.
std::function<void(const acl::JobEvent&)> OnACLJobEvents(const ManagerPtr& m) {
  return [weak = WeakManager(m)](const acl::JobEvent& e) {
    auto m = weak.lock();
    if (!m) return;
    using Kind = acl::JobEvent::Kind;
    const auto& j = e.job;
    // There is no default branch, so a kind that is not listed publishes nothing, and neither does
    // a job type that is not listed inside a kind. A new job type needs a branch under both
    // progress and terminal.
    switch (e.kind) {
      case Kind::kProgress:
        // Progress events report processed and total. Only an update also passes WireSource(), and
        // a drive migration goes without creator, path and target type.
        if (j.type == "aclReplace") {
          m->Publish(m->NewACLReplacingNotification(j.id, j.drive_id, j.created_by, j.file_path, j.target_type, j.processed,
                                                    j.total));
        } else if (j.type == "aclUpdate") {
          m->Publish(m->NewACLUpdatingNotification(j.id, j.drive_id, j.created_by, j.file_path, j.target_type, j.processed,
                                                   j.total, j.WireSource()));
        } else if (j.type == "driveMigration") {
          m->Publish(m->NewDriveMigratingNotification(j.id, j.drive_id, j.processed, j.total));
        }
        return;
      case Kind::kTerminal:
        // The same three job types as under progress, now with status and error code in place of
        // the counts.
        if (j.type == "aclReplace") {
          m->Publish(m->NewACLReplaceCompletedNotification(j.id, j.drive_id, j.created_by, j.file_path, j.target_type,
                                                           j.status, j.error_code));
        } else if (j.type == "aclUpdate") {
          m->Publish(m->NewACLUpdateCompletedNotification(j.id, j.drive_id, j.created_by, j.file_path, j.target_type,
                                                          j.status, j.error_code, j.WireSource()));
        } else if (j.type == "driveMigration") {
          m->Publish(m->NewDriveMigrationCompletedNotification(j.id, j.drive_id, j.status, j.error_code));
        }
        return;
      // The service events take the id from the event itself, not from e.job, which the two kinds
      // above read.
      case Kind::kServiceMigrating:
        m->Publish(m->NewServiceMigratingNotification(e.job_id));
        return;
      case Kind::kServiceMigrationCompleted:
        m->Publish(m->NewServiceMigrationCompletedNotification(e.job_id, e.status));
        return;
    }
  };
}

std::function<void(const pellix::Context&, const multipool::ProvisionStateUpdateData&)> OnProvisionStateUpdated(
    const ManagerPtr& m) {
  return [weak = WeakManager(m)](const pellix::Context&, const multipool::ProvisionStateUpdateData& d) {
    auto m = weak.lock();
    if (!m) return;
    // The state's number is compared with 1, 2 and 3 by the method called, so renumbering that
    // enum would change the status sent. Value 2 with found storage, for instance, goes out as
    // "restricted".
    m->Publish(m->NewStoragePoolInitStatusUpdateNotification(d.id, static_cast<int>(d.state), d.is_tavix_storage_found));
  };
}

void OnTrashUsageMeasured(const ManagerPtr& m, TrashUsageStream& stream) {
  stream.Register(subscriber::New<std::any>([weak = WeakManager(m)](const std::any& value) {
    auto m = weak.lock();
    if (!m) return;
    // The pointer form of any_cast gives null on another type instead of throwing. The stored type
    // must match exactly, so a shared_ptr to the event would be ignored, and so is an empty
    // std::any.
    const auto* measured = std::any_cast<TrashUsageMeasuredEvent>(&value);
    if (measured == nullptr) {
      m->Log()->Debug("trash usage measured: ignored a value of type {}", value.type().name());
      return;
    }
    m->Publish(m->NewTrashUsageMeasuredNotification(*measured));
  }));
}

void OnDeduplicationRatioEstimationUpdated(const ManagerPtr& m, DeduplicationEstimateSubject& subject) {
  using Estimate = model::ZFSDeduplicationRatioEstimation;
  subject.Register(subscriber::New<std::any>([weak = WeakManager(m)](const std::any& value) {
    auto m = weak.lock();
    if (!m) return;
    // The stream may carry the estimate itself or a shared_ptr to a const one, so both are tried.
    // A shared_ptr to a non-const Estimate is a different type and matches neither.
    const Estimate* estimate = std::any_cast<Estimate>(&value);
    // A null shared_ptr sets estimate to null and ends in the branch below like an unknown type.
    // The raw pointer stays valid because value lives until the callback returns.
    if (const auto* p = std::any_cast<std::shared_ptr<const Estimate>>(&value)) estimate = p->get();
    if (estimate == nullptr) {
      m->Log()->Debug("deduplication ratio estimation updated: ignored a value of type {}", value.type().name());
      return;
    }
    m->Publish(m->NewDeduplicationRatioEstimationUpdatedNotification(*estimate));
  }));
}

std::function<void()> OnRemoteAccessChanged(const ManagerPtr& m, std::function<bool()> remote_access_on,
                                            std::function<void()> links_off) {
  return [weak = WeakManager(m), on = std::move(remote_access_on), links_off = std::move(links_off)] {
    // Without a test function, remote access counts as on and nothing happens. No earlier state is
    // kept, so each call made while access is off turns the links off and publishes again.
    if (!on || on()) return;
    // Comes before the manager is locked, so the links are turned off even when the manager is
    // gone and nobody can be told. With the manager alive, they are off before the notification
    // goes out.
    if (links_off) links_off();
    if (auto m = weak.lock()) m->Publish(m->NewRemoteAccessOffNotif());
  };
}

}  // namespace tavix::notification
