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

// Principal id to preset role; rows whose role is admin or unknown are skipped with a
// warning naming `what` ("member", "group").
std::map<std::string, std::string> PresetRoles(const std::vector<std::pair<Uuid, Uuid>>& rows, std::string_view what,
                                               const Uuid& drive_id, const pellix::logger::LoggerPtr& log) {
  // Keyed by the id's text and therefore sorted, which gives the entries built from it a stable
  // order. If a principal occurs twice, the later row wins.
  std::map<std::string, std::string> out;
  for (const auto& [principal, role_id] : rows) {
    const std::string name = RoleNameOf(role_id);
    if (name != preset::kOwner && name != preset::kEditor && name != preset::kViewer) {
      log->Warn("acl: drive {} {} {} has non-preset role {}, skipping", tvorm::ToString(drive_id), what,
                tvorm::ToString(principal), tvorm::ToString(role_id));
      continue;
    }
    out[tvorm::ToString(principal)] = name;
  }
  return out;
}

}  // namespace

pellix::Result<Uuid> CoreService::ReplaceUserDriveACLFromRBAC(const Context& ctx, const Uuid& drive_id,
                                                              const Uuid& created_by) {
  PX_ASSIGN_OR_RETURN(auto members, d_.store->DriveRoleAssignments(ctx, drive_id));
  std::vector<std::pair<Uuid, Uuid>> rows;
  for (const auto& m : members) rows.emplace_back(m.user_id, m.role_id);
  return ReplaceDriveACLFromRoles(ctx, kKindUser, PresetRoles(rows, "member", drive_id, d_.logger), drive_id, created_by);
}

pellix::Result<Uuid> CoreService::ReplaceGroupDriveACLFromRBAC(const Context& ctx, const Uuid& drive_id,
                                                               const Uuid& created_by) {
  PX_ASSIGN_OR_RETURN(auto grants, d_.store->DriveGroupGrants(ctx, drive_id));
  std::vector<std::pair<Uuid, Uuid>> rows;
  for (const auto& g : grants) rows.emplace_back(g.group_id, g.role_id);
  return ReplaceDriveACLFromRoles(ctx, kKindGroup, PresetRoles(rows, "group", drive_id, d_.logger), drive_id, created_by);
}

// Takes every entry of the given kind out of the root's list and appends the ones the roles call
// for. Returns the id of the queued job, or a nil id when the list already matches. Checks run
// from the service to the drive to jobs in flight, so a refusal comes before any descriptor is
// read.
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
  // Asked before the read, so that the new list is not built from entries a running job is about
  // to change.
  PX_ASSIGN_OR_RETURN(auto busy, InFlightFor(ctx, root));
  if (busy) {
    return pellix::Fail(NewError(kBusy, fmt::format("an ACL write is already in progress for drive {:?}", drive.name)));
  }
  PX_ASSIGN_OR_RETURN(auto sd, ReadACL(ctx, root));
  // The root's entries of this kind of principal go; everything else stays in its order.
  std::vector<ntacl::ACE> managed, next;
  for (const auto& ace : sd.dacl.aces) {
    const Identity who = FromSID(ctx, ace.sid);
    // A shadow account counts even without an id, since its entries are produced together with its
    // user's. A SID of this kind that has neither an id nor the shadow mark stays untouched. The
    // entry's type is not looked at, so a deny of this kind is taken out as well.
    const bool mine = who.kind == kind && (!who.id.empty() || who.is_shadow);
    (mine ? managed : next).push_back(ace);
  }
  std::vector<ntacl::ACE> desired;
  for (const auto& [id, role] : roles) {
    PX_ASSIGN_OR_RETURN(auto mask, preset::Mask(role));
    // One principal can give several SIDs, such as a user's own and the shadow account's, and each
    // gets an entry with the same mask.
    auto sids = ToSIDs(ctx, kind, id);
    if (!sids) {
      // Only a principal that is truly unknown is skipped. Any other error ends the call, because
      // going on would queue a list that lacks someone whose lookup merely failed.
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
  // Comparing just the managed part is enough, as the remaining entries are carried over
  // unchanged.
  if (ACEsEqual(managed, desired)) {
    d_.logger->Debug("acl: rbac {} roles for drive {} unchanged, no job", kind, tvorm::ToString(drive_id));
    return Uuid{};
  }
  next.insert(next.end(), desired.begin(), desired.end());
  // If the last user's role was removed and the root had no other entries, both lists are empty
  // here. The floor entry then keeps the root from being written with an empty list.
  if (next.empty()) next.push_back(AdminFloorACE());
  PX_ASSIGN_OR_RETURN(auto refs, EnqueueDriveJobs(ctx, "drive", {EnqueueDrive{drive_id, drive.name, std::move(next)}},
                                                  created_by, {}));
  // One drive was handed over, so the first reference is the one for this drive.
  return refs.front().job_id;
}

}  // namespace tavix::acl
