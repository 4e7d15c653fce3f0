// Root entries rebuilt from a drive's roles: after a role change on an ACL-managed drive,
// the entries of its users (or groups) are made to say what the roles say, through the
// same update job as any other write of the root.
#include <map>

#include "internal/acl/preset/preset.h"
#include "internal/acl/service.h"
#include "pkg/tvorm/codec.h"

namespace tavix::acl {

namespace {

using pellix::Context;

// The preset role of a role id; nullopt (with a warning) for admin and unknown ids.
std::optional<std::string> PresetRoleOf(const Uuid& role_id) {
  std::string name = RoleNameOf(role_id);
  if (name != preset::kOwner && name != preset::kEditor && name != preset::kViewer) return std::nullopt;
  return name;
}

}  // namespace

pellix::Result<Uuid> CoreService::ReplaceUserDriveACLFromRBAC(const Context& ctx, const Uuid& drive_id,
                                                              const Uuid& created_by) {
  PX_ASSIGN_OR_RETURN(auto members, d_.store->DriveRoleAssignments(ctx, drive_id));
  std::map<std::string, std::string> roles;
  for (const auto& m : members) {
    auto role = PresetRoleOf(m.role_id);
    if (!role) {
      d_.logger->Warn("acl: drive {} member {} has non-preset role {}, skipping", tvorm::ToString(drive_id),
                      tvorm::ToString(m.user_id), tvorm::ToString(m.role_id));
      continue;
    }
    roles[tvorm::ToString(m.user_id)] = *role;
  }
  return ReplaceDriveACLFromRoles(ctx, kKindUser, roles, drive_id, created_by);
}

pellix::Result<Uuid> CoreService::ReplaceGroupDriveACLFromRBAC(const Context& ctx, const Uuid& drive_id,
                                                               const Uuid& created_by) {
  PX_ASSIGN_OR_RETURN(auto grants, d_.store->DriveGroupGrants(ctx, drive_id));
  std::map<std::string, std::string> roles;
  for (const auto& g : grants) {
    auto role = PresetRoleOf(g.role_id);
    if (!role) {
      d_.logger->Warn("acl: drive {} group {} has non-preset role {}, skipping", tvorm::ToString(drive_id),
                      tvorm::ToString(g.group_id), tvorm::ToString(g.role_id));
      continue;
    }
    roles[tvorm::ToString(g.group_id)] = *role;
  }
  return ReplaceDriveACLFromRoles(ctx, kKindGroup, roles, drive_id, created_by);
}

pellix::Result<Uuid> CoreService::ReplaceDriveACLFromRoles(const Context& ctx, std::string_view kind,
                                                           const std::map<std::string, std::string>& roles,
                                                           const Uuid& drive_id, const Uuid& created_by) {
  PX_ASSIGN_OR_RETURN(bool on, ACLEnabled(ctx));
  if (!on) return pellix::Fail(NewError(kNotEnabled, "Advanced ACL service is not enabled"));
  PX_ASSIGN_OR_RETURN(auto drive, d_.store->SharedDriveByID(ctx, drive_id));
  if (drive.acl_type != "acl") {
    return pellix::Fail(NewError(kDriveStateConflict, fmt::format("drive {:?} is not ACL-managed", drive.name)));
  }
  if (!d_.shares->DriveAvailable(drive_id)) {
    return pellix::Fail(NewError(kDriveUnavailable, fmt::format("drive {:?} is locked or unavailable", drive.name)));
  }
  const Ref root{drive_id, "", false};
  PX_ASSIGN_OR_RETURN(auto busy, InFlightFor(ctx, root));
  if (busy) {
    return pellix::Fail(NewError(kBusy, fmt::format("an ACL write is already in progress for drive {:?}", drive.name)));
  }
  PX_ASSIGN_OR_RETURN(auto sd, ReadACL(ctx, root));
  // The root's entries of this kind of principal go; everything else stays in its order.
  std::vector<ntacl::ACE> managed, next;
  for (const auto& ace : sd.dacl.aces) {
    const Identity who = FromSID(ctx, ace.sid);
    const bool mine = who.kind == kind && (!who.id.empty() || who.is_shadow);
    (mine ? managed : next).push_back(ace);
  }
  std::vector<ntacl::ACE> desired;
  for (const auto& [id, role] : roles) {
    PX_ASSIGN_OR_RETURN(auto mask, preset::Mask(role));
    auto sids = ToSIDs(ctx, kind, id);
    if (!sids) {
      if (!IsErrCode(sids.error(), kNotFound)) return pellix::Fail(std::move(sids).error());
      d_.logger->Warn("acl: rbac write skips unresolvable {} {}: {}", kind, id, sids.error());
      continue;
    }
    for (auto& sid : *sids) {
      ntacl::ACE ace;
      ace.type = ntacl::kAccessAllowed;
      ace.flags = ntacl::ACEFlags(ntacl::kObjectInherit | ntacl::kContainerInherit);
      ace.mask = mask;
      ace.sid = std::move(sid);
      desired.push_back(std::move(ace));
    }
  }
  if (ACEsEqual(managed, desired)) {
    d_.logger->Debug("acl: rbac {} roles for drive {} unchanged, no job", kind, tvorm::ToString(drive_id));
    return Uuid{};
  }
  next.insert(next.end(), desired.begin(), desired.end());
  if (next.empty()) next.push_back(AdminFloorACE());
  PX_ASSIGN_OR_RETURN(auto refs, EnqueueDriveJobs(ctx, "drive", {EnqueueDrive{drive_id, drive.name, std::move(next)}},
                                                  created_by, {}));
  return refs.front().job_id;
}

}  // namespace tavix::acl
