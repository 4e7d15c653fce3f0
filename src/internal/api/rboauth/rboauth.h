// The sign-in routes of cloud-drive backup accounts on the framework's legacy table
// under "/api": a console manager connects a Google Drive or OneDrive account with the
// device-code flow (the answer gives the address and code to confirm elsewhere; the
// daemon waits for the sign-in in the background and tells the user by a realtime
// notification), or a Dropbox account with the authorization-code flow (an address, then
// the code the user pastes back).
//
// A completed sign-in is tested by listing the account's root folder (through its
// destination manager, with the configuration itself), stored as an active backup
// account holding the token, and given a temporary remote that names the account but
// never holds the token; the client sets up a task with the remote's name.
//
//   auto api = rboauth::NewOAuth2API({.log = log, .db = db, .servers = provider, .accounts = accounts,
//                                     .config = cfg_mgr, .notifier = rboauth::NotifierOver(notifications)});
//   for (auto& r : api->Routes()) routes.push_back(std::move(r));
//   ...
//   api->Shutdown();  // ends the sign-ins still waiting, without a notification
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "brevane/pkg/restful/restful.h"
#include "internal/model/remote_backup.h"
#include "internal/oauth2/oauth2.h"
#include "pellix/http/router/schema.h"
#include "internal/remotebackup/account/account.h"
#include "internal/remotebackup/oauth2_server.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::notification {
class Manager;
}

namespace tavix::api::rboauth {

// The start of a device sign-in with a cloud destination.
struct DeviceAuthReq {
  std::string Type;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"type"},
            .about = {{"type", "the destination's server type; one without a device sign-in: 400"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DeviceAuthReq, (), (Type))

// The code a Dropbox sign-in gave the user.
struct DropboxCodeReq {
  std::string AccessCode;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"accessCode"}, .about = {{"accessCode", "the code Dropbox showed after the sign-in, not blank"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DropboxCodeReq, (), (AccessCode))

inline constexpr pellix::Sentinel kErrServerTypeNotSupported{"remote backup server type not supported", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrUnsupportedServerType{"unsupported remote backup server type", pellix::Kind::kInvalid};

// The client code of a sign-in failure: "E_TIMEOUT", "E_ACCESS_DENIED",
// "E_ADMIN_POLICY_ENFORCED", "E_SYSTEM_DEP_FAILED", "E_REMOTE_ACCESS_DISABLED",
// "E_INVALID_AUTH_CODE", or "E_UNKNOWN" for anything else.
[[nodiscard]] std::string ToErrCode(const pellix::Error& err);

// The outcome of a device sign-in, told to the user who started it.
class AuthNotifier {
 public:
  virtual ~AuthNotifier() = default;
  virtual void Succeeded(const model::Uuid& user_id, const std::string& remote_type, const std::string& device_auth_id,
                         const std::string& remote_id, const std::string& oauth2_account, const model::Uuid& account_id) = 0;
  virtual void Failed(const model::Uuid& user_id, const std::string& remote_type, const std::string& device_auth_id,
                      const std::string& error_code) = 0;
};
// "REMOTE_BACKUP_DEVICE_AUTH_SUCCEEDED" and "REMOTE_BACKUP_DEVICE_AUTH_FAILED" to the
// user's connected clients.
[[nodiscard]] std::shared_ptr<AuthNotifier> NotifierOver(std::shared_ptr<notification::Manager> notifications);

// Required: log, db, servers, accounts, notifier (Check, when the routes are made); the
// others say what their absence means.
struct Options {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;  // who is a manager
  std::shared_ptr<const remotebackup::OAuth2ServerManagerProvider> servers;
  std::shared_ptr<remotebackup::account::AccountManager> accounts;
  // The apps' client credentials. Null: built over `system` and `app_events`, with a
  // cache of its own.
  std::shared_ptr<oauth2::ConfigManager> config;
  // The console's facts and the app events of that cache; read only when `config` is null
  // (each null: every credential request fails as a missing system dependency).
  std::shared_ptr<oauth2::SystemFacts> system;
  std::shared_ptr<oauth2::AppEventSender> app_events;
  std::shared_ptr<AuthNotifier> notifier;  // the user who started a sign-in told of its outcome
  // The providers' addresses and the flows' HTTP settings.
  oauth2::Endpoints endpoints;
  oauth2::ClientOptions http;
  // Microsoft Graph, for a OneDrive account's drive.
  remotebackup::OAuth2ServerEndpoints graph;
  // How long a device sign-in is waited for.
  std::chrono::milliseconds device_auth_wait{std::chrono::minutes(5)};
  // How long a Dropbox address stays good for its code.
  std::chrono::milliseconds verifier_lifetime{std::chrono::minutes(5)};

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::rboauth::Options", {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(servers),
                                                            PX_MEMBER(accounts), PX_MEMBER(notifier)});
  }
};

class OAuth2API {
 public:
  virtual ~OAuth2API() = default;
  // The rows "startRemoteBackupDeviceAuth", "getRemoteBackupCodeAuthURL" and
  // "completeRemoteBackupDropboxCodeAuth" of the legacy table.
  [[nodiscard]] virtual std::vector<brevane::restful::API> Routes() = 0;
  // Ends the device sign-ins still waiting (silently) and waits for their tasks.
  virtual void Shutdown() = 0;
};

[[nodiscard]] std::shared_ptr<OAuth2API> NewOAuth2API(Options options);

}  // namespace tavix::api::rboauth
