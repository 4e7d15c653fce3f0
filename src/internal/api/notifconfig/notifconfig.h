// The caller's own e-mail notification settings on the framework's legacy table under
// "/api": a manager reads them (the defaults until the first change, without the
// switches of hardware the console lacks) and replaces them as a whole.
//
//   for (auto& r : notifconfig::Routes(deps)) routes.push_back(std::move(r));
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/usernotification/usernotification.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api::notifconfig {

// Required: log, db, configs, has_global_hot_spare, has_ssd_cache (Check, when the routes are
// built).
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;  // who is a manager
  std::shared_ptr<usernotification::ConfigManager> configs;
  // Whether the console has global hot spares and an SSD cache; false when unknown.
  std::function<bool()> has_global_hot_spare;
  std::function<bool()> has_ssd_cache;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::notifconfig::Deps", {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(configs),
                                                             PX_MEMBER(has_global_hot_spare), PX_MEMBER(has_ssd_cache)});
  }
};

// GET and PUT "/v1/users/me/notification-config".
[[nodiscard]] std::vector<brevane::restful::API> Routes(std::shared_ptr<const Deps> deps);

// The settings of an update body: keys matched without regard to case, a missing key
// off; a value of the wrong kind fails.
[[nodiscard]] pellix::Result<model::UserNotificationConfig> FromRequest(const boost::json::value& body,
                                                                        const model::Uuid& user);

// The JSON Schema of an update body, made from the switches FromRequest reads: "enable"
// and one {"email": bool} object a switch.
[[nodiscard]] boost::json::object RequestSchema();

}  // namespace tavix::api::notifconfig
