// What the shared-drive routes report to the event center: one grant or revocation per
// user whose role on a drive changed (a role change is a revocation followed by a
// grant), and the creation, activation, deactivation and deletion of drives. USB drives
// (drive rows of type "usb") report catalogue messages only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/shared_drive.h"
#include "internal/model/tavos_user.h"
#include "internal/userservice/events.h"

namespace tavix::api::shareddrive {

// A member with the display name the identity service knows (empty when unknown).
struct UserNameRole {
  model::Uuid user_id{};
  std::string user_name;
  std::string role;
  bool operator==(const UserNameRole&) const = default;
};

// One entry per member, in member order.
[[nodiscard]] std::vector<UserNameRole> GetUserNameRoles(const std::map<model::Uuid, model::TavosUser>& users,
                                                         const std::vector<model::Member>& members);

// "Editor" for "editor"; "" for "".
[[nodiscard]] std::string RoleText(std::string_view role);
// "an" before a lower-case vowel, else "a"; "" for "".
[[nodiscard]] std::string RoleArticle(std::string_view role);

// Compares the member lists (a later entry of one user replaces an earlier one) and
// reports, user by user in list order, the revocations of the old list first, then the
// grants of users new to the drive.
void ReportSharedDrivePermissionEvents(userservice::EventCenter& center, const std::vector<UserNameRole>& old_entries,
                                       const std::vector<UserNameRole>& new_entries, const model::TavosUser& caller,
                                       const model::SharedDrive& drive);

// One user's role on a drive taken away or given by `admin`, as the role routes report
// it: a catalogue message only for a USB drive, else the legacy event beside it.
void ReportDrivePermRevoked(userservice::EventCenter& center, const model::TavosUser& admin,
                            const model::TavosUser& user, const model::SharedDrive& drive, const std::string& role);
void ReportDrivePermUpdated(userservice::EventCenter& center, const model::TavosUser& admin,
                            const model::TavosUser& user, const model::SharedDrive& drive, const std::string& role);

// The events of a whole drive done by `caller`: "added", "worm-added" (a drive with
// retention), "activated", "deactivated" or "deleted" ("deleted" of a drive with
// retention reports the retention drive's deletion).
[[nodiscard]] std::pair<userservice::LegacyEvent, userservice::CatalogueEvent> SharedDriveEvents(
    std::string_view what, const model::TavosUser& caller, const model::SharedDrive& drive);

// The whole contents of the drive `source_id` (named `source_name`) being copied into the
// retention drive `drive` by `caller` ("sharedWormDriveDuplicated", SharedWormDriveDuplicatedV1).
[[nodiscard]] std::pair<userservice::LegacyEvent, userservice::CatalogueEvent> WormDuplicatedEvents(
    const model::TavosUser& caller, const model::Uuid& source_id, const std::string& source_name,
    const model::SharedDrive& drive);

// A drive's quota changed to the drive's quota now ("sharedDriveLimitChanged" with
// the size before and after).
[[nodiscard]] std::pair<userservice::LegacyEvent, userservice::CatalogueEvent> QuotaChangedEvents(
    const model::TavosUser& caller, std::int64_t before, const model::SharedDrive& drive);
// A drive renamed from `before` to the drive's name now.
[[nodiscard]] std::pair<userservice::LegacyEvent, userservice::CatalogueEvent> RenamedEvents(
    const model::TavosUser& caller, const std::string& before, const model::SharedDrive& drive);

}  // namespace tavix::api::shareddrive
