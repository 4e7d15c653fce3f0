/*
 * Runs the follow-up work of a guest upload from the metadata that travels with it.
 * CompleteGuestUpload tags the landed file, then hands its outcome to the batch tracker, the
 * activity hook and the volume detector in that order. HandleGuestUploadFailure passes on the
 * failures for which GuestFailureReason gives a reason. Both reach the tracker through
 * RecordOutcome, which rebuilds drive, folder and file name from the final path on disk. No step
 * returns an error to the caller, so a follow-up that does not work out ends in the log.
 */
#include "internal/api/filesharing/guest_uploads.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "internal/api/failures.h"
#include "pellix/path/path.h"

namespace tavix::api::filesharing {

namespace {

// An absent key and an empty value look the same to callers, which is why they test for empty
// strings.
std::string Meta(const fileupload::FileInfo& info, const char* key) {
  auto it = info.meta_data.find(key);
  return it == info.meta_data.end() ? std::string() : it->second;
}

void RecordOutcome(const GuestUploadHooks& h, const pellix::Context& ctx, const fileupload::FileInfo& info, bool ok,
                   std::string reason) {
  // Without a final path that parses there is no drive to file the outcome under, so it is logged
  // and dropped.
  if (!h.batches) return;
  const std::string final_path = Meta(info, "upload-final-path");
  auto parsed = tvpath::ParseDriveFilePath(final_path);
  if (!parsed) {
    h.log->Error("guest upload outcome: parse file path ({}) failed: {}", final_path, parsed.error());
    return;
  }
  // The drive's name serves as both id and name until drive_of gives the real pair.
  GuestDrive drive{parsed->GetDrivePath()->DriveName(), parsed->GetDrivePath()->DriveName()};
  if (h.drive_of) drive = h.drive_of(ctx, *parsed);
  const std::string in_drive = pellix::path::Clean("/" + parsed->FilePath());
  tavix::filesharing::BatchFile f{
      .upload_id = info.id,
      .drive_id = drive.id,
      .drive_name = drive.name,
      .dir = final_path.substr(0, final_path.rfind('/')),
      .rel_dir = pellix::path::Clean("/" + in_drive.substr(0, in_drive.rfind('/'))),
      .filename = final_path.substr(final_path.rfind('/') + 1),
      .ok = ok,
      .reason = std::move(reason),
      .new_folder = Meta(info, "guest-folder-created"),
  };
  h.batches->Record({.share_link_id = Meta(info, "share-link-id"),
                     .guest_name = Meta(info, "guest-name"),
                     .guest_ip = Meta(info, "guest-ip")},
                    f);
}

}  // namespace

std::shared_ptr<const GuestUploadHooks> NewGuestUploadHooks(GuestUploadHooks hooks) {
  pellix::MustHave(hooks.Check());
  return std::make_shared<const GuestUploadHooks>(std::move(hooks));
}

// An empty result is the signal not to record the failure, so a new reason must be a non-empty
// text.
std::string GuestFailureReason(const pellix::Error& err) {
  auto code = CommonFileOpErrCode(err);
  if (code && (*code == "E_INSUFFICIENT_SPACE" || *code == "E_INSUFFICIENT_DISK_QUOTA")) {
    return std::string(tavix::filesharing::kInsufficientStorage);
  }
  return {};
}

void CompleteGuestUpload(const GuestUploadHooks& h, const pellix::Context& ctx, const fileupload::FileInfo& info) {
  const std::string final_path = Meta(info, "upload-final-path");
  const std::string guest = Meta(info, "guest-name");
  if (Meta(info, "is-thumbnail") == "true") {
    h.log->Warn("guest upload {} carried thumbnail metadata, ignoring it", info.id);
  }
  // The l-variant sets the attribute on the path itself and does not follow a symlink. Flags of 0
  // create the attribute or replace an existing one, and the value is stored without a terminating
  // zero.
  if (!guest.empty() &&
      ::lsetxattr(final_path.c_str(), kGuestNameAttribute.data(), guest.data(), guest.size(), 0) != 0) {
    h.log->Warn("failed to set guest-upload-name xattr on {}: {}", final_path, std::strerror(errno));
  }
  RecordOutcome(h, ctx, info, true, "");
  if (h.uploaded) h.uploaded(Meta(info, "share-link-id"), guest, final_path);
  // The volume check comes last, so its early returns cannot cost the batch record or the activity
  // entry.
  if (!h.detector) return;
  auto parsed = tvpath::ParseDriveFilePath(final_path);
  if (!parsed) return;
  struct stat st{};
  if (::lstat(final_path.c_str(), &st) != 0) {
    h.log->Error("guest upload abnormal-volume check: stat {} failed: {}", final_path, std::strerror(errno));
    return;
  }
  GuestDrive drive{parsed->GetDrivePath()->DriveName(), parsed->GetDrivePath()->DriveName()};
  if (h.drive_of) drive = h.drive_of(ctx, *parsed);
  const std::string in_drive = pellix::path::Clean("/" + parsed->FilePath());
  // For "/docs/a.txt" the folder is "/docs"; for "/a.txt" the cut leaves "", which becomes "/".
  std::string folder = in_drive.substr(0, in_drive.rfind('/'));
  if (folder.empty()) folder = "/";
  h.detector->Record(ctx, drive.id, drive.name, parsed->RootDir(), folder, guest, Meta(info, "guest-ip"), st.st_size);
}

void HandleGuestUploadFailure(const GuestUploadHooks& h, const pellix::Context& ctx, const fileupload::FileInfo& info,
                              const pellix::Error& err) {
  if (!fileupload::IsGuestUploadID(info.id)) return;
  std::string reason = GuestFailureReason(err);
  if (reason.empty()) {
    h.log->Debug("guest upload {}: non-storage write error, not recorded as failed: {}", info.id, err);
    return;
  }
  h.log->Warn("guest upload {} failed: {}", info.id, err);
  RecordOutcome(h, ctx, info, false, std::move(reason));
}

}  // namespace tavix::api::filesharing
