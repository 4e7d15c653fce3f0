// What the interface shows of ACLs: a drive root's, an item's, a folder's children's and
// several drives' entries with the identities behind their SIDs, the caller's effective
// rights, and for one item where its inherited entries come from. Also the roll-back of a
// drive to a snapshot, which brings roles and root entries in line again.
#include "internal/acl/service.h"
#include "pkg/tvorm/codec.h"

namespace tavix::acl {

namespace {

using pellix::Context;

const ntacl::SID& BuiltinAdmins() {
  static const ntacl::SID sid = *ntacl::ParseSID("S-1-5-32-544");
  return sid;
}

// The entries the interface shows, named from the console's users.
std::vector<ResolvedACE> ViewACEs(std::vector<ResolvedACE> elements,
                                  const std::optional<std::map<Uuid, model::TavosUser>>& names) {
  // Stands in when no names were loaded, so entries still pass through EnrichName.
  static const std::map<Uuid, model::TavosUser> kNone;
  std::vector<ResolvedACE> out;
  out.reserve(elements.size());
  for (auto& e : elements) {
    // Dropping entries shifts the indexes and hides grants that count towards the caller's rights.
    // Callers therefore evaluate the descriptor and assign the inherited sources before they come
    // here.
    if (e.principal.is_shadow || e.principal.sid == BuiltinAdmins()) continue;
    e.principal = EnrichName(names ? *names : kNone, std::move(e.principal));
    out.push_back(std::move(e));
  }
  return out;
}

// Full rights for a manager whose item could not be read; nothing for anyone else.
void ManagerFallback(ACLInfo& info, const std::optional<ResolvedCaller>& caller) {
  if (caller && caller->principal.is_admin) {
    info.effective = ntacl::kMaskFull;
    info.has_effective = true;
  }
}

}  // namespace

// The result runs parallel to `aces`: an empty string marks an explicit entry or one whose source
// was not found. The walk starts at the parent, so the nearest match wins, and it stops as soon as
// nothing is pending. For "a/b/c" it reads "a/b", then "a", then the root.
pellix::Result<std::vector<std::string>> InheritedSources(const std::vector<ntacl::ACE>& aces, const SDReader& reader,
                                                          const Ref& ref, std::string_view root_label) {
  std::vector<std::string> out(aces.size());
  auto pending = [&] {
    for (std::size_t i = 0; i < aces.size(); ++i) {
      if (!aces[i].flags.IsExplicit() && out[i].empty()) return true;
    }
    return false;
  };
  if (!pending()) return out;
  auto visit = [&](const Ref& at) -> pellix::Status {
    auto sd = reader(at);
    if (!sd) return pellix::Fail(pellix::Wrapf(std::move(sd).error(), "acl: read ancestor SD {:?}", at.file_path));
    // The label must not be empty, since an empty string means "still pending"; a root without a
    // name therefore becomes "/".
    const std::string label = at.file_path.empty() ? std::string(root_label.empty() ? "/" : root_label) : at.file_path;
    for (std::size_t i = 0; i < aces.size(); ++i) {
      if (aces[i].flags.IsExplicit() || !out[i].empty()) continue;
      for (const auto& a : sd->dacl.aces) {
        const bool inheritable = (a.flags.bits & (ntacl::kObjectInherit | ntacl::kContainerInherit)) != 0;
        // Flags are left out of the comparison because inheriting changes them. An ancestor's own
        // inherited entry is no source: the walk goes on to the node where it is explicit. An
        // explicit entry with neither inherit bit cannot have been passed down, so a matching mask
        // and SID are not enough.
        if (a.flags.IsExplicit() && inheritable && a.type == aces[i].type && a.mask.bits == aces[i].mask.bits &&
            a.sid == aces[i].sid) {
          out[i] = label;
          break;
        }
      }
    }
    return pellix::Ok();
  };
  Ref at = ref;
  // The root is visited too: the path is tested before stepping up, so the loop ends only after
  // the empty path has been read.
  while (pending() && !at.file_path.empty()) {
    at = ParentRef(at);
    PX_TRY(visit(at));
  }
  // Entries of a trash item that are still unexplained get a last look at the drive's live root.
  if (ref.is_trash && pending()) PX_TRY(visit(Ref{ref.drive_id, "", false}));
  return out;
}

// The entries keep the order of the DACL, which lets GetACL match sources to them by index.
// Nothing is filtered here, and the status is left for the caller to set.
ACLInfo CoreService::ExtractACLElements(const Context& ctx, IdentityMemo& memo, const ntacl::SecurityDescriptor& sd,
                                        const eval::Principal& principal) {
  ACLInfo info;
  info.state = State::kACL;
  info.aces.reserve(sd.dacl.aces.size());
  for (const auto& ace : sd.dacl.aces) {
    const std::string key = ace.sid.String();
    auto it = memo.find(key);
    // The memo outlives one descriptor, so a SID that recurs across a folder's children or several
    // drives is resolved once per request.
    if (it == memo.end()) it = memo.emplace(key, FromSID(ctx, ace.sid)).first;
    info.aces.push_back(ResolvedACE{it->second, ace.type, ace.mask, ace.flags, ""});
  }
  info.inheritance_enabled = (sd.control.bits & ntacl::kDACLProtected) == 0;
  // An empty principal stands for a caller who could not be resolved. has_effective then stays
  // false, which tells "unknown" apart from a mask that grants nothing.
  if (!principal.IsEmpty()) {
    if (auto mask = eval::Evaluate(sd, principal)) {
      info.effective = *mask;
      info.has_effective = true;
    }
  }
  return info;
}

// No source and a failed load both give nullopt: names are decoration, so their absence is logged
// at most and does not fail a view.
std::optional<std::map<Uuid, model::TavosUser>> CoreService::UserDisplayNames(const Context& ctx) {
  if (!d_.users) return std::nullopt;
  auto users = d_.users(ctx);
  if (!users) {
    d_.logger->Warn("acl: load ZULM display names for read view: {}", users.error());
    return std::nullopt;
  }
  return std::move(*users);
}

// Only a failing state query fails the call. Later failures take something away from the view
// instead: an unresolved caller loses the effective mask, an unreadable item its entries, a failed
// source walk the origins.
pellix::Result<ACLInfo> CoreService::GetACL(const Context& ctx, std::string_view user_id, const Ref& ref) {
  PX_ASSIGN_OR_RETURN(auto st, State(ctx, ref));
  ACLInfo info;
  info.state = st.state;
  info.status = st.status;
  // A drive on roles answers with state and status alone, before any descriptor is read or the
  // caller resolved.
  if (st.state != State::kACL) return info;
  const std::string drive = tvorm::ToString(ref.drive_id);
  auto resolved = ResolveCaller(ctx, user_id);
  std::optional<ResolvedCaller> caller;
  if (resolved) caller = std::move(*resolved);
  ntacl::SecurityDescriptor sd;
  ntacl::SID owner;
  if (ref.is_trash) {
    auto composed = ComposedTrashACL(ctx, ref.drive_id, ref.file_path);
    if (!composed) {
      d_.logger->Warn("acl: view trash compose failed drive={} path={:?}: {}", drive, ref.file_path, composed.error());
      ManagerFallback(info, caller);
      return info;
    }
    sd = std::move(composed->sd);
    owner = composed->owner;
  } else {
    auto read = ReadACL(ctx, ref);
    if (!read) {
      d_.logger->Warn("acl: view SD read failed drive={} path={:?}: {}", drive, ref.file_path, read.error());
      ManagerFallback(info, caller);
      return info;
    }
    sd = std::move(*read);
  }
  IdentityMemo memo;
  // Evaluated on the whole descriptor, hidden entries included, so a grant to the caller's shadow
  // account still counts.
  ACLInfo got = ExtractACLElements(ctx, memo, sd, caller ? caller->principal : eval::Principal{});
  got.status = st.status;
  if (ref.is_trash && caller) got.effective = ApplyTrashBaseline(got.effective, *caller, owner);
  // The root has no ancestors, so the walk is made only for items below it.
  if (!got.aces.empty() && !ref.file_path.empty()) {
    SDReader reader = [&](const Ref& at) -> pellix::Result<ntacl::SecurityDescriptor> {
      // A trash item's walk may end at the live root, so the reader chooses by the node it is
      // given and not by the item asked for.
      if (!at.is_trash) return ReadRefSD(ctx, at);
      PX_ASSIGN_OR_RETURN(auto c, ComposedTrashACL(ctx, at.drive_id, at.file_path));
      return std::move(c.sd);
    };
    auto drive_row = d_.store->SharedDriveByID(ctx, ref.drive_id);
    // A row that cannot be loaded gives an empty name, and the root is then labelled "/".
    const std::string name = drive_row ? drive_row->name : std::string();
    auto sources = InheritedSources(sd.dacl.aces, reader, ref, name);
    if (!sources) {
      d_.logger->Warn("acl: inherited-source walk failed drive={} path={:?}: {}", drive, ref.file_path, sources.error());
    } else {
      // Both lists still have the DACL's order and length here; after ViewACEs the indexes would
      // no longer match.
      for (std::size_t i = 0; i < got.aces.size(); ++i) got.aces[i].inherited_from = (*sources)[i];
    }
  }
  got.aces = ViewACEs(std::move(got.aces), UserDisplayNames(ctx));
  return got;
}

pellix::Result<ACLInfo> CoreService::GetDriveACL(const Context& ctx, const Uuid& drive_id, std::string_view user_id) {
  return GetACL(ctx, user_id, Ref{drive_id, "", false});
}

pellix::Result<ACLInfo> CoreService::GetFileACL(const Context& ctx, const Uuid& drive_id, std::string_view path,
                                                std::string_view user_id, bool is_trash) {
  return GetACL(ctx, user_id, Ref{drive_id, std::string(path), is_trash});
}

// For a drive under ACLs the answer has one view per path, in the order of `paths`; for any other
// it is empty. A batch that fails as a whole fails the call, while a single item's failure only
// empties its own view.
pellix::Result<std::vector<SharedACLInfo>> CoreService::GetFilesACL(const Context& ctx, const Uuid& drive_id,
                                                                    const std::vector<std::string>& paths,
                                                                    std::string_view user_id, bool is_trash,
                                                                    const KnownDescriptors& known) {
  PX_ASSIGN_OR_RETURN(auto st, State(ctx, Ref{drive_id, "", false}));
  if (st.state != State::kACL) return std::vector<SharedACLInfo>{};
  const std::string drive = tvorm::ToString(drive_id);
  // Each item's descriptor, and the failures by item (in order): a page's items are
  // mostly read already and never fail.
  std::vector<std::shared_ptr<const ntacl::SecurityDescriptor>> sds(paths.size());
  std::vector<std::pair<std::size_t, pellix::Error>> failed;
  // Each branch records failures by rising index, which the single cursor in the loop below relies
  // on.
  auto take = [&](std::size_t i, ACLRead&& read) {
    if (read.err) {
      failed.emplace_back(i, std::move(*read.err));
    } else {
      sds[i] = std::move(read.sd);
    }
  };
  std::vector<ntacl::SID> owners;
  if (is_trash) {
    owners.resize(paths.size());
    PX_ASSIGN_OR_RETURN(auto composed, BatchComposedTrashACL(ctx, drive_id, paths));
    for (std::size_t i = 0; i < paths.size() && i < composed.size(); ++i) {
      if (composed[i].err) {
        failed.emplace_back(i, std::move(*composed[i].err));
      } else {
        sds[i] = std::make_shared<const ntacl::SecurityDescriptor>(std::move(composed[i].sd));
      }
      owners[i] = composed[i].owner;
    }
  } else if (known) {
    // What the request read already is taken as it is; the rest in one batch.
    std::vector<std::string> rest;
    std::vector<std::size_t> rest_at;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (auto sd = known(paths[i])) {
        sds[i] = std::move(sd);
      } else {
        rest.push_back(paths[i]);
        // Remembers where each unread path belongs. With three paths and the second one known,
        // rest_at is {0, 2}, so the batch's second answer goes to item 2.
        rest_at.push_back(i);
      }
    }
    if (!rest.empty()) {
      PX_ASSIGN_OR_RETURN(auto more, BatchReadACL(ctx, rest, drive_id, false));
      for (std::size_t j = 0; j < more.size() && j < rest_at.size(); ++j) take(rest_at[j], std::move(more[j]));
    }
  } else {
    PX_ASSIGN_OR_RETURN(auto all, BatchReadACL(ctx, paths, drive_id, false));
    for (std::size_t i = 0; i < all.size() && i < paths.size(); ++i) take(i, std::move(all[i]));
  }
  PX_ASSIGN_OR_RETURN(auto in_flight, InFlightForPaths(ctx, drive_id, paths));
  auto resolved = ResolveCaller(ctx, user_id);
  std::optional<ResolvedCaller> caller;
  if (resolved) caller = std::move(*resolved);
  IdentityMemo memo;
  const auto names = UserDisplayNames(ctx);
  // Items sharing a descriptor (the cache hands out one for equal ones) and a status share
  // one view; trash items differ by their owners' baselines and are viewed one by one.
  std::map<std::pair<const ntacl::SecurityDescriptor*, Status>, SharedACLInfo> views;
  std::vector<SharedACLInfo> out;
  out.reserve(paths.size());
  std::size_t next_failed = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto job = in_flight.find(paths[i]);
    // A job found for the path decides the status; without one the item shows the drive's.
    const Status status = job != in_flight.end() ? ToStatus(job->second.type) : st.status;
    // Moves through `failed` in step with the items: with failures at 2 and 5 the cursor waits on
    // the first until i is 2, then on the second until i is 5.
    const pellix::Error* err = next_failed < failed.size() && failed[next_failed].first == i ? &failed[next_failed++].second : nullptr;
    // Covers a batch that answered fewer items than asked: the item gets a fallback view, and no
    // null descriptor is dereferenced below.
    if (err == nullptr && !sds[i]) {
      static const pellix::Error kUnread = NewError(kInternal, "the permissions were not read");
      err = &kUnread;
    }
    if (err != nullptr) {
      d_.logger->Warn("acl: children view read failed drive={} path={:?}: {}", drive, paths[i], *err);
      ACLInfo info;
      info.state = State::kACL;
      info.status = status;
      ManagerFallback(info, caller);
      out.push_back(std::make_shared<const ACLInfo>(std::move(info)));
      continue;
    }
    // The address can serve as a key because `sds` holds every descriptor until the loop is over,
    // so none is freed and its address reused. The status belongs to the key since it is part of
    // the finished view.
    const auto key = std::make_pair(sds[i].get(), status);
    if (!is_trash) {
      if (auto it = views.find(key); it != views.end()) {
        out.push_back(it->second);
        continue;
      }
    }
    ACLInfo info = ExtractACLElements(ctx, memo, *sds[i], caller ? caller->principal : eval::Principal{});
    info.status = status;
    if (is_trash && caller) info.effective = ApplyTrashBaseline(info.effective, *caller, owners[i]);
    info.aces = ViewACEs(std::move(info.aces), names);
    auto shared = std::make_shared<const ACLInfo>(std::move(info));
    if (!is_trash) views.emplace(key, shared);
    out.push_back(std::move(shared));
  }
  return out;
}

