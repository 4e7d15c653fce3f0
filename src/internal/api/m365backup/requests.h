// The bodies of the M365 backup rows: the records the handlers read.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "internal/api/bodies.h"
#include "internal/api/m365backup/schedule.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::m365backup {

namespace rr = pellix::http::router;

// ---- tasks (keys as written) ----

struct CreateTaskReq {
  std::optional<std::string> name, applicationId, tenantId, storagePoolId, service;
  std::optional<ScheduleForm> schedule;
  std::optional<RetentionForm> retentionPolicy;
  std::optional<bool> immutabilityEnabled, autoEnableNewUsers, xqsBackupEnabled, encryptionEnabled;
  static rr::BodyRules Rules() {
    return {.required = {"name", "storagePoolId"},
            .allowed = {{"service", {"drive", "exchange"}}},
            .about = {{"name", "the task's name, not blank"},
                      {"applicationId", "the application the task signs in with (this or tenantId; not blank)"},
                      {"tenantId", "the tenant whose users it backs up (this or applicationId; not blank)"},
                      {"storagePoolId", "the pool the backups are kept on"},
                      {"service", "what it backs up; left out: drive"},
                      {"schedule", "when it runs on its own"},
                      {"retentionPolicy", "which versions it keeps"},
                      {"immutabilityEnabled", "versions cannot be deleted before their time; left out: false"},
                      {"autoEnableNewUsers", "users added to the tenant later are backed up too; left out: false"},
                      {"xqsBackupEnabled", "a copy goes to the cloud storage too; left out: false"},
                      {"encryptionEnabled", "the backups are encrypted; left out: false"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CreateTaskReq, (),
                      (name, applicationId, tenantId, storagePoolId, service, schedule, retentionPolicy, immutabilityEnabled,
                       autoEnableNewUsers, xqsBackupEnabled, encryptionEnabled))

struct PatchTaskReq {
  std::optional<std::string> name;
  std::optional<ScheduleForm> schedule;
  std::optional<RetentionForm> retentionPolicy;
  std::optional<bool> immutabilityEnabled, autoEnableNewUsers, xqsBackupEnabled, encryptionEnabled, deleteXqsData;
  static rr::BodyRules Rules() {
    return {.about = {{"name", "a new name, not blank"},
                      {"schedule", "when it runs on its own"},
                      {"retentionPolicy", "which versions it keeps"},
                      {"immutabilityEnabled", "versions cannot be deleted before their time"},
                      {"autoEnableNewUsers", "users added to the tenant later are backed up too"},
                      {"xqsBackupEnabled", "a copy goes to the cloud storage too"},
                      {"encryptionEnabled", "the backups are encrypted"},
                      {"deleteXqsData", "with xqsBackupEnabled false: the cloud copy is deleted as well"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PatchTaskReq, (),
                      (name, schedule, retentionPolicy, immutabilityEnabled, autoEnableNewUsers, xqsBackupEnabled,
                       encryptionEnabled, deleteXqsData))

struct TaskUserBackupsReq {
  std::optional<bool> enableAllUsers;
  std::vector<std::string> enableUsers, disableUsers;
  static rr::BodyRules Rules() {
    return {.about = {{"enableAllUsers", "back up every user of the tenant"},
                      {"enableUsers", "or the ids of the users to back up from now on"},
                      {"disableUsers", "ids of the users no longer backed up"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TaskUserBackupsReq, (), (enableAllUsers, enableUsers, disableUsers))

// The body of a run or a cancel is optional.
struct BackupRunReq {
  std::vector<std::string> userIds;
  static rr::BodyRules Rules() {
    return {.about = {{"userIds", "the users whose backups run or stop; no body, or none listed: the whole task"}}};
  }
};
BOOST_DESCRIBE_STRUCT(BackupRunReq, (), (userIds))

struct TaskEncryptionItem {
  std::string taskId;
  std::optional<bool> encryptionEnabled;
  static rr::BodyRules Rules() {
    return {.required = {"taskId"},
            .about = {{"taskId", "the task's id, not empty"}, {"encryptionEnabled", "its backups encrypted; left out: false"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TaskEncryptionItem, (), (taskId, encryptionEnabled))

struct TasksEncryptionReq {
  std::vector<TaskEncryptionItem> tasks;
  static rr::BodyRules Rules() { return {.required = {"tasks"}, .about = {{"tasks", "the tasks to change, at least one"}}}; }
};
BOOST_DESCRIBE_STRUCT(TasksEncryptionReq, (), (tasks))

// ---- sign-in (a member that is no text reads as empty) ----

struct OAuth2InitiateReq {
  std::string redirectUri;
  static rr::BodyRules Rules() {
    return {.required = {"redirectUri"}, .about = {{"redirectUri", "the absolute URL the sign-in returns to"}}};
  }
};
BOOST_DESCRIBE_STRUCT(OAuth2InitiateReq, (), (redirectUri))

struct CreateApplicationReq {
  std::string state;
  static rr::BodyRules Rules() {
    return {.required = {"state"}, .about = {{"state", "the state the sign-in answered (\"state\" of the initiation)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CreateApplicationReq, (), (state))

struct DeviceCodeApplicationReq {
  std::string clientId;
  static rr::BodyRules Rules() {
    return {.required = {"clientId"}, .about = {{"clientId", "the client id of the application registered in the tenant"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DeviceCodeApplicationReq, (), (clientId))

struct ProtectionLockReq {
  std::string time;
  static rr::BodyRules Rules() {
    return {.required = {"time"}, .about = {{"time", "until when the task's versions are locked, RFC 3339"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ProtectionLockReq, (), (time))

// ---- browsing, archives and restores (keys matched without regard to case) ----

struct OneDriveArchiveReq {
  std::vector<std::string> itemIds;
  bool archiveRoot = false;
  std::string archiveName, algo;
  static rr::BodyRules Rules() {
    return {.required = {"algo"},
            .allowed = {{"algo", {"zip"}}},
            .about = {{"itemIds", "ids of the version's items to archive (this or archiveRoot)"},
                      {"archiveRoot", "archive the user's whole OneDrive of the version"},
                      {"archiveName", "the archive's file name; left out: one made from the version or the time"},
                      {"algo", "the archive's format"}}};
  }
};
BOOST_DESCRIBE_STRUCT(OneDriveArchiveReq, (), (itemIds, archiveRoot, archiveName, algo))

struct MailboxArchiveReq {
  std::vector<std::string> messageIds;
  std::string folderId, attachmentFrom, archiveName, algo;
  static rr::BodyRules Rules() {
    return {.required = {"algo"},
            .allowed = {{"algo", {"zip"}}},
            .about = {{"messageIds", "ids of the messages to archive (exactly one of messageIds, folderId, attachmentFrom)"},
                      {"folderId", "or the id of a folder to archive"},
                      {"attachmentFrom", "or the id of the message whose attachments are archived"},
                      {"archiveName", "the archive's file name"},
                      {"algo", "the archive's format"}}};
  }
};
BOOST_DESCRIBE_STRUCT(MailboxArchiveReq, (), (messageIds, folderId, attachmentFrom, archiveName, algo))

struct XQSRestoreReq {
  std::string version;
  std::optional<std::string> userId;
  static rr::BodyRules Rules() {
    return {.required = {"version"},
            .about = {{"version", "the cloud version to bring back"}, {"userId", "only this user's data; when given, not empty"}}};
  }
};
BOOST_DESCRIBE_STRUCT(XQSRestoreReq, (), (version, userId))

struct ImportCloudTaskReq {
  std::string cloudTaskId, storagePoolId;
  static rr::BodyRules Rules() {
    return {.required = {"cloudTaskId", "storagePoolId"},
            .about = {{"cloudTaskId", "the id of the task in the cloud storage"}, {"storagePoolId", "the pool it is imported to"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ImportCloudTaskReq, (), (cloudTaskId, storagePoolId))

struct RestoreReq {
  std::string service, taskId, sourceEmail, targetEmail, version, conflictResolution, restorePath;
  std::vector<std::string> folderIds, messageIds, itemIds;
  bool restorePermissions = false;
  static rr::BodyRules Rules() {
    return {.required = {"service", "taskId", "sourceEmail", "targetEmail", "version"},
            .allowed = {{"service", {"drive", "exchange"}}, {"conflictResolution", {"overwrite", "skip"}}},
            .about = {{"service", "what is restored"},
                      {"taskId", "the task's id"},
                      {"sourceEmail", "the user whose backup is restored"},
                      {"targetEmail", "the user it is restored to"},
                      {"version", "the version restored from"},
                      {"conflictResolution", "what happens to an item that is there already; left out with restorePath (then overwrite)"},
                      {"restorePath", "a folder to restore into; left out: where the items were"},
                      {"folderIds", "exchange: ids of the folders to restore (this or messageIds)"},
                      {"messageIds", "exchange: ids of the messages to restore"},
                      {"itemIds", "drive: ids of the items to restore"},
                      {"restorePermissions", "drive: the items' sharing comes back too"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RestoreReq, (),
                      (service, taskId, sourceEmail, targetEmail, version, conflictResolution, restorePath, folderIds,
                       messageIds, itemIds, restorePermissions))

// A OneDrive restore of the task in the path.
struct OneDriveRestoreReq {
  std::string sourceEmail, targetEmail, version, conflictResolution, restorePath;
  std::vector<std::string> itemIds;
  bool restorePermissions = false;
  static rr::BodyRules Rules() {
    return {.required = {"sourceEmail", "targetEmail", "version", "itemIds"},
            .allowed = {{"conflictResolution", {"overwrite", "skip"}}},
            .about = {{"sourceEmail", "the user whose backup is restored"},
                      {"targetEmail", "the user it is restored to"},
                      {"version", "the version restored from"},
                      {"conflictResolution", "what happens to an item that is there already; left out with restorePath (then overwrite)"},
                      {"restorePath", "a folder to restore into; left out: where the items were"},
                      {"itemIds", "ids of the items to restore, at least one"},
                      {"restorePermissions", "the items' sharing comes back too"}}};
  }
};
BOOST_DESCRIBE_STRUCT(OneDriveRestoreReq, (),
                      (sourceEmail, targetEmail, version, conflictResolution, restorePath, itemIds, restorePermissions))

// A described record inside a list, read as its owner is: keys as written, absent or null
// left alone, and the wrong kind refused.
template <typename T>
  requires boost::describe::has_describe_members<T>::value
T tag_invoke(const boost::json::value_to_tag<T>&, const boost::json::value& v) {
  T r;
  if (!v.is_object() || !ReadMembersChecked(v.get_object(), r)) throw std::invalid_argument("not a valid entry");
  return r;
}

}  // namespace tavix::api::m365backup
