// Descriptors of items in a drive's trash, composed from the drive's data root through the
// trash folders, and the owner's baseline of rights on them.
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <set>

#include "internal/acl/service.h"
#include "pkg/tvorm/codec.h"

namespace tavix::acl {

namespace {

using pellix::Context;

// read, traverse, delete and delete-child
constexpr std::uint32_t kTrashOwnerBaseline = ntacl::kMaskRead | ntacl::kDelete | ntacl::kDeleteChild;

// "", "a", "a/b", "a/b/c" for "a/b/c".
std::vector<std::string> ComponentPaths(std::string_view path) {
  // The first level is "", the trash root itself, and it is there for an empty path too. Empty
  // components are skipped, so "/a//f/" gives "", "a" and "a/f".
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
  PX_ASSIGN_OR_RETURN(auto batch, BatchComposedTrashACL(ctx, drive_id, {std::string(path)}));
  if (batch[0].err) return pellix::Fail(std::move(*batch[0].err));
  return ComposedTrash{std::move(batch[0].sd), batch[0].owner};
}

// Fails as a whole when the levels cannot be resolved; otherwise out[i] answers paths[i] with a
// descriptor and owner or with its own error. A path is composed from the data root downwards,
// each level coming from this batch's memo, else the composed cache, else its raw descriptor.
pellix::Result<std::vector<CoreService::ComposedTrashRead>> CoreService::BatchComposedTrashACL(
    const Context& ctx, const Uuid& drive_id, const std::vector<std::string>& paths) {
  // Every level of every path, each once, resolved in one go.
  std::vector<std::string> universe;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    for (auto& level : ComponentPaths(p)) {
      // "a/f" and "a/g" give "", "a", "a/f" and "a/g": four levels to resolve instead of six.
      if (seen.insert(level).second) universe.push_back(std::move(level));
    }
  }
  auto resolved = drives_->ResolveBatch(ctx, drive_id, universe, true);
  if (!resolved) return pellix::Fail(pellix::Wrapf(std::move(resolved).error(), "acl: trash compose resolve"));
  std::map<std::string, const ResolvedPath*> where;
  // Results are matched to levels by index, and the pointers lead into resolved, which must stay
  // unchanged while compose is in use.
  for (std::size_t i = 0; i < universe.size(); ++i) where[universe[i]] = &(*resolved)[i];
  std::vector<ComposedTrashRead> out(paths.size());
  // The data root is the parent of the trash root. No item can be composed without it, so its
  // error is copied to all of them.
  auto root = ReadACL(ctx, Ref{drive_id, "", false});
  if (!root) {
    for (auto& r : out) r.err = pellix::Wrapf(root.error(), "acl: batch trash root hop");
    return out;
  }
  // One session for the batch, opened at the first level the caches cannot answer.
  std::unique_ptr<Session> session;
  std::optional<pellix::Error> session_err;
  auto raw_of = [&](const ResolvedPath& r) -> pellix::Result<ntacl::SecurityDescriptor> {
    if (auto cached = sd_cache_.Get(r.fs_path)) return *cached->sd;
    // A failed opening is remembered, so later levels get the same error without another attempt.
    if (!session && !session_err) {
      auto opened = d_.smb->WithSession(ctx);
      if (opened) {
        session = std::move(*opened);
      } else {
        session_err = pellix::Wrapf(std::move(opened).error(), "acl: batch trash open session");
      }
    }
    if (session_err) return pellix::Fail(*session_err);
    PX_ASSIGN_OR_RETURN(auto sd, session->Get(ctx, r.target));
    sd_cache_.Put(r.fs_path, sd);
    return sd;
  };
  std::map<std::string, ComposedTrash> memo;  // by file-system path, for this batch
  auto compose = [&](const std::string& path) -> pellix::Result<ComposedTrash> {
    const auto levels = ComponentPaths(path);
    ComposedTrash parent{*root, {}};
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const ResolvedPath& r = *where.at(levels[i]);
      if (r.err) return pellix::Fail(*r.err);
      if (auto it = memo.find(r.fs_path); it != memo.end()) {
        parent = it->second;
        continue;
      }
      if (auto hit = composed_cache_.Get(r.fs_path)) {
        parent = ComposedTrash{*hit->sd, hit->sd->owner};
        memo[r.fs_path] = parent;
        continue;
      }
      PX_ASSIGN_OR_RETURN(auto raw, raw_of(r));
      // Every level above the item is a folder; the item is what the disk says, never
      // through a link.
      struct stat st{};
      const bool leaf = i + 1 == levels.size();
      const bool have_stat = ::lstat(r.fs_path.c_str(), &st) == 0;
      if (leaf && !have_stat) return pellix::Fail(pellix::Errorf("acl: stat trash leaf {}: {}", r.fs_path, std::strerror(errno)));
      // An upper level whose lstat fails still counts as a folder and merely loses the owner
      // fallback below. For the path "" the trash root is itself the leaf.
      const bool is_dir = !leaf || S_ISDIR(st.st_mode);
      ComposedTrash level{ntacl::Compose(raw, parent.sd, is_dir), raw.owner};
      // Without an owner in the descriptor, the file's uid stands in. If that has no SID, the
      // owner stays zero and ApplyTrashBaseline adds nothing.
      if (level.owner.IsZero() && have_stat) {
        auto sid = d_.mapper->UIDToSID(ctx, st.st_uid);
        if (sid) {
          level.owner = *sid;
        } else {
          d_.logger->Debug("acl: trash owner uid {} unmapped, no owner baseline for {}: {}", st.st_uid, r.fs_path, sid.error());
        }
      }
      // The composed cache keeps the descriptor alone, and a hit takes the owner from it, so an
      // owner found through the uid has to be written in before Put.
      level.sd.owner = level.owner;
      composed_cache_.Put(r.fs_path, level.sd);
      memo[r.fs_path] = level;
      parent = std::move(level);
    }
    return parent;
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto got = compose(paths[i]);
    if (!got) {
      out[i].err = std::move(got).error();
      continue;
    }
    out[i].sd = std::move(got->sd);
    out[i].owner = got->owner;
  }
  if (session) {
    if (auto st = session->Close(); !st) d_.logger->Debug("acl: batch trash close session: {}", st.error());
  }
  return out;
}

