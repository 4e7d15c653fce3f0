// The share-link routes of guests ("/api/v1/file-sharing/public/..."): the console's
// version, a link's information by its token, the sign-in that gives an access token
// (with the per-address bucket and the password-attempt guard), and, with the link token
// in the query "token" and the access token in the header "JWT", the link's listing,
// downloads, background archives (the link's and the guest session's alone), search and,
// where the link allows it, uploads (each later request of an upload carries the upload
// key "X-Upload-Key" that its creation gave).
// Guests never carry a console user; on an ACL-managed drive a link shows no more than its
// creator may read.
//
//   api::Handlers h = api::filesharing::PublicHandlers(std::make_shared<const PublicDeps>(deps));
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/api/filesharing/filesharing.h"
#include "internal/filesharing/access_manager.h"
#include "internal/filesharing/limits.h"

namespace tavix::archive {
class Manager;
}
namespace tavix::fileupload {
class FileStore;
class Uploader;
}

namespace tavix::api::filesharing {

// The address a guest stands for when its request names none.
inline constexpr std::string_view kUnknownIP = "unknownIP";

struct PublicDeps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<tavix::filesharing::Manager> links;
  std::shared_ptr<tavix::filesharing::AccessManager> access;
  std::shared_ptr<tavix::filesharing::AttemptGuard> guard;
  // Sign-ins per client address, so one guest cannot hold the key derivations of all links.
  std::shared_ptr<tavix::filesharing::Limiter> address_limiter;  // null: none
  std::shared_ptr<const tavix::filesharing::Switches> switches;
  std::shared_ptr<userservice::EventCenter> events;  // null: sign-in events are only logged
  // Whether the console records guest addresses in its events; null: it does not.
  std::function<bool()> ip_tracking;
  std::string version;
  std::shared_ptr<const ACLGate> gate;  // null: no drive is ACL-managed
  // The creator's account state ("active", "deactivated"); null: every creator is active.
  std::function<pellix::Result<std::string>(const pellix::Context&, const model::Uuid&)> creator_status;
  // Serves the regular file at `path` beneath the drive root `root_dir` (ranges and
  // conditions), or answers why not.
  std::function<void(tree::Context&, const std::string& root_dir, const std::string& path)> serve_file;
  // Streams the folder (in-drive `folder` beneath `root_dir`) or the selection in it as
  // one archive of `algo`, or answers why not.
  std::function<void(tree::Context&, const std::string& root_dir, const std::string& folder,
                     const std::vector<std::string>& files, const std::string& algo)>
      serve_folder;
  // The archive store of background builds; null or empty: archive routes answer 503.
  std::function<std::shared_ptr<archive::Manager>()> archives;
  // Background archive builds of one link at a time.
  int max_archives_per_link = 2;
  // Guest uploads go into the resumable upload store of the drive routes; null: the
  // upload routes answer 503.
  std::shared_ptr<fileupload::FileStore> upload_store;
  std::shared_ptr<fileupload::Uploader> uploader;
  // Whether the link's drive takes files now (a shared drive by its status, a personal
  // drive by its storage profile); null: it does.
  std::function<pellix::Result<bool>(const pellix::Context&, const model::FileSharing&)> drive_active;
  // Runs work after the answer; null: on a thread of its own.
  std::function<void(std::function<void()>)> background;
};

// ("filesharing-public", "getDriveInfo" | "getLink" | "auth" | "getLinkResource" |
// "downloadLinkResource" | "searchResources" | "createArchive" | "checkArchiveTaskStatus" |
// "downloadArchive" | "deleteArchive" | "createGuestUpload" | "patchGuestUpload" |
// "checkGuestUpload"; streaming answers 501 until its manager exists).
[[nodiscard]] api::Handlers PublicHandlers(std::shared_ptr<const PublicDeps> deps);

}  // namespace tavix::api::filesharing
