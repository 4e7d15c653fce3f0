// The answers of the Microsoft 365 backup routes, as the handlers write them: the API
// document's schemas are made from these records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "internal/api/m365backup/schedule.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::m365backup {

// ---- applications and tenants ----

struct ApplicationAnswer {
  std::string applicationId;
  std::string tenantName;
  std::optional<std::string> authError;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"applicationId", "the application's (client's) id in the tenant"},
                      {"authError", "why the application's sign-in no longer works; left out while it works"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ApplicationAnswer, (), (applicationId, tenantName, authError))

struct ApplicationsAnswer {
  std::vector<ApplicationAnswer> applications;
};
BOOST_DESCRIBE_STRUCT(ApplicationsAnswer, (), (applications))

struct DeviceCodeApplicationAnswer {
  ApplicationAnswer application;
  std::string verificationUri;
  std::string userCode;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"verificationUri", "the page where the tenant's administrator entered the code"},
                      {"userCode", "the code the sign-in was made with"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DeviceCodeApplicationAnswer, (), (application, verificationUri, userCode))

struct OAuth2InitiateAnswer {
  std::string authUrl;
  std::string state;
  std::int64_t expiresAt = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"authUrl", "the sign-in page the tenant's administrator opens"},
                      {"state", "the sign-in's state: POST /api/v2/m365-backup/applications takes it once the sign-in is done"},
                      {"expiresAt", "when the state expires, in seconds since 1970"}}};
  }
};
BOOST_DESCRIBE_STRUCT(OAuth2InitiateAnswer, (), (authUrl, state, expiresAt))

struct TenantAnswer {
  std::string id;
  std::string name;
  std::optional<std::string> authError;
  std::map<std::string, std::string> serviceAuthStatus;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"authError", "why the tenant's sign-in no longer works; left out while it works"},
                      {"serviceAuthStatus", "each service's (\"drive\", \"exchange\" …) sign-in state"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TenantAnswer, (), (id, name, authError, serviceAuthStatus))

struct TenantsAnswer {
  std::vector<TenantAnswer> tenants;
};
BOOST_DESCRIBE_STRUCT(TenantsAnswer, (), (tenants))

// ---- protection ----

struct TimePointAnswer {
  std::string time;
  std::int64_t backupCount = 0;
  std::optional<std::string> lockId;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"time", "the bucket's (or the lock's) time, RFC 3339"},
                      {"backupCount", "the backups made in the bucket"},
                      {"lockId", "the protection lock at this time; left out where there is none"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TimePointAnswer, (), (time, backupCount, lockId))

struct TimePointsAnswer {
  std::int64_t intervalDurationSeconds = 0;
  std::vector<TimePointAnswer> timePoints;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"intervalDurationSeconds", "the buckets' length in seconds"},
                      {"timePoints", "the buckets with backups and the locks, oldest first"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TimePointsAnswer, (), (intervalDurationSeconds, timePoints))

struct ProtectionLockAnswer {
  std::string id;
  std::string time;
  std::int64_t protectedUserCount = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"time", "the point in time the lock keeps, RFC 3339"},
                      {"protectedUserCount", "the users whose backups the lock keeps"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ProtectionLockAnswer, (), (id, time, protectedUserCount))

struct ProtectionLocksAnswer {
  std::vector<ProtectionLockAnswer> locks;
};
BOOST_DESCRIBE_STRUCT(ProtectionLocksAnswer, (), (locks))

struct ProtectedUserCountAnswer {
  std::int64_t protectedUserCount = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"protectedUserCount", "the users whose backups a lock at that time would keep"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ProtectedUserCountAnswer, (), (protectedUserCount))

// ---- tasks ----

// A retention policy as an answer writes it: "keepCount" and "keepDays" always there
// (null when not set), "advanced" left out when not set.
struct RetentionAnswer {
  pellix::http::router::Nullable<int> keepCount;
  pellix::http::router::Nullable<int> keepDays;
  std::optional<AdvancedRetentionForm> advanced;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"keepCount", "the newest versions kept; null when the policy is not by count"},
                      {"keepDays", "the versions of the last days kept; null when the policy is not by days"},
                      {"advanced", "the calendar periods kept; left out when the policy is not advanced"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RetentionAnswer, (), (keepCount, keepDays, advanced))

