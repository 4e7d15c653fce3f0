// Who may see a drive, and its storage figures, for the notifications that concern it: a
// personal drive ("mydrive"), a shared or USB drive ("shared", "usb"), or the empty
// "dummy" drive for anything that cannot be resolved. Making a drive never fails the
// caller: what cannot be resolved is the dummy drive, with a log line.
#pragma once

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
namespace tavix::tvpath {
class DrivePath;
}

namespace tavix::notification::drive {

inline constexpr std::string_view kMyDrive = "mydrive";
inline constexpr std::string_view kShared = "shared";
inline constexpr std::string_view kUSB = "usb";
inline constexpr std::string_view kDummy = "dummy";

// The collaborators every drive reads through.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<tvdc::drivequota::Service> quota;             // absent: no storage figures
  std::shared_ptr<userservice::UserCache> users;                // absent: no personal drives
  std::shared_ptr<shareddrive::cache::SharedDriveCache> shared;  // absent: no shared drives
  std::shared_ptr<const drives::GroupLookup> groups;            // absent: no group members added
  // Only on ZFS: the drive's "logicalused" property, by the drive path's text.
  std::function<pellix::Result<std::int64_t>(const std::string& drive_path)> logical_used;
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

[[nodiscard]] DrivePtr NewDummy();
// From a parsed drive path (shared or personal); the dummy drive and the cause otherwise.
[[nodiscard]] pellix::Result<DrivePtr> NewWithTVPath(const Deps& deps, tvpath::DrivePath& path);
// A USB drive by its record's id.
[[nodiscard]] DrivePtr NewWithUsbDriveID(const Deps& deps, const std::string& id);
// A personal drive by its owner's user name.
[[nodiscard]] DrivePtr NewPersonalDrive(const Deps& deps, const std::string& username);

}  // namespace tavix::notification::drive
