// The share-link routes of guests ("/api/v1/file-sharing/public/..."): the console's
// version, a link's information by its token, the sign-in that gives an access token
// (with the per-address bucket and the password-attempt guard), and, with the link token
// in the query "token" and the access token in the header "JWT", the link's listing,
// downloads, background archives (the link's and the guest session's alone), search and,
// where the link allows it, uploads (each later request of an upload carries the upload
// key "X-Upload-Key" that its creation gave).
// Guests never carry a console user; on an ACL-managed drive a link shows no more than its
// creator may read. Signed-in users who may see a link look inside it through the same
// handlers, addressed by the link's id (LinkResourceHandlers).
//
//   api::Handlers h = api::filesharing::PublicHandlers(std::make_shared<const PublicDeps>(deps));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/api/filesharing/filesharing.h"
#include "internal/filesharing/access_manager.h"
#include "internal/filesharing/limits.h"
#include "pellix/required.h"

namespace tavix::archive {
class Manager;
}
namespace tavix::fileupload {
class FileStore;
class Uploader;
}

namespace tavix::streaming {
class Manager;
}

namespace tavix::room {
class Ledger;
}

namespace tavix::api::filesharing {

// What an archive of a folder leaves out: the entries of a folder (a rooted in-drive path)
// that are kept, and whether a folder is entered; null keeps everything.
struct ArchiveFilters {
  std::function<std::optional<std::set<std::string>>(const std::string& folder, const std::vector<std::string>& names)>
      filter;
  std::function<bool(const std::string& folder)> traversable;
};

// The address a guest stands for when its request names none.
inline constexpr std::string_view kUnknownIP = "unknownIP";

// Required: log, links, access, guard, switches, events, serve_file, serve_folder, drive_active,
// upload_right, fix_nfs_folder (Check, when the routes are built); the others say what their
// absence means.
struct PublicDeps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<tavix::filesharing::Manager> links;
  std::shared_ptr<tavix::filesharing::AccessManager> access;
  std::shared_ptr<tavix::filesharing::AttemptGuard> guard;
  // Sign-ins per client address, so one guest cannot hold the key derivations of all links.
  std::shared_ptr<tavix::filesharing::Limiter> address_limiter;  // null: none
  std::shared_ptr<const tavix::filesharing::Switches> switches;
  std::shared_ptr<userservice::EventCenter> events;
  // Whether the console records guest addresses in its events; null: it does not.
  std::function<bool()> ip_tracking;
  std::string version;
  std::shared_ptr<const ACLGate> gate;  // null: no drive is ACL-managed
  // Serves the regular file at `path` beneath the drive root `root_dir` (ranges and
  // conditions), or answers why not.
  std::function<void(tree::Context&, const std::string& root_dir, const std::string& path)> serve_file;
  // Serves the JPEG thumbnail of the link's file (absolute path `full_path`), made first
  // when missing or stale, or answers why not; null: thumbnails answer 501.
  std::function<void(tree::Context&, const std::string& full_path)> serve_thumbnail;
  // Streams the folder (in-drive `folder` beneath `root_dir`) or the selection in it as
  // one archive of `algo`, within `filters`, or answers why not.
  std::function<void(tree::Context&, const std::string& root_dir, const std::string& folder,
                     const std::vector<std::string>& files, const std::string& algo, const ArchiveFilters& filters)>
      serve_folder;
  // The archive store of background builds; null or empty: archive routes answer 503.
  std::function<std::shared_ptr<archive::Manager>()> archives;
  // Background archive builds of one link at a time.
  int max_archives_per_link = 2;
  // Guest uploads go into the resumable upload store of the drive routes; null: the
  // upload routes answer 503.
  std::shared_ptr<fileupload::FileStore> upload_store;
  std::shared_ptr<fileupload::Uploader> uploader;
  // The drives' room ledger, which a guest's upload is held to as every upload is: a
  // length that does not fit is refused when the upload is made, and each chunk holds its
  // room while it is written; null: not checked.
  std::shared_ptr<room::Ledger> room;
  // Whether the link's drive takes files now (a shared drive by its status, a personal drive by its
  // storage profile).
  std::function<pellix::Result<bool>(const pellix::Context&, const model::FileSharing&)> drive_active;
  // Whether the link's creator may add a file in `folder` (a rooted in-drive path) of the link's
  // drive, whose folder on disk is `at`: the check every upload route makes
  // (api::uploads::CheckUploadRight), whose refusal answers the guest.
  std::function<pellix::Status(const pellix::Context&, const model::FileSharing&, const tvpath::DrivePath& at,
                               const std::string& folder)>
      upload_right;
  // Gives the in-drive `folder` beneath the drive root `root_dir` group access when NFS clients
  // made it (on drives that are not NFS-isolated).
  std::function<pellix::Status(const std::string& root_dir, const std::string& folder)> fix_nfs_folder;
  // Runs work after the answer; null: on a thread of its own.
  std::function<void(std::function<void()>)> background;
  // The stream manager of the links' videos; null: the streams answer 501.
  std::shared_ptr<streaming::Manager> streaming;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::filesharing::PublicDeps",
                                  {PX_MEMBER(log), PX_MEMBER(links), PX_MEMBER(access), PX_MEMBER(guard), PX_MEMBER(switches),
                                   PX_MEMBER(events), PX_MEMBER(serve_file), PX_MEMBER(serve_folder), PX_MEMBER(drive_active),
                                   PX_MEMBER(upload_right), PX_MEMBER(fix_nfs_folder)});
  }
};

// ("filesharing-public", "getDriveInfo" | "getLink" | "auth" | "getLinkResource" |
// "downloadLinkResource" | "searchResources" | "createArchive" | "checkArchiveTaskStatus" |
// "downloadArchive" | "deleteArchive" | "createGuestUpload" | "patchGuestUpload" |
// "checkGuestUpload", "getStreaming").
[[nodiscard]] api::Handlers PublicHandlers(std::shared_ptr<const PublicDeps> deps);

// The same look inside a link for signed-in users who may see it, addressed by its id
// ("/links/:linkId/..."): ("filesharing", "getLinkResource" | "downloadLinkResource" |
// "createArchive" | "downloadArchive" | "deleteArchive" | "searchResources" | "getStreaming"). Listings and search results name the items'
// owners; archives are the user's own and their progress is told through
// `members->archive_notify`.
[[nodiscard]] api::Handlers LinkResourceHandlers(std::shared_ptr<const PublicDeps> guests,
                                                 std::shared_ptr<const Deps> members);

}  // namespace tavix::api::filesharing