struct MigrationStateAnswer {
  std::string status;
  double progress = 0;
  std::string targetState;
  std::optional<std::int64_t> eta;
  std::optional<std::string> startedAt;
  std::optional<std::string> completedAt;
  std::optional<std::string> lastError;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"targetState", {"encrypt", "decrypt"}}},
            .about = {{"status", "\"inProgress\", \"completed\" or \"failed\""},
                      {"progress", "percent of the task's data done, 0 to 100"},
                      {"eta", "seconds left; only while in progress, when known"},
                      {"startedAt", "RFC 3339 (seconds, UTC)"},
                      {"completedAt", "RFC 3339 (seconds, UTC); once completed"},
                      {"lastError", "why it failed; left out without an error"}}};
  }
};
BOOST_DESCRIBE_STRUCT(MigrationStateAnswer, (), (status, progress, targetState, eta, startedAt, completedAt, lastError))

struct UserStatisticsAnswer {
  std::int64_t enabledCount = 0;
  std::int64_t disabledCount = 0;
  std::int64_t neverEnabledCount = 0;
};
BOOST_DESCRIBE_STRUCT(UserStatisticsAnswer, (), (enabledCount, disabledCount, neverEnabledCount))

// The users by the state of their last backup; a state no user is in is left out.
struct StatusCountAnswer {
  std::optional<std::int64_t> success;
  std::optional<std::int64_t> inProgress;
  std::optional<std::int64_t> queued;
  std::optional<std::int64_t> dataDeleting;
  std::optional<std::int64_t> partialSuccess;
  std::optional<std::int64_t> cancelled;
  std::optional<std::int64_t> noBackupYet;
  std::optional<std::map<std::string, std::int64_t>> failed;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"failed", "the failed users by the backup's error code"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StatusCountAnswer, (),
                      (success, inProgress, queued, dataDeleting, partialSuccess, cancelled, noBackupYet, failed))

struct TaskCreatorAnswer {
  std::string id;
  std::optional<std::string> firstName;
  std::optional<std::string> lastName;
  std::optional<std::string> fullName;
};
BOOST_DESCRIBE_STRUCT(TaskCreatorAnswer, (), (id, firstName, lastName, fullName))

