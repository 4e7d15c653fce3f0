// Walking a backup folder: entries in lexical order within each folder, links never
// followed, every folder opened by descriptor beneath the one that holds it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/drives/fileinfo.h"
#include "pellix/error.h"

namespace tavix::photobackup {

struct WalkEntry {
  std::string rel;   // below the walked folder, beginning with "/"
  std::string name;  // the last element
  drives::FileInfo info;
  // Set when the entry's status could not be taken (info is then empty).
  std::optional<pellix::Error> stat_error;
};

enum class WalkStep { kContinue, kSkipDir };

// Calls `visit` for every entry below `root` (not the root itself), also for one whose
// status could not be taken (`stat_error`); a failure it returns
// ends the walk with that failure. A folder that cannot be read is handed to `on_error`
// with its relative path; when that returns a failure the walk ends with it, otherwise it
// goes on. Failing to open `root` itself ends the walk with "cannot read backup root
// <root>: <cause>".
[[nodiscard]] pellix::Status WalkTree(const std::string& root,
                                      const std::function<pellix::Result<WalkStep>(const WalkEntry&)>& visit,
                                      const std::function<pellix::Status(const std::string& rel,
                                                                         const pellix::Error& err)>& on_error);

// As WalkTree, below the open folder `dir` (the descriptor stays the caller's); failing
// to list `dir` itself ends the walk with that failure.
[[nodiscard]] pellix::Status WalkTreeAt(int dir,
                                        const std::function<pellix::Result<WalkStep>(const WalkEntry&)>& visit,
                                        const std::function<pellix::Status(const std::string& rel,
                                                                           const pellix::Error& err)>& on_error);

// A path below a backup folder (no leading "/") that already lies in a year and month
// folder: at least three elements, the third-last four digits and the second-last two.
[[nodiscard]] bool IsAlreadyOrganized(std::string_view rel);

}  // namespace tavix::photobackup
