// Where a user's search runs: the location text a client sends ("shared/Team/docs",
// "mydrive", "trash", "") parsed into a Location, and the folders on the pools that a
// location covers for one user.
//
//   PX_ASSIGN_OR_RETURN(auto loc, locations::Parse(text));
//   locations::Paths paths(log, drives);
//   PX_ASSIGN_OR_RETURN(auto folders, paths.GetByLocation(ctx, loc, user));
//   // each folder: a drive's data or trash root and the in-drive folder below it
//
// The in-drive part is kept as a drive file path, cleaned as a rooted path, so ".." stops
// at the drive's root; the search opens it beneath that root (see search.h), so a link
// inside the drive never leads the search into another drive either.
//
// The resolver checks no permission on a named drive: the caller does that first. It
// decides which drives a search over several reaches: the user's personal drive while the
// storage profile applied to the user is enabled, the shared drives the user reaches
// through a role that are not isolated for NFS, and the user's USB drives. A drive among
// several that cannot be resolved is logged and left out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drives/drives.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::search::locations {

enum class Type : int {
  kAnywhere = 0,   // personal data and trash, every shared drive's data and trash, every USB drive
  kMyDrive = 1,    // a folder of the personal drive, or its trash
  kShared = 2,     // a folder of one shared drive, or of its trash
  kUSBDrives = 3,  // a folder of one USB drive
  kAllShared = 4,  // every shared drive's data, or every trash
  kAllUSB = 5,     // every USB drive
  kAllTrash = 6,   // the personal trash and every shared drive's trash
};
// "anywhere", "mydrive", "shared", "usb-drives", "all-shared", "all-usb", "all-trash";
// "unknown" for any other value.
[[nodiscard]] std::string_view ToString(Type type);

struct Location {
  Type type = Type::kAnywhere;
  std::string drive_name;  // kShared
  std::string drive_id;    // kUSBDrives
  std::string path;        // the folder inside the drive, without a leading "/"
  bool is_trash = false;
  bool operator==(const Location&) const = default;
};

// The location text of the search routes, "/" and blanks trimmed at both ends:
//   ""                    anywhere
//   "usb" "trash" "shared" "mydrive"          all-usb, all-trash, all-shared, mydrive
//   "mydrive/<path>"      a folder of the personal drive
//   "shared/<name>/<path>"                    a folder of a shared drive
//   "drives/<id>[/files]/<path>"              a folder of a USB drive
// Anything else fails with "unsupported location format: <text>" (kind invalid).
[[nodiscard]] pellix::Result<Location> Parse(std::string_view text);

// The searching user as the resolver needs it.
struct User {
  std::string id;        // the user's id as text
  std::string username;  // the personal drive's folder
  // Whether the storage profile applied to the user is enabled; nullopt when the user
  // has no applied profile.
  std::optional<bool> profile_enabled;
};

class Paths {
 public:
  Paths(pellix::logger::LoggerPtr log, std::shared_ptr<const drives::Drives> drives);

  // The folders a location covers for the user, in this order: personal data, personal
  // trash, shared data, shared trash, USB data (as far as the location covers them).
  // Fails for a user without an applied profile ("no applied policy") where the personal
  // drive is concerned, a failed listing of the user's drives, a missing drive name or
  // id, a failed isolation check, a named shared drive that cannot be resolved, and an
  // unknown type ("unsupported location type: <n>").
  [[nodiscard]] pellix::Result<std::vector<tvpath::DriveFilePath>> GetByLocation(const pellix::Context& ctx,
                                                                               const Location& loc,
                                                                               const User& user) const;

 private:
  struct Reachable;
  [[nodiscard]] pellix::Result<Reachable> ReachableDrives(const pellix::Context& ctx, const User& user) const;

  pellix::logger::LoggerPtr log_;
  std::shared_ptr<const drives::Drives> drives_;
};

}  // namespace tavix::search::locations
