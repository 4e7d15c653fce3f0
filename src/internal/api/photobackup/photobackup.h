// The photo backup routes of the daemon's router under "/api/v2/photo-backup/:deviceId":
// a device's backup folder (read, create, move), whether its first scan is done, which
// of the client's photos are already on the console (one lookup from the URL query, or
// up to 100 from the body), organizing the folder by date (start, progress, stop) and
// the device's preferences. The "device-id" filter checks the path's device id first;
// the handlers resolve the caller, call one operation of the photo backup manager and
// turn its result or failure into the answer.
//
//   for (auto& [key, h] : api::photobackup::Handlers(deps)) w.api_handlers[key] = std::move(h);
#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "internal/api/files/files.h"
#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/drives/drives.h"
#include "internal/model/tavos_user.h"
#include "internal/model/user.h"
#include "internal/photobackup/photobackup.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/http/router/schema.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api::uploads {
struct Deps;
}

namespace tavix::api::photobackup {

// The body of the rows that make or change a device's backup folder.
struct BackupFolderReq {
  std::string folder;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"folder"},
            .about = {{"folder", "the folder's name in the caller's personal drive, one path segment; "
                                 "missing or empty: 400 \"invalid request\", not a usable name: 400 \"invalid folder name\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(BackupFolderReq, (), (folder))

// One lookup of the batch query: by checksum when hash is set, else by file name.
struct FileQueryReq {
  std::string filename;
  std::string hash;
  std::int64_t mtime = 0;
  std::int64_t size = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"filename", "the file's name on the phone, with its extension"},
                      {"hash", "the file's index hash, 16 lower-case hex digits; set: the lookup is by checksum"},
                      {"mtime", "the file's modification time in Unix seconds (the upload's \"modify-time\"); 0 or less: not compared"},
                      {"size", "the file's size in bytes; always compared"}}};
  }
};
BOOST_DESCRIBE_STRUCT(FileQueryReq, (), (filename, hash, mtime, size))

struct BatchQueryReq {
  bool recursive = false;
  std::vector<FileQueryReq> queries;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"recursive", "true: the folders beneath the query's path are searched too"},
                      {"queries", "the lookups, answered in order in \"results\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(BatchQueryReq, (), (recursive, queries))

struct DevicePreferencesReq {
  std::optional<bool> organizeEnabled;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"organizeEnabled", "whether the device's backed-up files are sorted into dated folders; absent: false"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DevicePreferencesReq, (), (organizeEnabled))

// Required: filters, db, identity_user, folder_created (Check, when the routes are built); the
// others say what their absence means.
struct Deps {
  std::shared_ptr<const Filters> filters;  // the answers and their log
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<tavix::photobackup::Manager> manager;  // optional: without it the rows answer 501
  // The identity service's record of a user (display names).
  std::function<pellix::Result<model::TavosUser>(const std::string& user_id)> identity_user;
  // Run after a backup folder was made (its activity and the resource notice); it never
  // fails the request. `name` is the folder's name under the personal drive's data root.
  std::function<void(const pellix::Context& ctx, const model::User& user, const std::string& name)> folder_created;
  // The paired-video upload of the drive routes ("UploadPairedVideo"): the drive-files
  // wrapper, the access-list gate (absent: every right is held) and the upload service
  // (absent: the route answers 501).
  files::WrapperDeps wrapper;
  std::function<pellix::Status(const pellix::Context&, const files::Target&, std::string_view path, std::uint32_t mask)>
      require_acl;
  std::shared_ptr<const uploads::Deps> uploads;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::photobackup::Deps",
                                  {PX_MEMBER(filters), PX_MEMBER(db), PX_MEMBER(identity_user), PX_MEMBER(folder_created)});
  }
};

// The device id rule: 8 to 64 bytes of digits, ASCII letters, "_" and "-". Empty when it
// holds, else the message the check answers with.
[[nodiscard]] std::string_view CheckDeviceID(std::string_view id);
// A requested folder name joined under "/", cleaned lexically and without its leading
// "/"; nullopt when it still names more than one level or is no name a folder can have
// (a NUL in it, more than 255 bytes).
[[nodiscard]] std::optional<std::string> NormaliseFolderName(std::string_view name);
// The same for a lookup's sub-folder, never refused.
[[nodiscard]] std::string NormaliseSubFolder(std::string_view path);
// The message of a bad lookup, or empty.
[[nodiscard]] std::string_view CheckFileQuery(const tavix::photobackup::FileQuery& q);
// The message of a bad batch ("too many queries; ...", or one "query N: ..." line per
// bad lookup), or empty.
[[nodiscard]] std::string CheckBatch(const std::vector<tavix::photobackup::FileQuery>& queries);
inline constexpr std::size_t kMaxBatchQueries = 100;

// The path of a drive's item inside the drive ("/" for its root), from its absolute
// path; nullopt outside the drive and in its trash.
[[nodiscard]] std::optional<std::string> DriveRelativePath(const drives::Drive& drive, const std::string& full_path);
// The "mediaAsset" entry of a file that belongs to a live-photo asset: the asset's type,
// id and state, the file's role and the other members with their in-drive paths and
// sizes; nullopt for a file of no asset (or without a manager).
[[nodiscard]] std::optional<boost::json::object> MediaAssetEntry(tavix::photobackup::Manager* manager,
                                                                 const drives::Drive& drive, const std::string& full_path,
                                                                 const pellix::logger::LoggerPtr& log);

// The absolute path of the backup folder `name` of the user's personal drive: under the
// data root of the personal drive on the pool of the user's applied storage profile (the
// drive found by name when the profile names no pool).
[[nodiscard]] pellix::Result<std::string> BackupFolderPath(const model::User& user, const std::string& name);

// What a made backup folder is told to: its file activity (a creation by the caller) at
// once, and "RESOURCE_CREATED" for its path on a task of the group, so the answer never
// waits for the listing the notice reads. Neither can fail the request. Stop (or the
// destructor) drops notices not yet sent and waits for the one being sent.
//
//   auto notices = std::make_shared<FolderNotices>(deps, pellix::executor::Shared("events"));
//   api_deps.folder_created = [notices](auto& ctx, auto& user, auto& name) { notices->Created(ctx, user, name); };
// Required: log, report_create, resource_created (Check, when the notices are made).
struct FolderNoticeDeps {
  pellix::logger::LoggerPtr log;
  // The file activity of a creation (user id, absolute path).
  std::function<void(const std::string& user_id, const std::string& path)> report_create;
  // The resource notice of a new item (absolute path).
  std::function<void(const std::string& path)> resource_created;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::photobackup::FolderNoticeDeps",
                                  {PX_MEMBER(log), PX_MEMBER(report_create), PX_MEMBER(resource_created)});
  }
};
class FolderNotices {
 public:
  FolderNotices(FolderNoticeDeps deps, pellix::executor::Pool& pool);
  ~FolderNotices();
  FolderNotices(const FolderNotices&) = delete;
  FolderNotices& operator=(const FolderNotices&) = delete;

  void Created(const pellix::Context& ctx, const model::User& user, const std::string& name);
  void Stop();

 private:
  FolderNoticeDeps d_;
  pellix::executor::TaskGroup tasks_;
};

// ("filter", "device-id"), the eleven handlers of the "photos" family under
// "/api/v2/photo-backup" and its "UploadPairedVideo" of the drive routes.
[[nodiscard]] api::Handlers Handlers(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::photobackup
