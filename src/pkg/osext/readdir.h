// Streaming directory listing: entries come in batches of at most kReadDirBatch, so a
// folder of any size is never held whole, and the consumer may stop at any entry.
// The directory's descriptor is closed on every way out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::osext {

inline constexpr std::size_t kReadDirBatch = 4096;

struct DirEntry {
  std::string name;
  unsigned char type = 0;  // DT_* of the listing (DT_UNKNOWN when the file system does not say)
  std::uint64_t ino = 0;
  // While WalkDir visits the entry: the descriptor of the folder holding it (for *at
  // calls that must not resolve the path again); -1 otherwise.
  int dir = -1;
  bool IsDir() const;
};

// Return false to stop the listing.
using DirVisitor = std::function<bool(const DirEntry&)>;

// Lists the directory at `path` ("." and ".." left out) without following a link in
// its last component. A failure to open or read is returned (a missing folder is
// pellix::kNotFound, a refused one pellix::fileio::kAccessDenied); so is the context's
// failure when it ends between batches. Stopping early is not a failure.
[[nodiscard]] pellix::Status ReadDir(const pellix::Context& ctx, const std::string& path, const DirVisitor& visit);
// The same over an open directory descriptor, which stays the caller's: the listing
// reads through a duplicate of its own.
[[nodiscard]] pellix::Status ReadDirAt(const pellix::Context& ctx, int dirfd, const DirVisitor& visit);

}  // namespace tavix::osext
