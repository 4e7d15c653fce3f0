// The upload routes of the legacy table under "/api/v1/files": create a resumable upload
// in the caller's personal drive or in a shared drive they may upload to, ask its
// offset, append a chunk, cancel it, and ask what became of it after its last byte.
// Only the caller who created an upload reaches it; uploads of share-link guests are
// reachable through the guest routes only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/api/tree/tree.h"
#include "internal/drives/drives.h"
#include "internal/fileupload/status.h"
#include "internal/fileupload/store.h"
#include "internal/fileupload/uploader.h"
#include "internal/room/room.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::zulmgo {
class Client;
}
namespace tavix::auth {
class Service;
}
namespace tavix::network {
class Detector;
}
namespace tavix::upload {
class Server;
}
namespace tavix::api {
class Filters;
}

namespace tavix::api::uploads {

inline constexpr std::string_view kBasePath = "/api/v1/files";

// Required: log, db, identity, filters, store, uploader, statuses, acl_add_file, drive_locked
// (Check, when the routes are built); the others say what their absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const zulmgo::Client> identity;  // shared-drive permissions
  // Whether a user is the console's owner, as the daemon keeps it between requests (true
  // by the core service's user feed); absent: the identity service is asked at each check.
  std::function<pellix::Result<bool>(std::string_view user_id)> is_console_owner;
  std::shared_ptr<const Filters> filters;  // the found-pool check
  std::shared_ptr<fileupload::FileStore> store;
  std::shared_ptr<fileupload::Uploader> uploader;
  std::shared_ptr<fileupload::StatusStore> statuses;
  // Owner of the files of drives that cannot record owners (the configuration's driveUser).
  std::string drive_user;
  // The drives' room (the room ledger): a declared length that does not fit is refused
  // when the upload is made, and every chunk holds the room it brings while it is
  // written. Absent: not checked.
  std::shared_ptr<room::Ledger> room;
  // The direct upload server offered to browsers on the console's own network, the token
  // service that signs its tokens, and the test of the client's network. Without any of
  // them no offer is made.
  std::shared_ptr<upload::Server> direct;
  std::shared_ptr<const auth::Service> tokens;
  std::shared_ptr<const network::Detector> local_network;
  // The access-list right to add a file in a folder (a rooted in-drive path) of a shared drive, as
  // the drive's entries give it to the user: passes where roles decide. With `make_folders` the
  // folder is the nearest one that exists above the upload's place, and the right asked there is to
  // add a subfolder (the upload makes the folders below it, which inherit its entries).
  std::function<pellix::Status(const pellix::Context&, const drives::Drive&, const std::string& user_id,
                               const std::string& folder, bool make_folders)>
      acl_add_file;
  // Whether the drive reads locked (an encrypted drive whose key is not loaded).
  std::function<pellix::Result<bool>(const tvpath::DrivePath&)> drive_locked;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::uploads::Deps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(identity), PX_MEMBER(filters), PX_MEMBER(store),
                                   PX_MEMBER(uploader), PX_MEMBER(statuses), PX_MEMBER(acl_add_file), PX_MEMBER(drive_locked)});
  }
};

// How an upload route answers a refusal of CheckUploadRight.
struct UploadRefusal {
  int status = 403;
  std::string code;     // the client's code, "" for none
  std::string message;  // the answer's message
};

// The one write check of every upload route (by drive name, by drive path, thumbnails,
// paired videos and share-link guests, who upload with their link creator's right):
// whether `user_id` may add a file in `folder` (a rooted in-drive path) of `drive`, whose
// folder on disk is `at`. A deactivated account uploads nowhere (403); a drive that reads
// locked takes no upload (423 "E_DRIVE_LOCKED"); a personal drive is its owner's alone; a
// shared drive takes what the drive gate lets the user write (the upload permission of
// her roles or her groups' 403, the lock, 423 "DRIVE_MIGRATING" while the drive's
// permissions are migrated), and the folder's access-list entries must give the right to
// add a file (403 "ACL_DENIED"). A refusal carries an UploadRefusal; any other failure is
// the check's own.
[[nodiscard]] pellix::Status CheckUploadRight(const pellix::Context& ctx, const Deps& d, const drives::Drive& drive,
                                              const tvpath::DrivePath& at, const std::string& user_id,
                                              const std::string& folder);
// Answers a failed CheckUploadRight on a drive route: its refusal, or 500 for a failure.
void AbortUploadRefused(const Deps& d, tree::Context& c, const pellix::Error& err);

struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};
// "uploadFile", "checkFile", "patchFile", "deleteFile" and "getUploadStatus".
[[nodiscard]] std::vector<NamedRoute> UploadRoutes(std::shared_ptr<const Deps> deps);

// The route of the direct upload server, "patchFile": PATCH "/v1/files/{uploadID}" (under
// "/api"), appending a chunk for the holder of a token the offer issued for that very
// address. The server has checked the token's signature, expiry and subject. The route
// holds `deps` weakly (they hold the server): once they are gone it answers 503.
[[nodiscard]] std::vector<NamedRoute> DirectUploadRoutes(std::shared_ptr<const Deps> deps);

