// The subtree walk of ACL writes: the files and folders below a target on the local file
// system, as drive-relative paths, for propagating a descriptor item by item. The walk
// goes from directory descriptor to directory descriptor and never follows a symbolic
// link: a link is reported as a non-folder, and a folder swapped for a link between its
// listing and its opening is skipped.
//
//   PX_ASSIGN_OR_RETURN(auto walk, acl::WalkSubtree(target));
//   walk.each([&](const acl::SubtreeNode& n) { ...; return true; });  // false stops the walk
#pragma once

#include <functional>
#include <string>

#include "internal/acl/types.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::acl {

struct SubtreeNode {
  std::string rel;  // relative to the drive's data root, beginning with "/"
  bool is_dir = false;
};

// The sequence of a walk: each call of `each` walks afresh. A folder comes before its
// contents; within a folder the non-folders in read order, then each subfolder followed
// by its subtree. Entries that cannot be read are skipped.
struct Subtree {
  bool target_is_dir = false;
  std::function<void(const std::function<bool(const SubtreeNode&)>&)> each;
};

// A rooted path cleaned: "/" and the components without empty ones, "." and "..".
std::string CleanRooted(std::string_view path);

// The walk below `rel` (beginning with "/") of the folder `root`.
[[nodiscard]] pellix::Result<Subtree> WalkSubtreeAt(const std::string& root, const std::string& rel);
// The same below a target of a shared drive, located by its share name.
[[nodiscard]] pellix::Result<Subtree> WalkSubtree(const Target& target);

// The number of regular files and folders below `rel` of the folder `root`, for job
// progress: links and other special files, entries that cannot be read and the start
// itself are not counted, so it may be lower than the number of nodes a walk yields.
[[nodiscard]] std::int64_t CountSubtreeAt(const pellix::Context& ctx, const std::string& root, const std::string& rel);
// The same below a target of a shared drive; 0 when no drive has its share name.
[[nodiscard]] std::int64_t CountSubtree(const pellix::Context& ctx, const Target& target);

}  // namespace tavix::acl
