// Access control seen from one user or group: the root entries it holds on every active
// shared drive, and their rewrite as one update job per changed drive.
#include <map>
#include <set>

#include "internal/acl/service.h"
#include "pkg/tvorm/codec.h"

namespace tavix::acl {

namespace {

using pellix::Context;

// Parsed once, on first use; the reference stays valid for later callers. The result is
// dereferenced unchecked because the text is a fixed, well-formed SID.
const ntacl::SID& Everyone() {
  static const ntacl::SID sid = *ntacl::ParseSID("S-1-1-0");
  return sid;
}

const ntacl::SID& BuiltinAdministrators() {
  static const ntacl::SID sid = *ntacl::ParseSID("S-1-5-32-544");
  return sid;
}

// SIDs are compared by their text form throughout this file; duplicates collapse in the set.
std::set<std::string> Texts(const std::vector<ntacl::SID>& sids) {
  std::set<std::string> out;
  for (const auto& s : sids) out.insert(s.String());
  return out;
}

pellix::Error NotEnabled() { return NewError(kNotEnabled, "Advanced ACL service is not enabled"); }

pellix::Error Unreadable(const std::string& name, pellix::Error cause) {
  return NewError(*CodeSentinel(CodeOf(cause)), fmt::format("drive {:?}", name), std::move(cause));
}

}  // namespace

// A group's SID is the machine SID with the group's RID added as last part: S-1-5-21-1-2-3 with
// RID 1005 gives S-1-5-21-1-2-3-1005. A malformed id is an error, but a group without a RID is a
// success with an empty list. Callers treat that differently: GroupDriveACLs lists nothing,
// WrittenSIDs refuses.
pellix::Result<std::vector<ntacl::SID>> CoreService::GroupSIDs(const Context& ctx, std::string_view group_id) {
  auto id = tvorm::ParseUuid(group_id);
  if (!id) return pellix::Fail(NewError(kNotFound, fmt::format("principal not found: invalid group id {:?}", group_id)));
  PX_ASSIGN_OR_RETURN(auto rid, d_.store->GroupRID(ctx, *id));
  if (!rid) return std::vector<ntacl::SID>{};
  ntacl::SID sid = d_.mapper->MachineSID();
  sid.sub_authorities.push_back(*rid);
  return std::vector<ntacl::SID>{std::move(sid)};
}

// --- listing ---

pellix::Result<std::vector<DriveACLEntry>> CoreService::UserDriveACLs(const Context& ctx, std::string_view user_id) {
  // With ACLs off the answer is an empty list, given before the user is looked up, so an unknown
  // id is not reported here.
  PX_ASSIGN_OR_RETURN(bool on, ACLEnabled(ctx));
  if (!on) return std::vector<DriveACLEntry>{};
  PX_ASSIGN_OR_RETURN(auto caller, ResolveCaller(ctx, user_id));
  std::set<std::string> sids;
  // A zero SID stands for no user SID, so it must not enter the match set; group SIDs can still
  // match.
  if (!caller.principal.user_sid.IsZero()) sids.insert(caller.principal.user_sid.String());
  for (const auto& g : caller.principal.group_sids) {
    // Entries for Everyone are not listed as the user's own. The principal handed on below is
    // unchanged, so the effective mask is still computed with all its groups.
    if (g != Everyone()) sids.insert(g.String());
  }
  return DriveACLsMatching(ctx, sids, &caller.principal);
}

// Passes no principal, so the entries returned for a group carry no effective mask.
pellix::Result<std::vector<DriveACLEntry>> CoreService::GroupDriveACLs(const Context& ctx, std::string_view group_id) {
  PX_ASSIGN_OR_RETURN(bool on, ACLEnabled(ctx));
  if (!on) return std::vector<DriveACLEntry>{};
  PX_ASSIGN_OR_RETURN(auto sids, GroupSIDs(ctx, group_id));
  if (sids.empty()) return std::vector<DriveACLEntry>{};
  return DriveACLsMatching(ctx, Texts(sids), nullptr);
}

// Scans the root ACL of each active shared drive and keeps the entries whose SID is in the set, in
// ACL order. Drives without a visible match are left out. A null principal turns off the effective
// mask.
pellix::Result<std::vector<DriveACLEntry>> CoreService::DriveACLsMatching(const Context& ctx, const std::set<std::string>& sids,
                                                                          const eval::Principal* principal) {
  PX_ASSIGN_OR_RETURN(auto drives, ActiveSharedDrives(ctx));
  std::map<std::string, Identity> identities;  // by SID text, once per call
  std::vector<DriveACLEntry> out;
  for (const auto& d : drives) {
    auto sd = ReadACL(ctx, Ref{d.id, "", false});
    if (!sd) {
      // One unreadable drive does not fail the listing; it is logged and missing from the result,
      // so the list can be partial.
      d_.logger->Warn("acl: user-group-drive-acls read failed drive={}: {}", tvorm::ToString(d.id), sd.error());
      continue;
    }
    DriveACLEntry e{.drive_id = d.id, .drive_name = d.name};
    for (const auto& ace : sd->dacl.aces) {
      const std::string text = ace.sid.String();
      if (!sids.contains(text)) continue;
      // Only matching SIDs are resolved, and the same SID found on ten drives calls FromSID once.
      auto it = identities.find(text);
      if (it == identities.end()) it = identities.emplace(text, FromSID(ctx, ace.sid)).first;
      // Shadow accounts and the built-in administrators are never shown.
      if (it->second.is_shadow || ace.sid == BuiltinAdministrators()) continue;
      e.aces.push_back(ResolvedACE{it->second, ace.type, ace.mask, ace.flags});
    }
    // Comes after the filter above, so a drive whose only matches are hidden entries is dropped
    // too.
    if (e.aces.empty()) continue;
    // Evaluated on the whole descriptor, not on the entries collected in e.aces, so entries for
    // other SIDs of the principal, such as Everyone, can count. The flag is set only on success,
    // which tells a computed mask of 0 from no result.
    if (principal != nullptr && !principal->IsEmpty()) {
      if (auto mask = eval::Evaluate(*sd, *principal)) {
        e.effective = *mask;
        e.has_effective = true;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// --- writes ---

pellix::Result<std::vector<ntacl::SID>> CoreService::WrittenSIDs(const Context& ctx, std::string_view kind,
                                                                 std::string_view id) {
  // Any kind other than kKindUser is handled as a group. An empty group result is refused because
  // with no SID to match, the writers could not recognise the principal's present entries.
  if (kind == kKindUser) return ToSIDs(ctx, kKindUser, id);
  PX_ASSIGN_OR_RETURN(auto sids, GroupSIDs(ctx, id));
  if (sids.empty()) return pellix::Fail(NewError(kNotFound, "principal not found"));
  return sids;
}

pellix::Result<std::vector<DriveJobRef>> CoreService::ReplaceUserDriveACLs(const Context& ctx, std::string_view user_id,
                                                                           const std::vector<DriveACEsInput>& inputs,
                                                                           const Uuid& created_by,
                                                                           const std::vector<WriteOption>& opts) {
  return ReplaceDriveACLs(ctx, kKindUser, user_id, inputs, created_by, opts);
}

pellix::Result<std::vector<DriveJobRef>> CoreService::ReplaceGroupDriveACLs(const Context& ctx, std::string_view group_id,
                                                                            const std::vector<DriveACEsInput>& inputs,
                                                                            const Uuid& created_by,
                                                                            const std::vector<WriteOption>& opts) {
  return ReplaceDriveACLs(ctx, kKindGroup, group_id, inputs, created_by, opts);
}

pellix::Result<std::vector<DriveJobRef>> CoreService::PatchUserDriveACLs(const Context& ctx, std::string_view user_id,
                                                                         const std::vector<DriveACEsPatch>& patches,
                                                                         const Uuid& created_by,
                                                                         const std::vector<WriteOption>& opts) {
  return PatchDriveACLs(ctx, kKindUser, user_id, patches, created_by, opts);
}

pellix::Result<std::vector<DriveJobRef>> CoreService::PatchGroupDriveACLs(const Context& ctx, std::string_view group_id,
                                                                          const std::vector<DriveACEsPatch>& patches,
                                                                          const Uuid& created_by,
                                                                          const std::vector<WriteOption>& opts) {
  return PatchDriveACLs(ctx, kKindGroup, group_id, patches, created_by, opts);
}

// Treats the inputs as the principal's complete wanted state across all active shared drives.
// First every drive is compared with what is wanted, then the changed ones are queued together, so
// a failure on a named drive returns before any job exists.
pellix::Result<std::vector<DriveJobRef>> CoreService::ReplaceDriveACLs(const Context& ctx, std::string_view kind,
                                                                       std::string_view id,
                                                                       const std::vector<DriveACEsInput>& inputs,
                                                                       const Uuid& created_by,
                                                                       const std::vector<WriteOption>& opts) {
  PX_ASSIGN_OR_RETURN(auto sids, WrittenSIDs(ctx, kind, id));
  PX_ASSIGN_OR_RETURN(bool on, ACLEnabled(ctx));
  if (!on) return pellix::Fail(NotEnabled());
  PX_ASSIGN_OR_RETURN(auto drives, ActiveSharedDrives(ctx));
  // Holds pointers into drives, as does order below; drives must not be modified while they are in
  // use.
  std::map<Uuid, const ActiveDrive*> listed;
  for (const auto& d : drives) listed.emplace(d.id, &d);
  // The named drives first (a drive named twice keeps its first place and its last
  // entries), then every other drive, which loses the principal's entries.
  std::vector<const ActiveDrive*> order;
  std::map<Uuid, std::vector<ntacl::ACE>> wanted;
  for (const auto& in : inputs) {
    auto it = listed.find(in.drive_id);
    // An input for a drive that is not in the active list is ignored without an error, unlike in
    // PatchDriveACLs.
    if (it == listed.end()) continue;
    // Must be tested before the assignment below, which creates the key. For inputs A, B, A the
    // order is A, B and A takes the entries given last.
    if (!wanted.contains(in.drive_id)) order.push_back(it->second);
    wanted[in.drive_id] = in.aces;
  }
  for (const auto& d : drives) {
    if (!wanted.contains(d.id)) order.push_back(&d);
  }
  const std::set<std::string> mine = Texts(sids);
  std::vector<EnqueueDrive> changed;
  std::vector<std::pair<Uuid, std::vector<ntacl::ACE>>> unchanged;
  for (const ActiveDrive* d : order) {
    const bool named = wanted.contains(d->id);
    const std::vector<ntacl::ACE> want = named ? wanted[d->id] : std::vector<ntacl::ACE>{};
    // Wrapped in a lambda so that each failure comes back as one status and the loop decides what
    // it means: fatal for a named drive, logged and skipped for the others. A skipped drive keeps
    // the principal's entries.
    auto diff = [&]() -> pellix::Status {
      if (!d_.shares->DriveAvailable(d->id)) {
        return pellix::Fail(NewError(kDriveUnavailable, fmt::format("drive {:?} is locked or unavailable", d->name)));
      }
      auto sd = ReadACL(ctx, Ref{d->id, "", false});
      if (!sd) return pellix::Fail(Unreadable(d->name, std::move(sd).error()));
      std::vector<ntacl::ACE> current, next;
      // Splits the ACL into the principal's entries and everyone else's, keeping their order. With
      // entries P1, X, P2 and P3 wanted, current is P1, P2 and next becomes X, P3.
      for (const auto& ace : sd->dacl.aces) (mine.contains(ace.sid.String()) ? current : next).push_back(ace);
      next.insert(next.end(), want.begin(), want.end());
      // Only the principal's own entries are compared, but the job carries the full new list,
      // since it replaces the root ACL as a whole. When both sides are empty the drive needs
      // nothing and lands in neither list.
      if (!ACEsEqual(current, want)) {
        changed.push_back(EnqueueDrive{d->id, d->name, std::move(next)});
      } else if (!current.empty()) {
        unchanged.emplace_back(d->id, std::move(next));
      }
      return pellix::Ok();
    };
    if (auto st = diff(); !st) {
      if (named) return pellix::Fail(std::move(st).error());
      d_.logger->Warn("acl: user-group-drive-acls sweep skips unreadable drive={}: {}", tvorm::ToString(d->id), st.error());
    }
  }
  // Queued before the projection below, so a refused batch returns without touching RBAC for the
  // unchanged drives. With no changed drives this yields an empty list.
  PX_ASSIGN_OR_RETURN(auto refs, EnqueueDriveJobs(ctx, kind, changed, created_by, opts));
  for (const auto& [id, aces] : unchanged) {
    d_.logger->Debug("acl: user-group-drive-acls drive={} unchanged for principal, no job", tvorm::ToString(id));
    // No job runs for these drives, so their root entries are projected to RBAC from here.
    ProjectRootToRBAC(ctx, aces, id);
  }
  return refs;
}

// Changes only the drives named in the patches. On each, the principal's entries are replaced by
// the patch's, and an empty list removes them. The first failing patch ends the call before
// anything is queued. Unlike ReplaceDriveACLs, it does not compare old and new, so each patch
// leads to a job.
pellix::Result<std::vector<DriveJobRef>> CoreService::PatchDriveACLs(const Context& ctx, std::string_view kind,
                                                                     std::string_view id,
                                                                     const std::vector<DriveACEsPatch>& patches,
                                                                     const Uuid& created_by,
                                                                     const std::vector<WriteOption>& opts) {
  PX_ASSIGN_OR_RETURN(auto sids, WrittenSIDs(ctx, kind, id));
  PX_ASSIGN_OR_RETURN(bool on, ACLEnabled(ctx));
  if (!on) return pellix::Fail(NotEnabled());
  if (patches.empty()) return pellix::Fail(NewError(kBadRequest, "no drive ACL operations given"));
  PX_ASSIGN_OR_RETURN(auto drives, ActiveSharedDrives(ctx));
  std::map<Uuid, const ActiveDrive*> listed;
  for (const auto& d : drives) listed.emplace(d.id, &d);
  const std::set<std::string> mine = Texts(sids);
  std::set<Uuid> seen;
  std::vector<EnqueueDrive> jobs;
  for (const auto& p : patches) {
    const std::string drive_id = tvorm::ToString(p.drive_id);
    // Each patch is built from the ACL as read now, so a second patch for the same drive would not
    // contain the entries of the first.
    if (!seen.insert(p.drive_id).second) {
      return pellix::Fail(NewError(kBadRequest, fmt::format("drive {} appears more than once", drive_id)));
    }
    auto it = listed.find(p.drive_id);
    // A drive must be both active and in ACL mode; either lack gives the same not-found error.
    if (it == listed.end() || !it->second->acl_mode) {
      return pellix::Fail(NewError(kNotFound, fmt::format("drive {} not found or not under Advanced ACL", drive_id)));
    }
    const ActiveDrive& d = *it->second;
    if (!d_.shares->DriveAvailable(d.id)) {
      return pellix::Fail(NewError(kDriveUnavailable, fmt::format("drive {:?} is locked or unavailable", d.name)));
    }
    auto sd = ReadACL(ctx, Ref{d.id, "", false});
    if (!sd) return pellix::Fail(Unreadable(d.name, std::move(sd).error()));
    std::vector<ntacl::ACE> next;
    bool had = false;
    for (const auto& ace : sd->dacl.aces) {
      if (mine.contains(ace.sid.String())) {
        had = true;
      } else {
        next.push_back(ace);
      }
    }
    // Lets a caller limit a patch to principals that already have an entry on the drive; had
    // counts any entry of theirs, whatever its type or mask.
    if (p.require_existing && !had) {
      return pellix::Fail(NewError(
          kBadRequest,
          fmt::format("no existing permission entry on drive {:?}; grant new principals by kind and id", d.name)));
    }
    // The new entries go after those of other principals, even where the old ones stood earlier in
    // the ACL.
    next.insert(next.end(), p.aces.begin(), p.aces.end());
    jobs.push_back(EnqueueDrive{d.id, d.name, std::move(next)});
  }
  return EnqueueDriveJobs(ctx, kind, jobs, created_by, opts);
}

// Checks all drives first and queues afterwards, so with three drives of which the last is busy,
// no job is queued. The refs come back in the order of the drives given.
pellix::Result<std::vector<DriveJobRef>> CoreService::EnqueueDriveJobs(const Context& ctx, std::string_view kind,
                                                                       const std::vector<EnqueueDrive>& drives,
                                                                       const Uuid& created_by,
                                                                       const std::vector<WriteOption>& opts) {
  // Held over both loops, so another holder of this lock cannot queue a job between the busy check
  // and the queueing.
  std::lock_guard lock(enqueue_mu_);
  for (const auto& d : drives) {
    PX_ASSIGN_OR_RETURN(auto busy, InFlightFor(ctx, Ref{d.id, "", false}));
    if (busy) {
      return pellix::Fail(NewError(kBusy, fmt::format("an ACL write is already in progress for drive {:?}", d.name)));
    }
  }
  // Options are applied in order, so a later one can override an earlier one; the result is shared
  // by every job of the batch.
  WriteOptions wo;
  for (const auto& o : opts) o(wo);
  std::vector<DriveJobRef> out;
  for (const auto& d : drives) {
    // d.aces is the complete new root list, including other principals' entries, not just the
    // change.
    PX_ASSIGN_OR_RETURN(auto id, QueueWriteJob(ctx, JobType(kJobACLUpdate), d.aces, kind, wo, Ref{d.id, "", false},
                                               created_by));
    out.push_back(DriveJobRef{d.id, d.name, id});
  }
  return out;
}

}  // namespace tavix::acl
