/*
 * Works out, for a drive named by a file path, drive path, USB id or user name, what a storage
 * notification about it should contain: its type, its usage as JSON and the users to tell. The
 * factories resolve the name through the caches in Deps and return a Drive whose methods read
 * quotas and recipients only when they are called. Most factories answer a failure with a log line
 * and a dummy drive, so their callers get a usable object; NewWithTVPath returns the error
 * instead. A usage that cannot be read leaves Storage without a value, and recipients that cannot
 * be read give an empty list.
 */
#include "internal/notification/drive/drive.h"

#include <algorithm>
#include <filesystem>

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "internal/drivepath/drivepath.h"
#include "internal/drives/permission.h"
#include "internal/model/group.h"
#include "internal/model/shared_drive.h"
#include "tavix-drive-config/client/client.h"
#include "internal/model/user.h"
#include "internal/shareddrive/cache/cache.h"
#include "internal/tvdc/drivequota/drivequota.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/database/database.h"
#include "internal/tvpath/drivepath.h"
#include "internal/userservice/usercache.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification::drive {
namespace {

namespace json = boost::json;

// The fallback drive: it has no storage data and no recipients, so callers can use it like the
// others without a special case for failure.
class Dummy final : public Drive {
 public:
  std::optional<json::value> Storage() override { return std::nullopt; }
  std::string_view Type() const override { return kDummy; }
  std::vector<std::string> UserIDs() override { return {}; }
};

// The usage of a drive and, on ZFS, its uncompressed usage; none when the quota cannot
// be read (a throttled read says nothing).
struct Usage {
  // A zero also stands for not known in uncompressed, and the Storage methods leave zero values
  // out of the JSON.
  std::int64_t usage = 0;
  std::int64_t uncompressed = 0;
  std::int64_t limit = 0;
};
// Needs the quota source, but treats the uncompressed size as an extra: if that read fails, the
// error is logged and the result is still returned with uncompressed at 0.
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
      // Keeps the uncompressed size from falling below the usage. With usage 100, a reading of 80
      // becomes 100 and a reading of 250 stays 250.
      u.uncompressed = std::max(*used, u.usage);
    } else {
      d.log->Error("failed to get drive prop (logicalused): {}", used.error());
    }
  }
  return u;
}

// A user's own drive. It holds its own copy of the user, taken when it was made, so later changes
// of the profile do not show in it.
class MyDrive final : public Drive {
 public:
  MyDrive(const Deps& d, model::User user, tvpath::DrivePathPtr path) : d_(d), user_(std::move(user)), path_(std::move(path)) {}
  std::optional<json::value> Storage() override {
    auto u = ReadUsage(d_, path_->String());
    if (!u) return std::nullopt;
    json::object o;
    // Zero usages are left out, so an empty drive yields an object with the storage profile alone.
    if (u->usage != 0) o["usage"] = u->usage;
    if (u->uncompressed != 0) o["uncompressedUsage"] = u->uncompressed;
    // Written in each case, as an empty object when the user has no policy, so readers can count
    // on the key.
    o["appliedStorageProfile"] = user_.applied_policy ? json::value_from(*user_.applied_policy) : json::value(json::object());
    return json::value(std::move(o));
  }
  std::string_view Type() const override { return kMyDrive; }
  std::vector<std::string> UserIDs() override { return {tvorm::ToString(user_.id)}; }

 private:
  // A copy, not a reference, so the drive can outlive the Deps it was made from.
  Deps d_;
  model::User user_;
  tvpath::DrivePathPtr path_;
};

// Serves shared drives and USB drives alike; the type in the drive's record decides which one it
// presents itself as. It must be made with a shared-drive cache in Deps, since UserIDs uses it
// unchecked; both places that create it test for that first.
class SharedDrive final : public Drive {
 public:
  SharedDrive(const Deps& d, std::shared_ptr<const model::SharedDrive> drive, tvpath::DrivePathPtr path)
      : d_(d), drive_(std::move(drive)), path_(std::move(path)) {}
  std::optional<json::value> Storage() override {
    auto u = ReadUsage(d_, path_->String());
    if (!u) return std::nullopt;
    // For a USB drive the limit comes from the quota just read, for other shared drives from the
    // drive's record. A quota of 0 is then left out of the JSON.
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
  // Looks the members up by drive name and then expands groups by drive id. Without a group
  // service the direct list is the answer.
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
      // A failed expansion gives nobody rather than the unexpanded list.
      return {};
    }
    return std::move(*expanded);
  }

 private:
  Deps d_;
  std::shared_ptr<const model::SharedDrive> drive_;
  tvpath::DrivePathPtr path_;
};

