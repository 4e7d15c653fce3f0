// Failures met while a service every request may need (the database) is away. Such a
// failure is no fault of the request, and a client that reads it as final gives up on
// what it was doing: it is told as unavailable (503), and the client tries again. The
// cause of a failure tells it when it carries the unavailable kind; many handlers answer
// with a failure of their own words instead, which the probe set here covers.
//
//   api::SetServiceAway([db] { return !db->Changes().live; });  // once, before serving
//   pellix::http::router::SetInternalErrorHandler(api::LegacyInternalError);
#pragma once

#include <functional>

#include "pellix/error.h"
#include "pellix/http/router/context.h"

namespace tavix::api {

// Sets what tells that the service is away now; set once at start-up, before serving
// (unset: never away).
void SetServiceAway(std::function<bool()> away);
// Whether the service is away now.
[[nodiscard]] bool ServiceAway();

// The status of a failure of ours (`status` 500) whose cause is `cause` (may be null):
// 503 when the cause has the unavailable kind or the service is away, else `status`.
[[nodiscard]] int OutageStatus(int status, const pellix::Error* cause);

// The legacy router's internal error: 503 "Service Unavailable" while the service is
// away, else the router's own 500 answer with the failure under "error".
void LegacyInternalError(pellix::http::router::Context& c, const pellix::Error& err);

}  // namespace tavix::api
