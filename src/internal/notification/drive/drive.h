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
// Required: none (the notification manager, which hands them to every drive, checks the
// members the drives read when it is made, as drives.<member>; log and db are its own when
// left unset).
struct Deps {
  pellix::logger::LoggerPtr log;                  // absent: the notification manager's
  std::shared_ptr<pellix::database::Service> db;  // absent: the notification manager's
  // The drives' storage figures; absent: no storage body (nor its events) is made.
  std::shared_ptr<tvdc::drivequota::Service> quota;
  std::shared_ptr<userservice::UserCache> users;  // absent: every personal drive is the dummy drive
  std::shared_ptr<shareddrive::cache::SharedDriveCache> shared;  // absent: so is every shared drive
  // The users of the groups with a role on a shared drive; absent: none are added
  // (drives::NoGroups() says so on purpose).
  std::shared_ptr<const drives::GroupLookup> groups;
  // Only on ZFS: the drive's "logicalused" property, by the drive path's text; absent
  // (any other file system): no uncompressed usage is sent.
  std::function<pellix::Result<std::int64_t>(const std::string& drive_path)> logical_used;
  // The folders' quotas, for the usage of the removed users' drives in the users' trash;
  // absent: the users' trash has no storage body.
  std::shared_ptr<tvdc::quota::Source> folder_quota;
  // The administrators' ids, as the notification manager reads them (through its read
  // cache); absent: read from the database each time.
  std::function<pellix::Result<std::vector<std::string>>()> admins;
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
