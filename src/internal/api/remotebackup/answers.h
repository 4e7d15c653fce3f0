// The success answers the remote backup routes share (one item, a collection of items
// without paging), and the records of what they answer. The records of tasks, runs,
// accounts, the schedule and destination listings give the API document the schema of
// what the models render (the document's tests hold rendered ones to them); the others
// are written by the handlers from the records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "internal/api/users/answers.h"
#include "pellix/http/responses/responses.h"
#include "pellix/http/router/answer.h"
#include "pellix/http/router/context.h"

namespace tavix::api::remotebackup {

inline void SingleData(pellix::http::router::Context& c, boost::json::value data) {
  c.JSON(200, pellix::http::responses::NewSingleArbitraryResponse(std::move(data)));
}

inline void CollectionData(pellix::http::router::Context& c, boost::json::array items) {
  auto body = pellix::http::responses::NewCollectionArbitraryResponse(std::move(items));
  const auto n = static_cast<std::uint32_t>(body.data.as_array().size());
  body.SetPaging(0, 0, n);
  c.JSON(200, std::move(body));
}

namespace router = pellix::http::router;

// ---- written by the handlers ----

struct RemoteConnectedAnswer {
  std::string remoteId;
  static router::BodyRules Rules() {
    return {.about = {{"remoteId", "the destination's name for the rows that follow (its listing, its buckets, a new task's "
                                   "\"remote.id\")"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RemoteConnectedAnswer, (), (remoteId))

struct InheritanceInfoAnswer {
  std::string sourceConsoleId;
  static router::BodyRules Rules() {
    return {.about = {{"sourceConsoleId", "the console whose settings this one was last restored from; empty when none"}}};
  }
};
BOOST_DESCRIBE_STRUCT(InheritanceInfoAnswer, (), (sourceConsoleId))

struct InheritanceCompleteAnswer {
  bool success = false;
  static router::BodyRules Rules() { return {.about = {{"success", "always true"}}}; }
};
BOOST_DESCRIBE_STRUCT(InheritanceCompleteAnswer, (), (success))

// ---- rendered by the models ----

struct RemoteRunItemAnswer {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(RemoteRunItemAnswer, (), (name))

// A task's run (its newest, in a task's and an account's answers).
struct RemoteTaskRunAnswer {
  router::Nullable<std::string> createdAt;
  router::Nullable<std::string> startedAt;
  router::Nullable<std::string> updatedAt;
  router::Nullable<std::string> finishedAt;
  std::string status;
  std::string id;
  router::Nullable<std::vector<std::string>> errorCodes;
  router::Nullable<boost::json::object> report;
  std::optional<double> progress;
  std::optional<router::Nullable<double>> eta;
  std::optional<std::vector<RemoteRunItemAnswer>> currentItems;
  std::optional<std::string> deletedAt;
  static router::BodyRules Rules() {
    return {.about = {{"createdAt", "RFC 3339; this and the other times null until they happen"},
                      {"status", "how the run stands (\"running\", \"succeeded\", \"failed\", \"deleted\" …)"},
                      {"errorCodes", "the run's error codes; null when it has none"},
                      {"report", "what the run did, once it reported: \"jobs\", \"progress\", \"resumes\""},
                      {"progress", "a run going on: how far it got"},
                      {"eta", "a run going on: seconds left, null where not known"},
                      {"currentItems", "a run going on: the files it copies now; left out when none"},
                      {"deletedAt", "a deleted task's deletion: when it ended (RFC 3339)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RemoteTaskRunAnswer, (),
                      (createdAt, startedAt, updatedAt, finishedAt, status, id, errorCodes, report, progress, eta, currentItems,
                       deletedAt))

struct RemoteTaskDestinationAnswer {
  std::string id;
  std::string type;
  router::Nullable<std::string> deviceId;
  std::string name;
  std::string model;
  std::string ip;
  std::int32_t port = 0;
  std::string user;
  router::Nullable<std::string> oauth2Account;
  router::Nullable<std::string> rootPath;
  std::optional<std::string> transport;
  static router::BodyRules Rules() {
    return {.allowed = {{"type",
                         {"rsync", "smb", "knav", "local", "googleDrive", "oneDrive", "dropbox", "s3", "wasabi", "b2", "xqs"}},
                        {"transport", {"ssh", "daemon"}}},
            .about = {{"id", "the destination's name (\"remoteId\")"},
                      {"deviceId", "a peer console's id; null for other destinations"},
                      {"name", "a peer console's name; empty for other destinations"},
                      {"model", "a peer console's model; empty for other destinations"},
                      {"oauth2Account", "a cloud drive's account"},
                      {"rootPath", "the folder the destination's paths start from"},
                      {"transport", "an rsync destination's: over SSH or to an rsync daemon"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RemoteTaskDestinationAnswer, (),
                      (id, type, deviceId, name, model, ip, port, user, oauth2Account, rootPath, transport))

struct RemoteTaskScheduleAnswer {
  std::int32_t interval = 0;
  std::string weekdays;
  std::string monthdays;
  std::string firstRunTime;
  std::string lastRunTime;
  bool enable = false;
  static router::BodyRules Rules() {
    return {.about = {{"interval", "minutes between runs within a day; 0: one run a day"},
                      {"weekdays", "the days of the week it runs on, comma-separated; empty when by month days"},
                      {"monthdays", "the days of the month it runs on, comma-separated"},
                      {"enable", "the schedule runs the task (false while a cloud backup waits for its inheritance)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RemoteTaskScheduleAnswer, (), (interval, weekdays, monthdays, firstRunTime, lastRunTime, enable))

struct RemoteTaskCreatorAnswer : tavix::api::users::UserBriefKeys {
  std::string status;
};
BOOST_DESCRIBE_STRUCT(RemoteTaskCreatorAnswer, (tavix::api::users::UserBriefKeys), (status))

// A remote backup task's detail.
struct RemoteTaskAnswer {
  std::string id;
  std::string name;
  RemoteTaskDestinationAnswer remote;
  RemoteTaskScheduleAnswer schedule;
  bool keepDestinationData = false;
  std::vector<std::string> sourceDirs;
  std::string destinationDir;
  bool destinationDirConflicted = false;
  bool destinationDirRenameRequired = false;
  bool destinationDirRenameSkipped = false;
  std::int32_t bwLimit = 0;
  bool verifyChecksum = false;
  router::Nullable<RemoteTaskCreatorAnswer> createdBy;
  router::Nullable<RemoteTaskRunAnswer> lastTaskRun;
  router::Nullable<std::string> nextBackup;
  router::Nullable<std::string> deletedAt;
  std::optional<bool> restorable;
  std::optional<bool> needReauth;
  std::optional<std::int64_t> storageUsage;
  std::optional<std::string> pauseReason;
  static router::BodyRules Rules() {
    return {.about = {{"sourceDirs", "the folders it backs up"},
                      {"destinationDir", "where on the destination the copies go"},
                      {"bwLimit", "the bandwidth the task may take; 0: no limit"},
                      {"createdBy", "the task's owner; null where the owner is not found"},
                      {"lastTaskRun", "its newest run; null before the first"},
                      {"nextBackup", "RFC 3339; null when no run is scheduled"},
                      {"deletedAt", "RFC 3339; null for a task that is not deleted"},
                      {"restorable", "where known: its copies can be restored"},
                      {"needReauth", "where known: its destination's account must be signed in again"},
                      {"storageUsage", "bytes its copies take on the destination, where known"},
                      {"pauseReason", "why the task is paused; left out when it is not"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RemoteTaskAnswer, (),
                      (id, name, remote, schedule, keepDestinationData, sourceDirs, destinationDir, destinationDirConflicted,
                       destinationDirRenameRequired, destinationDirRenameSkipped, bwLimit, verifyChecksum, createdBy, lastTaskRun,
                       nextBackup, deletedAt, restorable, needReauth, storageUsage, pauseReason))

// A task of an account, in the account's answer.
struct RemoteAccountTaskAnswer {
  std::string id;
  std::string name;
  std::optional<RemoteTaskRunAnswer> lastTaskRun;
  std::optional<bool> needReauth;
  std::optional<bool> deleted;
  static router::BodyRules Rules() {
    return {.about = {{"lastTaskRun", "its newest run; left out before the first"}, {"deleted", "true for a deleted task"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RemoteAccountTaskAnswer, (), (id, name, lastTaskRun, needReauth, deleted))

// A remote backup account (a cloud drive's or an object store's sign-in).
struct RemoteAccountAnswer {
  std::string id;
  std::string userId;
  std::string remoteType;
  std::string account;
  std::string status;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  std::optional<std::vector<RemoteAccountTaskAnswer>> tasks;
  std::optional<boost::json::value> metadata;
  static router::BodyRules Rules() {
    return {.about = {{"userId", "the user who signed the account in"},
                      {"account", "the account's name at the service"},
                      {"status", "the account's state (\"active\" while it works)"},
                      {"createdAt", "RFC 3339"},
                      {"updatedAt", "RFC 3339"},
                      {"tasks", "with \"includeTasks=true\": the tasks that use it; left out when none"},
                      {"metadata", "the JSON stored with the account; left out when it holds nothing"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RemoteAccountAnswer, (), (id, userId, remoteType, account, status, createdAt, updatedAt, tasks, metadata))

// A run that took place, in the backup calendar.
struct OccurredRunAnswer {
  router::Nullable<std::string> createdAt;
  router::Nullable<std::string> startedAt;
  router::Nullable<std::string> updatedAt;
  router::Nullable<std::string> finishedAt;
  std::string status;
  std::optional<std::string> taskId;
  std::optional<std::string> taskName;
  static router::BodyRules Rules() {
    return {.about = {{"createdAt", "RFC 3339; this and the other times null until they happen"},
                      {"taskId", "its task; left out once the task is gone"},
                      {"taskName", "its task's name; left out once the task is gone"}}};
  }
};
BOOST_DESCRIBE_STRUCT(OccurredRunAnswer, (), (createdAt, startedAt, updatedAt, finishedAt, status, taskId, taskName))

// A run to come, in the backup calendar.
struct ScheduledRunAnswer {
  std::string scheduledAt;
  std::string taskId;
  std::string taskName;
  static router::BodyRules Rules() { return {.about = {{"scheduledAt", "RFC 3339"}}}; }
};
BOOST_DESCRIBE_STRUCT(ScheduledRunAnswer, (), (scheduledAt, taskId, taskName))

struct ScheduleOverviewAnswer {
  std::vector<OccurredRunAnswer> occurredRuns;
  std::vector<ScheduledRunAnswer> scheduledRuns;
  static router::BodyRules Rules() {
    return {.about = {{"occurredRuns", "the runs made since \"pastDays\" ago, oldest first"},
                      {"scheduledRuns", "the runs to come until \"futureDays\" on, soonest first"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ScheduleOverviewAnswer, (), (occurredRuns, scheduledRuns))

struct DestinationRegionAnswer {
  std::string id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(DestinationRegionAnswer, (), (id, name))

struct DestinationRegionsAnswer {
  std::vector<DestinationRegionAnswer> s3;
  std::vector<DestinationRegionAnswer> wasabi;
};
BOOST_DESCRIBE_STRUCT(DestinationRegionsAnswer, (), (s3, wasabi))

struct DestinationDriveACLAnswer {
  std::string state;
  std::string status;
  static router::BodyRules Rules() {
    return {.about = {{"state", "as the peer console tells it: \"acl\" or \"rbac\""},
                      {"status", "as the peer console tells it: \"idle\", \"migrating\", \"updating\" or \"replacing\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(DestinationDriveACLAnswer, (), (state, status))

struct DestinationDriveWormAnswer {
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(DestinationDriveWormAnswer, (), (mode))

// A folder of a destination.
struct DestinationEntryAnswer {
  std::string path;
  std::string name;
  std::optional<std::string> driveType;
  std::optional<DestinationDriveACLAnswer> acl;
  std::optional<DestinationDriveWormAnswer> worm;
  static router::BodyRules Rules() {
    return {.allowed = {{"driveType", {"shared", "personal"}}},
            .about = {{"path", "the folder's path on the destination, without a leading \"/\": the {resourcePath} that lists "
                               "what is in it"},
                      {"driveType", "a module of a console's own rsync service: the kind of drive it is"},
                      {"acl", "a peer console's drive at its root: its ACL state"},
                      {"worm", "a peer console's WORM drive at its root: its mode"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DestinationEntryAnswer, (), (path, name, driveType, acl, worm))

}  // namespace tavix::api::remotebackup
