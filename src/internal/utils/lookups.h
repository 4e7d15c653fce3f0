// Small lookups over users, storage profiles (personal drives), shared drives and the
// pools they live on, shared by many subsystems; the two drive checks the share links
// and the handler base ask, both answered by the one permission decision of the drives
// package; where a removed user's personal drive lies; and the quota bypass for tools.
//
// Every value goes to the database as a bound parameter. A miss is a not-found failure
// where the function says so, otherwise the nil UUID or an empty list.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/process/process.h"

namespace tavix::zulmgo {
class Client;
}

namespace tavix::utils {

using model::Uuid;

// Whether the user is in the managers group. A user id that is not a UUID is no manager.
[[nodiscard]] pellix::Result<bool> CheckManager(const pellix::Context& ctx, pellix::database::Service& db,
                                                std::string_view user_id);
// The members of the managers group.
[[nodiscard]] pellix::Result<std::vector<Uuid>> GetAdminIDs(const pellix::Context& ctx, pellix::database::Service& db);
// Whether the identity service gives the user the console owner's role.
[[nodiscard]] pellix::Result<bool> IsConsoleOwner(const zulmgo::Client& identity, const Uuid& user);
// -1, 0 or 1 by the sixteen bytes.
[[nodiscard]] int CompareUUID(const Uuid& a, const Uuid& b);

// Users and storage profiles.
// pellix::kNotFound when no user has that name.
[[nodiscard]] pellix::Result<Uuid> GetUserID(const pellix::Context& ctx, pellix::database::Service& db,
                                             std::string_view username);
// The nil UUID when no user has the profile applied.
[[nodiscard]] pellix::Result<Uuid> GetUserIDByStorageProfileID(const pellix::Context& ctx, pellix::database::Service& db,
                                                               const Uuid& profile);
[[nodiscard]] pellix::Result<std::vector<Uuid>> GetStorageProfileIDs(const pellix::Context& ctx,
                                                                     pellix::database::Service& db);
// The nil UUID when the user is unknown or has no profile.
[[nodiscard]] pellix::Result<Uuid> GetStorageProfileIDByUsername(const pellix::Context& ctx,
                                                                 pellix::database::Service& db, std::string_view username);
// The nil UUID when no profile of that name is on that pool.
[[nodiscard]] pellix::Result<Uuid> GetStorageProfileIDByProfileName(const pellix::Context& ctx,
                                                                    pellix::database::Service& db, std::string_view name,
                                                                    std::string_view pool_id);

// Shared drives.
// pellix::kNotFound when no shared drive has that name.
[[nodiscard]] pellix::Result<Uuid> GetSharedDriveID(const pellix::Context& ctx, pellix::database::Service& db,
                                                    std::string_view name);
// The nil UUID when no shared drive has that name in any letter case (the spelling asked
// wins where two drives differ only in case).
[[nodiscard]] pellix::Result<Uuid> GetSharedDriveIDByName(const pellix::Context& ctx, pellix::database::Service& db,
                                                          std::string_view name);
[[nodiscard]] pellix::Result<std::vector<Uuid>> GetSharedDriveIDs(const pellix::Context& ctx,
                                                                  pellix::database::Service& db);

// Storage pools. The nil id is refused before any query ("invalid storage profile ID",
// "invalid shared drive ID"); an unknown one is pellix::kNotFound.
[[nodiscard]] pellix::Result<std::string> GetStoragePoolIDByStorageProfileID(const pellix::Context& ctx,
                                                                             pellix::database::Service& db,
                                                                             const Uuid& profile);
[[nodiscard]] pellix::Result<std::string> GetStoragePoolIDBySharedDriveID(const pellix::Context& ctx,
                                                                          pellix::database::Service& db,
                                                                          const Uuid& drive);
// The pools holding any of these personal and shared drives, each once, empty ids left out.
[[nodiscard]] pellix::Result<std::vector<std::string>> GetStoragePoolIDs(const pellix::Context& ctx,
                                                                         pellix::database::Service& db,
                                                                         std::span<const Uuid> profiles,
                                                                         std::span<const Uuid> shared_drives);

// Where a personal drive's folder is: in place when that folder exists, else in the
// pool's trash of removed users (not checked).
struct PersonalDriveLocation {
  std::string path;
  bool in_trash = false;
};
[[nodiscard]] PersonalDriveLocation LocatePersonalDrive(std::string_view pool_id, std::string_view folder);
// The layout of a removed user's drive folder: 1 when the user's files lie in it
// directly (a name not starting with "."), 2 when it holds only hidden roots or nothing.
[[nodiscard]] pellix::Result<int> RemovedPersonalDriveVersion(const std::string& dir);

// The drive checks, both decided by drives::CheckUserPermissions (the empty user never
// passes; a personal drive passes its owner alone; an empty permission list is refused).
// Whether the user owns the personal drive of that profile.
[[nodiscard]] pellix::Result<bool> CheckPersonalDrivePermission(const pellix::Context& ctx, pellix::database::Service& db,
                                                                const Uuid& profile, const Uuid& user);
// Whether the user holds every permission on the shared drive of that name, with the
// user's groups as given and the console owner's role told by the identity service. An
// unknown drive name is pellix::kNotFound.
[[nodiscard]] pellix::Result<bool> CheckSharedDrivePermission(const pellix::Context& ctx, pellix::database::Service& db,
                                                              const zulmgo::Client& identity, std::string_view name,
                                                              std::vector<Uuid> groups,
                                                              std::span<const model::Permission> permissions,
                                                              const Uuid& user);

// Lets the command write past disk quotas: the resource capability (24) joins its
// ambient capabilities.
void SetBypassQuotaCheck(pellix::process::Command& cmd);

}  // namespace tavix::utils
