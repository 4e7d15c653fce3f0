// What the live-photo asset code shares with the rest of the package.
#pragma once

#include <string>

namespace tavix::photobackup {

// The folder beside a still that holds one folder per asset with its paired video.
inline constexpr const char* kLivePhotoDir = ".livephoto";

// "complete" (still and video present), "video_orphan" (only the video) or "photo_only"
// (only the still, or neither). A path that cannot be examined for another reason than
// its absence counts as present.
[[nodiscard]] std::string DeriveAssetState(const std::string& primary, const std::string& video);

}  // namespace tavix::photobackup
