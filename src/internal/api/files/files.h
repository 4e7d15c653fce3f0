// The per-file routes of a drive under "/api/v1/drives/:driveId/files/:filePath" and
// "/api/v2/...": details, folder listing with cursor paging, folder creation, downloads
// (byte ranges and conditional requests), thumbnails, the delete into the drive's
// trash and the item's history of file activities. Every route passes one wrapper
// first: the active drive of the route (the same drive whose permission the route's
// filter checked), its pool not suspended, a shared drive's NFS isolation (not checked
// for the history), the in-drive path decoded once and cleaned as a rooted path, and
// snapshot access for managers only. Paths are then resolved beneath the drive's
// root by descriptor: ".." stops at the root, links that leave the drive are refused.
//
// Collaborators that other parts of the daemon provide are hooks; while one is absent
// its feature is skipped (access lists, thumbnail generation) or its route answers 501
// (archives of folders and selections, uploads).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/api/files/activities.h"
#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/drives/drives.h"
#include "internal/drivetrash/drivetrash.h"
#include "internal/fileops/fileops.h"
#include "internal/model/file_item.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/database/database.h"
#include "pellix/database/readcache.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::listing {
class Snapshots;
class Statuses;
}
namespace tavix::fileactivity {
class Client;
}
namespace tavix::tvdc::quota {
class Source;
}

namespace tavix::streaming {
class Manager;
}

