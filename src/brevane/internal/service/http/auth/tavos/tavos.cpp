#include "brevane/internal/service/http/auth/tavos/tavos.h"

#include "brevane/internal/tavcore/tavcore.h"
#include "pellix/requestmanager/requestmanager.h"

namespace brevane::service::http::auth::tavos {

pellix::Result<::brevane::auth::User> AuthStrategy::User(const pellix::http::Request& r) const {
  const std::string id = r.headers.Get("X-UserId");
  log_->Debug("X-UserId: {}", id);
  if (id.empty()) return pellix::Fail(kUnauthorized);
  auto user = tavcore_(r.ctx, id);
  if (!user && pellix::Is(user.error(), kCoreServiceAway)) return pellix::Fail(user.error());
  return user ? std::move(*user) : ::brevane::auth::User{};
}

UserLookup LookupThrough(::brevane::tavcore::TavCore& tavcore) {
  return [&tavcore](const pellix::Context& ctx, const std::string& id) -> pellix::Result<::brevane::auth::User> {
    auto user = tavcore.GetUserById(ctx, id);
    // Away: not connected, not answering, or silent until the request timed out (a
    // service killed with the request on its way never answers it). A request of the
    // caller's that ended first is no outage.
    if (!user && !ctx.Done() &&
        (pellix::Is(user.error(), ::brevane::tavcore::kNotConnected) ||
         pellix::Is(user.error(), ::brevane::tavcore::kNotAnswering) ||
         pellix::Is(user.error(), pellix::requestmanager::kRequestTimeout))) {
      return pellix::Fail(pellix::Error(kCoreServiceAway, fmt::format("{}: {}", kCoreServiceAway.text(), user.error())));
    }
    return user;
  };
}

pellix::http::Middleware Auth(std::shared_ptr<const AuthStrategy> strategy) {
  return [strategy = std::move(strategy)](pellix::http::Handler next) -> pellix::http::Handler {
    return [strategy, next = std::move(next)](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
      auto user = strategy->User(r);
      if (!user && pellix::Is(user.error(), kCoreServiceAway)) {
        strategy->log()->Warn("request for user {:?} refused: {}", r.headers.Get("X-UserId"), user.error());
        pellix::http::PlainError(w, 503, user.error().message());
        return;
      }
      if (!user) strategy->log()->Debug("Unauthorized request");
      r.ctx = pellix::WithValue(r.ctx, ::brevane::auth::kUserKey, user ? std::move(*user) : ::brevane::auth::User{});
      next(w, r);
    };
  };
}

::brevane::auth::User UserOf(const pellix::http::Request& r) { return UserRef(r); }

const ::brevane::auth::User& UserRef(const pellix::http::Request& r) {
  static const ::brevane::auth::User kNone;
  const auto* user = r.ctx.Value(::brevane::auth::kUserKey);
  return user != nullptr ? *user : kNone;
}

}  // namespace brevane::service::http::auth::tavos
