// The users routes of the framework's legacy table under "/api": managers list, create,
// change, activate, deactivate and remove drive users and invite them by e-mail; every
// user reads and changes their own profile and avatar; invited users check and use
// their activation token under "/public/api"; and the storage profiles are read with
// their assignments. Every change that touches accounts, drives or SMB goes through the
// user service; no password reaches a log line or an event.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "brevane/pkg/restful/restful.h"
#include "internal/strchecker/strchecker.h"
#include "internal/userservice/events.h"
#include "internal/userservice/userservice.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/auth/auth.h"

namespace tavix::zulmgo {
class Client;
}
namespace tavix::drive_config::client {
class Client;
}

namespace tavix::api::users {

// A network interface of the console as the invitation links need it.
struct Interface {
  std::string type;     // "ethernet", "wifi", ...
  std::string address;  // the interface's address
  bool connected = false;
};

// Required: log, db, identity, users, events, checkers, tokens, tvdc, remote_access, has_internet,
// interfaces, send_email, has_account (Check, when the routes are built); the others say what their
// absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<zulmgo::Client> identity;
  userservice::UserService* users = nullptr;
  std::shared_ptr<userservice::EventCenter> events;
  std::shared_ptr<const strchecker::CheckerFactory> checkers;
  std::shared_ptr<const auth::Service> tokens;
  std::shared_ptr<drive_config::client::Client> tvdc;
  // The console facts of invitations; null reads as off, none and no interface.
  std::function<bool()> remote_access;
  std::function<bool()> has_internet;
  // The console's interfaces in listing order; a failure or none means no hardware facts.
  std::function<pellix::Result<std::vector<Interface>>()> interfaces;
  // Hands an e-mail request of the given kind to the console.
  std::function<pellix::Status(const pellix::Context&, const std::string& kind, const boost::json::value& request)> send_email;
  // Whether the operating system's user database has an account of that name.
  std::function<bool(const std::string& name)> has_account;
  // The console owner's id (nil while unknown); optional.
  std::function<model::Uuid()> console_owner_id;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers(
        "api::users::Deps", {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(identity), PX_MEMBER(users), PX_MEMBER(events),
                             PX_MEMBER(checkers), PX_MEMBER(tokens), PX_MEMBER(tvdc), PX_MEMBER(remote_access),
                             PX_MEMBER(has_internet), PX_MEMBER(interfaces), PX_MEMBER(send_email), PX_MEMBER(has_account)});
  }
};

struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};

// The users family's rows, named as the route table names them.
[[nodiscard]] std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps);

// What an activation token names once checked: the user, and the invitation it came with.
struct ActivationToken {
  model::Uuid uid{};
  std::string invitation;
};
// The token of an "Authorization" header ("Bearer <token>" or the token alone), checked
// by the token service and bound to the named user's activation; failures are
// kTokenExpired or kInvalidToken.
[[nodiscard]] pellix::Result<ActivationToken> CheckActivationToken(const auth::Service& tokens,
                                                                   std::string_view authorization);

// A password of 63 characters that the user-password checker accepts, or none when the
// system's random source fails.
[[nodiscard]] std::optional<std::string> GenRandomPassword();

// Whether `caller` may change `target` by rank: the caller holds a role and the target
// none, or the caller is the console owner, or the caller's lowest role level is below
// the target's lowest.
[[nodiscard]] bool OutRanks(const model::User& caller, const model::User& target);

}  // namespace tavix::api::users
