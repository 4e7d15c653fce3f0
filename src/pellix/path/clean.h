// Whether a path is clean already, for callers that look paths up by the thousand and
// clean only those that need it (Clean itself checks the same first).
#pragma once

#include <string_view>

namespace pellix::path {

// True only where Clean would give `path` back as it is: no empty, "." or ".." element
// and no slash at its end (the root alone aside). "." is doubted, though clean.
[[nodiscard]] bool IsClean(std::string_view path);

}  // namespace pellix::path