namespace tavix::api::files {

// Access-list rights asked of the gate.
inline constexpr std::uint32_t kReadData = 0x1;
inline constexpr std::uint32_t kAddFile = 0x2;
inline constexpr std::uint32_t kAddSubfolder = 0x4;
inline constexpr std::uint32_t kTraverse = 0x20;
inline constexpr std::uint32_t kDeleteChild = 0x40;
inline constexpr std::uint32_t kDelete = 0x10000;

// What a request works on once the wrapper let it through.
struct Target {
  drives::Drive drive;
  std::string path;         // the in-drive path, cleaned, beginning with "/"
  drives::RootType root;    // from "rootType" and "snapshotId"
  std::string user_id;      // the signed-in caller
  // What the access-list gate learnt during this request (its caller, the drive's mode),
  // so it asks once per request.
  mutable std::shared_ptr<void> acl_state;
};

// A refusal of the access-list gate with a status of its own (423 while a drive's
// permissions are migrated) and its client code as the message.
struct GateAnswer {
  int status = 0;
  std::string code;
};

// One item's ACL view as its entry shows it under "acl"; nothing: left out.
using ACLView = std::optional<boost::json::object>;

// Whether the target's items carry ACL views: a shared drive under ACLs, outside
// snapshots, whose id is a UUID.
[[nodiscard]] bool ACLViewed(const Target& t);

// Required: log, db, filters, trashed, move_thumbnail, make_thumbnail, resource_created,
// resource_updated (Check, when the routes are built); the others say what their absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  // Answers of `db` about drives kept while the database reports no change of them (the
  // retention settings a listing of a shared drive shows); absent: read every time.
  std::shared_ptr<pellix::database::ReadCache> reads;
  // MustGetDrive and the abort answers.
  std::shared_ptr<const Filters> filters;
  // A storage pool's status ("suspended", ...); absent or failing: not checked.
  std::function<pellix::Result<std::string>(const std::string& pool_id)> pool_status;
  // Account name to the user shown beside a file, as one map shared by every request
  // (never changed once handed out); a failure leaves names out.
  std::function<pellix::Result<std::shared_ptr<const model::NameMap>>()> full_names;
  // The account name of a console user (the users table).
  std::function<pellix::Result<std::string>(const pellix::Context&, const std::string& user_id)> username;
  // The numeric system user id of an account name, and the account name of one.
  std::function<pellix::Result<std::string>(const std::string& name)> uid_of_name;
  std::function<pellix::Result<std::string>(uid_t uid)> name_of_uid;
  // The access-list gate: fails with a permission failure when the caller lacks `mask`
  // on the item. Absent: every right is held.
  std::function<pellix::Status(const pellix::Context&, const Target&, std::string_view path, std::uint32_t mask)>
      require_acl;
  // Makes sure the file's thumbnail (tvpath's ThumbnailPath) exists and is fresh. Its failures
  // answer by kind: not found 404 (also a type without thumbnails), permission 403 (a refused
  // format), unavailable 403 (a drive being encrypted or removed), conflict 409 (being made), too
  // many 503 (queue full).
  std::function<pellix::Status(const pellix::Context&, const tvpath::DriveFilePath& file)> make_thumbnail;
  // The streaming manager: the playlist and segment file of a video; absent: the
  // streaming rows answer 501.
  std::shared_ptr<streaming::Manager> streaming;
  // What follows a move into the trash before it is answered.
  drivetrash::TrashedHook trashed;
  // What follows an item a delete removed for good because its trash had no room; absent:
  // nobody hears of it.
  drivetrash::RemovedHook removed;
  // Moves an item's thumbnail along with the item.
  std::function<void(const tvpath::DriveFilePath& from, const tvpath::DriveFilePath& to)> move_thumbnail;
  // Archives of folders and selections (the "files" names relative to the target, and
  // the "algo" format); absent: such downloads answer 501.
  std::function<void(tree::Context&, const Target&, const std::vector<std::string>& files, const std::string& algo)>
      download_archive;
  // Which children of the target folder a listing shows the caller, by name; absent, or
  // an empty function: all of them.
  std::function<std::function<bool(std::string_view name)>(const pellix::Context&, const Target&)> acl_visible;
  // The ACL views of items of an ACL-managed shared drive (outside snapshots), each the
  // "acl" member of the item's entry or nothing. `acl_item` answers one item for its
  // details (a failure leaves "acl" out); `acl_page` answers a listing's page in one
  // batch, one view per in-drive path in order (a failure fails the listing). Absent:
  // entries carry no "acl". Drives on roles never reach them.
  std::function<pellix::Result<ACLView>(const pellix::Context&, const Target&, std::string_view path)> acl_item;
  std::function<pellix::Result<std::vector<ACLView>>(const pellix::Context&, const Target&,
                                                     const std::vector<std::string>& paths)>
      acl_page;
  // Which items of a listing's page, or the item of a details answer, show their size as
  // 0 and their times as the Unix epoch (in UTC): the caller may see them but not read
  // their attributes. Asked once per page with the in-drive paths as `acl_page` takes
  // them, one flag per path in order; empty: none hidden. A failure fails a listing and
  // hides the details' attributes. Absent: nothing hidden. Drives on roles never reach it.
  std::function<pellix::Result<std::vector<bool>>(const pellix::Context&, const Target&,
                                                  const std::vector<std::string>& paths)>
      acl_attrs_hidden;
  // Gives an item just made at the in-drive path the access list its place requires;
  // absent: items keep what the file system gave them.
  std::function<void(const pellix::Context&, const Target&, std::string_view path)> acl_created;
  // Whether the absolute path lies in a registered photo backup folder, and the
  // "mediaAsset" entry of a file there (nothing for a file of no live-photo asset);
  // absent: nothing lies in a photo backup folder.
  std::function<bool(const std::string& full_path)> in_photo_backup_folder;
  std::function<std::optional<boost::json::object>(const drives::Drive&, const std::string& full_path)> media_asset;
  // Uploads (POST without "newFolder"); absent: they answer 501.
  std::function<void(tree::Context&, const Target&)> upload;
  // The upload of a client-made thumbnail for the HEIC/HEIF picture at the target, whose
  // modification time is given; absent: the route answers 501.
  std::function<void(tree::Context&, const Target&, drives::FileTime picture_mtime)> upload_thumbnail;
  // The sorted folders that cursor walks keep between their pages; absent: every page
  // reads its folder.
  std::shared_ptr<listing::Snapshots> listing_snapshots;
  // The statuses of files of folders listed lately, kept while nothing changes in them;
  // absent: every listing states its entries.
  std::shared_ptr<listing::Statuses> listing_statuses;
  // How a shared-drive folder that NFS clients left unreadable is repaired before it is
  // read again; absent: it is not.
  std::shared_ptr<const drives::NFSPermissionRepair> nfs_repair;
  // Records folders made, downloads and moves into the trash in the file-activity log;
  // absent: they are not recorded.
  std::shared_ptr<fileactivity::Client> activity;
  // The users and drives an item's history names (cached per request). A failing user
  // lookup shows the user empty; a drive the lookup does not know is shown by its id
  // alone, and any other failure fails the listing. Absent: users show their id alone,
  // drives their id alone.
  std::function<pellix::Result<ActivityUser>(const std::string& user_id)> activity_user;
  std::function<pellix::Result<ActivityDrive>(const std::string& drive_id)> activity_drive;
  // The bytes a drive may still take (its quota left); absent: a restore is not checked.
  std::function<pellix::Result<std::int64_t>(const pellix::Context&, const drives::Drive&)> available_bytes;
  // Brings the access lists of what a restore's copy made in line with their place (the
  // copy's plan of rebases and resets) on a drive whose id is a UUID; absent: items keep
  // what the file system gave them.
  std::function<void(const pellix::Context&, const drives::Drive&, const fileops::Outcome&)> acl_plan;
  // Tells the people of a drive that the item at the absolute path was made, or replaced in place,
  // by a restore.
  std::function<void(const std::string& full_path)> resource_created;
  std::function<void(const std::string& full_path)> resource_updated;
  // Runs a restore as the asynchronous operation `async_id` of the user: the step gives
  // its HTTP status. Fails with a conflict for an id in use and with "too many" when
  // the operations are full. Absent: asynchronous restores answer 501.
  std::function<pellix::Status(const std::string& async_id, const std::string& user_id,
                               std::function<int(const pellix::Context&)> step)>
      start_async;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers(
        "api::files::Deps", {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(filters), PX_MEMBER(trashed), PX_MEMBER(move_thumbnail),
                             PX_MEMBER(make_thumbnail), PX_MEMBER(resource_created), PX_MEMBER(resource_updated)});
  }
};

