// The failures of share links. Every operation on links reports one of these values
// (compared with pellix::Is), and the file-sharing routes map them to answers by identity.
#pragma once

#include "internal/drivepath/drivepath.h"
#include "pellix/error.h"

namespace tavix::filesharing {

using pellix::Kind;
using pellix::Sentinel;

inline constexpr Sentinel kErrFailedToGetUserData{"failed to get user data"};
inline constexpr Sentinel kErrFileSharingNotFound{"file sharing link not found", Kind::kNotFound};
inline constexpr Sentinel kErrInvalidExpireDate{"invalid expire date", Kind::kInvalid};
// The two below print alike and stay apart: a sub-path that could not be joined, and one
// that leaves the shared folder.
inline constexpr Sentinel kErrInvalidResourcePath{"invalid resource path", Kind::kInvalid};
inline constexpr Sentinel kErrResourcePathEscape{"invalid resource path", Kind::kInvalid};
inline constexpr Sentinel kErrResourceNotFound{"resource not found", Kind::kNotFound};
inline constexpr Sentinel kErrUnknownResourceError{"unknown error when retrieving the resource"};
inline constexpr Sentinel kErrNoPermission{"no permission to access the resource", Kind::kPermission};
inline constexpr Sentinel kErrFailedToGetFileSharing{"failed to get file sharing link"};
inline constexpr Sentinel kErrInternalError{"internal error", Kind::kInternal};
inline constexpr Sentinel kErrCannotShareRoot{"can not share root folder", Kind::kInvalid};
inline constexpr Sentinel kErrDuplicatedFileSharing{"duplicated file sharing link", Kind::kConflict};
inline constexpr Sentinel kErrCreatedByRemovedUser{"created by removed user"};
inline constexpr Sentinel kErrMismatchedAuthType{"mismatched auth type", Kind::kInvalid};
inline constexpr Sentinel kErrChallengeFailed{"challenge failed", Kind::kPermission};
inline constexpr Sentinel kErrAccessLimitReached{"access limit reached", Kind::kPermission};
inline constexpr Sentinel kErrInvalidAccessToken{"invalid access token", Kind::kUnauthenticated};
inline constexpr Sentinel kErrAccessCheckFailed{"access check failed", Kind::kPermission};
inline constexpr Sentinel kErrInvalidRequest{"invalid request", Kind::kInvalid};
inline constexpr Sentinel kErrDriveLocked{"drive locked"};
inline constexpr Sentinel kErrTooManyRequests{"too many requests", Kind::kTooMany};
inline constexpr Sentinel kErrUnknownAuthType{"unknown auth type", Kind::kInvalid};
inline constexpr Sentinel kErrAttemptLimitReached{"auth failed and attempt limit reached", Kind::kPermission};
inline constexpr Sentinel kErrInvalidGuestUploadToken{"invalid guest upload token", Kind::kUnauthenticated};
inline constexpr Sentinel kErrBadHashFormat{"bad hash format"};
// The path layer's own value, so its failures are recognised as ours.
inline constexpr const Sentinel& kErrInvalidPath = drivepath::kErrInvalidPath;

// The details of a refused request; RequestError turns one into "invalid request: <detail>",
// which is both the detail and kErrInvalidRequest.
inline constexpr Sentinel kErrUnknownType{"unknown type", Kind::kInvalid};
inline constexpr Sentinel kErrSharedWithShouldBeEmpty{"sharedWith should be empty", Kind::kInvalid};
inline constexpr Sentinel kErrSharedWithShouldNotBeEmpty{"sharedWith should not be empty", Kind::kInvalid};
inline constexpr Sentinel kErrAccessLimitUnavailable{"access limit is unavailable on type users-only", Kind::kInvalid};
inline constexpr Sentinel kErrPasswordUnavailable{"password is unavailable on type users-only", Kind::kInvalid};
inline constexpr Sentinel kErrMissingAppliedPolicyID{"missing applied policy id", Kind::kInvalid};
inline constexpr Sentinel kErrInvalidGuestName{"invalid guest name", Kind::kInvalid};
inline constexpr Sentinel kErrInvalidFilename{"invalid filename", Kind::kInvalid};
inline constexpr Sentinel kErrInvalidDir{"invalid dir", Kind::kInvalid};
inline constexpr Sentinel kErrFileTypeNotAllowed{"file type not allowed", Kind::kInvalid};
inline constexpr Sentinel kErrFileSizeExceedsLimit{"file size exceeds limit", Kind::kInvalid};
inline constexpr Sentinel kErrInvalidSizeLimitMode{"invalid size limit mode", Kind::kInvalid};
inline constexpr Sentinel kErrGuestUploadPublicOnly{"guest upload is only available on type public", Kind::kInvalid};
inline constexpr Sentinel kErrPersonalDriveGuestUploadNotAllowed{"personal drive guest upload is not currently allowed",
                                                             Kind::kInvalid};
inline constexpr Sentinel kErrGuestUploadAdminOnly{
    "only the console owner or an admin can enable guest upload on a shared drive", Kind::kInvalid};
inline constexpr Sentinel kErrGuestUploadFolderOnly{"guest upload is only available on a folder", Kind::kInvalid};

[[nodiscard]] inline pellix::Error RequestError(const Sentinel& detail) {
  return pellix::Wrap(pellix::Error(detail), kErrInvalidRequest, std::string(kErrInvalidRequest.text()));
}

// "password challenge failed": a wrong link password, which is kErrChallengeFailed.
[[nodiscard]] inline pellix::Error PasswordChallengeFailed() {
  return {kErrChallengeFailed, "password challenge failed"};
}

}  // namespace tavix::filesharing
