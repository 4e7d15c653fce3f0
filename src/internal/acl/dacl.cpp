// Descriptor reads and writes of one node, and the inheritance operations built on them.
#include <sys/statvfs.h>

#include "internal/acl/service.h"
#include "internal/acl/worm.h"
#include "pkg/tvorm/codec.h"

namespace tavix::acl {

namespace {

using pellix::Context;

SetOption Propagate() {
  return [](SetOptions& o) { o.propagate = true; };
}
SetOption Replace() {
  return [](SetOptions& o) { o.replace = true; };
}
// A node kept by retention does not count as a failure of the write.
SetOption SkipWormFailures() {
  return [](SetOptions& o) {
    o.on_fail = [](std::string_view, const pellix::Error& err) { return !IsErrCode(err, kWormRetention); };
  };
}

// Gives the parent of a path without slashes at either end: "docs/a/" loses its trailing slash and
// yields "docs", "/docs" yields "". A name with no slash also gives "", which the callers here
// read as the drive's root.
std::string CleanDir(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view parent = path.substr(0, slash);
  while (!parent.empty() && parent.front() == '/') parent.remove_prefix(1);
  return std::string(parent);
}

}  // namespace

// The allow entry ApplyAdminFloor falls back on. Both inherit flags are set, so files and
// directories below receive it too; the mask grants change, not full control.
ntacl::ACE AdminFloorACE() {
  ntacl::ACE ace;
  ace.type = ntacl::kAccessAllowed;
  ace.flags = ntacl::ACEFlags(ntacl::kObjectInherit | ntacl::kContainerInherit);
  ace.mask = ntacl::kMaskChange;
  ace.sid = ntacl::MakeSID(5, {32, 544});
  return ace;
}

// Wraps the entries in a descriptor that carries a DACL and nothing else: no owner, group or SACL
// is filled in, and kDACLProtected stays unset. An empty list still gives a present DACL with no
// entries of its own, which ResetToInheritedACL relies on.
ntacl::SecurityDescriptor DACLOnly(std::vector<ntacl::ACE> aces) {
  ntacl::SecurityDescriptor sd;
  sd.revision = 1;
  sd.control = ntacl::SDControl(ntacl::kSelfRelative | ntacl::kDACLPresent);
  sd.dacl.revision = 2;
  sd.dacl.aces = std::move(aces);
  return sd;
}

// Budgets 1024 bytes per node. For 1000000 nodes that is 1024000000 bytes, reported as 976 MiB
// because the division truncates; small shortfalls can therefore read "0 MiB needed". The
// comparison itself is made in bytes.
pellix::Status CheckSpaceForNodes(std::int64_t nodes, std::uint64_t available) {
  if (nodes <= 0) return pellix::Ok();
  const std::uint64_t needed = static_cast<std::uint64_t>(nodes) * 1024;
  if (available >= needed) return pellix::Ok();
  return pellix::Fail(NewError(kNoSpace, fmt::format("not enough free space to update permissions on {} item(s): {} MiB "
                                                     "available, {} MiB needed",
                                                     nodes, available / 1048576, needed / 1048576)));
}

pellix::Status EnsureSpaceForNodes(const std::string& path, std::int64_t nodes) {
  if (nodes <= 0 || path.empty()) return pellix::Ok();
  struct statvfs fs{};
  // A failed statvfs leaves the free space unknown, and the operation is let through rather than
  // refused.
  if (::statvfs(path.c_str(), &fs) != 0) return pellix::Ok();
  // f_bavail counts blocks of f_frsize bytes that unprivileged users may take; it is widened first
  // so the product is computed in 64 bits.
  return CheckSpaceForNodes(nodes, static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize);
}

// Keeps the drive and the trash flag and shortens only the path. The root's parent is the root
// again, so a loop climbing with this must stop at an empty path.
Ref ParentRef(const Ref& ref) { return Ref{ref.drive_id, CleanDir(ref.file_path), ref.is_trash}; }

pellix::Status CoreService::CheckAvailable(const Uuid& drive_id) {
  if (!d_.shares->DriveAvailable(drive_id)) return pellix::Fail(NewError(kDriveUnavailable, "drive is locked or unavailable"));
  return pellix::Ok();
}

// Answers from the cache by file system path and fills it on a miss. The writers below drop their
// entries, so a new write path must do the same or readers here keep the old descriptor.
pellix::Result<ntacl::SecurityDescriptor> CoreService::ReadACL(const Context& ctx, const Ref& ref) {
  PX_ASSIGN_OR_RETURN(auto where, drives_->Resolve(ctx, ref));
  if (auto hit = sd_cache_.Get(where.fs_path)) return *hit->sd;
  PX_ASSIGN_OR_RETURN(auto sd, d_.smb->Get(ctx, where.target));
  sd_cache_.Put(where.fs_path, sd);
  return sd;
}

// Goes past the cache in both directions: it neither looks there nor stores what it read.
// ApplyAdminFloor uses it to decide on the node's current state.
pellix::Result<ntacl::SecurityDescriptor> CoreService::ReadRefSD(const Context& ctx, const Ref& ref) {
  PX_ASSIGN_OR_RETURN(auto where, drives_->Resolve(ctx, ref));
  return d_.smb->Get(ctx, where.target);
}

// The result has one slot per path, in the same order. A path that cannot be resolved or read puts
// its error in its own slot and the loop goes on; only a failed drive lookup or session open fails
// the whole call, cached answers included.
pellix::Result<std::vector<ACLRead>> CoreService::BatchReadACL(const Context& ctx, const std::vector<std::string>& paths,
                                                               const Uuid& drive_id, bool is_trash) {
  auto drive = d_.store->SharedDriveByID(ctx, drive_id);
  if (!drive) return pellix::Fail(pellix::Wrapf(std::move(drive).error(), "acl: batch resolve"));
  // The drive's root resolved once; a node's SMB target is made only when the cache
  // cannot answer for it.
  const DrivePaths where(drive->name, tvorm::ToString(drive_id), is_trash);
  std::vector<ACLRead> out(paths.size());
  cache::Cache::Reader sds(sd_cache_);
  std::unique_ptr<Session> session;
  std::string fs_path;  // reused from path to path
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (auto st = where.FSPathInto(paths[i], fs_path); !st) {
      out[i].err = std::move(st).error();
      continue;
    }
    if (auto hit = sds.Get(fs_path)) {
      out[i].sd = std::move(hit->sd);
      continue;
    }
    auto r = where.Resolve(paths[i]);
    if (!r) {
      out[i].err = std::move(r).error();
      continue;
    }
    // The session is opened for the first path the cache cannot answer, once.
    if (!session) {
      auto opened = d_.smb->WithSession(ctx);
      if (!opened) return pellix::Fail(pellix::Wrapf(std::move(opened).error(), "acl: batch read open session"));
      session = std::move(*opened);
    }
    auto sd = session->Get(ctx, r->target);
    if (!sd) {
      out[i].err = std::move(sd).error();
      continue;
    }
    out[i].sd = sds.Keep(r->fs_path, *sd);
  }
  if (session) {
    // The descriptors are already in hand by now, so a failed close is only logged.
    if (auto st = session->Close(); !st) d_.logger->Debug("acl: batch read close session: {}", st.error());
  }
  return out;
}

