// What the notification manager follows: the storage service's event bus (one set of
// topics per storage stack), the shared-drive manager's drive changes, the group
// service's role changes, the ACL service's job events and the pools' provisioning.
// Every subscriber builds its notification and pushes it on the publishing thread; it
// holds the manager weakly, so the caller keeps the manager for as long as it serves.
#pragma once

#include <any>
#include <functional>
#include <memory>

#include "internal/notification/manager.h"
#include "pellix/observer/subject/subject.h"

namespace tavix::pkg::storage {
class Service;
}
namespace tavix::shareddrive::event {
struct Event;
}
namespace tavix::group {
struct DriveGroupRoleChangedEvent;
}
namespace tavix::acl {
struct JobEvent;
}
namespace tavix::multipool {
struct ProvisionStateUpdateData;
}
namespace pellix {
class Context;
}

namespace tavix::notification {

using ManagerPtr = std::shared_ptr<Manager>;

// What the trash manager publishes its measurements on, and what the deduplication
// estimates are updated on. Both carry values of any type: a subscriber takes the ones
// it knows (a TrashUsageMeasuredEvent; a model::ZFSDeduplicationRatioEstimation, or a
// shared pointer to one) and ignores the others with a debug line.
using TrashUsageStream = pellix::observer::subject::Observable<std::any>;
using DeduplicationEstimateSubject = pellix::observer::subject::Observable<std::any>;

// "DRIVE_TRASH_USAGE_UPDATED" for every measurement.
void OnTrashUsageMeasured(const ManagerPtr& m, TrashUsageStream& stream);
// "DRIVE_DEDUP_RATIO_ESTIMATION_UPDATED" for every estimate; only on ZFS.
void OnDeduplicationRatioEstimationUpdated(const ManagerPtr& m, DeduplicationEstimateSubject& subject);

// The console's remote-access callback: when `remote_access_on` says it is off, the
// share links react first (`links_off`, for the console owner), then the
// administrators are told "REMOTE_ACCESS_OFF". Nothing happens while it is on.
[[nodiscard]] std::function<void()> OnRemoteAccessChanged(const ManagerPtr& m, std::function<bool()> remote_access_on,
                                                          std::function<void()> links_off);

// The LVM/Btrfs stack's topics, then the disk throughput.
void OnStorageV2Changed(const ManagerPtr& m, const pkg::storage::Service& service);
// The ZFS stack's topics, then the disk throughput.
void OnZFSStorageV2Changed(const ManagerPtr& m, const pkg::storage::Service& service);
// "disk.stat.updated": pushed only when a slot's read or write rate changed since the
// last push for it (a disk and a cache slot of one id are two slots), never without a
// sampling time.
void RegisterDiskIOStatUpdatedSubscriber(const ManagerPtr& m, const pkg::storage::Service& service);

// "SHARED_UPDATED" on create and update, "SHARED_DELETED" on delete.
void OnSharedDriveChanged(const ManagerPtr& m, pellix::observer::subject::Observable<shareddrive::event::Event>& subject);
// "DRIVE_GROUP_ROLES_UPDATED".
void OnDriveGroupRolesChanged(const ManagerPtr& m,
                              pellix::observer::subject::Observable<group::DriveGroupRoleChangedEvent>& subject);
// The ACL service's job handler: progress and completion of replace, update and drive
// migration jobs, and the service migration.
[[nodiscard]] std::function<void(const acl::JobEvent&)> OnACLJobEvents(const ManagerPtr& m);
// The pool-readiness manager's provisioning callback: "STORAGE_POOL_INIT_STATUS_UPDATED".
[[nodiscard]] std::function<void(const pellix::Context&, const multipool::ProvisionStateUpdateData&)>
OnProvisionStateUpdated(const ManagerPtr& m);

}  // namespace tavix::notification
