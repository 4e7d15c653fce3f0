// Drive roles as root entries and back: the projection written on a drive's root and
// inherited by its whole tree, and the reverse projection that makes members and group
// grants follow the root's entries.
#include <set>

#include "internal/acl/preset/preset.h"
#include "internal/acl/service.h"
#include "pkg/tvorm/codec.h"

namespace tavix::acl {

namespace {

using pellix::Context;

// Both inherit flags are set so that an entry placed on the root carries down to folders and files
// alike.
ntacl::ACE RoleACE(ntacl::AccessMask mask, ntacl::SID sid) {
  ntacl::ACE ace;
  ace.type = ntacl::kAccessAllowed;
  ace.flags = ntacl::ACEFlags(ntacl::kObjectInherit | ntacl::kContainerInherit);
  ace.mask = mask;
  ace.sid = std::move(sid);
  return ace;
}

// The mask of a projected role; "removed" gives none.
pellix::Result<std::optional<ntacl::AccessMask>> ProjectedMask(std::string_view role) {
  PX_ASSIGN_OR_RETURN(auto parsed, preset::ParseRole(role));
  // An empty optional is a success that means "write no entry", distinct from an error for a role
  // that cannot be parsed. Callers skip the assignment in the first case and stop in the second.
  if (parsed == preset::kRemoved) return std::optional<ntacl::AccessMask>();
  PX_ASSIGN_OR_RETURN(auto mask, preset::Mask(parsed));
  return std::optional<ntacl::AccessMask>(mask);
}

// Whatever is neither owner nor editor becomes viewer. That suits its caller, which passes the
// result of RoleOfMask, one of just these three names.
Uuid RoleIDOf(std::string_view role) {
  if (role == preset::kOwner) return model::kOwnerRoleID;
  if (role == preset::kEditor) return model::kEditorRoleID;
  return model::kViewerRoleID;
}

}  // namespace

// An id that is none of the four gives an empty name instead of an error, so it is left to the
// consumer of the name to handle it.
std::string RoleNameOf(const Uuid& role_id) {
  if (role_id == model::kAdminRoleID) return "admin";
  if (role_id == model::kOwnerRoleID) return std::string(preset::kOwner);
  if (role_id == model::kEditorRoleID) return std::string(preset::kEditor);
  if (role_id == model::kViewerRoleID) return std::string(preset::kViewer);
  return "";
}

// Tests from strongest to weakest. Owner needs the full mask, a single changing bit is enough for
// editor, and the rest, even a zero mask, is viewer. Reading plus kWriteData alone thus gives
// editor, so custom masks are rounded to a role and cannot be recovered from it.
std::string RoleOfMask(ntacl::AccessMask mask) {
  if (mask.Has(ntacl::kMaskFull)) return std::string(preset::kOwner);
  constexpr std::uint32_t kChanging =
      ntacl::kDelete | ntacl::kWriteAttributes | ntacl::kWriteNamedAttrs | ntacl::kAppendData | ntacl::kWriteData;
  if (mask.HasAny(kChanging)) return std::string(preset::kEditor);
  return std::string(preset::kViewer);
}

// Gives up to two assignments per member, one for the account and one for its shadow, both with
// the same role. With uids 2001 and 3001 a single editor row becomes two assignments.
pellix::Result<std::vector<Assignment>> CoreService::LoadAssignments(const Context& ctx, const Uuid& drive_id) {
  PX_ASSIGN_OR_RETURN(auto members, d_.store->DriveRoleAssignments(ctx, drive_id));
  std::vector<Assignment> out;
  for (const auto& m : members) {
    const std::string role = RoleNameOf(m.role_id);
    for (const std::string& name : {m.username, model::GenShadowUsername(m.user_id)}) {
      auto uid = d_.accounts->UIDByName(name);
      // The lookup may fail or may find no account. Both are only logged, so one unresolvable name
      // does not keep the other members from being projected.
      if (!uid || !*uid) {
        const std::string cause = uid ? std::string("no such account") : uid.error().message();
        d_.logger->Warn("acl: projection skips unresolvable identity {} (user {}): {}", name, tvorm::ToString(m.user_id), cause);
        continue;
      }
      out.push_back(Assignment{m.user_id, **uid, role});
    }
  }
  return out;
}

// Returns the group assignments together with the names of the groups' members. Unlike the member
// lookup above, a failure for one group ends the whole call.
pellix::Result<std::pair<std::vector<GroupAssignment>, std::vector<std::string>>> CoreService::ProjectGroupGrants(
    const Context& ctx, const Uuid& drive_id) {
  PX_ASSIGN_OR_RETURN(auto grants, d_.store->DriveGroupGrants(ctx, drive_id));
  std::vector<GroupAssignment> out;
  // A set, so that a user who belongs to several granted groups appears once in the result.
  std::set<std::string> members;
  for (const auto& g : grants) {
    const std::string id = tvorm::ToString(g.group_id);
    // The identity is ensured before the RID is read, so that a group's provisioning comes first.
    auto identity = d_.groups->EnsureGroupGid(ctx, g.group_id);
    if (!identity) return pellix::Fail(pellix::Wrapf(std::move(identity).error(), "acl: ensure gid for group {}", id));
    auto rid = d_.store->GroupRID(ctx, g.group_id);
    if (!rid) return pellix::Fail(pellix::Wrapf(std::move(rid).error(), "acl: group rid for group {}", id));
    // A missing RID travels on as 0, which BuildShareDACLWithGroups refuses for a role that needs
    // an entry.
    out.push_back(GroupAssignment{g.group_id, rid->value_or(0), RoleNameOf(g.role_id)});
    members.insert(identity->member_names.begin(), identity->member_names.end());
  }
  return std::pair{std::move(out), std::vector<std::string>(members.begin(), members.end())};
}

// Turns assignments into allow entries, users first and then groups, without merging duplicates.
// It only builds the list; the caller writes it.
pellix::Result<std::vector<ntacl::ACE>> CoreService::BuildShareDACLWithGroups(const Context& ctx,
                                                                              const std::vector<Assignment>& users,
                                                                              const std::vector<GroupAssignment>& groups) {
  std::vector<ntacl::ACE> out;
  for (const auto& a : users) {
    const std::string id = tvorm::ToString(a.user_id);
    auto mask = ProjectedMask(a.role);
    if (!mask) return pellix::Fail(pellix::Wrapf(std::move(mask).error(), "acl: projection assignment for user {}", id));
    if (!*mask) continue;
    auto sid = d_.mapper->UIDToSID(ctx, a.unix_uid);
    if (!sid) {
      // An account without a SID is left out, while any other mapping error stops the build,
      // because skipping it would silently drop somebody's access.
      if (IsErrCode(sid.error(), kNotFound)) continue;
      return pellix::Fail(pellix::Wrapf(std::move(sid).error(), "acl: resolve SID for uid {} (user {})", a.unix_uid, id));
    }
    out.push_back(RoleACE(**mask, std::move(*sid)));
  }
  const ntacl::SID machine = d_.mapper->MachineSID();
  for (const auto& g : groups) {
    const std::string id = tvorm::ToString(g.group_id);
    auto mask = ProjectedMask(g.role);
    if (!mask) return pellix::Fail(pellix::Wrapf(std::move(mask).error(), "acl: projection group assignment for group {}", id));
    if (!*mask) continue;
    // Checked after the role, so a removed group needs no RID. Going on with 0 would produce an
    // entry for a SID that is not the group's.
    if (g.rid == 0) {
      return pellix::Fail(NewError(
          kInternal, fmt::format("acl: projection group assignment for group {}: no SAM rid (provisioning invariant broken)", id)));
    }
    // A group's SID is the machine SID with the RID appended: S-1-5-21-100-200-300 and 100000001
    // give S-1-5-21-100-200-300-100000001. The copy keeps the machine SID intact for the next
    // group.
    ntacl::SID sid = machine;
    sid.sub_authorities.push_back(g.rid);
    out.push_back(RoleACE(**mask, std::move(sid)));
  }
  return out;
}

// Gathers and builds everything before the single Set, so an error in those steps leaves the
// root's entries as they were. The walk may be null, which means no callbacks. Returns the names
// of the granted groups' members.
pellix::Result<std::vector<std::string>> CoreService::ProjectAssignments(const Context& ctx, const WalkOptions* walk,
                                                                         const Uuid& drive_id) {
  PX_ASSIGN_OR_RETURN(auto users, LoadAssignments(ctx, drive_id));
  PX_ASSIGN_OR_RETURN(auto grants, ProjectGroupGrants(ctx, drive_id));
  auto root = drives_->Resolve(ctx, Ref{drive_id, "", false});
  if (!root) return pellix::Fail(pellix::Wrapf(std::move(root).error(), "acl: resolve drive target"));
  auto aces = BuildShareDACLWithGroups(ctx, users, grants.first);
  if (!aces) return pellix::Fail(pellix::Wrapf(pellix::Wrapf(std::move(aces).error(), "acl: build desired DACL"), "acl: apply projection"));
  // An empty DACL grants access to nobody, so a drive without any projected entry gets the
  // administrators' entry instead.
  if (aces->empty()) aces->push_back(AdminFloorACE());
  std::vector<SetOption> opts = {[](SetOptions& o) { o.propagate = true; }, [](SetOptions& o) { o.replace = true; }};
  if (walk != nullptr && walk->progress) {
    // Adapts the walk's two-argument callback to the one-argument option and passes 0 as the
    // second value. The callback is captured by copy, so the option does not depend on the walk
    // object.
    opts.push_back([progress = walk->progress](SetOptions& o) { o.progress = [progress](std::int64_t n) { progress(n, 0); }; });
  }
  if (walk != nullptr && walk->fail) opts.push_back([fail = walk->fail](SetOptions& o) { o.on_fail = fail; });
  if (auto st = d_.smb->Set(ctx, root->target, DACLOnly(std::move(*aces)), opts); !st) {
    // The cache is dropped on failure as well, since a failed write may already have changed part
    // of the tree.
    sd_cache_.InvalidateSubtree(root->fs_path);
    return pellix::Fail(pellix::Wrapf(pellix::Wrapf(std::move(st).error(), "acl: set DACL"), "acl: apply projection"));
  }
  sd_cache_.InvalidateSubtree(root->fs_path);
  PurgeComposedTrash(ctx, drive_id);
  return std::move(grants.second);
}

pellix::Status CoreService::ReloadShareConfig(const Context& ctx, const Uuid& drive_id) {
  auto drive = d_.store->SharedDriveByID(ctx, drive_id);
  if (!drive) {
    return pellix::Fail(pellix::Wrapf(std::move(drive).error(), "acl reload: load shared drive {}", tvorm::ToString(drive_id)));
  }
  // The share's configuration has to be updated before the reload below, or Samba would read the
  // old settings again.
  if (auto st = d_.shares->ReloadSambaConfig(*drive); !st) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "acl reload: update samba config for {}", drive->name));
  }
  if (auto st = d_.tvdc->SambaReload(); !st) return pellix::Fail(pellix::Wrapf(std::move(st).error(), "acl reload: samba reload"));
  return pellix::Ok();
}

