// The directory-integration status route of the framework's router,
// GET "/v1/ad-integration/status": the console itself asks, from loopback, without a
// forwarding header and without a console user; anyone else gets 403 "Forbidden", with
// the reason in the log only.
//
//   for (auto& r : adintegration::LegacyRoutes(manager, log)) routes.push_back(std::move(r));
#pragma once

#include <memory>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/userservice/ad/ad.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"

namespace tavix::api::adintegration {

// Whether the request comes from the console itself; logs why not.
[[nodiscard]] bool CheckLocalCaller(const pellix::http::Request& r, const pellix::logger::LoggerPtr& log);

[[nodiscard]] std::vector<brevane::restful::API> LegacyRoutes(std::shared_ptr<const userservice::ad::StatusProvider> status,
                                                              pellix::logger::LoggerPtr log);

}  // namespace tavix::api::adintegration
