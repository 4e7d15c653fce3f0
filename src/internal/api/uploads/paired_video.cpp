// The paired-video upload of a live photo.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "brevane/pkg/util/rfc3339.h"
#include "internal/api/caller.h"
#include "internal/api/filters.h"
#include "internal/api/uploads/uploads.h"
#include "internal/fileupload/metadata.h"
#include "internal/fileupload/resp_writer.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::uploads {

namespace fileio = pellix::fileio;

namespace {

// CompleteUpload in uploads.cpp spells these metadata keys and the video's file name out as its
// own literals, so a change here has to be made there too.
constexpr std::string_view kAssetIDKey = "photo-backup-media-asset-id";
constexpr std::string_view kAssetTypeKey = "photo-backup-media-asset-type";
constexpr std::string_view kAssetRoleKey = "photo-backup-media-asset-role";
constexpr std::string_view kLivePhotoType = "ios_live_photo";
constexpr const char* kVideoName = "paired_video.mov";

// An absent key and an empty value come out the same, so both are reported as missing by
// CheckAsset and both get the default modify time.
std::string Value(const fileupload::MetaData& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

// The message of a bad asset id or type, or empty.
std::string_view CheckAsset(const std::string& id, const std::string& type) {
  // Each message is a literal: the caller passes a temporary for the type, so a view into an
  // argument would dangle once the call is over.
  if (id.empty()) return "missing photo-backup-media-asset-id";
  auto uuid = tvorm::ParseUuid(id);
  // The id becomes a folder name exactly as the client spelled it, hence the slash test on the
  // text beside the parse.
  if (!uuid || id.find('/') != std::string::npos) return "photo-backup-media-asset-id is not a valid UUID";
  // The high half of byte 6 is the UUID version: in "…-4a1b-…" that byte is 0x4a, and 0x4a >> 4 is
  // 4.
  if ((uuid->data[6] >> 4) != 4) return "photo-backup-media-asset-id must be a UUID v4";
  if (type != kLivePhotoType) return "only ios_live_photo supported for paired-video upload";
  return {};
}

}  // namespace

// Checks the request, prepares the companion folder and a staging path, then rewrites the upload
// metadata and lets the uploader create the upload. Each refusal answers the request and returns
// at once.
void UploadPairedVideo(const Deps& d, tree::Context& c, const drives::Drive& drive, const std::string& folder,
                       const std::string& user_id, const std::function<bool(const std::string&)>& in_backup_folder) {
  const pellix::Context& ctx = c.Req.ctx;
  auto client = fileupload::ParseMetadataHeader(c.Req.headers.Get("Upload-Metadata"));
  if (!client) return d.filters->AbortWithError(c, 400, client.error().message(), &client.error());
  const std::string asset_id = Value(*client, kAssetIDKey);
  if (auto msg = CheckAsset(asset_id, Value(*client, kAssetTypeKey)); !msg.empty())
    return d.filters->AbortWithError(c, 400, msg, nullptr);

  // The destination folder, reached beneath the data root without following a link.
  auto drive_path = drive.DrivePath();
  if (auto may = CheckUploadRight(ctx, d, drive, *drive_path, user_id, pellix::path::Clean("/" + folder)); !may) {
    return AbortUploadRefused(d, c, may.error());
  }
  const tvpath::DriveFilePath target = drive_path->GetDataPath(folder);
  // The path must be relative to the opened root: "/Photos/Live" becomes "Photos/Live".
  std::string rel = target.FilePath();
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  auto root = fileio::OpenRoot(target.RootDir());
  if (!root) return d.filters->AbortWithInternalError(c, 500, "resolve path failed", &root.error());
  auto dir = fileio::OpenDirBeneath(root->get(), rel, fileio::Links::kNone);
  if (!dir && (pellix::Is(dir.error(), fileio::kLinkRefused) || pellix::Is(dir.error(), fileio::kOutsideRoot)))
    return d.filters->AbortWithError(c, 403, "invalid path", &dir.error());
  // The destination itself is never created here, only the .livephoto folders inside it.
  if (!dir && (pellix::Is(dir.error(), pellix::kNotFound) || pellix::Is(dir.error(), fileio::kNotDir)))
    return d.filters->AbortWithError(c, 404, "destination folder not found", &dir.error());
  if (!dir) return d.filters->AbortWithInternalError(c, 500, "resolve path failed", &dir.error());
  const std::string full = target.String();
  // Without a predicate no folder counts as registered, so the request is refused.
  if (!in_backup_folder || !in_backup_folder(full)) {
    pellix::Error cause(fmt::format("paired video into {}: not a photo backup folder", full));
    return d.filters->AbortWithError(c, 403, "destination is not a registered photo-backup folder", &cause);
  }

  const std::string companion_rel = fmt::format(".livephoto/{}", asset_id);
  const std::string video_rel = fmt::format("{}/{}", companion_rel, kVideoName);
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW even a dangling link of that name counts as an existing video.
  if (::fstatat(dir->get(), video_rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    pellix::Error cause(fmt::format("{}/{} exists", full, video_rel));
    return d.filters->AbortWithError(c, 409, "paired video already exists at target path", &cause);
  }
  // The parent comes first, as the asset's folder is made inside it. Finding either one already
  // there is normal, for example from another asset or an earlier attempt.
  for (const std::string& part : {std::string(".livephoto"), companion_rel}) {
    if (auto made = fileio::MkdirBeneath(dir->get(), part, 0755, fileio::Links::kNone);
        !made && !pellix::Is(made.error(), fileio::kExists))
      return d.filters->AbortWithInternalError(c, 500, "create .livephoto dir", &made.error());
  }
  // Only a folder may stand there; a planted link or file is refused.
  if (auto check = fileio::OpenDirBeneath(dir->get(), companion_rel, fileio::Links::kNone); !check)
    return d.filters->AbortWithInternalError(c, 500, "create .livephoto dir", &check.error());

  if (user_id.empty()) {
    pellix::Error cause("missing login user");
    return d.filters->AbortWithInternalError(c, 401, "missing login user", &cause);
  }
  auto username = UserNameByID(ctx, *d.db, user_id);
  if (!username) return d.filters->AbortWithInternalError(c, 500, "get user failed", &username.error());

  const std::string id = tvorm::ToString(tvorm::NewUuid());
  auto staging = StagingPath(*drive_path, id);
  if (!staging) return d.filters->AbortWithInternalError(c, 500, "create paired-video upload failed", &staging.error());
  // Filtering has to come before the assignments below, so that the server's values replace
  // whatever the client sent under the same keys.
  fileupload::MetaData meta = fileupload::FilterClientMetadata(*client, {.may_replace = false});
  // On a drive that cannot keep file owners the configured drive user stands in, if there is one;
  // owner-id below still names the real user.
  meta["owner"] = drive.file_owner_not_supported && !d.drive_user.empty() ? d.drive_user : *username;
  meta["upload-name"] = id;
  meta["upload-bin-path"] = *staging;
  // CompleteUpload takes this path apart again: file name, then asset id, then .livephoto. If the
  // layout differs, the video is indexed as an ordinary file instead of being paired.
  meta["upload-final-path"] = fmt::format("{}/{}", full, video_rel);
  if (Value(meta, "modify-time").empty()) meta["modify-time"] = brevane::util::FormatRFC3339Nano(std::chrono::system_clock::now());
  meta["owner-id"] = user_id;
  // Set by the server whatever the client claimed, since CompleteUpload looks for exactly this
  // role.
  meta[std::string(kAssetRoleKey)] = "paired_video";
  // The uploader is handed the request itself, so the header must carry the final metadata before
  // PostFile runs.
  c.Req.headers.Set("Upload-Metadata", fileupload::FormatMetadataHeader(meta));
  fileupload::RespWriter rw;
  d.uploader->PostFile(rw, c.Req);
  // The reply is held in rw, so the body of a 500 can go into the cause while the client gets the
  // fixed message. Other statuses, refusals included, are passed on below.
  if (rw.Status() == 500) {
    pellix::Error cause(fmt::format("create paired-video upload failed: {}", rw.Body().empty() ? "<nil>" : rw.Body()));
    return d.filters->AbortWithInternalError(c, 500, "create paired-video upload failed", &cause);
  }
  c.Abort();
  // The upload has been dealt with by now, so a reply that cannot be written is only logged.
  if (auto sent = rw.RewriteResponse(c.Resp); !sent) d.log->Warn("fileupload: failed to write response: {}", sent.error());
}

}  // namespace tavix::api::uploads