// Reloads the share, projects the roles, stamps the drive and then handles the members' sessions.
// It can be repeated: a drive that already counts as projected is not projected again.
pellix::Status CoreService::ProjectDriveForMigration(const Context& ctx, const WalkOptions& walk, const Uuid& drive_id) {
  PX_ASSIGN_OR_RETURN(auto drive, d_.store->SharedDriveByID(ctx, drive_id));
  const bool projected = drive.rbac_projected_at.has_value() || drive.acl_type == "acl";
  if (!drive.IsActive()) {
    // An inactive drive is no error once projected, as nothing is left to do; otherwise the caller
    // learns that it could not be migrated.
    if (projected) return pellix::Ok();
    return pellix::Fail(NewError(kDriveDeactivated, fmt::format("shared drive is not active (status={})", drive.status)));
  }
  // Placed before the check for an earlier projection, so a repeated run still refreshes the share
  // configuration of a finished drive.
  if (auto st = ReloadShareConfig(ctx, drive_id); !st) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "acl: reload share config"));
  }
  if (projected) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto members, ProjectAssignments(ctx, &walk, drive_id));
  // Stamped only after the projection succeeded, so a failed attempt is made again on the next
  // run.
  PX_TRY(d_.store->StampProjected(ctx, drive_id));
  for (const auto& name : members) {
    // Only logged, because the entries and the stamp are already stored and an error here would
    // report a finished drive as failed.
    if (auto st = d_.tvdc->SambaUserOn(name); !st) d_.logger->Warn("acl: kill session {} (non-fatal): {}", name, st.error());
  }
  return pellix::Ok();
}

