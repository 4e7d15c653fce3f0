// Copying and moving files and folders inside and between drives, and the moves into and
// out of a drive's trash.
//
// Every place is a path beneath a root folder on disk (a drive's data root, its trash
// root, a snapshot's root, a USB volume): the in-root path is cleaned as a rooted path and
// opened beneath its root, following relative links only while they stay inside it, and
// the last element is handled by name relative to its folder's descriptor, so a link at
// the item itself is never followed and a link planted below a copied folder is skipped.
//
// A copy streams each file through the kernel (a copy-on-write clone where the file
// system offers one, unless Options::share_extents is off) into a temporary file beside the destination and renames it into
// place, so a failed or cancelled copy leaves no partial file and an existing file it
// would have replaced stays as it was; a new folder is built under a temporary name (its
// files written straight into it) and appears whole. Links, named pipes, sockets and devices inside a copied folder are left
// out. A move is one rename that never replaces (renameat2 with RENAME_NOREPLACE); across
// file systems it copies, keeping modes (set-user-id and set-group-id cleared on files
// copied as root), owners, times and user attributes, and removes the source.
//
//   fileops::Place from{.root = data_root, .path = "/docs"};
//   fileops::Place to{.root = other_root, .path = "/docs"};
//   PX_ASSIGN_OR_RETURN(auto done, fileops::Transfer(ctx, fileops::Action::kCopy, from, to, {.rename = true}));
//   // done.path is "/docs (1)" when "/docs" was taken
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::fileops {

// A source or destination that is a drive's root, or a place that is not usable.
inline constexpr pellix::Sentinel kInvalidPath{"invalid path", pellix::Kind::kPermission};
// The destination lies inside the source.
inline constexpr pellix::Sentinel kSourceIsParent{"source is parent", pellix::Kind::kInvalid};
// The destination name is taken and neither replacing nor renaming was asked for.
inline constexpr pellix::Sentinel kDestinationExists{"destination already exists", pellix::Kind::kConflict};
// Copying an item onto itself with override.
inline constexpr pellix::Sentinel kSameItem{"source and destination are the same item", pellix::Kind::kInvalid};
// Copies and moves never write into a trash or a snapshot.
inline constexpr pellix::Sentinel kProtectedDestination{"destination may not be a trash or a snapshot",
                                                    pellix::Kind::kInvalid};
// The source is a link, a named pipe, a socket or a device.
inline constexpr pellix::Sentinel kNotCopyable{"source is neither a file nor a folder", pellix::Kind::kInvalid};
// No free " (n)" name was found within the bound.
inline constexpr pellix::Sentinel kNoFreeName{"no free name for the destination", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kNoSpace{"no space left on device"};
inline constexpr pellix::Sentinel kQuotaExceeded{"disk quota exceeded"};
inline constexpr pellix::Sentinel kNameTooLong{"file name too long"};
inline constexpr pellix::Sentinel kReadOnly{"destination is read-only"};
// A path with a NUL in it: no file can have that name, and the system calls would take
// the name as it stands before the NUL ("a\0b" is "a"), another item.
inline constexpr pellix::Sentinel kInvalidName{"invalid name", pellix::Kind::kInvalid};
// A folder tree deeper than a copy or a size walk goes: the client's tree, refused whole.
inline constexpr pellix::Sentinel kTooDeep{"folders nested too deep", pellix::Kind::kInvalid};
// kInvalidName for a path holding a NUL; every call below checks its places with it.
[[nodiscard]] pellix::Status CheckName(std::string_view path);

enum class Area { kData, kTrash, kSnapshot };

struct Place {
  std::string root;  // the root folder on disk
  std::string path;  // the path inside it ("/a/b"); cleaned as a rooted path
  Area area = Area::kData;
};

enum class Action { kCopy, kMove };

// Required: none (the arguments of one call).
struct Options {
  bool override = false;  // an existing destination is merged (copy) or replaced (move)
  bool rename = false;    // an existing destination name gets " (1)", " (2)", ... instead
  // The user the entries a copy creates belong to (their group is left as it comes);
  // nullopt leaves them to the daemon's user.
  std::optional<uid_t> owner;
  // Called after every chunk of file data copied, with the bytes of that chunk.
  std::function<void(std::int64_t bytes)> on_copied;
  // Whether a copy's files may share their extents with the source (a copy-on-write
  // clone). False writes every byte: a file system counts a clone against a drive's quota
  // late or not at all (Btrfs charges a clone inside one subvolume nothing), and a copy
  // into a drive with a quota must be charged its size when it is written.
  bool share_extents = true;
};

// What the access-control follow-up does with an entry a copy or move produced: nothing
// (it kept its identity and its folder), rebase (it kept its identity in another folder)
// or reset (it is new).
enum class PlanAction { kNone, kRebase, kReset };

struct PlanEntry {
  std::string path;  // in-root path of the destination side
  bool is_dir = false;
  PlanAction action = PlanAction::kReset;
};

struct Outcome {
  std::string path;             // the destination's final in-root path
  bool is_dir = false;
  std::vector<PlanEntry> plan;  // the topmost entries created or moved
};

// Copies or moves `from` to `to` (the destination's own name included). Refuses a
// destination in a trash or a snapshot, a drive root as either end, and a destination
// inside the source; an existing destination is kDestinationExists unless `override`
// (copy: merged into, files replaced whole; move: replaced) or `rename` is set. Missing
// folders above the destination are made.
[[nodiscard]] pellix::Result<Outcome> Transfer(const pellix::Context& ctx, Action action, const Place& from,
                                               const Place& to, const Options& options);

// A move into or out of a trash: the same move, with a trash allowed on either side.
// Unless `keep_name`, a taken destination name gets the " (n)" suffix; with it, the
// destination is replaced.
[[nodiscard]] pellix::Result<Outcome> MoveTrash(const pellix::Context& ctx, const Place& from, const Place& to,
                                                bool keep_name);

// Removes the item at the place for good, with everything below it (a link is removed,
// never what it points to). The root itself is never removed (kInvalidPath); a missing
// item is pellix::kNotFound.
[[nodiscard]] pellix::Status Remove(const Place& place);

// The folder where copies note the staging entries they build (a folder of the daemon's
// own, made 0700 when missing); empty, the default, notes nothing. Set once at start.
void SetStagingJournal(std::string dir);

// Removes what copies that never ended (a crash, a kill) left beside their destinations:
// every noted staging entry still at its place and still carrying the copy's own mark.
// A folder of the same name that a user made carries no mark and stays. Gives how many
// entries went; a note whose entry cannot be removed stays for the next start.
[[nodiscard]] pellix::Result<int> RemoveLeftStaging();

// The bytes a copy of the item at the place brings: its size, or for a folder the sizes
// of every file below it (links, pipes and devices count as nothing, links are never
// followed). A missing item is pellix::kNotFound.
[[nodiscard]] pellix::Result<std::int64_t> Size(const pellix::Context& ctx, const Place& place);

// Every call above refuses a place whose path holds a NUL with kInvalidName before it
// touches anything.
//
// The HTTP status of a failure of this package (and of the guarded opens below it):
// 400 refused requests and names, 403 refused paths and permissions, 404 a missing source,
// 409 a taken destination, 507 a full disk or quota, 500 the rest.
[[nodiscard]] int HTTPStatus(const pellix::Error& err);

}  // namespace tavix::fileops
