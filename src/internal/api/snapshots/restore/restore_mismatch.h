// The restore-mismatch routes of the daemon's router, for system managers (the table's
// "manager" filter runs first): the snapshot differences a configuration restore left,
// listed as bare JSON, and dismissed all at once.
//
//   api::Handlers h = restore::Handlers(std::make_shared<const restore::Deps>(deps));
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/consolebackup/mismatch.h"
#include "pellix/http/router/schema.h"
#include "pellix/required.h"

namespace tavix::api::snapshots::restore {

// The resolution of a service's pending mismatches.
struct ResolveMismatchesReq {
  std::string service;
  std::string action;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"service", "action"},
            .allowed = {{"service", {"snapshot"}}, {"action", {"dismiss"}}},
            .about = {{"service", "the service whose mismatches are resolved; another: 400 \"unknown service\""},
                      {"action", "what happens to them; another: 400 \"unknown action for snapshot service\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(ResolveMismatchesReq, (), (service, action))

using Entry = consolebackup::MismatchEntry<model::SnapshotMismatchDetails>;

// Required: log, mismatches, dismiss (Check, when the routes are built).
struct Deps {
  pellix::logger::LoggerPtr log;
  // Every pending entry, and the dismissal of all of them (how many there were).
  std::function<std::vector<Entry>()> mismatches;
  std::function<std::size_t()> dismiss;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::snapshots::restore::Deps",
                                  {PX_MEMBER(log), PX_MEMBER(mismatches), PX_MEMBER(dismiss)});
  }
};

// ("restore", "GetMismatches") and ("restore", "Resolve").
[[nodiscard]] api::Handlers Handlers(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::snapshots::restore
