// Packs a directory tree into a tar file, optionally gzip-compressed.
#pragma once

#include <string>

#include "pellix/error.h"

namespace pellix::archive {

inline constexpr Sentinel kIncorrectFilenameExtension{"incorrect filename extension", Kind::kInvalid};

// Required: none (the arguments of one call).
struct Options {
  bool gzip = false;
};
// Compresses the archive with gzip (the destination must end in ".tar.gz" or ".tgz").
[[nodiscard]] inline Options GzipWriter() { return Options{.gzip = true}; }

// Writes the tree under `source` to `destination` (created or truncated, mode 0666
// before the umask). Entries come in lexical order, the source folder first, named by
// their path below the source's parent folder ("/a/b/c/x/y" is "c/x/y"); names never
// start with "/" and hold no "." or ".." segment. Symbolic links are stored as links.
// A plain archive must end in ".tar"; a wrong extension is refused before anything is
// created. On a failure after the file was created, it is left behind, closed, with the
// entries written so far.
[[nodiscard]] Status Tar(const std::string& destination, const std::string& source, Options opts = {});

}  // namespace pellix::archive
