// Descriptors of items in a drive's trash, composed from the drive's data root through the
// trash folders, and the owner's baseline of rights on them.
#include <sys/stat.h>

#include "internal/acl/service.h"
#include "pkg/tvorm/codec.h"

namespace tavix::acl {

namespace {

using pellix::Context;

// read, traverse, delete and delete-child
constexpr std::uint32_t kTrashOwnerBaseline = ntacl::kMaskRead | ntacl::kDelete | ntacl::kDeleteChild;

// "", "a", "a/b", "a/b/c" for "a/b/c".
std::vector<std::string> ComponentPaths(std::string_view path) {
  std::vector<std::string> out{""};
  std::string acc;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) {
      acc = acc.empty() ? std::string(part) : acc + "/" + std::string(part);
      out.push_back(acc);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

pellix::Result<CoreService::ComposedTrash> CoreService::ComposedTrashACL(const Context& ctx, const Uuid& drive_id,
                                                                         std::string_view path) {
  const auto levels = ComponentPaths(path);
  auto resolved = drives_->ResolveBatch(ctx, drive_id, levels, true);
  if (!resolved) return pellix::Fail(pellix::Wrapf(std::move(resolved).error(), "acl: trash compose resolve"));
  auto root = ReadACL(ctx, Ref{drive_id, "", false});
  if (!root) return pellix::Fail(pellix::Wrapf(std::move(root).error(), "acl: trash compose root hop"));
  ComposedTrash parent{*root, {}};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const ResolvedPath& r = (*resolved)[i];
    if (r.err) return pellix::Fail(*r.err);
    if (auto hit = composed_cache_.Get(r.fs_path)) {
      parent = ComposedTrash{hit->sd, hit->sd.owner};
      continue;
    }
    ntacl::SecurityDescriptor raw;
    if (auto cached = sd_cache_.Get(r.fs_path)) {
      raw = cached->sd;
    } else {
      PX_ASSIGN_OR_RETURN(raw, d_.smb->Get(ctx, r.target));
      sd_cache_.Put(r.fs_path, raw);
    }
    // Every level above the item is a folder; the item is what the disk says, never
    // through a link.
    struct stat st{};
    const bool leaf = i + 1 == levels.size();
    const bool have_stat = ::lstat(r.fs_path.c_str(), &st) == 0;
    if (leaf && !have_stat) return pellix::Fail(pellix::Errorf("acl: stat trash leaf {}: {}", r.fs_path, std::strerror(errno)));
    const bool is_dir = !leaf || S_ISDIR(st.st_mode);
    ComposedTrash level{ntacl::Compose(raw, parent.sd, is_dir), raw.owner};
    if (level.owner.IsZero() && have_stat) {
      auto sid = d_.mapper->UIDToSID(ctx, st.st_uid);
      if (sid) {
        level.owner = *sid;
      } else {
        d_.logger->Debug("acl: trash owner uid {} unmapped, no owner baseline for {}: {}", st.st_uid, r.fs_path, sid.error());
      }
    }
    level.sd.owner = level.owner;
    composed_cache_.Put(r.fs_path, level.sd);
    parent = std::move(level);
  }
  return parent;
}

ntacl::AccessMask CoreService::ApplyTrashBaseline(ntacl::AccessMask mask, const ResolvedCaller& caller,
                                                  const ntacl::SID& owner) const {
  if (!opts_.trash_owner_baseline || caller.principal.IsEmpty() || owner.IsZero()) return mask;
  if (owner == caller.principal.user_sid || owner == caller.shadow_sid) return mask.bits | kTrashOwnerBaseline;
  return mask;
}

void CoreService::InvalidateTrash(const Context& ctx, std::string_view path, const Uuid& drive_id) {
  auto where = drives_->Resolve(ctx, Ref{drive_id, std::string(path), true});
  if (!where) {
    d_.logger->Warn("acl: invalidate trash resolve drive={} path={:?}: {}", tvorm::ToString(drive_id), path, where.error());
    return;
  }
  composed_cache_.InvalidateSubtree(where->fs_path);
  sd_cache_.InvalidateSubtree(where->fs_path);
}

}  // namespace tavix::acl
