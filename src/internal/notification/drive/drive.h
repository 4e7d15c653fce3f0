// Who may see a drive, and its storage figures, for the notifications that concern it: a
// personal drive ("mydrive"), a shared or USB drive ("shared", "usb"), or the empty
// "dummy" drive for anything that cannot be resolved. Making a drive never fails the
// caller: what cannot be resolved is the dummy drive, with a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace pellix::database {
class Service;
}
namespace tavix::tvdc::drivequota {
class Service;
}
namespace tavix::userservice {
class UserCache;
}
namespace tavix::shareddrive::cache {
class SharedDriveCache;
}
namespace tavix::drives {
class GroupLookup;
}
namespace tavix::drive_config::client {
class Client;
}
namespace tavix::tvpath {
class DrivePath;
class DriveFilePath;
}
namespace tavix::tvdc::quota {
class Source;
}

namespace tavix::notification::drive {

inline constexpr std::string_view kMyDrive = "mydrive";
inline constexpr std::string_view kShared = "shared";
inline constexpr std::string_view kUSB = "usb";
inline constexpr std::string_view kUsersTrashcan = "users-trashcan";
inline constexpr std::string_view kDummy = "dummy";

// The collaborators every drive reads through.
// Required: log, db, quota, users, shared, groups, folder_quota (Check, when the
// notification manager is made; it gives log and db its own when they are left unset).
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<tvdc::drivequota::Service> quota;               // the drives' storage figures
  std::shared_ptr<userservice::UserCache> users;                  // the owners of personal drives
  std::shared_ptr<shareddrive::cache::SharedDriveCache> shared;    // the shared and USB drives
  std::shared_ptr<const drives::GroupLookup> groups;              // drives::NoGroups() adds nobody
  // Only on ZFS: the drive's "logicalused" property, by the drive path's text; absent
  // (any other file system): no uncompressed usage is sent.
  std::function<pellix::Result<std::int64_t>(const std::string& drive_path)> logical_used;
  // The folders' quotas, for the usage of the removed users' drives in the users' trash.
  std::shared_ptr<tvdc::quota::Source> folder_quota;
  // The administrators' ids, as the notification manager reads them (through its read
  // cache); absent: read from the database each time.
  std::function<pellix::Result<std::vector<std::string>>()> admins;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("notification::drive::Deps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(quota), PX_MEMBER(users), PX_MEMBER(shared),
                                   PX_MEMBER(groups), PX_MEMBER(folder_quota)});
  }
};

class Drive {
 public:
  virtual ~Drive() = default;
  // The storage body, or none when the figures cannot be read.
  [[nodiscard]] virtual std::optional<boost::json::value> Storage() = 0;
  [[nodiscard]] virtual std::string_view Type() const = 0;
  // The ids of the users who may see the drive.
  [[nodiscard]] virtual std::vector<std::string> UserIDs() = 0;
};
using DrivePtr = std::shared_ptr<Drive>;

// The "logicalused" property of a drive read from the configuration service, each read
// bounded by `timeout` (storage events are told on the storage service's thread).
[[nodiscard]] std::function<pellix::Result<std::int64_t>(const std::string& drive_path)> LogicalUsedThrough(
    std::shared_ptr<drive_config::client::Client> tvdc, std::chrono::milliseconds timeout = std::chrono::seconds(5));

[[nodiscard]] DrivePtr NewDummy();
// From a path inside a pool's service directory (relative to it, or absolute): a personal
// or shared drive or its trash, or the users' trash at the top of the service directory;
// anything else is the dummy drive.
[[nodiscard]] DrivePtr New(const Deps& deps, const std::string& file_path);
// From a parsed drive file path: a shared, personal or USB drive.
[[nodiscard]] DrivePtr NewWithTVFilePath(const Deps& deps, const tvpath::DriveFilePath& path);
// The trash of removed users' drives: seen by the administrators.
[[nodiscard]] DrivePtr NewUsersTrashcan(const Deps& deps);
// From a parsed drive path (shared or personal); the dummy drive and the cause otherwise.
[[nodiscard]] pellix::Result<DrivePtr> NewWithTVPath(const Deps& deps, tvpath::DrivePath& path);
// A USB drive by its record's id.
[[nodiscard]] DrivePtr NewWithUsbDriveID(const Deps& deps, const std::string& id);
// A personal drive by its owner's user name.
[[nodiscard]] DrivePtr NewPersonalDrive(const Deps& deps, const std::string& username);

}  // namespace tavix::notification::drive