pellix::Status CoreService::ProjectDrive(const Context& ctx, const Uuid& drive_id) {
  PX_ASSIGN_OR_RETURN(bool on, ACLEnabled(ctx));
  if (!on) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto drive, d_.store->SharedDriveByID(ctx, drive_id));
  // Here a drive of type "acl" without a stamp is the one to project, whereas the migration above
  // counts that type as already projected. This path sets no stamp itself.
  if (drive.rbac_projected_at || drive.acl_type != "acl") return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto members, ProjectAssignments(ctx, nullptr, drive_id));
  (void)members;
  return pellix::Ok();
}

pellix::Status CoreService::ProjectRecreatedDrive(const Context& ctx, const Uuid& drive_id) {
  PX_ASSIGN_OR_RETURN(bool on, ACLEnabled(ctx));
  if (!on) return pellix::Ok();
  // Cleared first, because ProjectDrive returns early for a stamped drive. With the service off
  // this point is not reached and the stamp stays.
  PX_TRY(d_.store->ClearProjected(ctx, drive_id));
  return ProjectDrive(ctx, drive_id);
}

// Rebuilds the drive's members and group grants from the root's entries. Both lists are replaced
// as a whole, so a principal without an allow entry drops out. Failures are logged and not
// returned.
void CoreService::ProjectRootToRBAC(const Context& ctx, const std::vector<ntacl::ACE>& aces, const Uuid& drive_id) {
  const std::string drive = tvorm::ToString(drive_id);
  std::map<Uuid, ntacl::AccessMask> users, groups;
  for (const auto& ace : aces) {
    // Only allow entries count: a deny entry neither gives a role nor lowers one.
    if (ace.type != ntacl::kAccessAllowed) continue;
    auto who = identities_->FromSIDChecked(ctx, ace.sid);
    if (!who) {
      // A member whose entry cannot be told apart from a stranger right now must not lose
      // the role: the roles stay as they are until the next write of the root.
      d_.logger->Error("acl→rbac: resolve {} on drive {} failed, roles left unchanged: {}", ace.sid.String(), drive,
                       who.error());
      return;
    }
    if (who->kind != kKindUser && who->kind != kKindGroup) continue;
    if (who->id.empty()) {
      d_.logger->Debug("acl→rbac: skip non-Drive {} SID {} on drive {}", who->kind, ace.sid.String(), drive);
      continue;
    }
    auto id = tvorm::ParseUuid(who->id);
    if (!id) {
      d_.logger->Warn("acl→rbac: bad {} id {:?} on drive {}: {}", who->kind, who->id, drive, id.error());
      continue;
    }
    auto& into = who->kind == kKindUser ? users : groups;
    // Masks of several entries for one principal are joined before a role is chosen. One entry
    // with read and another with kWriteData together make an editor, where the last entry alone
    // could mislead. The map starts a new id with an empty mask.
    into[*id] = ntacl::AccessMask(into[*id].bits | ace.mask.bits);
  }
  std::map<Uuid, Uuid> members;
  for (const auto& [id, mask] : users) members[id] = RoleIDOf(RoleOfMask(mask));
  // A failure here does not stop the group grants below from being updated.
  if (auto st = d_.shares->ReplaceDriveUserMembers(drive_id, members); !st) {
    d_.logger->Error("acl→rbac: project root users for drive {} failed: {}", drive, st.error());
  }
  std::map<Uuid, std::string> grants;
  for (const auto& [id, mask] : groups) grants[id] = RoleOfMask(mask);
  if (auto st = d_.groups->ReplaceDriveGroupMembers(ctx, drive_id, grants); !st) {
    d_.logger->Error("acl→rbac: project root groups for drive {} failed: {}", drive, st.error());
  }
}

}  // namespace tavix::acl
