// Opening files beneath a root folder so that nothing a path names, no ".." and no link,
// reaches outside it; creating files and folders there without following planted links;
// and walking a tree by descriptors so that an entry swapped for a link is never followed.
//
//   PX_ASSIGN_OR_RETURN(auto root, fileio::OpenRoot("/srv/exchange"));
//   PX_ASSIGN_OR_RETURN(auto dir, fileio::OpenDirBeneath(root.get(), "req-1", fileio::Links::kNone));
//   PX_ASSIGN_OR_RETURN(auto f, fileio::CreateBeneath(dir.get(), "out.json", 0600, fileio::Links::kNone));
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pellix/error.h"
#include "pellix/fileio/fd.h"

namespace pellix::fileio {

// A path that resolves outside its root ("..", an absolute path, a link that leaves it).
inline constexpr Sentinel kOutsideRoot{"path leads outside its root"};
// A link met where none may be followed.
inline constexpr Sentinel kLinkRefused{"link refused"};
// The name to create exists already.
inline constexpr Sentinel kExists{"file exists"};
// A folder was expected.
inline constexpr Sentinel kNotDir{"not a folder"};
// The file's permissions refuse the access.
inline constexpr Sentinel kAccessDenied{"permission denied"};

// Which links a path beneath a root may pass through.
enum class Links {
  kNone,    // no link at all, not even one inside the root
  kInside,  // relative links that stay inside the root; links out of it and magic links refused
};

// Opens a folder to serve as a root (O_DIRECTORY, following the path as given: the root
// itself is trusted configuration, what lies below it is not).
[[nodiscard]] Result<UniqueFd> OpenRoot(const std::string& path);

// Opens `rel` beneath the folder `root` with open(2) flags (O_CLOEXEC is always added).
// `rel` is relative; "" and "." name the root itself. Failures carry kNotFound, kExists,
// kOutsideRoot, kLinkRefused, kNotDir or kAccessDenied where they apply, and the text "<what> <rel>: <reason>".
[[nodiscard]] Result<UniqueFd> OpenBeneath(int root, std::string_view rel, int flags, Links links, mode_t mode = 0);

// Opens the folder `rel` beneath root for reading its entries and as a base for *At calls.
[[nodiscard]] Result<UniqueFd> OpenDirBeneath(int root, std::string_view rel, Links links);

// Creates the regular file `rel` beneath root for writing: O_CREAT | O_EXCL | O_NOFOLLOW, so
// an existing file or a planted link fails with kExists instead of being written through.
// The parent folders are resolved with `links`.
[[nodiscard]] Result<UniqueFd> CreateBeneath(int root, std::string_view rel, mode_t mode, Links links);

// Makes the folder `rel` beneath root (its parent must exist). kExists when anything
// is already there under that name.
[[nodiscard]] Status MkdirBeneath(int root, std::string_view rel, mode_t mode, Links links);

// Makes every missing folder of `rel` beneath root, one component at a time relative to
// the previous one's descriptor, and opens the last. Existing components must be real
// folders: a link anywhere on the way fails with kLinkRefused. New folders get `mode`;
// existing ones are left as they are.
[[nodiscard]] Result<UniqueFd> MkdirAllBeneath(int root, std::string_view rel, mode_t mode);

// Required: none (the arguments of one call).
struct MkdirAllOptions {
  // New folders are given to this owner (uid, gid) before anything goes into them.
  std::optional<std::pair<uid_t, gid_t>> owner;
  // Set to the path from root of the topmost folder made, or emptied when none was missing.
  std::string* first_made = nullptr;
  // What the failures name the root by ("/srv/a" gives "mkdir /srv/a/b: ..."); empty names
  // the paths from root.
  std::string_view shown_root;
};
[[nodiscard]] Result<UniqueFd> MkdirAllBeneath(int root, std::string_view rel, mode_t mode, const MkdirAllOptions& options);

// Opens the folder `name` (one segment) inside the folder `dir` without following a link.
[[nodiscard]] Result<UniqueFd> OpenChildDir(int dir, std::string_view name);

// One entry met by WalkAt.
struct WalkEntry {
  int dir;               // the descriptor of the folder holding the entry
  std::string_view name; // its name in that folder
  std::string_view rel;  // its path from the walk's start ("a/b/c")
  const struct stat& st; // lstat of the entry: a link is reported as a link
};

enum class WalkAction { kContinue, kSkip, kStop };  // kSkip: do not descend into this folder

// Visits every entry below the folder `dir`, parents before children, never following a
// link: a folder is entered through openat(O_NOFOLLOW | O_DIRECTORY) and must still be the
// folder that was listed (same device and inode), so an entry swapped for a link between
// listing and descent fails the walk with kLinkRefused. Folders deeper than max_depth fail.
[[nodiscard]] Status WalkAt(int dir, const std::function<WalkAction(const WalkEntry&)>& visit, int max_depth = 512);

}  // namespace pellix::fileio
