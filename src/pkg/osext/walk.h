// A cancellable walk over a folder tree that never follows links: each folder's own
// entries come first, then its subfolders one after the other, each listed in batches.
// Folders are entered by descriptor relative to their parent, so a folder swapped for a
// link while the walk runs is refused, not followed.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/osext/readdir.h"

namespace tavix::osext {

// One item of a walk: a path with its entry, or a failure (`error` set) on the path of
// the root or of the folder whose listing failed (`entry` then is that folder's, or null
// for the root). Return false to end the whole walk.
using WalkVisitor = std::function<bool(const std::string& path, const DirEntry* entry, const pellix::Error* error)>;

// Walks the tree at `root`: the root's own item first; for every folder, its non-folder
// entries in listing order, then each subfolder (its own item, then its contents). A
// folder that cannot be listed gives one failure item; the walk goes on unless the
// visitor stops it. A context that ends makes each folder still to be listed give its
// failure item instead, so the walk ends quickly. Any depth is walked whole: the walk
// keeps one small record per level and a bounded number of descriptors open.
void WalkDir(const pellix::Context& ctx, const std::string& root, const WalkVisitor& visit);

// The status of a walked item without following a link: relative to its folder's
// descriptor when the walk gives one, else by path. Returns 0 or the errno.
[[nodiscard]] int LstatItem(const std::string& path, const DirEntry* entry, struct stat& st);

}  // namespace tavix::osext
