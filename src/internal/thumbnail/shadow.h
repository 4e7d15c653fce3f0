// The thumbnail package's way into the shadow tree: thumbnails are reached only through
// descriptors opened from the tree's root (".thumbnails" of a service directory), one real
// folder at a time, so a link planted anywhere in the tree is refused and no removal, move
// or time change lands outside it.
#pragma once

#include <string>

#include "pellix/error.h"
#include "pellix/fileio/fd.h"

namespace tavix::thumbnail {

// A path in a shadow tree: the folder holding its last element, and that element.
struct Placed {
  pellix::fileio::UniqueFd dir;
  std::string name;
};

// Opens the folder that holds `path` (absolute, below a ".thumbnails" folder). With
// `create` the missing folders are made (mode 0700), else a missing one is kNotFound.
[[nodiscard]] pellix::Result<Placed> Place(const std::string& path, bool create);

// Whether a failure says that something does not exist.
[[nodiscard]] bool Missing(const pellix::Error& e);

}  // namespace tavix::thumbnail