pellix::Status CoreService::SetDACL(const Context& ctx, const std::vector<ntacl::ACE>& aces, const Ref& ref) {
  PX_ASSIGN_OR_RETURN(auto where, drives_->Resolve(ctx, ref));
  PX_TRY(d_.smb->Set(ctx, where.target, DACLOnly(aces), {Propagate(), SkipWormFailures()}));
  // The write propagates, so descriptors below the node may have changed as well; dropping just
  // this path would leave stale children in the cache.
  sd_cache_.InvalidateSubtree(where.fs_path);
  return pellix::Ok();
}

// The root write comes first: if it fails, neither the composed trash nor the roles are touched.
pellix::Status CoreService::SetRootDACL(const Context& ctx, const Uuid& drive_id, std::vector<ntacl::ACE> aces) {
  PX_TRY(SetDACL(ctx, aces, Ref{drive_id, "", false}));
  PurgeComposedTrash(ctx, drive_id);
  // The roles follow the root even when the caller has gone meanwhile.
  ProjectRootToRBAC(Context::Background(), aces, drive_id);
  return pellix::Ok();
}

pellix::Status CoreService::SwitchInheritance(const Context& ctx, const Ref& ref, bool on) {
  // Asked before anything is resolved, so a locked drive is refused without an SMB call.
  PX_TRY(CheckAvailable(ref.drive_id));
  PX_ASSIGN_OR_RETURN(auto where, drives_->Resolve(ctx, ref));
  PX_TRY(on ? d_.smb->EnableInheritance(ctx, where.target) : d_.smb->DisableInheritance(ctx, where.target));
  sd_cache_.InvalidateSubtree(where.fs_path);
  return pellix::Ok();
}

