// The shared-drive management routes of the legacy table under "/api": create a shared
// drive (managers), list the drives the caller reaches, read one drive (view permission),
// edit it (each field with its own drive permission: quota, name and settings, members
// and change-admins when the set of administrators changes, security), delete a
// deactivated drive (delete permission), and activate,
// deactivate or delete several drives at once (managers). Answers use the legacy
// envelope; the path variable is the drive's display name. Changes are reported to the
// event center after the answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/api/drivesapi/drivesapi.h"
#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/shareddrive/fields.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/userservice/events.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::zulmgo {
class Client;
}
namespace tavix::strchecker {
class CheckerFactory;
}

namespace tavix::usb {
class Manager;
struct SyncResult;
}
namespace tavix::acl {
class CoreService;
}

namespace tavix::api::shareddrive {

// The pool encryption as the drive routes use it: a caller's encryption token checked for
// a pool, and one shared drive of a pool encrypted or decrypted for a user (the run goes on
// in the background; its outcome reaches the user through notices).
class DriveEncryption {
 public:
  virtual ~DriveEncryption() = default;
  [[nodiscard]] virtual pellix::Status VerifyAuth(const std::string& pool_id, const std::string& token) = 0;
  [[nodiscard]] virtual pellix::Status EncryptDrive(const pellix::Context& ctx, const model::TavosUser& user,
                                                    const std::string& pool_id, const std::string& drive_id) = 0;
  [[nodiscard]] virtual pellix::Status DecryptDrive(const pellix::Context& ctx, const model::TavosUser& user,
                                                    const std::string& pool_id, const std::string& drive_id) = 0;
};

// Required: log, db, identity, drives, fields, checkers, events, pools, worm_supported,
// copy_running, reconcile_manager, usb, usb_synced, acl, encryption (Check, when the routes
// and handlers are built).
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<zulmgo::Client> identity;  // the console owner's role
  std::shared_ptr<tavix::shareddrive::Manager> drives;
  // Quota, name, properties, recycle bin and retention settings.
  std::shared_ptr<const tavix::shareddrive::FieldUpdater> fields;
  std::shared_ptr<const strchecker::CheckerFactory> checkers;  // the checks of drive names
  std::shared_ptr<userservice::EventCenter> events;            // the system events of drive changes
  // The storage pools, for the capabilities of drives.
  drivesapi::PoolsFn pools;
  // Whether this console offers write-once retention.
  std::function<bool()> worm_supported;
  // Whether a drive content copy runs on the drive with this id.
  std::function<bool(const std::string& drive_id)> copy_running;
  // Brings a user's manager role in line with the identity service's scopes; true when
  // it changed.
  std::function<pellix::Result<bool>(const model::TavosUser& user)> reconcile_manager;
  // The USB drives' operations (relabel, eject, format).
  std::shared_ptr<usb::Manager> usb;
  // What follows a USB synchronisation of the eject route (the users' notifications and
  // the mount and removal events).
  std::function<void(const usb::SyncResult&)> usb_synced;
  // The advanced ACL service, asked at request time (it starts after the drive routes);
  // answering null: none runs.
  std::function<std::shared_ptr<tavix::acl::CoreService>()> acl;
  // The pool encryption, asked at request time (it is built after the drive routes);
  // answering null: drive encryption is not available, and asking for it is refused.
  std::function<std::shared_ptr<DriveEncryption>()> encryption;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers(
        "api::shareddrive::Deps",
        {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(identity), PX_MEMBER(drives), PX_MEMBER(fields), PX_MEMBER(checkers),
         PX_MEMBER(events), PX_MEMBER(pools), PX_MEMBER(worm_supported), PX_MEMBER(copy_running),
         PX_MEMBER(reconcile_manager), PX_MEMBER(usb), PX_MEMBER(usb_synced), PX_MEMBER(acl), PX_MEMBER(encryption)});
  }
};

struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};
// "createSharedDrive", "getSharedDrives", "getSharedDrive", "editSharedDrive",
// "deleteSharedDrive", "operateBatchSharedDrives", and the user side of shared-drive
// roles under "/v1/users/{userId}/shared-drives": "getUserSharedDrives" (list, managers
// only), "addUserSharedDrives" and "updateUserSharedDrives" (a manager changing a user
// who is no manager).
[[nodiscard]] std::vector<NamedRoute> SharedDriveRoutes(std::shared_ptr<const Deps> deps);

// The daemon-router handlers that change one drive under "/api/v1/drives/:driveId" and
// "/api/v2/drives/:driveId": "PatchDrive" (name and quota), "UpdateDriveMembers",
// "EjectDrive" and "FormatDrive"; the drive's ACL route belongs to the ACL routes.
// `filters` finds the path's drive.
[[nodiscard]] api::Handlers DriveChangeHandlers(std::shared_ptr<const Deps> deps,
                                                std::shared_ptr<const Filters> filters);

// One user's roles across the shared drives, managers only, for a user who is no
// manager: ("users", "getV2UserDrivePermissions") lists them ({"data": [{"drive", "role"}]},
// every active drive as "admin" for a manager) and ("users", "postV2UserDrivePermissions")
// sets them ({"drivePermissions": [{"driveId", "role"}], "revokeDriveIds": [...]}), one
// transaction per drive with its share description, and answers 204. With Advanced ACL
// on, an ACL-managed drive takes owner, editor or viewer only, its last entry alone is
// applied and its user entries are rebuilt from the roles; a drive busy with an ACL job
// is left as it is (409 "ACL_BUSY" once the others are done). Each change is reported
// (revoked, then granted) and followed by the drive's "update" event with its members
// before, published in the background.
[[nodiscard]] api::Handlers UserDrivePermissionHandlers(std::shared_ptr<const Deps> deps,
                                                        std::shared_ptr<const Filters> filters);

namespace internal {
// A shared drive's detail as its creation answers it (SharedDriveAnswer of answers.h): the
// model's detail with its members' names. The list and the read of one drive add its
// "capabilities" (SharedDriveWithCapabilitiesAnswer).
[[nodiscard]] pellix::Result<boost::json::value> Detail(const model::SharedDrive& drive);
}  // namespace internal

}  // namespace tavix::api::shareddrive