// Where a client may send the chunks of an upload past the console's proxy: the upload's
// address on the direct upload server and the bearer token for it.
struct DirectOffer {
  std::string url;  // "https://<server IP>:<port><upload URI>"
  std::string key;  // the token, sent back as "X-Upload-Key"
};
// The offer for the upload at `upload_uri` (its path and query, or a whole address) to
// the caller `user_id` of request `r`, after a successful create or check: only for a
// browser on the support list, from an address of one of the console's networks, not
// forwarded by a co-located console, and reaching the console by a bare IP address. The
// direct server is started here. Nothing when any of that fails (logged, never an error).
[[nodiscard]] std::optional<DirectOffer> DirectUploadOffer(const Deps& d, const pellix::http::Request& r,
                                                           std::string_view upload_uri, const std::string& user_id);

// The upload of the drive-files routes: a resumable upload whose file lands at `path` (an
// in-drive path, cleaned, beginning with "/") in the data root of `drive`, which the
// route's filters have found active and writable by `user_id`. Answers 201 with the
// Location of the upload routes and "X-File-Sync-Id", the id the finished file will have.
void UploadIntoDrive(const Deps& d, tree::Context& c, const drives::Drive& drive, const drives::RootType& root,
                     const std::string& path, const std::string& user_id);

// The paired video of a live photo, uploaded into the companion folder
// "<folder>/.livephoto/<asset id>/paired_video.mov" beside its still: `folder` is an
// in-drive path (cleaned, beginning with "/") of the drive's live data root, which
// `in_backup_folder` (given the folder's absolute path) must find inside a registered
// photo backup folder. The metadata must name the asset by a version-4 UUID and the type
// "ios_live_photo"; the upload is made with the role "paired_video". Answers as the
// upload creation does, or with the refusal.
void UploadPairedVideo(const Deps& d, tree::Context& c, const drives::Drive& drive, const std::string& folder,
                       const std::string& user_id, const std::function<bool(const std::string& folder)>& in_backup_folder);

// A thumbnail the client made for the picture at `path` (an in-drive path of the drive's
// live data root, a HEIC/HEIF file the route has checked): a resumable upload staged in
// the thumbnail tree beside the picture's thumbnail, put in place with the picture's
// modification time once complete (CompleteUpload). Answers as the upload creation does.
void UploadThumbnail(const Deps& d, tree::Context& c, const drives::Drive& drive, const std::string& path,
                     const std::string& user_id, drives::FileTime picture_mtime);

// The staging file of an upload: "<drive folder>/.uploads/<id>". The folder is made when
// missing, and is refused when it is a link or no folder.
[[nodiscard]] pellix::Result<std::string> StagingPath(const tvpath::DrivePath& drive, const std::string& id);

// The room a PATCH of upload `id` brings into the upload's drive, held while it is
// written (every upload route's chunks hold it so): its Content-Length, else what the
// upload still lacks of its length; a length the request declares late must fit as well.
// An empty hold where nothing is counted (a USB drive, an upload that cannot be read,
// which the protocol then answers); kInsufficientDiskQuota of failures.h when it does not
// fit.
[[nodiscard]] pellix::Result<room::Hold> HoldChunkRoom(const pellix::Context& ctx, room::Ledger& ledger,
                                                       fileupload::FileStore& store, const std::string& id,
                                                       const pellix::http::Request& r);

// What follows an upload that landed at its final path. With an indexer, photo backup
// hears of it: a live photo's paired video in the companion folder of a backup folder
// through OnPairedVideoUploaded, any other upload that is neither a guest upload nor a
// thumbnail through OnFileUploadAsync, and a failed completion through DropPendingIndex.
// A client's thumbnail that cannot be put in place (no JPEG, or gone) fails the upload:
// the error is fileupload::kCompletionFailed around the cause.
[[nodiscard]] pellix::Status CompleteUpload(const pellix::logger::LoggerPtr& log, const fileupload::FileInfo& info,
                                            fileupload::UploadIndexer* indexer = nullptr);

// Moves a finished upload into its drive: the destination's folders are made as needed
// and reached without following a link, so a link planted in the drive never carries
// the file out of it. Without `replace` an existing destination is kDestinationExists of
// internal/filestore. A missing source is pellix::kNotFound and makes no folder.
[[nodiscard]] pellix::Status MoveIntoDrive(const pellix::Context& ctx, const std::string& source,
                                           const std::string& destination, bool replace);

// Told the absolute path of the topmost folder a move made for its destination (the
// folders below it are new too), before the file goes in.
using FoldersMadeFn = std::function<void(const std::string& first_made)>;
// MoveIntoDrive whose new folders belong to the owner of the uploaded file and are
// reported to `made` (which may be empty).
[[nodiscard]] fileupload::MoveFn MoveIntoDriveReporting(FoldersMadeFn made);

}  // namespace tavix::api::uploads
