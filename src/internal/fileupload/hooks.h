// What the upload store and the upload completion tell a listener about a finished
// upload: before its move into place (a finalize hook, which may ask for the file and its
// folder to be flushed around the move), and once it has landed (an indexer of uploaded
// files, which also supplies the checksum the completion verifies).
#pragma once

#include <cstdint>
#include <string>

#include "pellix/error.h"

namespace tavix::fileupload {

// A finished upload about to be moved to its final path, with the photo backup metadata
// it was created with ("checksum", "photo-backup-local-id", "photo-backup-create-date",
// "photo-backup-media-asset-id", "photo-backup-media-asset-type",
// "photo-backup-media-asset-role"; empty when absent).
struct FinalizeEvent {
  std::string upload_id;
  std::string final_path;
  std::int64_t size = 0;
  std::string checksum;
  std::string local_id;
  std::string create_date;
  std::string asset_id;
  std::string asset_type;
  std::string asset_role;
  std::uint64_t inode = 0;  // of the staged file, before the move
};

// Called by the store around the move of every finished upload that is neither a
// thumbnail nor a guest upload.
class FinalizeHook {
 public:
  virtual ~FinalizeHook() = default;
  // True when the listener recorded the upload: the store then flushes the staged file
  // before the move and the moved file and its folder after it.
  [[nodiscard]] virtual bool BeforeFinalize(const FinalizeEvent& event) = 0;
  // The move of a recorded upload failed.
  virtual void AbortFinalize(const std::string& upload_id, const std::string& final_path) = 0;
};

// An upload that landed, as the completion hands it on.
struct LandedUpload {
  std::string upload_id;
  std::string final_path;
  std::string local_id;
  std::string create_date;
  std::string asset_id;
  std::string asset_type;
  std::string asset_role;
};

// The paired video of a live photo, uploaded into the companion folder of its still.
struct PairedVideoUpload {
  std::string pool_id;
  std::string asset_id;
  std::string path;  // absolute
};

// The photo backup side of the upload completion.
class UploadIndexer {
 public:
  virtual ~UploadIndexer() = default;
  // The CRC-32 the client's "checksum" metadata is compared with (8 lower-case hex digits).
  [[nodiscard]] virtual pellix::Result<std::string> UploadChecksum(const std::string& path) = 0;
  // The completion failed: whatever was recorded for the upload is forgotten.
  virtual void DropPendingIndex(const std::string& upload_id, const std::string& path) = 0;
  // Whether the path lies in a registered backup folder.
  [[nodiscard]] virtual bool IsPhotoBackupPath(const std::string& path) = 0;
  // Indexes the landed file on a background task; returns at once.
  virtual void OnFileUploadAsync(const LandedUpload& upload) = 0;
  [[nodiscard]] virtual pellix::Status OnPairedVideoUploaded(const PairedVideoUpload& upload) = 0;
};

}  // namespace tavix::fileupload