struct TaskAnswer {
  std::string id;
  std::string tenantId;
  std::string name;
  std::string storagePoolId;
  std::string service;
  std::optional<ScheduleForm> schedule;
  std::optional<std::string> nextTriggerTime;
  std::optional<RetentionAnswer> retentionPolicy;
  bool immutabilityEnabled = false;
  bool autoEnableNewUsers = false;
  bool xqsBackupEnabled = false;
  bool encryptionEnabled = false;
  bool encryptionLocked = false;
  std::optional<MigrationStateAnswer> encryptionMigrationState;
  std::optional<UserStatisticsAnswer> userStatistics;
  std::optional<StatusCountAnswer> userStatusCount;
  std::optional<StatusCountAnswer> xqsBackupStatusCount;
  std::optional<std::string> pauseReason;
  std::optional<std::uint64_t> usage;
  std::string createdAt;
  std::optional<std::string> lastBackupTime;
  std::optional<TaskCreatorAnswer> createdBy;
  bool hasXqsData = true;
  bool xqsDataDeleting = false;
  bool localDeleted = false;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"service", {"drive", "exchange", ""}}},
            .about = {{"service", "what the task backs up: \"drive\" or \"exchange\""},
                      {"schedule", "when the task runs; left out for a task deleted locally"},
                      {"nextTriggerTime", "the next run, RFC 3339; left out when the task does not run on its own"},
                      {"retentionPolicy", "which versions are kept; left out without a policy"},
                      {"encryptionLocked", "the task is encrypted and its pool is locked"},
                      {"encryptionMigrationState", "the task's encryption change, while one runs or once one ran"},
                      {"userStatistics", "the task's users by whether their backup is on; the read of one task only"},
                      {"userStatusCount", "with expand=userStatusCount"},
                      {"xqsBackupStatusCount", "with expand=xqsBackupStatusCount, for a task with a cloud copy"},
                      {"pauseReason", "why the task's cloud copy is paused; left out when it is not"},
                      {"usage", "with expand=usage: bytes the task's data takes on its pool"},
                      {"createdAt", "RFC 3339"},
                      {"lastBackupTime", "with expand=lastBackupTime: the last backup's time, RFC 3339"},
                      {"createdBy", "with expand=createdBy: the console user who made the task, where known"},
                      {"hasXqsData", "the task has data in cloud storage"},
                      {"xqsDataDeleting", "the task's data in cloud storage is being deleted"},
                      {"localDeleted", "the task was deleted here (its cloud copy is kept)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TaskAnswer, (),
                      (id, tenantId, name, storagePoolId, service, schedule, nextTriggerTime, retentionPolicy,
                       immutabilityEnabled, autoEnableNewUsers, xqsBackupEnabled, encryptionEnabled, encryptionLocked,
                       encryptionMigrationState, userStatistics, userStatusCount, xqsBackupStatusCount, pauseReason, usage,
                       createdAt, lastBackupTime, createdBy, hasXqsData, xqsDataDeleting, localDeleted))

struct TasksAnswer {
  std::vector<TaskAnswer> tasks;
};
BOOST_DESCRIBE_STRUCT(TasksAnswer, (), (tasks))

struct TaskEncryptionResultAnswer {
  std::string taskId;
  bool success = false;
  std::optional<std::string> error;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"success", "the task's change was made (a migration of its data may follow)"},
                      {"error", "why not: \"task not found\", \"storage pool is locked\" …; left out on success"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TaskEncryptionResultAnswer, (), (taskId, success, error))

struct TasksEncryptionAnswer {
  std::string message;
  std::vector<TaskEncryptionResultAnswer> results;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"results", "one for each task of the request, in its order"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TasksEncryptionAnswer, (), (message, results))

// ---- cloud storage ----

struct UserVersionAnswer {
  std::string taskId;
  std::string taskName;
  std::string version;
  std::string createdAt;
  std::vector<std::string> storageTargets;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"version", "the version's number, as text"},
                      {"createdAt", "RFC 3339"},
                      {"storageTargets", "where the version is kept: \"local\", \"xqs\" …"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UserVersionAnswer, (), (taskId, taskName, version, createdAt, storageTargets))

struct UserVersionsAnswer {
  std::vector<UserVersionAnswer> versions;
  std::string status;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"status", {"ok", "xqsUnavailable"}}},
            .about = {{"status", "\"xqsUnavailable\" when the versions in cloud storage could not be read (only the local ones are listed)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UserVersionsAnswer, (), (versions, status))

struct CloudRetentionPlanAnswer {
  std::string type;
  std::int64_t keepCount = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"type", "the subscription's plan"}, {"keepCount", "the versions cloud storage keeps"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CloudRetentionPlanAnswer, (), (type, keepCount))

struct CloudUsageAnswer {
  std::int64_t used = 0;
  std::int64_t capacity = 0;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"used", "bytes"}, {"capacity", "bytes"}}}; }
};
BOOST_DESCRIBE_STRUCT(CloudUsageAnswer, (), (used, capacity))