pellix::Status CoreService::DisableInheritance(const Context& ctx, const Ref& ref) { return SwitchInheritance(ctx, ref, false); }

pellix::Status CoreService::EnableInheritance(const Context& ctx, const Ref& ref) { return SwitchInheritance(ctx, ref, true); }

pellix::Status CoreService::ResetToInheritedACL(const Context& ctx, const Ref& ref) {
  // The root has no parent to inherit from, so it is left as it is and reported as done.
  if (ref.file_path.empty()) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto where, drives_->Resolve(ctx, ref));
  auto st = d_.smb->Set(ctx, where.target, DACLOnly({}), {Propagate(), Replace(), SkipWormFailures()});
  // Done before the status is looked at, since a failed propagation may already have changed part
  // of the tree.
  sd_cache_.InvalidateSubtree(where.fs_path);
  if (!st && !IsErrCode(st.error(), kWormRetention)) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "acl: reset {}", ref.file_path));
  }
  return pellix::Ok();
}

// Unlike the reset, this keeps the node's own entries. With 2 explicit and 3 inherited entries,
// only the 2 are written back, and the inherited part is left to propagation.
pellix::Status CoreService::RebaseInheritedACL(const Context& ctx, const Ref& ref) {
  if (ref.file_path.empty()) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto where, drives_->Resolve(ctx, ref));
  auto current = d_.smb->Get(ctx, where.target);
  if (!current) return pellix::Fail(pellix::Wrapf(std::move(current).error(), "acl: read current SD"));
  std::vector<ntacl::ACE> explicit_aces;
  for (const auto& ace : current->dacl.aces) {
    if (ace.flags.IsExplicit()) explicit_aces.push_back(ace);
  }
  auto st = d_.smb->Set(ctx, where.target, DACLOnly(std::move(explicit_aces)), {Propagate(), SkipWormFailures()});
  sd_cache_.InvalidateSubtree(where.fs_path);
  if (!st && !IsErrCode(st.error(), kWormRetention)) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "acl: rebase {}", ref.file_path));
  }
  return pellix::Ok();
}

// Does nothing, successfully, when no drive has that name or the drive is not in ACL state.
// Leading slashes are cut because a Ref path is relative to the drive; a bare "/" becomes the
// root, which the reset skips.
pellix::Status CoreService::PlaceNewItem(const Context& ctx, std::string_view drive_name, std::string_view path) {
  PX_ASSIGN_OR_RETURN(auto id, d_.store->SharedDriveIDByName(ctx, drive_name));
  if (!id) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(bool managed, DriveInACLState(ctx, *id));
  if (!managed) return pellix::Ok();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return ResetToInheritedACL(ctx, Ref{*id, std::string(path), false});
}

// A non-empty list passes unchanged. An empty one stays empty only on a node that still inherits;
// on the root or a protected node nothing would come from above, so the floor entry takes its
// place.
pellix::Result<std::vector<ntacl::ACE>> CoreService::ApplyAdminFloor(const Context& ctx, std::vector<ntacl::ACE> aces,
                                                                     const Ref& ref) {
  if (!aces.empty()) return aces;
  if (!ref.file_path.empty()) {
    PX_ASSIGN_OR_RETURN(auto sd, ReadRefSD(ctx, ref));
    if (!sd.control.Has(ntacl::SDControl(ntacl::kDACLProtected))) return std::vector<ntacl::ACE>{};
  }
  return std::vector<ntacl::ACE>{AdminFloorACE()};
}

}  // namespace tavix::acl
