// Removing a file or a whole folder tree relative to an open folder, never following a
// link: a link is removed as a link, and a folder swapped for a link while the removal
// runs is refused instead of being entered.
#pragma once

#include <string_view>

#include "pellix/error.h"

namespace tavix::osext {

// Removes `name` (one segment) inside the folder `dir` with everything below it. A name
// that does not exist is no failure. A max_depth above 0 refuses trees deeper than it;
// otherwise any depth goes (the removal holds two descriptors and no recursion).
[[nodiscard]] pellix::Status RemoveAllAt(int dir, std::string_view name, int max_depth = 0);
// The same, refusing to enter a folder on another file system than `dir` (a mount point
// below it): what lies there is left and the removal fails.
[[nodiscard]] pellix::Status RemoveAllAtOnDevice(int dir, std::string_view name, int max_depth = 0);

}  // namespace tavix::osext
