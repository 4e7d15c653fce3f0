// The remote backup routes on a router of their own under "/api", as the tests serve them.
#pragma once

#include <memory>

#include "internal/api/remotebackup/remotebackup.h"
#include "pellix/http/router/router.h"

namespace tavix::api::remotebackup {

inline std::shared_ptr<pellix::http::router::H> MountRoutes(std::shared_ptr<const Deps> deps) {
  auto router = pellix::http::router::New("");
  auto api = router->SubRouter("/api");
  for (const auto& r : Routes(std::move(deps))) {
    if (r.api.method == "GET") api->GET(r.api.path, r.api.handler);
    if (r.api.method == "POST") api->POST(r.api.path, r.api.handler);
    if (r.api.method == "PATCH") api->PATCH(r.api.path, r.api.handler);
    if (r.api.method == "DELETE") api->DELETE(r.api.path, r.api.handler);
  }
  return router;
}

}  // namespace tavix::api::remotebackup