struct CloudInfoAnswer {
  std::string status;
  std::optional<std::string> expiredAt;
  std::optional<std::string> dataWillBeDeletedAt;
  std::optional<std::string> dataDeletedAt;
  std::optional<CloudRetentionPlanAnswer> retentionPlan;
  std::optional<CloudUsageAnswer> usage;
  std::optional<std::string> reason;
  std::optional<std::string> cancelAt;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"status", {"subscribed", "expired", "unsubscribed", "unreachable", "transferring", "server_error"}},
                        {"reason", {"canceled", "payment_failed", "cancel_scheduled"}}},
            .about = {{"status", "the subscription's state; \"unreachable\", \"transferring\" or \"server_error\" when cloud "
                                 "storage could not tell (only \"status\" is there then, as for \"unsubscribed\")"},
                      {"expiredAt", "an expired subscription: when it expired"},
                      {"dataWillBeDeletedAt", "an expired subscription: when its data goes"},
                      {"dataDeletedAt", "an expired subscription: when its data went"},
                      {"retentionPlan", "a subscription: its plan, where it could be read"},
                      {"usage", "a subscription: its use, where it could be read"},
                      {"reason", "why the subscription ends or ended"},
                      {"cancelAt", "a subscription that is to end: when"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CloudInfoAnswer, (),
                      (status, expiredAt, dataWillBeDeletedAt, dataDeletedAt, retentionPlan, usage, reason, cancelAt))

struct CloudVersionAnswer {
  std::string version;
  std::string createdAt;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"version", "the local version the cloud copy stands for, as text"}, {"createdAt", "RFC 3339"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CloudVersionAnswer, (), (version, createdAt))

struct CloudVersionsAnswer {
  std::vector<CloudVersionAnswer> versions;
};
BOOST_DESCRIBE_STRUCT(CloudVersionsAnswer, (), (versions))

struct CloudRestoreAnswer {
  std::string taskId;
  std::optional<std::string> version;
  std::string status;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"version", "the version being restored (the start's answer)"},
                      {"status", "\"idle\" (started; its progress comes as realtime events) or \"cancelled\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(CloudRestoreAnswer, (), (taskId, version, status))

struct CloudTaskAnswer {
  std::string cloudTaskId;
  std::string name;
  std::string tenantId;
  std::string tenantName;
  std::vector<std::int64_t> services;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"services", "what the task backs up: 1 drive, 2 mailbox"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CloudTaskAnswer, (), (cloudTaskId, name, tenantId, tenantName, services))

struct CloudTasksAnswer {
  std::vector<CloudTaskAnswer> tasks;
};
BOOST_DESCRIBE_STRUCT(CloudTasksAnswer, (), (tasks))

struct ImportedTaskAnswer {
  std::string taskId;
  std::int64_t enrolledUsers = 0;
  std::int64_t insertedUsers = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"taskId", "the task made here"},
                      {"enrolledUsers", "the users whose backup states were read"},
                      {"insertedUsers", "the user records the import carried"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ImportedTaskAnswer, (), (taskId, enrolledUsers, insertedUsers))

// ---- archives ----

struct ArchiveStartedAnswer {
  std::string archiveId;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"archiveId", "the archive's id: GET /api/v2/m365-backup/archives/{archiveId} follows it"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ArchiveStartedAnswer, (), (archiveId))

struct ArchiveStatusAnswer {
  std::string status;
  double progress = 0;
  std::optional<std::string> errorMessage;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"status", {"pending", "in_progress", "completed", "failed"}}},
            .about = {{"status", "\"completed\": the archive can be downloaded"},
                      {"progress", "percent done, 0 to 100"},
                      {"errorMessage", "why it failed; left out without an error"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ArchiveStatusAnswer, (), (status, progress, errorMessage))

// ---- restorations ----

struct RestorationUserAnswer {
  std::string id;
  std::string displayName;
  std::string email;
};
BOOST_DESCRIBE_STRUCT(RestorationUserAnswer, (), (id, displayName, email))

struct RestorationProgressAnswer {
  std::int64_t totalItems = 0;
  std::int64_t processedItems = 0;
  std::int64_t failedItems = 0;
};
BOOST_DESCRIBE_STRUCT(RestorationProgressAnswer, (), (totalItems, processedItems, failedItems))

struct RestorationScopeAnswer {
  std::string type;
  std::string userName;
  std::optional<std::string> fileName;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"type", "what is restored: \"whole-drive\", \"whole-folder\", \"single-item\", \"multiple-items\" …"},
                      {"userName", "the target user's name"},
                      {"fileName", "the one item restored; left out otherwise"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RestorationScopeAnswer, (), (type, userName, fileName))

struct RestorationAnswer {
  std::string id;
  std::string status;
  std::string createdAt;
  RestorationUserAnswer source;
  RestorationUserAnswer target;
  RestorationProgressAnswer progress;
  std::optional<RestorationScopeAnswer> scope;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"status", {"idle", "in-progress", "succeeded", "failed", "cancelled", "partially-successful", "unknown"}}},
            .about = {{"createdAt", "RFC 3339 (seconds, UTC)"},
                      {"source", "the user whose backup is restored"},
                      {"target", "the user it is restored to"},
                      {"scope", "with includeScope=true in a listing: what is restored"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RestorationAnswer, (), (id, status, createdAt, source, target, progress, scope))

// ---- users ----

// A user of a task, with the state of the user's backups in it.
struct TaskUserAnswer {
  std::string id;
  std::string name;
  std::string email;
  std::string status;
  bool enabled = false;
  pellix::http::router::Nullable<std::string> errorCode;
  std::int64_t backupItemCount = 0;
  std::int64_t dataSize = 0;
  pellix::http::router::Nullable<std::string> lastBackup;
  pellix::http::router::Nullable<std::string> nextBackup;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"status", {"no-backup-yet", "in-progress", "partially-successful", "failed", "successful", "waiting",
                                    "data-deleting"}}},
            .about = {{"enabled", "the user's backup is on"},
                      {"errorCode", "the last backup's error code; null without one"},
                      {"backupItemCount", "the items backed up"},
                      {"dataSize", "always 0 in this answer (a user's sizes are in the tenant listing)"},
                      {"lastBackup", "RFC 3339; null before the first backup"},
                      {"nextBackup", "the task's next run, RFC 3339; null when the user's backup is off or the task does "
                                     "not run on its own"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TaskUserAnswer, (), (id, name, email, status, enabled, errorCode, backupItemCount, dataSize, lastBackup,
                                           nextBackup))

struct TaskUsersAnswer {
  std::vector<TaskUserAnswer> data;
};
BOOST_DESCRIBE_STRUCT(TaskUsersAnswer, (), (data))

struct TenantUserBackupStatusAnswer {
  std::string status;
  bool enabled = false;
  pellix::http::router::Nullable<std::string> errorCode;
  std::int64_t backupItemCount = 0;
  std::int64_t dataSize = 0;
  pellix::http::router::Nullable<std::string> lastBackup;
  pellix::http::router::Nullable<std::string> nextBackup;
  pellix::http::router::Nullable<std::string> errorListPath;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"status", {"dataDeleting", "queued", "partialSuccess", "success", "inProgress", "unlicensed", "failed",
                                    "noBackupYet", "unknown"}}},
            .about = {{"errorCode", "the last backup's error code; null without one"},
                      {"dataSize", "bytes backed up"},
                      {"lastBackup", "RFC 3339; null before the first backup"},
                      {"nextBackup", "the task's next run, RFC 3339; null when the backup is off or not scheduled"},
                      {"errorListPath", "a partly successful backup's error list: GET "
                                        "/api/v2/m365-backup/error-lists/{errorListPath}; null otherwise"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TenantUserBackupStatusAnswer, (),
                      (status, enabled, errorCode, backupItemCount, dataSize, lastBackup, nextBackup, errorListPath))

struct CurrentItemAnswer {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(CurrentItemAnswer, (), (name))

struct TenantUserCloudStatusAnswer {
  std::string status;
  std::int64_t backupItemCount = 0;
  std::int64_t totalItemCount = 0;
  std::string errorCode;
  pellix::http::router::Nullable<std::int64_t> eta;
  std::optional<std::vector<CurrentItemAnswer>> currentItems;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"status", {"dataDeleting", "scheduled", "inProgress", "success", "failed", ""}}},
            .about = {{"errorCode", "the last copy's error code; empty without one"},
                      {"eta", "seconds left while a copy runs, when known; null otherwise"},
                      {"currentItems", "the item being copied; left out when none is"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TenantUserCloudStatusAnswer, (), (status, backupItemCount, totalItemCount, errorCode, eta, currentItems))

struct TenantUserTaskAnswer {
  std::string id;
  std::string name;
  std::optional<TenantUserBackupStatusAnswer> backupStatus;
  std::optional<TenantUserCloudStatusAnswer> xqsBackupStatus;
  bool localDeleted = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"backupStatus", "the user's backup in the task; left out for a task deleted here"},
                      {"xqsBackupStatus", "the user's copy in cloud storage; left out where there is none"},
                      {"localDeleted", "the task was deleted here (its cloud copy is kept)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TenantUserTaskAnswer, (), (id, name, backupStatus, xqsBackupStatus, localDeleted))

struct TenantUserAnswer {
  std::string id;
  std::string name;
  std::string email;
  std::optional<bool> deleted;
  std::optional<std::vector<TenantUserTaskAnswer>> tasks;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"deleted", "true: the user is gone from the tenant; left out otherwise"},
                      {"tasks", "the tasks that back the user up; left out when none does"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TenantUserAnswer, (), (id, name, email, deleted, tasks))

struct TenantUsersAnswer {
  std::vector<TenantUserAnswer> users;
  std::optional<std::int64_t> count;
  std::optional<std::string> deltaToken;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"count", "all the users that match, beyond the page; left out for a listing by delta token"},
                      {"deltaToken", "with delta=true: the token that asks for the changes since this answer"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TenantUsersAnswer, (), (users, count, deltaToken))

// ---- browsing ----

struct BrowseVersionAnswer {
  std::string version;
  std::string createdAt;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"version", "the version's number, as text: the {version} of the browse rows"},
                      {"createdAt", "RFC 3339 (seconds, UTC)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(BrowseVersionAnswer, (), (version, createdAt))

// A user of a task as its backups can be browsed.
struct BrowseInfoAnswer {
  std::string id;
  std::string displayName;
  std::string email;
  std::vector<BrowseVersionAnswer> versions;
  std::optional<bool> deleted;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"id", "the user's id in the tenant"},
                      {"versions", "the backed-up versions, newest first"},
                      {"deleted", "true: the user is gone from the tenant; left out otherwise"}}};
  }
};
BOOST_DESCRIBE_STRUCT(BrowseInfoAnswer, (), (id, displayName, email, versions, deleted))

// A backed-up drive item as a listing shows it.
struct DriveFileAnswer {
  std::string itemId;
  std::string name;
  std::string extension;
  bool isFile = false;
  bool isDir = false;
  std::int64_t size = 0;
  std::string birthTime;
  std::string modifyTime;
  std::string type;
  std::string version;
  std::string fullpath;
  bool hasThumbnail = false;
  bool hasPreview = false;
  bool hasStreaming = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"extension", "without the dot; empty for a folder"},
                      {"size", "bytes"},
                      {"birthTime", "RFC 3339"},
                      {"modifyTime", "RFC 3339"},
                      {"type", "the item's kind by its name (\"image\", \"video\", \"document\" …), \"folder\" or \"others\""},
                      {"version", "the version asked for, as text"},
                      {"fullpath", "the item's path in the drive; empty where it is not known"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveFileAnswer, (),
                      (itemId, name, extension, isFile, isDir, size, birthTime, modifyTime, type, version, fullpath,
                       hasThumbnail, hasPreview, hasStreaming))

struct DriveFilesAnswer {
  std::vector<DriveFileAnswer> files;
  std::string nextToken;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"nextToken", "asks for the next page; empty on the last one"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveFilesAnswer, (), (files, nextToken))

// One backed-up drive item with its place in the drive.
struct DriveFileDetailAnswer {
  std::string itemId;
  std::string name;
  std::string extension;
  bool isFile = false;
  bool isDir = false;
  std::int64_t size = 0;
  std::string birthTime;
  std::string modifyTime;
  std::string type;
  std::string version;
  std::string fullpath;
  std::vector<std::string> parentIds;
  std::optional<std::map<std::string, std::int64_t>> numTypes;
  bool hasThumbnail = false;
  bool hasPreview = false;
  bool hasStreaming = false;
  static pellix::http::router::BodyRules Rules() {
    auto rules = DriveFileAnswer::Rules();
    rules.about.insert(rules.about.end(),
                       {{"parentIds", "the item's folders below the drive's root, topmost first, ending with the item"},
                        {"numTypes", "a folder's children by kind; left out for a file and an empty folder"}});
    return rules;
  }
};
BOOST_DESCRIBE_STRUCT(DriveFileDetailAnswer, (),
                      (itemId, name, extension, isFile, isDir, size, birthTime, modifyTime, type, version, fullpath, parentIds,
                       numTypes, hasThumbnail, hasPreview, hasStreaming))

struct MailFolderAnswer {
  std::string id;
  std::string name;
  std::optional<std::string> parentId;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"parentId", "the folder it is in; left out for a top folder"}}};
  }
};
BOOST_DESCRIBE_STRUCT(MailFolderAnswer, (), (id, name, parentId))

