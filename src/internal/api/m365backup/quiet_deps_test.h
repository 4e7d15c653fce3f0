// The required collaborators of the Microsoft 365 backup routes that a test does not look
// at, each a stand-in that has nothing: a console with no cloud status, no pool, no
// identity user, no service folder or pool status, no task usage and no paused copy,
// nobody told and no event kept. Members the test set stay as they are.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/m365backup/api.h"
#include "internal/m365backup/events.h"

namespace tavix::api::m365backup::m365test {

class DroppedEvents final : public ::tavix::m365backup::EventReporter {
 public:
  void Report(std::unique_ptr<const sysevent::Message>) override {}
};

inline void QuietCollaborators(Deps& d) {
  if (!d.cloud_status) {
    d.cloud_status = [](const pellix::Context&) -> pellix::Result<brevane::cloudapi::CloudStatus> {
      return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no cloud manager"));
    };
  }
  if (!d.pool_state) {
    d.pool_state = [](const pellix::Context&, std::string_view) -> pellix::Result<PoolState> {
      return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no pool-readiness manager"));
    };
  }
  if (!d.identity) {
    d.identity = [](const pellix::Context&, std::string_view) -> pellix::Result<IdentityUser> {
      return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no identity service"));
    };
  }
  if (!d.notify) d.notify = [](std::string_view, const boost::json::object&) {};
  if (!d.notify_user) d.notify_user = [](std::string_view, std::string_view, const boost::json::object&) {};
  if (!d.events) d.events = std::make_shared<DroppedEvents>();
  if (!d.event_center) d.event_center = [](model::SysEvent, std::unique_ptr<const sysevent::Message>) {};
  if (!d.all_service_paths) {
    d.all_service_paths = [](const pellix::Context&) {
      return pellix::Result<std::vector<std::pair<std::string, std::string>>>(std::vector<std::pair<std::string, std::string>>{});
    };
  }
  if (!d.all_pool_statuses) {
    d.all_pool_statuses = [](const pellix::Context&) {
      return pellix::Result<std::map<std::string, std::string>>(std::map<std::string, std::string>{});
    };
  }
  if (!d.task_usage) d.task_usage = [](const pellix::Context&, std::string_view, std::string_view) { return std::uint64_t{0}; };
  if (!d.paused_reasons) d.paused_reasons = [](const pellix::Context&) { return std::map<std::string, std::string>{}; };
}

}  // namespace tavix::api::m365backup::m365test
