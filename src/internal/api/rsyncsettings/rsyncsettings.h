// The settings of the console's own rsync server on the daemon's router, for managers:
// GET "/v2/services/rsync/settings" answers whether the service is on and the user name
// of its one account ({"enable": true, "rsyncAccount": {"username": "backup"}}, the
// account null when none is set, no envelope); PUT switches the service on or off
// through the file-service registry ({"enable": bool}, absent is off); PATCH sets the
// account ({"rsyncAccount": {"username", "password"}}, a password of 12 to 64
// characters; an absent or null account changes nothing). PUT and PATCH answer 204. The
// password is handed to the service only; it is never answered or logged.
//
//   built.merge(api::rsyncsettings::Handlers(std::make_shared<const api::rsyncsettings::Deps>(
//       api::rsyncsettings::Deps{.filters = filters, .rsync = rsyncd, .services = registry, .user_of = user_of})));
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/model/tavos_user.h"
#include "internal/rsync/service.h"
#include "internal/service/registry.h"
#include "pellix/error.h"
#include "pellix/required.h"

namespace tavix::api::rsyncsettings {

// Required: filters, rsync, services, user_of (Check, when the routes are built).
struct Deps {
  std::shared_ptr<const Filters> filters;  // the answers and their log
  std::shared_ptr<rsync::RsyncService> rsync;
  std::shared_ptr<service::Manager> services;  // the file-service registry the rsync service is registered with
  // The identity service's record of the signed-in user (by id text).
  std::function<pellix::Result<model::TavosUser>(const std::string& id)> user_of;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::rsyncsettings::Deps",
                                  {PX_MEMBER(filters), PX_MEMBER(rsync), PX_MEMBER(services), PX_MEMBER(user_of)});
  }
};

// ("rsync", "getSettings"), ("rsync", "updateSettings") and ("rsync", "patchSettings").
[[nodiscard]] api::Handlers Handlers(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::rsyncsettings
