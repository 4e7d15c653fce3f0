// The first-generation group routes of the framework's router: every signed-in user
// lists the daemon's own groups (tables groups and groups_users); managers create,
// rename, re-populate and delete them, except the managers group. Each change of
// membership recomputes and applies the storage profile of every user it touched.
//
//   for (auto& r : groups::LegacyRoutes(deps)) routes.push_back(std::move(r));
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/model/user.h"
#include "internal/strchecker/strchecker.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api::groups {

// Required: log, db, checkers, policy_targets (Check, when the routes are built).
struct LegacyDeps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  // The checkers of typed names (GROUP_NAME).
  std::shared_ptr<const strchecker::CheckerFactory> checkers;
  // Where a user's recomputed storage profile is applied (quota, SMB drive access).
  std::function<model::PolicyTargets(const pellix::Context&)> policy_targets;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::groups::LegacyDeps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(checkers), PX_MEMBER(policy_targets)});
  }
};

// GET and POST "/v1/groups", PATCH and DELETE "/v1/groups/{groupId}".
[[nodiscard]] std::vector<brevane::restful::API> LegacyRoutes(std::shared_ptr<const LegacyDeps> deps);

}  // namespace tavix::api::groups