// Rights are added to the mask and none taken away: with the option on, an owner's 0 becomes
// 0x1300E9. The caller matches by user_sid or shadow_sid; a zero owner is ruled out before the
// comparison, so it cannot equal an unset SID.
ntacl::AccessMask CoreService::ApplyTrashBaseline(ntacl::AccessMask mask, const ResolvedCaller& caller,
                                                  const ntacl::SID& owner) const {
  if (!opts_.trash_owner_baseline || caller.principal.IsEmpty() || owner.IsZero()) return mask;
  if (owner == caller.principal.user_sid || owner == caller.shadow_sid) return mask.bits | kTrashOwnerBaseline;
  return mask;
}

// Both caches are keyed by file-system path, so the path is resolved first. Entries below it go
// too: the removal of "a" also drops what is kept for "a/f".
void CoreService::InvalidateTrash(const Context& ctx, std::string_view path, const Uuid& drive_id) {
  auto where = drives_->Resolve(ctx, Ref{drive_id, std::string(path), true});
  if (!where) {
    d_.logger->Warn("acl: invalidate trash resolve drive={} path={:?}: {}", tvorm::ToString(drive_id), path, where.error());
    return;
  }
  composed_cache_.InvalidateSubtree(where->fs_path);
  sd_cache_.InvalidateSubtree(where->fs_path);
}

// Drops what was composed and keeps the raw descriptors: a change at the data root alters what the
// items inherit, not what they hold themselves.
void CoreService::PurgeComposedTrash(const Context& ctx, const Uuid& drive_id) {
  auto root = drives_->Resolve(ctx, Ref{drive_id, "", true});
  if (!root) {
    d_.logger->Warn("acl: purge composed trash resolve drive={}: {}", tvorm::ToString(drive_id), root.error());
    return;
  }
  composed_cache_.InvalidateSubtree(root->fs_path);
}

// The subscription holds a weak pointer, so it does not keep the service alive; events that arrive
// once it is gone do nothing.
void OnTrashRemovedEvents(const std::shared_ptr<CoreService>& svc,
                          pellix::observer::subject::Observable<model::TrashRemovedEvent>& subject) {
  subject.Register(pellix::observer::subscriber::New<model::TrashRemovedEvent>(
      [weak = std::weak_ptr<CoreService>(svc)](const model::TrashRemovedEvent& e) {
        if (auto s = weak.lock()) s->InvalidateTrash(Context::Background(), e.rel_path, e.drive_id);
      }));
}

}  // namespace tavix::acl
