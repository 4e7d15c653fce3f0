// The answers of the cloud storage routes: the cloud backup service's state (in the
// legacy envelope) and the notice of cloud data left without a task.
#pragma once

#include <string>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::cloudstorage {

struct XQSMigrationAnswer {
  std::string status;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"status", {"none", "started", "migrated", "failed"}}},
            .about = {{"status",
                       "how the move of the backups to the service stands; \"started\" for a while after it "
                       "is set to \"migrated\" or reset"}}};
  }
};
BOOST_DESCRIBE_STRUCT(XQSMigrationAnswer, (), (status))

// Whether the console uses the cloud backup service, and how the move to it stands.
struct XQSStatusAnswer {
  bool enable = false;
  XQSMigrationAnswer migration;
};
BOOST_DESCRIBE_STRUCT(XQSStatusAnswer, (), (enable, migration))

struct OffsiteNoticeAnswer {
  bool hasOrphanedData = false;
  bool toastDismissed = false;
  bool bannerDismissed = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"hasOrphanedData", "the cloud holds backup data that no task of the console owns"}}};
  }
};
BOOST_DESCRIBE_STRUCT(OffsiteNoticeAnswer, (), (hasOrphanedData, toastDismissed, bannerDismissed))

struct OffsiteNoticeDismissedAnswer {
  bool toastDismissed = false;
  bool bannerDismissed = false;
};
BOOST_DESCRIBE_STRUCT(OffsiteNoticeDismissedAnswer, (), (toastDismissed, bannerDismissed))

}  // namespace tavix::api::cloudstorage
