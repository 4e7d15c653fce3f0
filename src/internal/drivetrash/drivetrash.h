// Moving an item of a drive into the drive's trash: the item goes to the top of the
// trash under its own name, or under the first free "name (n)ext" when that is taken,
// and is tagged with who deleted it and the web path of the folder it came from.
//
// Everything happens relative to directory descriptors: the item's folder is reached
// beneath the drive's data root (relative links inside the drive followed, none out of
// it), the item itself is moved by name without following it (a link is moved, never its
// target), and the rename never replaces anything (RENAME_NOREPLACE), so two deletes of
// items with the same name that race each other both land, under different names.
//
//   drivetrash::Tags tags{.deleted_by = "1001", .deleted_from = "/shared/Team/docs"};
//   PX_ASSIGN_OR_RETURN(auto moved, drivetrash::MoveToTrash(drive, "/docs/a.txt", tags));
//   // moved.trash_path == "/a.txt" or "/a (1).txt"
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/drives/drives.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::drivetrash {

// The drive's root itself cannot be moved.
inline constexpr pellix::Sentinel kDriveRoot{"the drive's root cannot be moved", pellix::Kind::kInvalid};
// Every candidate name was taken.
inline constexpr pellix::Sentinel kNoFreeName{"no free name in the destination folder"};
// The entry and the folder it should go to lie on different file systems.
inline constexpr pellix::Sentinel kCrossDevice{"invalid cross-device link"};

// The drive (its quota) or its pool has no room left for the trash entry: a rename into
// the trash needs a little room of its own. Removing the item needs none.
inline constexpr pellix::Sentinel kNoRoom{"the trash has no room for the item"};

// A delete that was to remove the item for good could not: the cause follows (its
// sentinel and kind kept).
inline constexpr pellix::Sentinel kRemoveFailed{"remove for good failed"};

// How many names MoveUnique tries ("name", then "name (1)" ... "name (n)") before it gives up.
inline constexpr int kMaxNameTries = 10000;

// What the trash records about a deleted item, as the extended attributes hold it.
struct Tags {
  std::string deleted_by;    // the deleting user's numeric system user id as text; may be empty
  std::string deleted_from;  // the web path of the folder the item was deleted from
};

struct Moved {
  std::string trash_path;  // the item's in-drive path in the trash ("/a (1).txt")
  bool is_dir = false;
  bool is_link = false;
  // Why tagging failed (the item stays in the trash); nullopt when both tags were written.
  std::optional<pellix::Error> tag_error;
};

// Moves the item at the in-drive `path` of the drive's data root into its trash and tags
// it. A missing item is pellix::kNotFound; a path that leaves the drive is
// pellix::fileio::kOutsideRoot; the root is kDriveRoot; a path holding a NUL is
// fileops::kInvalidName; a drive or pool too full to take the entry is kNoRoom (the item
// stays where it was, untagged). A missing trash folder is made.
// When the trash lies on another file system than the item (a folder mounted inside the
// drive), the item is copied into the trash whole, tags and attributes included, and
// then removed from its place.
[[nodiscard]] pellix::Result<Moved> MoveToTrash(const drives::Drive& drive, std::string_view path, const Tags& tags);

// How a delete into the trash ended: the item is in the trash (`moved`), or it went for
// good (`removed_because` says why: the drive has no trash, or the trash had no room).
struct Deleted {
  std::optional<Moved> moved;
  bool is_dir = false;
  std::optional<pellix::Error> removed_because;
};

// Deletes the item at the in-drive `path` as a delete of a user does: into the drive's
// trash (MoveToTrash), or, on a drive without a trash and wherever the trash has no room for
// it (kNoRoom: a drive filled to its quota, a full pool, an item larger than what the
// trash's file system has left), for good, at once: a full drive must still be emptied.
// Every other failure of the move is returned with the item in place. A failure of the
// removal is kRemoveFailed wrapping its cause (whose sentinel and kind stay), never a
// removal.
//
//   PX_ASSIGN_OR_RETURN(auto done, drivetrash::TrashOrRemove(drive, "/docs/a.txt", tags));
//   if (!done.moved && removed) removed(ctx, drive, "/docs/a.txt", done.is_dir, user_id);
[[nodiscard]] pellix::Result<Deleted> TrashOrRemove(const drives::Drive& drive, std::string_view path, const Tags& tags);

// What follows an item a delete removed for good instead of moving it into the trash,
// before the delete is answered, with the drive, the in-drive path the item had, whether
// it was a folder and the deleting user's id (the room it freed, its thumbnail, the
// drive's people and the activity log hear of it).
using RemovedHook = std::function<void(const pellix::Context&, const drives::Drive&, const std::string& path,
                                       bool is_dir, const std::string& user_id)>;

// What follows a move into the trash before the move is answered, with the drive, the
// in-drive path the item had and its in-drive path in the trash (the share links of the
// item and what lies below it go; the drive's people hear of the move).
using TrashedHook = std::function<void(const pellix::Context&, const drives::Drive&, const std::string& path,
                                       const std::string& trash_path)>;

// The web path of the folder holding the in-drive `path` of the drive's data root: what
// Tags::deleted_from holds.
[[nodiscard]] std::string DeletedFrom(const drives::Drive& drive, std::string_view path);

// Renames the entry `name` of the folder `from_dir` into the folder `to_dir` as `want`,
// or as the first free "want (n)ext" (folders keep their dots), never replacing an
// existing entry and never following a link. Returns the name it got. A missing source
// is pellix::kNotFound; kNoFreeName after kMaxNameTries names; kCrossDevice when the two
// folders lie on different file systems; kNoRoom when the quota or the pool is full.
[[nodiscard]] pellix::Result<std::string> MoveUnique(int from_dir, std::string_view name, int to_dir,
                                                     std::string_view want, bool is_dir);

// Writes both tags on the entry `name` of the folder `dir` (a link cannot carry them).
[[nodiscard]] pellix::Status Tag(int dir, std::string_view name, const Tags& tags);

}  // namespace tavix::drivetrash
