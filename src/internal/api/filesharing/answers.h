// Answers of the file-sharing rows, as the handlers write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>

#include "internal/api/users/answers.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::filesharing {

struct SharingInfoAnswer {
  bool enabled = false;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"enabled", "whether file sharing is on"}}}; }
};
BOOST_DESCRIBE_STRUCT(SharingInfoAnswer, (), (enabled))

struct SharingSettingsAnswer {
  bool enabled = false;
  bool nonAdminPersonalDriveGuestUploads = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"enabled", "whether file sharing is on"},
                      {"nonAdminPersonalDriveGuestUploads", "whether guests may upload into links of users' personal drives"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SharingSettingsAnswer, (), (enabled, nonAdminPersonalDriveGuestUploads))

// The "data" of a guest's sign-in, in the legacy envelope.
struct GuestTokenAnswer {
  std::string accessToken;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"accessToken", "the guest's access token: the JWT header of the link's other guest rows"}}};
  }
};
BOOST_DESCRIBE_STRUCT(GuestTokenAnswer, (), (accessToken))

// A console user as a link names its creator and the users it is shared with.
using LinkUserAnswer = tavix::api::users::UserBriefKeys;

// A share link as its owner sees it (the link model's owner view): its creation and
// change answer it.
struct LinkAnswer {
  std::string id;
  std::string token;
  std::string type;
  std::string expiresAt;
  std::int64_t accessLimit = 0;
  pellix::http::router::Nullable<LinkUserAnswer> createdBy;
  std::string driveId;
  std::string path;
  std::int64_t accessedTimes = 0;
  std::vector<LinkUserAnswer> sharedWith;
  bool hasPassword = false;
  bool driveLocked = false;
  bool uploadEnabled = false;
  std::int64_t maxUploadFileSize = 0;
  std::string sizeLimitMode;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"type", {"public", "users-only"}}},
            .about = {{"token", "what a guest signs in with (POST /api/v1/file-sharing/public/auth?token=…)"},
                      {"expiresAt", "RFC 3339; empty for a link that does not expire"},
                      {"accessLimit", "how many sign-ins a public link takes; 0: no limit"},
                      {"createdBy", "the link's creator; null where the creator is not loaded"},
                      {"driveId", "the drive of the link's item (a personal drive by its storage profile's id)"},
                      {"path", "the item: \"/mydrive/<path>\" or \"/shared/<drive name>/<path>\""},
                      {"accessedTimes", "how many times guests signed in"},
                      {"sharedWith", "users-only links: the users"},
                      {"driveLocked", "the drive reads locked (encrypted, its key not loaded)"},
                      {"maxUploadFileSize",
                       "the largest file a guest may upload, in bytes, unless \"sizeLimitMode\" is \"unlimited\""},
                      {"sizeLimitMode", "\"custom\", \"preset\", \"unlimited\" or empty"}}};
  }
};
BOOST_DESCRIBE_STRUCT(LinkAnswer, (),
                      (id, token, type, expiresAt, accessLimit, createdBy, driveId, path, accessedTimes, sharedWith, hasPassword,
                       driveLocked, uploadEnabled, maxUploadFileSize, sizeLimitMode))

// A link with its item, as the link reads and lists write it.
struct LinkWithResourceAnswer : LinkAnswer {
  pellix::http::router::Nullable<boost::json::object> resource;
  static pellix::http::router::BodyRules Rules() {
    auto r = LinkAnswer::Rules();
    r.about.emplace_back("resource",
                         "the link's item as the file listings show it (its path as the link names it); null where the item "
                         "is gone or its drive reads locked");
    return r;
  }
};
BOOST_DESCRIBE_STRUCT(LinkWithResourceAnswer, (LinkAnswer), (resource))

// The "data" of a guest's question which version of the daemon serves the link.
struct GuestDriveInfoAnswer {
  std::string version;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"version", "the daemon's version"}}}; }
};
BOOST_DESCRIBE_STRUCT(GuestDriveInfoAnswer, (), (version))

// A link's creator as a guest sees it: names only.
struct GuestLinkCreatorAnswer {
  std::string firstName;
  std::string lastName;
  std::string fullName;
};
BOOST_DESCRIBE_STRUCT(GuestLinkCreatorAnswer, (), (firstName, lastName, fullName))

// A link as a guest sees it before signing in (the link model's public view, and whether
// the guest may upload). The model renders it: this record gives its schema, and the
// API document's tests hold a rendered link to it.
struct GuestLinkAnswer {
  std::string token;
  std::string authType;
  std::string expiresAt;
  std::int64_t accessLimit = 0;
  GuestLinkCreatorAnswer createdBy;
  std::int64_t accessedTimes = 0;
  bool guestUpload = false;
  std::int64_t maxUploadSize = 0;
  std::string sizeLimitMode;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"authType", {"public", "password", "user-login"}}},
            .about = {{"authType", "how the guest signs in: \"public\" (nothing to give), \"password\" (the link's password) "
                                   "or \"user-login\" (a console user the link is shared with)"},
                      {"expiresAt", "RFC 3339; empty for a link that does not expire"},
                      {"accessLimit", "how many sign-ins the link takes; 0: no limit"},
                      {"accessedTimes", "how many times guests signed in"},
                      {"guestUpload", "guests may upload into the link's folder now"},
                      {"maxUploadSize",
                       "the largest file a guest may upload, in bytes, unless \"sizeLimitMode\" is \"unlimited\""},
                      {"sizeLimitMode", "\"custom\", \"preset\", \"unlimited\" or empty"}}};
  }
};
BOOST_DESCRIBE_STRUCT(GuestLinkAnswer, (),
                      (token, authType, expiresAt, accessLimit, createdBy, accessedTimes, guestUpload, maxUploadSize,
                       sizeLimitMode))

struct ArchiveProgressAnswer {
  pellix::http::router::Nullable<double> eta;
  double speed = 0;
  double progress = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"eta", "seconds left, where known"}, {"speed", "bytes a second"}, {"progress", "percent done"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ArchiveProgressAnswer, (), (eta, speed, progress))

// How far a guest's archive got (the model renders it).
struct ArchiveStatusAnswer {
  bool ready = false;
  pellix::http::router::Nullable<ArchiveProgressAnswer> progress;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"ready", "the archive is built: its download answers its bytes"},
                      {"progress", "while it is built, where known; null otherwise"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ArchiveStatusAnswer, (), (ready, progress))

}  // namespace tavix::api::filesharing
