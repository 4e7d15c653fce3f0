#include "internal/notification/drive/drive.h"

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "internal/drives/permission.h"
#include "internal/model/group.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "internal/shareddrive/cache/cache.h"
#include "internal/tvdc/drivequota/drivequota.h"
#include "internal/tvpath/drivepath.h"
#include "internal/userservice/usercache.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification::drive {
namespace {

namespace json = boost::json;

class Dummy final : public Drive {
 public:
  std::optional<json::value> Storage() override { return std::nullopt; }
  std::string_view Type() const override { return kDummy; }
  std::vector<std::string> UserIDs() override { return {}; }
};

// The usage of a drive and, on ZFS, its uncompressed usage; none when the quota cannot
// be read (a throttled read says nothing).
struct Usage {
  std::int64_t usage = 0;
  std::int64_t uncompressed = 0;
  std::int64_t limit = 0;
};
std::optional<Usage> ReadUsage(const Deps& d, const std::string& path) {
  if (!d.quota) return std::nullopt;
  auto q = d.quota->RealtimeQuota(path);
  if (!q) {
    if (!pellix::Is(q.error(), tvdc::drivequota::kErrRequestThrottled)) d.log->Error("[drive] get quota err: {}", q.error());
    return std::nullopt;
  }
  Usage u{.usage = q->usage, .limit = q->limit};
  if (d.logical_used) {
    if (auto used = d.logical_used(path)) {
      u.uncompressed = std::max(*used, u.usage);
    } else {
      d.log->Error("failed to get drive prop (logicalused): {}", used.error());
    }
  }
  return u;
}

class MyDrive final : public Drive {
 public:
  MyDrive(const Deps& d, model::User user, tvpath::DrivePathPtr path) : d_(d), user_(std::move(user)), path_(std::move(path)) {}
  std::optional<json::value> Storage() override {
    auto u = ReadUsage(d_, path_->String());
    if (!u) return std::nullopt;
    json::object o;
    if (u->usage != 0) o["usage"] = u->usage;
    if (u->uncompressed != 0) o["uncompressedUsage"] = u->uncompressed;
    o["appliedStorageProfile"] = user_.applied_policy ? json::value_from(*user_.applied_policy) : json::value(json::object());
    return json::value(std::move(o));
  }
  std::string_view Type() const override { return kMyDrive; }
  std::vector<std::string> UserIDs() override { return {tvorm::ToString(user_.id)}; }

 private:
  Deps d_;
  model::User user_;
  tvpath::DrivePathPtr path_;
};

class SharedDrive final : public Drive {
 public:
  SharedDrive(const Deps& d, std::shared_ptr<const model::SharedDrive> drive, tvpath::DrivePathPtr path)
      : d_(d), drive_(std::move(drive)), path_(std::move(path)) {}
  std::optional<json::value> Storage() override {
    auto u = ReadUsage(d_, path_->String());
    if (!u) return std::nullopt;
    const std::int64_t quota = Type() == kUSB ? u->limit : drive_->quota;
    json::object o;
    o["id"] = tvorm::ToString(drive_->id);
    o["name"] = drive_->name;
    if (quota != 0) o["quota"] = quota;
    if (u->usage != 0) o["usage"] = u->usage;
    if (u->uncompressed != 0) o["uncompressedUsage"] = u->uncompressed;
    return json::value(std::move(o));
  }
  std::string_view Type() const override { return drive_->type == kUSB ? kUSB : kShared; }
  std::vector<std::string> UserIDs() override {
    auto ctx = pellix::Context::Background();
    auto ids = d_.shared->GetUserIDs(ctx, drive_->name);
    if (!ids) {
      d_.log->Error("[drive] get shared drive {} user IDs err: {}", drive_->name, ids.error());
      return {};
    }
    if (!d_.groups) return std::move(*ids);
    auto expanded = d_.groups->ExpandDriveUserIDsWithGroup(ctx, tvorm::ToString(drive_->id), std::move(*ids));
    if (!expanded) {
      d_.log->Error("[drive] expand shared drive {} user IDs err: {}", drive_->name, expanded.error());
      return {};
    }
    return std::move(*expanded);
  }

 private:
  Deps d_;
  std::shared_ptr<const model::SharedDrive> drive_;
  tvpath::DrivePathPtr path_;
};

pellix::Result<DrivePtr> MakePersonal(const Deps& d, const std::string& username) {
  if (!d.users) return pellix::Failf("get user from cache failed: no user cache");
  auto user = d.users->Get(username);
  if (!user) return pellix::Fail(pellix::Wrap(user.error(), "get user from cache failed"));
  auto path = tvpath::NewPersonalDrivePathByName(username);
  if (!path) return pellix::Fail(pellix::Wrap(path.error(), "get personal drive path failed"));
  return DrivePtr(std::make_shared<MyDrive>(d, std::move(*user), std::move(*path)));
}

pellix::Result<DrivePtr> MakeShared(const Deps& d, const std::string& name) {
  if (!d.shared) return pellix::Failf("get shared drive failed: no shared-drive cache");
  auto ctx = pellix::Context::Background();
  auto drive = d.shared->GetSharedDrive(ctx, name);
  if (!drive) return pellix::Fail(pellix::Wrap(drive.error(), "get shared drive failed"));
  auto path = tvpath::NewSharedDrivePathByName(name);
  if (!path) return pellix::Fail(pellix::Wrap(path.error(), "get shared drive path failed"));
  return DrivePtr(std::make_shared<SharedDrive>(d, std::move(*drive), std::move(*path)));
}

}  // namespace

DrivePtr NewDummy() { return std::make_shared<Dummy>(); }

pellix::Result<DrivePtr> NewWithTVPath(const Deps& deps, tvpath::DrivePath& path) {
  if (path.IsShared()) return MakeShared(deps, path.DriveName());
  if (path.IsPersonal()) return MakePersonal(deps, path.DriveName());
  return pellix::Failf("unrecognized drive type for sending notification: type: {}, path: {}",
                       static_cast<int>(path.driveType()), path.String());
}

DrivePtr NewWithUsbDriveID(const Deps& deps, const std::string& id) {
  auto fail = [&](const pellix::Error& why) {
    deps.log->Warn("failed to create USB drive ({}) notification: {}; fallback to dummy drive", id, why);
    return NewDummy();
  };
  if (!deps.shared) return fail(pellix::Error("get shared drive failed: no shared-drive cache"));
  auto ctx = pellix::Context::Background();
  auto drive = deps.shared->GetSharedDriveByID(ctx, id);
  if (!drive) return fail(pellix::Wrap(drive.error(), "get shared drive failed"));
  auto path = tvpath::NewUSBDrivePath((*drive)->usb ? (*drive)->usb->volume_uuid : std::string());
  return std::make_shared<SharedDrive>(deps, std::move(*drive), std::move(path));
}

DrivePtr NewPersonalDrive(const Deps& deps, const std::string& username) {
  auto d = MakePersonal(deps, username);
  if (!d) {
    deps.log->Error("failed to create my drive ({}) notification: {}; fallback to dummy drive", username, d.error());
    return NewDummy();
  }
  return std::move(*d);
}

}  // namespace tavix::notification::drive
