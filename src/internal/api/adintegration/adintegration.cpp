#include "internal/api/adintegration/adintegration.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <boost/json.hpp>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/api/routes/routes.h"
#include "pellix/http/router/context.h"

namespace tavix::api::adintegration {

namespace {

// 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackAddress(std::string ip) {
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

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
  if (!IsLoopbackAddress(r.remote_ip)) {
    log->Warn("non-loopback IP {} tries to access AD integration API", r.remote_ip);
    return false;
  }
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
             const auto got = status ? status->Status() : userservice::ad::StatusPair{};
             c.JSON(200, boost::json::value{{"status", got.status}, {"errorCode", got.error_code}});
           },
           false}};
}

}  // namespace tavix::api::adintegration
