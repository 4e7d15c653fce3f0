// The advanced ACL service's errors: every failure a client may see carries a short
// upper-case code ("ACL_NOT_FOUND", "ACL_BUSY", ...). A code is a sentinel whose text is
// the code and whose kind lets the generic layers (KindOf, the kind → status table)
// classify it; an error of the service is that sentinel with a message and, maybe, the
// lower-level failure that led to it:
//
//   return pellix::Fail(acl::NewError(acl::kNotFound, "job not found"));
//   return pellix::Fail(acl::NewError(acl::kInternal, fmt::format("create job error: {}", e), e));
//   if (acl::IsErrCode(err, acl::kWormRetention)) ...
//   std::string code(acl::CodeOf(err));  // the first code in the chain, else "ACL_INTERNAL"
//
// The text is the message alone, or the message, ": " and the cause's text; Is() sees
// through to the cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace tavix::acl {

using Code = std::string;

inline constexpr pellix::Sentinel kInternal{"ACL_INTERNAL", pellix::Kind::kInternal};
inline constexpr pellix::Sentinel kNotFound{"ACL_NOT_FOUND", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kBadRequest{"ACL_BAD_REQUEST", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kNotEnabled{"ACL_NOT_ENABLED", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kBusy{"ACL_BUSY", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kNoSpace{"ACL_NO_SPACE", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kNameCollision{"ACL_NAME_COLLISION", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kBackendUnavailable{"ACL_BACKEND_UNAVAILABLE", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kWormRetention{"ACL_WORM_RETENTION", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kNothingToMigrate{"ACL_NOTHING_TO_MIGRATE", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kInterrupted{"ACL_INTERRUPTED", pellix::Kind::kInternal};
inline constexpr pellix::Sentinel kDriveStateConflict{"DRIVE_ACL_STATE_CONFLICT", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kDriveDeactivated{"DRIVE_DEACTIVATED", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kDriveUnavailable{"DRIVE_UNAVAILABLE", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kNotSupported{"NOT_SUPPORTED", pellix::Kind::kInvalid};
// An entry written with no right at all (the API answers 422).
inline constexpr pellix::Sentinel kInvalidMask{"ACL_INVALID_MASK", pellix::Kind::kInvalid};
// A write on a drive whose migration to ACLs runs now (the API answers 423).
inline constexpr pellix::Sentinel kDriveMigrating{"DRIVE_MIGRATING", pellix::Kind::kConflict};

// The sentinel of a code text, or null for a text that is not one of the service's codes.
const pellix::Sentinel* CodeSentinel(std::string_view code);

[[nodiscard]] pellix::Error NewError(const pellix::Sentinel& code, std::string msg);
[[nodiscard]] pellix::Error NewError(const pellix::Sentinel& code, std::string msg, pellix::Error cause);
// The same from a code text; a text that is no code of the service gives "ACL_INTERNAL".
[[nodiscard]] pellix::Error NewErrorCode(std::string_view code, std::string msg);

// The code of the first error of the service found by unwrapping `err`, if any.
std::optional<std::string_view> FindCode(const pellix::Error& err);
// FindCode, or "ACL_INTERNAL" when the chain holds no error of the service.
std::string_view CodeOf(const pellix::Error& err);
// True when the first error of the service in the chain carries exactly `code`.
bool IsErrCode(const pellix::Error& err, std::string_view code);
bool IsErrCode(const pellix::Error& err, const pellix::Sentinel& code);

// The user-facing reason printed beside a code in the job error lists; codes without one
// of their own get the "ACL_INTERNAL" reason.
std::string_view UserMessage(std::string_view code);

// A subtree write in which some nodes failed; travels as the detail of its error:
// pellix::DetailOf<acl::PartialWriteError>(err).
struct PartialWriteError {
  std::int64_t failed = 0;
  std::int64_t processed = 0;
};
// An error with the text "<failed> of <processed> nodes not updated" and that detail.
[[nodiscard]] pellix::Error NewPartialWriteError(std::int64_t failed, std::int64_t processed);

}  // namespace tavix::acl
