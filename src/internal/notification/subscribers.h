// What the notification manager follows: the storage service's event bus (one set of
// topics per storage stack), the shared-drive manager's drive changes, the group
// service's role changes, the ACL service's job events and the pools' provisioning.
// Every subscriber builds its notification and pushes it on the publishing thread; it
// holds the manager weakly, so the caller keeps the manager for as long as it serves.
#pragma once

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