// The removed users' drives moved to the users' trash of every pool.
class UsersTrashcan final : public Drive {
 public:
  explicit UsersTrashcan(const Deps& d) : d_(d) {}
  // Sums the quota usage of the folders in the trash; two folders with 3 and 5 give 8. One that
  // cannot be read voids the whole result, since a partial sum would pass for the real one.
  std::optional<json::value> Storage() override {
    if (!d_.folder_quota) return std::nullopt;
    auto dirs = SubDirs();
    if (!dirs) {
      d_.log->Error("[drive] get sub dirs err: {}", dirs.error());
      return std::nullopt;
    }
    std::int64_t usage = 0;
    for (const auto& dir : *dirs) {
      auto q = d_.folder_quota->DriveQuotaGet(pellix::Context::Background(), dir, true);
      if (!q) {
        d_.log->Error("[drive] get ({}) quota err: {}", dir, q.error());
        return std::nullopt;
      }
      usage += q->usage;
    }
    json::object o;
    if (usage != 0) o["usage"] = usage;
    return json::value(std::move(o));
  }
  std::string_view Type() const override { return kUsersTrashcan; }
  // The recipients are the members of the manager group. The admins function takes precedence when
  // it is set, and if it fails the database is not tried in its place.
  std::vector<std::string> UserIDs() override {
    std::vector<std::string> ids;
    if (d_.admins) {
      auto got = d_.admins();
      if (!got) {
        d_.log->Error("[drive] get managers err: {}", got.error());
        return ids;
      }
      return *std::move(got);
    }
    if (!d_.db) return ids;
    // The casts let the ids travel as text in both directions while the table is compared by uuid.
    auto rows = d_.db->Query(pellix::Context::Background(),
                             "SELECT user_id::text FROM groups_users WHERE group_id = $1::uuid",
                             tvorm::ToString(model::kManagerGroupID));
    if (!rows) {
      d_.log->Error("[drive] get managers err: {}", rows.error());
      return ids;
    }
    for (const auto& row : *rows) ids.emplace_back(row[0].Text());
    return ids;
  }

 private:
  // Each removed user's drive folder, names read while its trash folder is open.
  static pellix::Result<std::vector<std::string>> SubDirs() {
    auto roots = tvpath::AllUsersTrashcanPaths();
    if (!roots) return pellix::Fail(pellix::Wrap(roots.error(), "get user trash paths failed"));
    std::vector<std::string> out;
    for (const auto& root : *roots) {
      std::error_code ec;
      std::filesystem::directory_iterator it(root, ec);
      // One trash folder that cannot be opened fails the whole listing, so Storage never reports
      // the other pools alone.
      if (ec) return pellix::Failf("open dir failed: {}", ec.message());
      for (const std::filesystem::directory_iterator end; it != end;) {
        out.push_back((std::filesystem::path(root) / it->path().filename()).string());
        it.increment(ec);
        // Must come before the loop tests for the end: an iterator that hits an error becomes
        // equal to the end one, and a listing broken off halfway would pass for a complete one.
        if (ec) return pellix::Failf("read dir names failed: {}", ec.message());
      }
    }
    return out;
  }

  Deps d_;
};

// Returns errors instead of logging them, so that each caller can log with its own path or name
// and choose the fallback.
pellix::Result<DrivePtr> MakePersonal(const Deps& d, const std::string& username) {
  if (!d.users) return pellix::Failf("get user from cache failed: no user cache");
  auto user = d.users->Get(username);
  if (!user) return pellix::Fail(pellix::Wrap(user.error(), "get user from cache failed"));
  auto path = tvpath::NewPersonalDrivePathByName(username);
  if (!path) return pellix::Fail(pellix::Wrap(path.error(), "get personal drive path failed"));
  return DrivePtr(std::make_shared<MyDrive>(d, std::move(*user), std::move(*path)));
}

// Shares the drive's record with the cache's result rather than copying it. The path is built from
// the name alone, after the lookup has shown that the drive exists.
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

