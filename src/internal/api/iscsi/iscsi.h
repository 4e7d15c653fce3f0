// The iSCSI routes of the daemon's router under "/api/v2/iscsi", for console managers:
// LUNs (create, list, read, change, delete) and host groups (the same). The handlers
// decode the request into the iSCSI service's options, call the service and answer its
// errors by their identity. On a console that cannot serve iSCSI every route answers 403
// before the manager check (the "iscsi" filter).
//
//   for (auto& [key, h] : api::iscsi::Handlers(deps)) w.api_handlers[key] = std::move(h);
#pragma once

#include <functional>
#include <memory>

#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/iscsi/service.h"
#include "pellix/context.h"
#include "pellix/required.h"

namespace tavix::api::iscsi {

// Required: filters, service, supported, user_details (Check, when the routes are built).
struct Deps {
  std::shared_ptr<const Filters> filters;  // the answers and their log
  std::shared_ptr<::tavix::iscsi::ISCSIService> service;
  // Whether the console can serve iSCSI.
  std::function<bool()> supported;
  // The acting user of a change by id; null when it cannot be loaded (the change then
  // names no user).
  std::function<::tavix::iscsi::UserRef(const pellix::Context&, const tvorm::Uuid&)> user_details;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::iscsi::Deps",
                                  {PX_MEMBER(filters), PX_MEMBER(service), PX_MEMBER(supported), PX_MEMBER(user_details)});
  }
};

// The family "iscsi" of the route table, and the filter ("filter", "iscsi").
[[nodiscard]] api::Handlers Handlers(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::iscsi
