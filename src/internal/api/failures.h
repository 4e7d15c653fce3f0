// The failures handler families share: the sentinels they compare against, the legacy
// failure answer for the failures every family knows (SendError), the client codes of
// file operations ("E_…"), and the small request readers of both routers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "pellix/error.h"
#include "pellix/http/http.h"
#include "pellix/http/router/context.h"

namespace tavix::api {

inline constexpr pellix::Sentinel kNoPermission{"no permission", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kManagerOnly{"no permission: operation is restricted to system managers only",
                                           pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kOwnerOnly{"no permission: operation is restricted to owner only", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kProhibited{"prohibited", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kAccessProhibited{"access prohibited", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kInvalidRequestBody{"invalid request body", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kInvalidPath{"invalid path", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kNotFound{"not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kInsufficientDiskQuota{"insufficient disk quota"};
// The pool a drive lies on has no room left, whatever the drive's quota leaves.
inline constexpr pellix::Sentinel kInsufficientSpace{"no space left on device"};
inline constexpr pellix::Sentinel kWormReplaceForbidden{"cannot replace an existing file on a worm drive"};
inline constexpr pellix::Sentinel kInvalidValue{"invalid value", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kInvalidLimit{"invalid limit", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kInvalidOffset{"invalid offset", pellix::Kind::kInvalid};

// The caller lacks a right: kNoPermission, kManagerOnly or kOwnerOnly, wrapped or not.
bool IsNoPermission(const pellix::Error& err);
// True when the failure's text names the system error (its strerror text), as the
// toolkit's file operations write them ("open /x: Read-only file system").
bool HasSystemError(const pellix::Error& err, int code);

// The status of a batch whose items failed, their failures joined into `err`: the first
// item's status by its kind (pellix::http::StatusForError) when every item was refused as
// the caller's mistake (4xx: a name that names nothing, a drive in the wrong state), else
// 500, which any fault of ours among them decides.
[[nodiscard]] int BatchFailureStatus(const pellix::Error& err);

// A legacy file row's failed step, answered by its status (a file operation's): a missing
// item is the legacy rows' "not found" (E_NOT_FOUND) in the legacy envelope; any other
// status is answered with the body null, as these rows always have.
void SendItemFailure(pellix::http::router::Context& c, int status);

// Answers the failures every legacy family knows (the database away among them: 503)
// and returns true; returns false and writes nothing for any other failure, which
// the family then answers itself.
bool SendError(pellix::http::router::Context& c, const pellix::Error& err);

// An advanced-ACL failure as the client sees it (status, the ACL code, its message),
// carried as a detail of the error by whoever mapped it.
struct ACLAnswer {
  int status = 500;
  std::string code = "ACL_INTERNAL";
  std::string message = "ACL backend error";
};
// Answers an advanced-ACL failure in the legacy envelope, its code under the metadata:
// {"err":{"msg":"access denied","data":[],"metadata":{"code":"ACL_DENIED"}},...}. A failure
// without an ACLAnswer is 500 "ACL_INTERNAL" "ACL backend error".
void SendACLError(pellix::http::router::Context& c, const pellix::Error& err);

// The client code of a file-operation failure ("E_NOT_FOUND", "E_INSUFFICIENT_SPACE",
// ...), or nullopt when the failure is none of them.
std::optional<std::string> CommonFileOpErrCode(const pellix::Error& err);

// The caller of a legacy route and their id. Without a user in the request, or with an
// id that is no UUID, it answers 403 itself ("forbidden" / "invalid auth user ID") and
// fails: the caller returns at once.
struct AuthUser {
  std::string unique_id;
  bool is_owner = false;
  model::Uuid id{};
};
[[nodiscard]] pellix::Result<AuthUser> ParseAuthUser(pellix::http::router::Context& c);

// The console user's id the framework's authentication stored, or empty.
std::string GetUserID(const pellix::http::Request& r);
// The first value of the query parameter, split at "," with blanks trimmed around each
// element (empty elements stay); nullopt when the value is empty or blank.
std::optional<std::vector<std::string>> QueryStringArray(pellix::http::Request& r, std::string_view name);

// Parameters of a legacy route: its path variables and the first value of each query
// parameter (the legacy router's reader, pellix::http::requests::ParseParams).
using Params = std::map<std::string, std::string>;
Params ParamsOf(pellix::http::Request& r);
[[nodiscard]] pellix::Result<model::Uuid> ParseRequiredUUID(const Params& p, std::string_view name);
// A whole number of at least 0; the default when absent or empty.
[[nodiscard]] pellix::Result<std::int64_t> ParseOptionalInt(const Params& p, std::string_view name, std::int64_t fallback);
// One of 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False; otherwise the default.
bool ParseOptionalBool(const Params& p, std::string_view name, bool fallback);
// One record of comma-separated values: fields may be quoted ("a,b" and "" for a quote);
// nullopt when malformed (an open quote, a quote inside a bare field).
[[nodiscard]] std::optional<std::vector<std::string>> ParseCSVRecord(std::string_view s);

}  // namespace tavix::api