// Builds the function that ReadUsage can use as logical_used. It keeps the client alive for as
// long as it exists, and the timeout starts anew with each call.
std::function<pellix::Result<std::int64_t>(const std::string&)> LogicalUsedThrough(
    std::shared_ptr<drive_config::client::Client> tvdc, std::chrono::milliseconds timeout) {
  return [tvdc = std::move(tvdc), timeout](const std::string& drive_path) -> pellix::Result<std::int64_t> {
    if (!tvdc) return pellix::Failf("no configuration service");
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), timeout);
    auto prop = tvdc->DrivePropGet(ctx, drive_path, {drive_config::client::WithFieldMask({"logicalused"})});
    // Called before the result is looked at, so the context is released on the error paths too.
    cancel();
    if (!prop) return pellix::Fail(prop.error());
    // A call that succeeds may still bring no properties, and reading the field then would go
    // through a null pointer.
    if (!*prop) return pellix::Failf("no properties of {}", drive_path);
    return static_cast<std::int64_t>((*prop)->logicalused);
  };
}

DrivePtr NewDummy() { return std::make_shared<Dummy>(); }

DrivePtr NewUsersTrashcan(const Deps& deps) { return std::make_shared<UsersTrashcan>(deps); }

// A path in a drive's trash leads to the same drive as a path in the drive itself, as both belong
// to its usage. The system trash has its own kind of drive.
DrivePtr New(const Deps& deps, const std::string& file_path) {
  auto helper = drivepath::NewPathHelperFromFilePath(file_path);
  if (!helper) {
    deps.log->Warn("failed to parse file path ({}): {}", file_path, helper.error());
    return NewDummy();
  }
  // Unwraps the result of a Make function or, on failure, logs a warning and gives the dummy.
  auto made = [&](pellix::Result<DrivePtr> d, std::string_view kind) -> DrivePtr {
    if (d) return std::move(*d);
    deps.log->Warn("failed to create {} ({}) notification: {}; fallback to dummy drive", kind, file_path, d.error());
    return NewDummy();
  };
  switch (helper->location()) {
    case drivepath::Location::kMyDrive:
    case drivepath::Location::kMyDriveTrash:
      return made(MakePersonal(deps, helper->Username()), "my drive");
    case drivepath::Location::kSharedDrive:
    case drivepath::Location::kSharedDriveTrash:
      return made(MakeShared(deps, helper->SharedDriveName()), "shared drive");
    case drivepath::Location::kSystemTrash:
      return NewUsersTrashcan(deps);
    default:
      deps.log->Warn("unrecognized file path for sending notification: {}", file_path);
      return NewDummy();
  }
}

DrivePtr NewWithTVFilePath(const Deps& deps, const tvpath::DriveFilePath& path) {
  const auto& dp = path.GetDrivePath();
  // Tested first because a USB drive is found by its id, while the kinds below are found by name.
  if (dp->IsUSB()) return NewWithUsbDriveID(deps, tvorm::ToString(dp->USBDriveID()));
  if (!dp->IsShared() && !dp->IsPersonal()) {
    deps.log->Warn("unrecognized file path for sending notification: {}", path.String());
    return NewDummy();
  }
  auto d = NewWithTVPath(deps, *dp);
  if (!d) {
    deps.log->Warn("failed to create {} ({}) notification: {}; fallback to dummy drive",
                   dp->IsShared() ? "shared drive" : "my drive", path.String(), d.error());
    return NewDummy();
  }
  return std::move(*d);
}

// Handles shared and personal drives only and leaves logging and the fallback to the caller, so
// failure can be told from a real drive here.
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
  // The path has to be made before the next line moves the record out of drive. A record without
  // USB details gives an empty volume id.
  auto path = tvpath::NewUSBDrivePath((*drive)->usb ? (*drive)->usb->volume_uuid : std::string());
  return std::make_shared<SharedDrive>(deps, std::move(*drive), std::move(path));
}

// Logs a failure as an error, where the factories that start from a path only warn.
DrivePtr NewPersonalDrive(const Deps& deps, const std::string& username) {
  auto d = MakePersonal(deps, username);
  if (!d) {
    deps.log->Error("failed to create my drive ({}) notification: {}; fallback to dummy drive", username, d.error());
    return NewDummy();
  }
  return std::move(*d);
}

}  // namespace tavix::notification::drive
