/*
 * Serves the AD integration status over one GET route to callers on the same host that name no
 * user. LegacyRoutes takes the route's path from the legacy table, and its handler runs
 * CheckLocalCaller on each request before it reads the provider.
 */
#include "internal/api/adintegration/adintegration.h"

#include <cstring>
#include <string>

#include <boost/json.hpp>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/api/adintegration/answers.h"
#include "internal/api/routes/routes.h"
#include "internal/utils/host_facts.h"
#include "pellix/http/router/context.h"

namespace tavix::api::adintegration {

namespace {

// The first "users" row that matches both the handler name and the path fragment wins; without a
// match the result is an empty string.
std::string PathOf(std::string_view handler) {
  for (const auto& row : routes::LegacyRows()) {
    if (row.family == "users" && row.handler == handler && row.path.find("ad-integration") != std::string::npos) {
      return routes::LegacyPath(row);
    }
  }
  return {};
}

}  // namespace

bool CheckLocalCaller(const pellix::http::Request& r, const pellix::logger::LoggerPtr& log) {
  if (!utils::IsLoopbackIP(r.remote_ip)) {
    log->Warn("non-loopback IP {} tries to access AD integration API", r.remote_ip);
    return false;
  }
  // Behind a proxy on this host the remote address is loopback for outside clients too; this
  // header gives such a request away.
  if (r.headers.Has("X-Forwarded-For")) {
    log->Warn("forwarded request tries to access AD integration API");
    return false;
  }
  // A console user, and any request that names one, is refused: only the console itself
  // asks, and it sends no user.
  const std::string unique_id = brevane::service::http::auth::tavos::UserOf(r).UniqueID;
  if (!unique_id.empty() || r.headers.Has("X-UserId")) {
    log->Warn("user {} tries to access AD integration API", unique_id.empty() ? r.headers.Get("X-UserId") : unique_id);
    return false;
  }
  return true;
}

std::vector<brevane::restful::API> LegacyRoutes(std::shared_ptr<const userservice::ad::StatusProvider> status,
                                                pellix::logger::LoggerPtr log) {
  return {{"GET", PathOf("getStatus"),
           [status = std::move(status), log = std::move(log)](pellix::http::router::Context& c) {
             if (!CheckLocalCaller(c.Req, log)) return c.Forbidden();
             // Without a provider the answer is still 200, with a default StatusPair.
             const auto got = status ? status->Status() : userservice::ad::StatusPair{};
             c.JSON(200, pellix::http::router::ToAnswer(StatusAnswer{.status = got.status, .errorCode = got.error_code}));
           },
           false}};
}

}  // namespace tavix::api::adintegration
