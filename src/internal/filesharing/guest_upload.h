// The checks of what a guest sends before an upload through a share link is created:
// the guest's name, the file's name, the folder relative to the link's folder and the
// file's type. Each refuses with its own value (kErrInvalidGuestName, kErrInvalidFilename,
// kErrInvalidDir, kErrFileTypeNotAllowed), which the guest routes answer with 400.
//
// Names may hold letters, marks, numbers, punctuation, symbols and spaces; the characters
// that file systems or paths treat specially (" * / : < > ? \ |), controls, format
// characters, private-use and unassigned code points, and line or paragraph separators
// are refused, as is text that is not UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

#include "pellix/error.h"

namespace tavix::filesharing {

// The longest guest name, in code points.
inline constexpr std::size_t kMaxGuestNameCodePoints = 16;

[[nodiscard]] pellix::Status ValidateGuestName(std::string_view name);
// `length_limit` is the drive file system's longest name, in bytes.
[[nodiscard]] pellix::Status ValidateGuestFilename(std::string_view name, std::size_t length_limit);
// "" is the link's own folder; segments are checked like file names, against
// `segment_limit` bytes each and `total_limit` bytes in all.
[[nodiscard]] pellix::Status ValidateGuestRelativeDir(std::string_view dir, std::size_t segment_limit,
                                                      std::size_t total_limit);
// The type by the last element's extension (from its last "."), in any letter case.
[[nodiscard]] pellix::Status ValidateFileExtension(std::string_view name);

}  // namespace tavix::filesharing
