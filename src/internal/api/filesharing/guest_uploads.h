// What follows a guest upload of a share link once its last byte arrived: the landed file
// gets the guest's name as an extended attribute, its outcome joins the guest's batch for
// the report to the link's creator, it is recorded as the guest's file activity, and its
// size feeds the abnormal-volume check. A guest
// upload that fails while it is written is recorded as failed when the failure was a lack
// of room; other write failures are the guest's to retry and are not reported.
//
//   auto hooks = NewGuestUploadHooks({.log = log, .batches = tracker, .detector = detector,
//                                     .drive_of = drive_of, .uploaded = uploaded});
//   if (fileupload::IsGuestUploadID(info.id)) return CompleteGuestUpload(*hooks, ctx, info);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/filesharing/batch.h"
#include "internal/filesharing/volume.h"
#include "internal/fileupload/store.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api::filesharing {

// The extended attribute that names the guest who uploaded a file.
inline constexpr std::string_view kGuestNameAttribute = "user.tavix-drive.guest-upload.name";

struct GuestDrive {
  std::string id;
  std::string name;
};

// Required: log, batches, detector, drive_of, uploaded (Check, when NewGuestUploadHooks makes
// them for the upload store).
struct GuestUploadHooks {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<tavix::filesharing::BatchTracker> batches;              // the outcomes grouped for the report
  std::shared_ptr<tavix::filesharing::AbnormalUploadDetector> detector;  // the abnormal-volume check
  // The id and display name of the drive of a final path, as the report and the volume
  // check name it.
  std::function<GuestDrive(const pellix::Context&, tvpath::DriveFilePath&)> drive_of;
  // Records the file activity of a completed upload (share link id, guest name, final
  // path on disk).
  std::function<void(const std::string& link_id, const std::string& guest, const std::string& path)> uploaded;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::filesharing::GuestUploadHooks",
                                  {PX_MEMBER(log), PX_MEMBER(batches), PX_MEMBER(detector), PX_MEMBER(drive_of),
                                   PX_MEMBER(uploaded)});
  }
};

// The hooks the upload store runs for guest uploads; refuses hooks with a member unset.
[[nodiscard]] std::shared_ptr<const GuestUploadHooks> NewGuestUploadHooks(GuestUploadHooks hooks);

// The guest's failure reason of a write failure: kInsufficientStorage for a lack of room
// on the pool or in the quota, else "".
[[nodiscard]] std::string GuestFailureReason(const pellix::Error& err);

// For an upload that landed at its "upload-final-path". Never fails the upload: what
// cannot be recorded is logged.
void CompleteGuestUpload(const GuestUploadHooks& hooks, const pellix::Context& ctx, const fileupload::FileInfo& info);

// For an upload whose bytes could not be put in place.
void HandleGuestUploadFailure(const GuestUploadHooks& hooks, const pellix::Context& ctx,
                              const fileupload::FileInfo& info, const pellix::Error& err);

}  // namespace tavix::api::filesharing