// Gives one view per id, in order. A failure stays with its drive, and the caller, the identities
// and the names are looked up once for the whole batch.
std::vector<DriveACLView> CoreService::GetDrivesACL(const Context& ctx, const std::vector<Uuid>& drive_ids,
                                                    std::string_view user_id) {
  std::vector<DriveACLView> out;
  if (drive_ids.empty()) return out;
  auto resolved = ResolveCaller(ctx, user_id);
  std::optional<ResolvedCaller> caller;
  if (resolved) caller = std::move(*resolved);
  IdentityMemo memo;
  // The outer optional says whether loading was tried, the inner one whether it worked, so a
  // failed load is not repeated for each drive.
  std::optional<std::optional<std::map<Uuid, model::TavosUser>>> names;  // loaded at the first drive under ACLs
  // One session for the batch, opened at the first root the cache cannot answer; a failed
  // opening answers every later miss of the batch.
  std::unique_ptr<Session> session;
  std::optional<pellix::Error> session_err;
  auto read_root = [&](const Resolved& root) -> pellix::Result<ntacl::SecurityDescriptor> {
    if (auto hit = sd_cache_.Get(root.fs_path)) return *hit->sd;
    return root_reads_.Do(root.fs_path, [&]() -> pellix::Result<ntacl::SecurityDescriptor> {
      // Asked again inside Do, because the root may have been cached since the first look.
      if (auto hit = sd_cache_.Get(root.fs_path)) return *hit->sd;
      // Both are empty only before the first attempt, so a batch opens at most one session and
      // does not retry a failed opening.
      if (!session && !session_err) {
        auto opened = d_.smb->WithSession(ctx);
        if (opened) {
          session = std::move(*opened);
        } else {
          session_err = std::move(opened).error();
        }
      }
      if (session_err) return pellix::Fail(*session_err);
      PX_ASSIGN_OR_RETURN(auto sd, session->Get(ctx, root.target));
      sd_cache_.Put(root.fs_path, sd);
      return sd;
    });
  };
  for (const auto& id : drive_ids) {
    DriveACLView view;
    const Ref ref{id, "", false};
    auto st = State(ctx, ref);
    if (!st) {
      view.err = std::move(st).error();
      out.push_back(std::move(view));
      continue;
    }
    view.acl.state = st->state;
    view.acl.status = st->status;
    if (st->state != State::kACL) {
      out.push_back(std::move(view));
      continue;
    }
    auto root = drives_->Resolve(ctx, ref);
    // A failed resolve is turned into a failed read, so one branch handles both.
    auto sd = root ? read_root(*root) : pellix::Result<ntacl::SecurityDescriptor>(pellix::Fail(std::move(root).error()));
    // The view keeps state and status but carries no error, and unlike the single-item view it
    // gives a manager no full rights.
    if (!sd) {
      d_.logger->Warn("acl: view SD read failed drive={} path={:?}: {}", tvorm::ToString(id), "", sd.error());
      out.push_back(std::move(view));
      continue;
    }
    if (!names) names = UserDisplayNames(ctx);
    ACLInfo info = ExtractACLElements(ctx, memo, *sd, caller ? caller->principal : eval::Principal{});
    info.status = st->status;
    info.aces = ViewACEs(std::move(info.aces), *names);
    view.acl = std::move(info);
    out.push_back(std::move(view));
  }
  // Null when the cache answered every root or the opening failed. The views are complete by now,
  // so a failed close is only logged.
  if (session) {
    if (auto closed = session->Close(); !closed) d_.logger->Debug("acl: drives view close session: {}", closed.error());
  }
  return out;
}