// What the drive-files wrapper needs: the drive of the route and the abort answers, the
// snapshot check's database, and the pool states.
// Required: db, filters (Check, when the routes that hold the wrapper are built).
struct WrapperDeps {
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const Filters> filters;
  // A storage pool's status; absent (a console without pools): a suspended pool is not
  // refused.
  std::function<pellix::Result<std::string>(const std::string& pool_id)> pool_status;
  // The NFS isolation of a shared drive is checked (the activity history skips it).
  bool nfs_check = true;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::files::WrapperDeps", {PX_MEMBER(db), PX_MEMBER(filters)});
  }
};

// The drive-files wrapper every per-file route passes first: the route's active drive
// (the one its permission filter checked), a pool that is not suspended, a shared drive
// that is not isolated for NFS (its trash may still be read), snapshot access for
// managers only, and the in-drive path decoded and cleaned. Answers and gives nothing
// when the request may not go on.
[[nodiscard]] std::optional<Target> ResolveTarget(tree::Context& c, const WrapperDeps& deps);
// ResolveTarget into `out`, every member set anew (the room of its texts used again);
// false after answering.
[[nodiscard]] bool ResolveTargetInto(tree::Context& c, const WrapperDeps& deps, Target& out);

// The `available_bytes` hook over the configuration service's live quota of a drive's
// folder.
[[nodiscard]] std::function<pellix::Result<std::int64_t>(const pellix::Context&, const drives::Drive&)> QuotaLeft(
    std::shared_ptr<tvdc::quota::Source> quota);

// The handlers of the route table's "files" family, keyed as NewTree takes them.
[[nodiscard]] Handlers Routes(std::shared_ptr<const Deps> deps);

// Serves the live file at the target's path for a GET or HEAD: opened beneath the drive's
// data root (no link as its last element), with its byte ranges and conditions, as an
// attachment that no shared cache keeps. A named pipe answers with no body; anything else
// that is not a regular file is refused. A file that cannot be served (missing, refused,
// a range past its end) answers its status with the JSON body null; `errors` logs why.
void ServeFile(tree::Context& c, const Target& t, const Aborter& errors);
// The same for the in-drive `path` beneath the drive's data root folder `root_dir`.
void ServeFileBeneath(tree::Context& c, const std::string& root_dir, const std::string& path, const Aborter& errors);

// The answer to a failed thumbnail, by the failure's kind: a type without thumbnails 404,
// a refused format or a drive whose media work is stopped 403, one being made 409, a full
// queue 503, anything else 500.
[[nodiscard]] int ThumbnailFailureStatus(const pellix::Error& err);

// The entry of one item as the details route shows it (name, type, times, owner, sync
// id), times in `time_format`.
[[nodiscard]] boost::json::object ItemEntry(const Deps& deps, const std::string& drive_id, const drives::FileInfo& fi,
                                            const std::string& time_format);

// The name-based UUID (SHA-1) of "<drive id>/<inode>": the same for a file across
// renames, moves within the drive and restarts.
[[nodiscard]] std::string FileSyncID(std::string_view drive_id, std::uint64_t inode);
// The same id appended to `out`.
void AppendFileSyncID(std::string& out, std::string_view drive_id, std::uint64_t inode);

// The HTTP status of a file operation's failure.
[[nodiscard]] int ErrToStatus(const pellix::Error& err);

}  // namespace tavix::api::files
