// The SMB shares a user can use, as identity clients are told: the personal drive, and
// the active shared drives with the user's role on each, whether each is locked and when
// each entry last changed in a way that matters to such a client. A per-user cache keeps
// an entry's change time as long as the drive's name and the user's role on it stay the
// same; it lives in memory only and forgets a user when the user is deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "pellix/required.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::drivelist {

using model::Uuid;

struct PersonalDrive {
  bool enabled = false;
  bool locked = false;
  std::string share_name;  // "Personal-Drive" while enabled
  bool operator==(const PersonalDrive&) const = default;
};

struct SharedDrive {
  Uuid id{};
  std::string share_name;
  std::string role;
  bool locked = false;
  std::int64_t updated_at = 0;  // Unix seconds
  bool operator==(const SharedDrive&) const = default;
};

struct DriveList {
  PersonalDrive personal;
  std::vector<std::string> shared;               // unlocked shares, by name
  std::vector<SharedDrive> shared_drive_detail;  // by share name, ascending byte order
};

// {"personal": {...}, "shared": [...], "shared_drive_detail": [...]}.
[[nodiscard]] boost::json::value ToJSON(const DriveList& list);

// Whether a drive's folder is there and whether it is locked.
struct Availability {
  bool exists = false;
  bool locked = false;
};
using AvailabilityCheck = std::function<pellix::Result<Availability>(const std::string& path)>;

// Required: db, shared_drives, availability (Check, when the manager is made).
struct Deps {
  pellix::logger::LoggerPtr log;  // topic "qvidDriveList"; absent: nothing is logged
  std::shared_ptr<pellix::database::Service> db;
  // The active shared drives the user reaches (all of them for a manager).
  std::function<pellix::Result<std::vector<model::SharedDrive>>(const model::User& user)> shared_drives;
  // Whether a drive's folder is there and whether drive encryption has locked it.
  AvailabilityCheck availability;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("drivelist::Deps", {PX_MEMBER(db), PX_MEMBER(shared_drives), PX_MEMBER(availability)});
  }
};

class Manager {
 public:
  explicit Manager(Deps deps);

  // The user must carry its applied storage profile and group ids. Every failure ends
  // the request with an error and no list.
  [[nodiscard]] pellix::Result<DriveList> GetUserDriveList(const model::User& user);
  // Forgets the user's cache entry; always succeeds.
  [[nodiscard]] std::function<pellix::Status(model::User)> PostUserDelete();

 private:
  struct UserEntry {
    std::mutex mu;
    std::map<Uuid, SharedDrive> drives;
  };
  // The entries of the user's active shared drives by id, each drive's folder in `paths`.
  [[nodiscard]] pellix::Result<std::map<Uuid, SharedDrive>> LatestSharedDrives(const model::User& user,
                                                                             std::map<Uuid, std::string>& paths) const;
  [[nodiscard]] std::vector<SharedDrive> Merge(const Uuid& user_id, const std::map<Uuid, SharedDrive>& latest);
  // Drops shared drives whose folder is gone and marks locked ones; `paths` holds each
  // shared drive's folder by id.
  [[nodiscard]] pellix::Status CheckAvailability(const model::User& user, DriveList& list,
                                                 const std::map<Uuid, std::string>& paths) const;

  Deps d_;
  std::mutex mu_;
  std::map<Uuid, std::shared_ptr<UserEntry>> cache_;
};

}  // namespace tavix::drivelist
