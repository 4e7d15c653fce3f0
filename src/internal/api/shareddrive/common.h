// What the shared-drive route files share: the refusals they answer, the error answer,
// the caller, the identity-service lookups, the permission check and the drive forms.
// Only the route files of this folder include it.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/api/shareddrive/shareddrive.h"
#include "internal/model/basic.h"
#include "pellix/http/router/context.h"

namespace tavix::drive_config::client {
struct Prop;
}

namespace tavix::api::shareddrive::internal {

using pellix::http::router::Context;

inline constexpr pellix::Sentinel kInvalidRequestBody{"invalid request body", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kInvalidName{"invalid name", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kProhibited{"prohibited", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kNoPermission{"no permission", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kInvalidGroupIDs{"invalid group ids", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kInvalidProperty{"invalid property"};
inline constexpr pellix::Sentinel kEncryptionSecurity{"drive security: encryption", pellix::Kind::kPermission};

// Changing who administers a drive.
inline constexpr model::Permission kPermissionChangeDriveAdmins{
    model::FixedUuid("72b1120b-0354-45b7-ae6e-2ff90c4a8ab1")};

void Single(Context& c, int status, boost::json::value data);
void Envelope(Context& c, int status, std::string message, std::optional<boost::json::object> meta);
// The daemon's own error body, for the refusals that carry a code.
void CodedError(Context& c, int status, std::string_view msg, std::string_view code);
// One place that turns failures into answers.
void SendError(Context& c, const pellix::Error& err);
// The signed-in caller; 403 when the framework resolved none.
std::optional<model::Uuid> Caller(Context& c);
bool IsBlank(const std::string& s);

// The request's encryption token ("Authorization", without a leading "Bearer ") checked
// for the pool; every refusal is kEncryptionSecurity.
pellix::Status VerifyEncryptionAuth(const pellix::http::Request& r, const Deps& d, const std::string& pool_id);

pellix::Result<model::TavosUser> IdentityUser(const Deps& d, const model::Uuid& id);
pellix::Result<std::map<model::Uuid, model::TavosUser>> IdentityUsers(const Deps& d);
// Reports the change of a drive's members; events never change an answer.
void ReportMembers(const Deps& d, const model::TavosUser& caller, const std::vector<model::Member>& before,
                   const model::SharedDrive& drive);

// Publishes the "update" event of a drive whose members changed by one user, with the
// members before: the user with the role held before, or without the user when they had
// none. Failures are logged.
void PublishMembersChange(const pellix::Context& ctx, const Deps& d, const std::string& drive_name,
                          const model::Uuid& user, const std::string& role_before);

// The name rules of shared drives (kInvalidName).
pellix::Status CheckName(const Deps& d, const std::string& name);
// Whether the requested members change the drive's set of administrators.
pellix::Result<bool> ChangesAdmins(const pellix::Context& ctx, const Deps& d, const model::Uuid& drive,
                                   const std::vector<tavix::shareddrive::MemberRole>& members);
// The configuration service's form of drive properties; null when none is given.
std::shared_ptr<const drive_config::client::Prop> PropOf(const model::DriveProp& asked);

// Whether the caller holds every permission on the drive: nullopt when answered already
// (an unknown drive 404, a failed lookup 500).
std::optional<bool> HasPermissions(Context& c, const Deps& d, const std::string& name, const model::Uuid& caller,
                                   std::span<const model::Permission> perms);

// The field steps of an edit; each reports its events after a change and does nothing
// when asked for the value the drive has.
pellix::Status QuotaStep(const pellix::Context& ctx, const Deps& d, model::SharedDrive& drive, std::int64_t quota,
                         const model::TavosUser& caller);
// "invalid string" for a name the rules refuse.
pellix::Status NameStep(const pellix::Context& ctx, const Deps& d, model::SharedDrive& drive, const std::string& name,
                        const model::TavosUser& caller);
pellix::Status MembersStep(const pellix::Context& ctx, const Deps& d, model::SharedDrive& drive,
                           const std::vector<tavix::shareddrive::MemberRole>& members, const model::TavosUser& caller);

void EditSharedDrive(Context& c, const Deps& d);
// "getUserSharedDrives", "addUserSharedDrives" and "updateUserSharedDrives".
std::vector<NamedRoute> UserSharedDriveRoutes(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::shareddrive::internal
