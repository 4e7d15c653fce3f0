// The failures of share links. Every operation on links reports one of these values
// (compared with pellix::Is), and the file-sharing routes map them to answers by identity.
#pragma once

#include "internal/drivepath/drivepath.h"
#include "pellix/error.h"

namespace tavix::filesharing {

using pellix::Kind;
using pellix::Sentinel;

inline const Sentinel kErrFailedToGetUserData{"failed to get user data"};
inline const Sentinel kErrFileSharingNotFound{"file sharing link not found", Kind::kNotFound};
inline const Sentinel kErrInvalidExpireDate{"invalid expire date", Kind::kInvalid};
// The two below print alike and stay apart: a sub-path that could not be joined, and one
// that leaves the shared folder.
inline const Sentinel kErrInvalidResourcePath{"invalid resource path", Kind::kInvalid};
inline const Sentinel kErrResourcePathEscape{"invalid resource path", Kind::kInvalid};
inline const Sentinel kErrResourceNotFound{"resource not found", Kind::kNotFound};
inline const Sentinel kErrUnknownResourceError{"unknown error when retrieving the resource"};
inline const Sentinel kErrNoPermission{"no permission to access the resource", Kind::kPermission};
inline const Sentinel kErrFailedToGetFileSharing{"failed to get file sharing link"};
inline const Sentinel kErrInternalError{"internal error", Kind::kInternal};
inline const Sentinel kErrCannotShareRoot{"can not share root folder", Kind::kInvalid};
inline const Sentinel kErrDuplicatedFileSharing{"duplicated file sharing link", Kind::kConflict};
inline const Sentinel kErrCreatedByRemovedUser{"created by removed user"};
inline const Sentinel kErrMismatchedAuthType{"mismatched auth type", Kind::kInvalid};
inline const Sentinel kErrChallengeFailed{"challenge failed", Kind::kPermission};
inline const Sentinel kErrAccessLimitReached{"access limit reached", Kind::kPermission};
inline const Sentinel kErrInvalidAccessToken{"invalid access token", Kind::kUnauthenticated};
inline const Sentinel kErrAccessCheckFailed{"access check failed", Kind::kPermission};
inline const Sentinel kErrInvalidRequest{"invalid request", Kind::kInvalid};
inline const Sentinel kErrDriveLocked{"drive locked"};
inline const Sentinel kErrTooManyRequests{"too many requests", Kind::kTooMany};
inline const Sentinel kErrUnknownAuthType{"unknown auth type", Kind::kInvalid};
inline const Sentinel kErrAttemptLimitReached{"auth failed and attempt limit reached", Kind::kPermission};
inline const Sentinel kErrInvalidGuestUploadToken{"invalid guest upload token", Kind::kUnauthenticated};
inline const Sentinel kErrBadHashFormat{"bad hash format"};
// The path layer's own value, so its failures are recognised as ours.
inline const Sentinel& kErrInvalidPath = drivepath::kErrInvalidPath;

// The details of a refused request; RequestError turns one into "invalid request: <detail>",
// which is both the detail and kErrInvalidRequest.
inline const Sentinel kErrUnknownType{"unknown type", Kind::kInvalid};
inline const Sentinel kErrSharedWithShouldBeEmpty{"sharedWith should be empty", Kind::kInvalid};
inline const Sentinel kErrSharedWithShouldNotBeEmpty{"sharedWith should not be empty", Kind::kInvalid};
inline const Sentinel kErrAccessLimitUnavailable{"access limit is unavailable on type users-only", Kind::kInvalid};
inline const Sentinel kErrPasswordUnavailable{"password is unavailable on type users-only", Kind::kInvalid};
inline const Sentinel kErrMissingAppliedPolicyID{"missing applied policy id", Kind::kInvalid};
inline const Sentinel kErrInvalidGuestName{"invalid guest name", Kind::kInvalid};
inline const Sentinel kErrInvalidFilename{"invalid filename", Kind::kInvalid};
inline const Sentinel kErrInvalidDir{"invalid dir", Kind::kInvalid};
inline const Sentinel kErrFileTypeNotAllowed{"file type not allowed", Kind::kInvalid};
inline const Sentinel kErrFileSizeExceedsLimit{"file size exceeds limit", Kind::kInvalid};
inline const Sentinel kErrInvalidSizeLimitMode{"invalid size limit mode", Kind::kInvalid};
inline const Sentinel kErrGuestUploadPublicOnly{"guest upload is only available on type public", Kind::kInvalid};
inline const Sentinel kErrPersonalDriveGuestUploadNotAllowed{"personal drive guest upload is not currently allowed",
                                                             Kind::kInvalid};
inline const Sentinel kErrGuestUploadAdminOnly{
    "only the console owner or an admin can enable guest upload on a shared drive", Kind::kInvalid};
inline const Sentinel kErrGuestUploadFolderOnly{"guest upload is only available on a folder", Kind::kInvalid};

[[nodiscard]] inline pellix::Error RequestError(const Sentinel& detail) {
  return pellix::Wrap(pellix::Error(detail), kErrInvalidRequest, std::string(kErrInvalidRequest.text()));
}

// "password challenge failed": a wrong link password, which is kErrChallengeFailed.
[[nodiscard]] inline pellix::Error PasswordChallengeFailed() {
  return {kErrChallengeFailed, "password challenge failed"};
}

}  // namespace tavix::filesharing