// The snapshot's age decides the direction: an older one gets the root entries written again from
// the roles, a later one gets the roles derived from the restored root.
pellix::Status CoreService::PostSnapshotRestore(const Context& ctx, const Uuid& drive_id, Time snapshot_time) {
  PX_ASSIGN_OR_RETURN(auto drive, d_.store->SharedDriveByID(ctx, drive_id));
  // The exact moment counts as before. With a projection at 12:00, snapshots from 11:00 and 12:00
  // are projected again, while one from 13:00 goes on to the root read below.
  if (drive.rbac_projected_at && snapshot_time <= *drive.rbac_projected_at) {
    // The snapshot holds the tree as it was before the drive came under ACLs.
    if (auto st = ProjectAssignments(ctx, nullptr, drive_id); !st) {
      return pellix::Fail(pellix::Wrapf(std::move(st).error(), "acl: post-restore re-apply migration"));
    }
    return pellix::Ok();
  }
  if (drive.acl_type != "acl") return pellix::Ok();
  auto root = drives_->Resolve(ctx, Ref{drive_id, "", false});
  if (!root) return pellix::Fail(pellix::Wrapf(std::move(root).error(), "acl: post-restore resolve drive"));
  // The restore changed descriptors underneath the cache, so the whole subtree and the composed
  // trash are dropped; otherwise later views would show the rights from before the roll-back.
  sd_cache_.InvalidateSubtree(root->fs_path);
  PurgeComposedTrash(ctx, drive_id);
  // Read straight from the SMB side, so the roles follow what the restored root really holds.
  auto sd = d_.smb->Get(ctx, root->target);
  if (!sd) return pellix::Fail(pellix::Wrapf(std::move(sd).error(), "acl: post-restore read restored root DACL"));
  ProjectRootToRBAC(ctx, sd->dacl.aces, drive_id);
  return pellix::Ok();
}

}  // namespace tavix::acl
