// The bodies of the cloud storage rows (keys as written).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/schema.h"

namespace tavix::api::cloudstorage {

struct OffsiteNoticeReq {
  // An optional keeps "not sent" apart from false, which the rule that at least one of the two is
  // given depends on.
  std::optional<bool> toastDismissed;
  std::optional<bool> bannerDismissed;
  static pellix::http::router::BodyRules Rules() {
    // The keys repeat the member names, so a renamed field has to be renamed in its rule too.
    return {.about = {{"toastDismissed", "the notice's toast dismissed; at least one of the two is given"},
                      {"bannerDismissed", "the notice's banner dismissed"}}};
  }
};
BOOST_DESCRIBE_STRUCT(OffsiteNoticeReq, (), (toastDismissed, bannerDismissed))

struct ResumeXQSBackupReq {
  // A plain vector starts empty, so an empty list and one that was never filled look the same
  // here.
  std::vector<std::string> remoteBackupTasks;
  std::vector<std::string> m365BackupTasks;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"remoteBackupTasks", "ids of the remote backup tasks to resume, at most 1000; one of the two lists is not empty"},
                      {"m365BackupTasks", "ids of the M365 backup tasks to resume, at most 1000"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ResumeXQSBackupReq, (), (remoteBackupTasks, m365BackupTasks))

struct XQSMigrationReq {
  std::optional<std::string> status;
  static pellix::http::router::BodyRules Rules() {
    // The field is optional and can hold nothing, so it is this rule that asks for a value and
    // limits it to the three words.
    return {.required = {"status"},
            .allowed = {{"status", {"started", "migrated", "failed"}}},
            .about = {{"status", "where the cloud storage's migration stands"}}};
  }
};
BOOST_DESCRIBE_STRUCT(XQSMigrationReq, (), (status))

}  // namespace tavix::api::cloudstorage
