// The console-user authentication of the internal server: the console's reverse proxy
// has already signed the user in and names them in "X-UserId"; the middleware resolves
// that id through the core service and stores the user record in the request context
// under auth::kUserKey. A request without the header, or with an id the core service
// does not resolve, goes on with the empty record, and the handlers behind it decide.
// While the core service is away (not connected, or not answering), a request that
// names a user is answered 503 at once: its user cannot be known, and handing it on as
// nobody would turn a passing outage into refusals or empty answers.
#pragma once

#include <functional>
#include <string>

#include "brevane/pkg/auth/auth.h"
#include "pellix/error.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"

namespace brevane::tavcore {
class TavCore;
}

namespace brevane::service::http::auth::tavos {

inline constexpr pellix::Sentinel kUnauthorized{"Unauthorized", pellix::Kind::kUnauthenticated};
// The core service cannot resolve users now.
inline constexpr pellix::Sentinel kCoreServiceAway{"console core service unavailable", pellix::Kind::kUnavailable};

// Resolves a console user id within the request's context; fails with an error that Is
// kCoreServiceAway while the core service is away.
using UserLookup =
    std::function<pellix::Result<::brevane::auth::User>(const pellix::Context& ctx, const std::string& id)>;

// The lookup through the core-service client's GetUserById.
UserLookup LookupThrough(::brevane::tavcore::TavCore& tavcore);

class AuthStrategy {
 public:
  // `log` is the "http.auth" topic.
  AuthStrategy(UserLookup tavcore, pellix::logger::LoggerPtr log) : tavcore_(std::move(tavcore)), log_(std::move(log)) {}

  // The user of a request: kUnauthorized without "X-UserId"; kCoreServiceAway while the
  // core service is away; the empty record when the core service fails otherwise or
  // does not know the id (its client logs why).
  [[nodiscard]] pellix::Result<::brevane::auth::User> User(const pellix::http::Request& r) const;
  const pellix::logger::LoggerPtr& log() const { return log_; }

 private:
  UserLookup tavcore_;
  pellix::logger::LoggerPtr log_;
};

pellix::http::Middleware Auth(std::shared_ptr<const AuthStrategy> strategy);

// The user a request carries; the empty record when none was stored.
::brevane::auth::User UserOf(const pellix::http::Request& r);
// The same without a copy: valid while the request's context (or a child of it) lives.
const ::brevane::auth::User& UserRef(const pellix::http::Request& r);

}  // namespace brevane::service::http::auth::tavos
