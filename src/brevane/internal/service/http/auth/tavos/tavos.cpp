#include "brevane/internal/service/http/auth/tavos/tavos.h"

namespace brevane::service::http::auth::tavos {

pellix::Result<::brevane::auth::User> AuthStrategy::User(const pellix::http::Request& r) const {
  const std::string id = r.headers.Get("X-UserId");
  log_->Debug("X-UserId: {}", id);
  if (id.empty()) return pellix::Fail(kUnauthorized);
  auto user = tavcore_(id);
  return user ? *user : ::brevane::auth::User{};
}

pellix::http::Middleware Auth(std::shared_ptr<const AuthStrategy> strategy) {
  return [strategy = std::move(strategy)](pellix::http::Handler next) -> pellix::http::Handler {
    return [strategy, next = std::move(next)](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
      auto user = strategy->User(r);
      if (!user) strategy->log()->Debug("Unauthorized request");
      r.ctx = pellix::WithValue(r.ctx, std::string(::brevane::auth::kUserKey), user.value_or(::brevane::auth::User{}));
      next(w, r);
    };
  };
}

::brevane::auth::User UserOf(const pellix::http::Request& r) {
  const auto* user = r.ctx.Value<::brevane::auth::User>(std::string(::brevane::auth::kUserKey));
  return user != nullptr ? *user : ::brevane::auth::User{};
}

}  // namespace brevane::service::http::auth::tavos