struct MailFoldersAnswer {
  std::vector<MailFolderAnswer> folders;
};
BOOST_DESCRIBE_STRUCT(MailFoldersAnswer, (), (folders))

struct MailAddressAnswer {
  std::string name;
  std::string email;
};
BOOST_DESCRIBE_STRUCT(MailAddressAnswer, (), (name, email))

// A backed-up message as a listing shows it.
struct MailMessageRowAnswer {
  std::string id;
  std::string subject;
  std::string folderId;
  std::string receivedDateTime;
  MailAddressAnswer sender;
  bool isEncrypted = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"receivedDateTime", "RFC 3339"}, {"isEncrypted", "always false in a listing"}}};
  }
};
BOOST_DESCRIBE_STRUCT(MailMessageRowAnswer, (), (id, subject, folderId, receivedDateTime, sender, isEncrypted))

struct MailMessagesAnswer {
  std::vector<MailMessageRowAnswer> messages;
  std::string nextToken;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"nextToken", "asks for the next page; empty on the last one"}}};
  }
};
BOOST_DESCRIBE_STRUCT(MailMessagesAnswer, (), (messages, nextToken))

struct MailAttachmentAnswer {
  std::string id;
  std::string name;
  std::string type;
  std::int64_t size = 0;
  bool hasThumbnail = false;
  bool hasPreview = false;
  bool hasStreaming = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"type", "the file's kind by its name (\"image\", \"document\" …) or \"others\""}, {"size", "bytes"}}};
  }
};
BOOST_DESCRIBE_STRUCT(MailAttachmentAnswer, (), (id, name, type, size, hasThumbnail, hasPreview, hasStreaming))

// One backed-up message in full; what it does not have is left out.
struct MailMessageAnswer {
  std::string id;
  std::string subject;
  std::string folderId;
  std::string receivedDateTime;
  MailAddressAnswer sender;
  std::optional<std::string> body;
  std::optional<std::string> type;
  bool isEncrypted = false;
  std::optional<std::string> location;
  std::optional<std::vector<MailAddressAnswer>> to;
  std::optional<std::vector<MailAddressAnswer>> cc;
  std::optional<std::vector<MailAddressAnswer>> bcc;
  std::optional<std::vector<MailAttachmentAnswer>> attachments;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"type", {"html", "text"}}},
            .about = {{"receivedDateTime", "RFC 3339"},
                      {"body", "the message's body; left out when it has none"},
                      {"type", "the body's kind"},
                      {"location", "the message's folders, topmost first, joined by \"/\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(MailMessageAnswer, (),
                      (id, subject, folderId, receivedDateTime, sender, body, type, isEncrypted, location, to, cc, bcc,
                       attachments))

}  // namespace tavix::api::m365backup
