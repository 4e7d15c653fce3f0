// The identity clients' routes on the internal listener: the SMB credentials of users'
// shadow accounts with their drive lists, the rotation of a shadow account's password,
// the console-wide credential facts (SMB with its ports, health, remote access), the
// NAS record, and the pending users outside the managers group. The credential routes serve only
// callers on the loopback address that come without a console user and without a
// forwarding header, whose User-Agent holds the identity clients' marker, and (when a
// list of uids is set) whose socket belongs to one of those uids. The marker and the
// passwords never reach a log line.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/schema.h"
#include "brevane/application/config.h"
#include "brevane/pkg/cloudapi/cloudapi.h"
#include "brevane/pkg/restful/restful.h"
#include "internal/model/user.h"
#include "internal/qvid/drivelist/drivelist.h"
#include "internal/qvid/knav.h"
#include "internal/service/registry.h"
#include "internal/shadowuser/shadowuser.h"
#include "pellix/database/database.h"
#include "pellix/http/router/context.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::zulmgo {
class Client;
}

namespace tavix::api::qvid {

// The identity service's read of users' credentials.
struct CredentialsReq {
  std::vector<std::string> user_ids;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"user_ids", "the users (UUIDs) whose credentials are read; none: \"credentials\" is null"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CredentialsReq, (), (user_ids))

struct RotateSMBCredentialReq {
  std::string user_id;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"user_id"}, .about = {{"user_id", "the user (a UUID) whose SMB credential is made anew"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RotateSMBCredentialReq, (), (user_id))

// The domain part of the SMB user names handed to identity clients.
inline constexpr std::string_view kSMBDomain = "tavixdriveinternal";

// Section "qvid".
struct Settings {
  // "userAgentMarker": the text the identity clients put into their User-Agent.
  std::string user_agent_marker = "TavixIdentityApp/";
  // "credentialCallerUids": when set, the only owners of a caller's socket admitted.
  std::vector<uid_t> caller_uids;
  // "remoteAccessURLs": the drive web portal of each cloud environment ("dev", "stg",
  // "prd"); none is built in.
  std::map<std::string, std::string, std::less<>> remote_access_urls;
};
// Reads the section; a uid that is no whole number is refused, naming the key.
[[nodiscard]] pellix::Result<Settings> SettingsFrom(const brevane::application::Config& root);

// Required: log, db, identity, shadow, drive_lists (Check, when the credential routes are
// built). The console routes take log, db, services, any_pool_provisioned,
// console_applications and cloud_status instead (ConsoleCheck, when they are built).
struct Deps {
  pellix::logger::LoggerPtr log = pellix::logger::Discard();
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const zulmgo::Client> identity;  // the users' scopes and status
  std::shared_ptr<shadowuser::Manager> shadow;
  std::shared_ptr<drivelist::Manager> drive_lists;
  Settings settings;  // the section's values, each with its default
  // The owner of a loopback peer's socket; osext::LoopbackPeerUID by default (a test seam).
  std::function<pellix::Result<uid_t>(const std::string& remote_addr)> peer_uid;

  // The console-wide credential and the NAS record.
  ::tavix::qvid::KnavSources knav;  // also the hardware and the ports of the SMB facts; each absent: read empty
  std::shared_ptr<const service::Manager> services;
  std::function<bool()> any_pool_provisioned;
  std::function<pellix::Result<std::vector<brevane::cloudapi::ConsoleApplication>>(const pellix::Context&)> console_applications;
  std::function<pellix::Result<brevane::cloudapi::CloudStatus>(const pellix::Context&)> cloud_status;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::qvid::Deps", {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(identity), PX_MEMBER(shadow),
                                                      PX_MEMBER(drive_lists)});
  }
  [[nodiscard]] pellix::Status ConsoleCheck() const {
    return pellix::RequireMembers("api::qvid::Deps", {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(services),
                                                      PX_MEMBER(any_pool_provisioned), PX_MEMBER(console_applications),
                                                      PX_MEMBER(cloud_status)});
  }
};

// "getUserCredentials", "rotateSMBCredential" and "getPendingUsers".
[[nodiscard]] std::vector<std::pair<std::string, brevane::restful::API>> Routes(std::shared_ptr<const Deps> deps);
// "getGlobalCredentials" and "getKnavInfo". The cloud environment, once a request found
// cloud access on, is kept by the routes for the life of the process.
[[nodiscard]] std::vector<std::pair<std::string, brevane::restful::API>> ConsoleRoutes(std::shared_ptr<const Deps> deps);

// Whether the caller may reach the credential routes; when not, it has been answered 403.
[[nodiscard]] bool CheckAuth(pellix::http::router::Context& c, const Deps& d);

}  // namespace tavix::api::qvid
