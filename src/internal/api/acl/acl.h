// The advanced-ACL administration routes of the daemon's router: the service's settings,
// the ACL jobs (the drive migrations shown as one service migration with its drives as
// sub-jobs), their batch deletion, the download of a job's error list (its creator, a
// manager or the console owner) and the start of the service-wide migration; and the
// one mapping from an ACL service error to its HTTP answer, for every route that meets
// one.
//
//   api::Handlers h = acl::Handlers(std::make_shared<const acl::Deps>(deps));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/acl/service.h"
#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/fileactivity/record.h"
#include "pellix/required.h"

namespace tavix::api::acl {

// An ACL service error as the client sees it: its status, its own code, and its message
// (hidden as "ACL backend error" from 500 on).
struct HTTPErr {
  int status = 500;
  std::string code;
  std::string message;
  bool operator==(const HTTPErr&) const = default;
};
[[nodiscard]] HTTPErr ACLErrToHTTPErr(const pellix::Error& err);
// Answers the request with the mapping's status, code and message; the error goes to the log.
void AbortWithACLError(tree::Context& c, const Aborter& f, const pellix::Error& err);

// Who rules a drive's permissions: its roles, its ACLs, or an ACL job in flight on it.
enum class DrivePermMode { kRBAC, kACL, kBusy };
[[nodiscard]] pellix::Result<DrivePermMode> DrivePermissionMode(const pellix::Context& ctx, tavix::acl::CoreService& svc,
                                                                const model::Uuid& drive_id);
// A role given for an ACL-managed drive: "owner", "editor" or "viewer" ("admin" and
// "removed" are refused).
[[nodiscard]] pellix::Result<std::string> ParseACLDriveRole(std::string_view name);

// A mask as the API shows it: one key set to true per named right the mask holds
// ("listReadData", "traverseExecute", ...); rights without a name (synchronise) are not
// shown.
[[nodiscard]] boost::json::object MaskBits(std::uint32_t mask);

// The ACL embed of a drive ({"state", "status", "aces", "effectivePermissions"}) and of
// an item (no "state", with "inheritanceEnabled"; none when the drive is not under ACLs).
// Entries are shown only under ACLs (a drive on roles shows "aces" null), and not to a
// caller whose effective rights lack reading permissions; the effective rights are shown
// whenever they are known.
[[nodiscard]] boost::json::object ToDriveACL(const tavix::acl::ACLInfo& info);
[[nodiscard]] std::optional<boost::json::object> ToFileACL(const tavix::acl::ACLInfo& info);

// The text cut to at most `max_bytes` without splitting a UTF-8 character.
[[nodiscard]] std::string TruncateUTF8(std::string_view s, std::size_t max_bytes);

// The items of a comma-separated query value, trimmed, without empty ones.
[[nodiscard]] std::vector<std::string> SplitCSV(std::string_view s);

// A change of an item's permissions as its file activity records it.
struct PermissionActivity {
  std::vector<fileactivity::PermissionEntry> entries;  // the entries written, in order
  bool replaced_children = false;                       // the permissions below were replaced
  std::optional<bool> inheritance;                      // an inheritance switch: on or off
};

// Required: filters, db, svc, log, activity (Check, when the routes are built).
struct Deps {
  std::shared_ptr<const Filters> filters;
  std::shared_ptr<pellix::database::Service> db;  // drive names
  std::shared_ptr<tavix::acl::CoreService> svc;
  pellix::logger::LoggerPtr log;
  // Records a change that succeeded on an item (the caller's id).
  std::function<void(const std::string& user_id, const tavix::acl::Ref& item, const PermissionActivity& change)> activity;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::acl::Deps",
                                  {PX_MEMBER(filters), PX_MEMBER(db), PX_MEMBER(svc), PX_MEMBER(log), PX_MEMBER(activity)});
  }
};

// The entries of a permission activity: each entry's principal by name (and user id for
// a user), its type, mask and inheritance flags.
[[nodiscard]] std::vector<fileactivity::PermissionEntry> ActivityEntries(const pellix::Context& ctx,
                                                                         tavix::acl::CoreService& svc,
                                                                         const std::vector<tavix::acl::ntacl::ACE>& aces);

// ("acl", "getACLSettings"), ("acl", "getACLJobs"), ("acl", "getACLJob"),
// ("acl", "batchDeleteACLJobs"), ("acl", "postACLMigration") and ("acl", "getACLJobErrorList"),
// and the routes of WriteHandlers and PrincipalHandlers.
[[nodiscard]] api::Handlers Handlers(std::shared_ptr<const Deps> deps);

// The ACL writes of a drive root and of one item: ("drives", "putDriveACL") and
// ("files", "putFileACL") start an update job ("propagation": {"mode": "updateChildren"},
// the default) or a replace job ("replaceChildren") and answer 202 {"jobId"};
// ("files", "patchFileACL") switches the item's inheritance and answers its entries. All
// need the drive under advanced ACLs (409 "ACL_NOT_ENABLED", 423 "DRIVE_MIGRATING") and
// the caller's right to change permissions on the item.
[[nodiscard]] api::Handlers WriteHandlers(std::shared_ptr<const Deps> deps);

// One user's or group's root entries across the active shared drives:
// ("users", "getV2UserDriveACLs"), ("users", "putV2UserDriveACLs"),
// ("users", "patchV2UserDriveACLs") and the group routes ("groups", "getGroupDriveACLs",
// "putGroupDriveACLs", "patchGroupDriveACLs"). PUT {"driveAcls": [{"driveId", "aces"}]}
// is the principal's complete set; PATCH {"add", "update", "remove"} names drives one by
// one. Writes answer 202 {"driveAcls": [{"driveId", "driveName", "jobId"}]}.
[[nodiscard]] api::Handlers PrincipalHandlers(std::shared_ptr<const Deps> deps);

// The JSON Schemas of the ACL rows' bodies, made from what their handlers read: the
// rows (family, handlers) and the schema's name.
struct BodySchema {
  std::string_view family;
  std::vector<std::string_view> handlers;
  std::string_view name;
  boost::json::object schema;
};
[[nodiscard]] std::vector<BodySchema> BodySchemas();

}  // namespace tavix::api::acl
