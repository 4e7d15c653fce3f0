// The file-service routes of the framework's legacy table under "/api": GET
// "/v1/services/settings" lists the console's network ports (no custom domain);
// GET "/v1/services/{serviceName}/settings" reads a service's stored switch (reading SMB
// or Time Machine pushes it to the system first) and PUT switches it for a manager. A
// name that is not registered is 404 "<name> service not registered" to GET and 501
// with the body null to PUT; a dependency that is off is 424 "Failed Dependency" with the
// failure text under "metadata"; a successful switch answers 200 with an empty body.
// The NFS rows read and update the advanced settings of the "nfs" service (the body is
// validated before the caller's role), test host names and list active connections; a
// drive newly made NFS-isolated by an update gets its side effects after the answer is
// settled. The SMB rows read and set the recycle bin switch of all personal drives.
//
//   for (auto& r : api::services::Routes(deps)) routes.push_back(std::move(r.api));
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>
#include "pellix/http/router/schema.h"
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/model/tavos_user.h"
#include "internal/recycle/recycle.h"
#include "internal/service/registry.h"
#include "internal/utils/host_facts.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api::services {

// The body of a service's switch.
struct ServiceSwitchReq {
  bool enable = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"enable", "true starts the service, false or absent stops it; not a boolean (null too): 400"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ServiceSwitchReq, (), (enable))

struct SMBAdvancedSettingsReq {
  std::optional<bool> personalDriveRecycleEnabled;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"personalDriveRecycleEnabled", "whether files deleted over SMB in personal drives go to the recycle bin; absent: unchanged"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SMBAdvancedSettingsReq, (), (personalDriveRecycleEnabled))

struct NFSHostnamesReq {
  std::vector<std::string> hostnames;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"hostnames", "the client host names the console tries to resolve"}}};
  }
};
BOOST_DESCRIBE_STRUCT(NFSHostnamesReq, (), (hostnames))

// Required: log, db, services, user_of, interfaces, apply_nfs_isolation, recycle (Check, when the
// routes are built).
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;  // the managers group
  std::shared_ptr<service::Manager> services;
  // The identity service's record of the acting user (by id text).
  std::function<pellix::Result<model::TavosUser>(const std::string& id)> user_of;
  // The console's network ports as the console model has them.
  std::function<std::vector<utils::NetworkInterface>()> interfaces;
  // The shared drives' side of NFS isolation (their SMB shares go).
  std::function<pellix::Status(const pellix::Context&, const std::vector<model::Uuid>&)> apply_nfs_isolation;
  // The SMB recycle bin's personal-drive switch.
  std::shared_ptr<recycle::Manager> recycle;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::services::Deps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(services), PX_MEMBER(user_of),
                                   PX_MEMBER(interfaces), PX_MEMBER(apply_nfs_isolation), PX_MEMBER(recycle)});
  }
};

struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};

// The rows built so far, named as the route table names them.
[[nodiscard]] std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::services
