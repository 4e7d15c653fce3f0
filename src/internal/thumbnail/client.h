// Thumbnails that a client made itself, for pictures the console's tools cannot read (HEIC
// and HEIF): which pictures may have one, where the upload is staged (beside the final
// thumbnail, "<thumbnail path>.<upload id>.staging") and how it is moved into place once
// complete. Every step reaches the shadow tree through descriptors opened from its root,
// one real folder at a time, as the manager does: a link planted in the tree is refused.
//
//   if (!thumbnail::IsHEIFType(thumbnail::PictureType(head))) return refuse();
//   meta["upload-final-path"] = thumbnail::StagingPathOf(file, upload_id);
//   // the upload store's move:   thumbnail::MoveIntoShadowTree(bin, staging)
//   // the upload's completion:   thumbnail::PromoteStaging(staging, file.ThumbnailPath(), mtime)
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "internal/tvpath/drivepath.h"
#include "pellix/error.h"
#include "pellix/fileio/fd.h"

namespace tavix::thumbnail {

inline constexpr pellix::Sentinel kErrThumbnailNotJPEG{"thumbnail must be JPEG format", pellix::Kind::kInvalid};

// The type of a picture by its first bytes (at least 12 for a verdict): "image/heic",
// "image/heic-sequence", "image/heif" or "image/heif-sequence" by the major brand of an
// ISO base media file, empty for anything else.
[[nodiscard]] std::string_view PictureType(std::string_view head);
// Whether a type (as PictureType or a content sniffer gives it) is HEIC or HEIF, sequences
// included.
[[nodiscard]] bool IsHEIFType(std::string_view mime);

// "<thumbnail path of file>.<upload id>.staging".
[[nodiscard]] std::string StagingPathOf(const tvpath::DriveFilePath& file, std::string_view upload_id);
// Whether a path is a staging file of the shadow tree (below ".thumbnails", ending in
// ".staging").
[[nodiscard]] bool IsStagingPath(std::string_view path);

// Moves the finished upload `source` (a file of ours) to `staging` in the shadow tree,
// making its folders (mode 0700). Across file systems the bytes are copied and the source
// removed. An existing file of that name is replaced.
[[nodiscard]] pellix::Status MoveIntoShadowTree(const std::string& source, const std::string& staging);

// Opens the thumbnail file `path` for reading through its shadow tree (no link on the way
// or at its end); kNotFound when it is not there.
[[nodiscard]] pellix::Result<pellix::fileio::UniqueFd> OpenThumbnail(const std::string& path);

// Puts a complete staging file in place as the thumbnail `final_path`: it must be a JPEG
// by its content (kErrThumbnailNotJPEG otherwise); its modification time becomes `mtime`
// when given (so it is fresh for a source of that time), then it replaces the thumbnail.
// On failure the staging file is removed.
[[nodiscard]] pellix::Status PromoteStaging(const std::string& staging, const std::string& final_path,
                                            std::optional<struct timespec> mtime);

// The code the uploader's notice carries for a failed promotion: "E_INVALID_THUMBNAIL_FORMAT"
// when the upload is not a JPEG, "E_UNKNOWN" for any other failure.
[[nodiscard]] std::string_view PromotionErrorCode(const pellix::Error& err);

}  // namespace tavix::thumbnail
