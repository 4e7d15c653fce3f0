// The sign-in reports of the clients: "/v1/access" under "/api" for a sign-in that
// succeeded (the signed-in console user), and the public "/v1/unauthenticated-access"
// under "/public/api" for one that failed. Each records the legacy and catalogue events
// of its sign-in kind with the user, the client's platform and address, and queues an
// anonymous usage metric; the answer never waits for either.
//
// The public route takes bytes from anyone who reaches the console's proxy and its events
// raise a mailed alarm, so it is bounded: a token bucket per client address (429 past
// it), a 16 KiB body, and user names and error codes of at most 256 characters without
// control characters. No password is part of a request or an event here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "brevane/pkg/restful/restful.h"
#include "internal/model/tavos_user.h"
#include "internal/userservice/events.h"
#include "pellix/database/database.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::filesharing {
class Limiter;
}

namespace tavix::api::access {

// The host of the maker's cloud portal, as the "tavix" sign-in events name it; the
// catalogue's texts of those events hold the same host.
inline constexpr std::string_view kCloudPortalHost = "portal.tavix.cloud";

inline constexpr std::size_t kMaxBody = 16 * 1024;
inline constexpr std::size_t kMaxField = 256;

// Required: log, db, get_user, events, send_metric, limiter (Check, when the routes are built).
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  // The console user by unique id, from the identity service.
  std::function<pellix::Result<model::TavosUser>(std::string_view unique_id)> get_user;
  std::shared_ptr<userservice::EventCenter> events;  // where the sign-ins are reported
  // Queues one metric of the namespace "events"; never waits.
  std::function<void(boost::json::value)> send_metric;
  // Per client address on the public route.
  std::shared_ptr<::tavix::filesharing::Limiter> limiter;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::access::Deps", {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(get_user), PX_MEMBER(events),
                                                        PX_MEMBER(send_metric), PX_MEMBER(limiter)});
  }
};

// The client as the sign-in reports describe it.
struct ClientInfo {
  std::string platform;  // "Windows", "macOS", "iOS", "Android" or "Others"
  std::string client;    // the browser, "others" when unknown
  std::string address;   // canonical IP text, or empty
};
// From "User-Agent", "X-User-Agent", "sec-ch-ua" and the last "X-Forwarded-For" entry.
// The forwarded address is believed only from the loopback peer (the console's proxy);
// any other peer is the client itself.
[[nodiscard]] ClientInfo GetClientInfo(const pellix::http::Request& r);

// The two routes, by the route table's paths.
[[nodiscard]] std::vector<brevane::restful::API> Routes(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::access
