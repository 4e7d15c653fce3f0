/*
 * Copies one item out of a snapshot into the live tree. RestoreItem measures the source, checks
 * the quota, asks GetRestorePath where the copy goes and then runs the transfer. Its result
 * reports both whether overwriting was allowed and whether something was there to replace.
 */
#include "internal/snapshot/item/item.h"

#include <fcntl.h>

#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"

namespace tavix::snapshot::item {
namespace {

std::string Rooted(const std::string& path) { return pellix::path::Clean("/" + path); }

// Expects a path from Rooted: "/a/b" gives "/a", while "/a" gives "/" instead of an empty string.
std::string Parent(const std::string& rooted) {
  const auto slash = rooted.find_last_of('/');
  return slash == 0 ? std::string("/") : rooted.substr(0, slash);
}

std::string Base(const std::string& rooted) { return rooted.substr(rooted.find_last_of('/') + 1); }

}  // namespace

// With "/docs/a.txt", an existing "/docs" gives that same path with overwrite on; if "/docs" is
// gone or is no directory, the item lands at "/a.txt" with overwrite off. The root itself is
// refused.
pellix::Result<RestoreTarget> GetRestorePath(const std::string& live_root, const std::string& path) {
  const auto rooted = Rooted(path);
  if (rooted == "/") return pellix::Fail(fileops::kInvalidPath);
  const auto parent = Parent(rooted);
  if (parent == "/") return RestoreTarget{rooted, true};
  PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(live_root));
  auto dir = pellix::fileio::OpenDirBeneath(root.get(), parent.substr(1), pellix::fileio::Links::kInside);
  if (dir) return RestoreTarget{rooted, true};
  if (pellix::Is(dir.error(), pellix::kNotFound) || pellix::Is(dir.error(), pellix::fileio::kNotDir)) {
    return RestoreTarget{"/" + Base(rooted), false};
  }
  // Other failures are returned, so a parent that merely can't be opened doesn't divert the item
  // to the root.
  return pellix::Fail(dir.error());
}

pellix::Result<ItemRestored> RestoreItem(const pellix::Context& ctx, const ItemRestore& r) {
  const fileops::Place from{.root = r.snapshot_root, .path = Rooted(r.path), .area = fileops::Area::kSnapshot};
  auto size = fileops::Size(ctx, from);
  if (!size) {
    if (pellix::Is(size.error(), pellix::kNotFound)) return pellix::Fail(kErrSnapshotItemNotFound);
    return pellix::Fail(pellix::Wrap(size.error(), "get size failed"));
  }
  // Without a callback no quota is checked; a size equal to what is left still passes.
  if (r.available) {
    auto left = r.available();
    if (!left) return pellix::Fail(pellix::Wrap(left.error(), "check quota failed"));
    if (*size > *left) return pellix::Fail(kErrInsufficientQuota);
  }
  PX_ASSIGN_OR_RETURN(const auto target, GetRestorePath(r.live_root, r.path));
  const fileops::Place to{.root = r.live_root, .path = target.path, .area = fileops::Area::kData};
  // Must be probed before the transfer, which would itself create the target. O_NOFOLLOW makes a
  // symlink at the target count as present, even a dangling one.
  bool replaced = false;
  if (target.overwrite) {
    PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(r.live_root));
    auto there = pellix::fileio::OpenBeneath(root.get(), target.path.substr(1), O_PATH | O_NOFOLLOW,
                                             pellix::fileio::Links::kInside);
    replaced = static_cast<bool>(there);
  }
  // Exactly one of override and rename is set: an item diverted to the root may share its name
  // with an unrelated one there.
  PX_ASSIGN_OR_RETURN(auto outcome, fileops::Transfer(ctx, fileops::Action::kCopy, from, to,
                                                      {.override = target.overwrite, .rename = !target.overwrite,
                                                       .owner = r.owner}));
  return ItemRestored{
      .outcome = std::move(outcome), .overwritten = target.overwrite, .replaced = replaced, .bytes = *size};
}

}  // namespace tavix::snapshot::item
