// The one failure answer of the share-link routes: an ordered table from a failure's
// identity to its status, code and body. Texts that several failures share ("invalid
// request", "invalid path", "invalid resource path") are told apart by identity, never
// by text, so each is its own row.
#include <boost/json.hpp>

#include "internal/acl/errors.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/filesharing/aclgate.h"
#include "internal/api/filesharing/filesharing.h"
#include "internal/filesharing/errors.h"
#include "pellix/http/responses/responses.h"

namespace tavix::api::filesharing {

namespace {

namespace fs = tavix::filesharing;
namespace json = boost::json;

enum class Shape {
  kPlain,   // {"err": {"msg", "code"}} with the status's own code
  kCoded,   // the same with the row's code
  kLegacy,  // the envelope of the older routes
  kLegacyCoded,  // the same, its "err"."metadata" carrying the row's code
};

struct Rule {
  std::vector<const pellix::Sentinel*> errors;
  int status;
  std::string_view code;  // kCoded and kLegacyCoded only
  Shape shape;
  std::string_view message;  // "" : the failure's own text
};

const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = {
      {{&fs::kErrPersonalDriveGuestUploadNotAllowed}, 403, "E_NON_ADMIN_PERSONAL_DRIVE_GUEST_UPLOAD_NOT_ENABLED",
       Shape::kCoded, ""},
      {{&fs::kErrGuestUploadAdminOnly}, 403, "E_GUEST_UPLOAD_NO_PERMISSION", Shape::kCoded, ""},
      {{&fs::kErrInvalidGuestName}, 400, "E_INVALID_GUEST_NAME", Shape::kCoded, ""},
      {{&fs::kErrInvalidFilename}, 400, "E_INVALID_FILENAME", Shape::kCoded, ""},
      {{&fs::kErrInvalidDir}, 400, "E_INVALID_DIR", Shape::kCoded, ""},
      {{&fs::kErrFileTypeNotAllowed}, 400, "E_FILE_TYPE_NOT_ALLOWED", Shape::kCoded, ""},
      {{&fs::kErrFileSizeExceedsLimit}, 400, "E_EXCEED_FILE_SIZE_LIMIT", Shape::kCoded, ""},
      {{&fs::kErrInvalidSizeLimitMode}, 400, "E_INVALID_SIZE_LIMIT_MODE", Shape::kCoded, ""},
      {{&fs::kErrGuestUploadPublicOnly}, 400, "E_GUEST_UPLOAD_PUBLIC_ONLY", Shape::kCoded, ""},
      {{&fs::kErrGuestUploadFolderOnly}, 400, "E_GUEST_UPLOAD_FOLDER_ONLY", Shape::kCoded, ""},
      {{&fs::kErrAttemptLimitReached}, 403, "E_AUTH_FAILED_AND_ATTEMPT_LIMIT_REACHED", Shape::kLegacyCoded, ""},
      {{&fs::kErrTooManyRequests}, 429, "", Shape::kPlain, ""},
      {{&fs::kErrUnknownAuthType}, 400, "", Shape::kPlain, ""},
      {{&api::kInvalidRequestBody, &api::kInvalidPath}, 400, "", Shape::kLegacy, ""},
      {{&fs::kErrFileSharingNotFound, &fs::kErrResourceNotFound, &fs::kErrFailedToGetFileSharing}, 404, "",
       Shape::kPlain, ""},
      {{&fs::kErrInvalidExpireDate, &fs::kErrInvalidPath, &fs::kErrInvalidRequest, &fs::kErrCannotShareRoot}, 400, "",
       Shape::kPlain, ""},
      {{&fs::kErrInvalidResourcePath, &fs::kErrResourcePathEscape, &fs::kErrNoPermission, &kErrShareLinkNoCreator,
        &kErrShareLinkCreatorDeactivated},
       403, "", Shape::kPlain,
       "Forbidden"},
      {{&fs::kErrChallengeFailed, &fs::kErrAccessLimitReached, &fs::kErrInvalidAccessToken,
        &fs::kErrMismatchedAuthType, &fs::kErrDuplicatedFileSharing, &fs::kErrDriveLocked,
        &fs::kErrInvalidGuestUploadToken},
       403, "", Shape::kPlain, ""},
  };
  return rules;
}

// The HTTP status of an ACL code; 500 for a code without one.
int ACLStatus(std::string_view code) {
  static const std::map<std::string_view, int> statuses = {
      {"ACL_BUSY", 409},          {"ACL_DENIED", 403},
      {"ACL_NO_SPACE", 507},      {"ACL_NOT_FOUND", 404},
      {"NOT_SUPPORTED", 422},     {"ACL_BAD_REQUEST", 400},
      {"ACL_NOT_ENABLED", 422},   {"DRIVE_MIGRATING", 423},
      {"ACL_INVALID_MASK", 422},  {"DRIVE_UNAVAILABLE", 423},
      {"ACL_NAME_COLLISION", 409}, {"ACL_WORM_RETENTION", 409},
      {"ACL_NOTHING_TO_MIGRATE", 422}, {"ACL_BACKEND_UNAVAILABLE", 503},
      {"DRIVE_ACL_STATE_CONFLICT", 409},
  };
  auto it = statuses.find(code);
  return it == statuses.end() ? 500 : it->second;
}

void Answer(tree::Context& c, const Rule& rule, const pellix::Error& err) {
  const std::string msg = rule.message.empty() ? err.message() : std::string(rule.message);
  switch (rule.shape) {
    case Shape::kPlain:
      return GinError(c, rule.status, msg);
    case Shape::kCoded:
      return GinErrorWithErrCode(c, rule.status, msg, rule.code);
    case Shape::kLegacy:
    case Shape::kLegacyCoded: {
      std::optional<json::object> metadata;
      if (rule.shape == Shape::kLegacyCoded) metadata = json::object{{"code", rule.code}};
      pellix::http::responses::BaseResponse body;
      body.err = pellix::http::responses::NewError(msg, std::move(metadata));
      body.type = std::string(pellix::http::responses::kSingle);
      c.AbortWithStatusJSON(rule.status, pellix::http::responses::ToJSON(body));
      return;
    }
  }
}

}  // namespace

void SendFileSharingError(tree::Context& c, const pellix::Error& err) {
  if (auto code = acl::FindCode(err)) {
    const int status = ACLStatus(*code);
    return GinErrorWithErrCode(c, status, status < 500 ? err.message() : "ACL backend error", *code);
  }
  // The gate's refusal: a code of the routes, not of the service.
  if (pellix::Is(err, kErrACLDenied)) return GinErrorWithErrCode(c, 403, err.message(), kErrACLDenied.text());
  for (const auto& rule : Rules()) {
    for (const auto* sentinel : rule.errors) {
      if (pellix::Is(err, *sentinel)) return Answer(c, rule, err);
    }
  }
  GinError(c, 500, err.message());
}

}  // namespace tavix::api::filesharing
