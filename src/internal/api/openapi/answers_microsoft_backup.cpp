// The answer records of the Microsoft 365 backup routes (src/internal/api/m365backup).
#include "internal/api/m365backup/answers.h"
#include "internal/api/openapi/answer_groups.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::openapi {

namespace json = boost::json;

void AddMicrosoftBackupAnswers(std::vector<AnswerRecord>& r) {
  namespace router = pellix::http::router;
  namespace m = tavix::api::m365backup;
  // Applications and tenants.
  r.push_back({"m365", {"InitiateEntraOAuth2"}, 200, "M365OAuth2InitiateAnswer", router::AnswerSchemaOf<m::OAuth2InitiateAnswer>(),
               "The sign-in was started: the administrator signs in at \"authUrl\"."});
  r.push_back({"m365", {"CreateApplication"}, 200, "M365ApplicationAnswer", router::AnswerSchemaOf<m::ApplicationAnswer>(),
               "The tenant's application is registered."});
  r.push_back({"m365", {"CreateApplicationWithDeviceCode"}, 200, "M365DeviceCodeApplicationAnswer",
               router::AnswerSchemaOf<m::DeviceCodeApplicationAnswer>(),
               "The sign-in with the device code was done and the tenant's application is registered."});
  r.push_back({"m365", {"GetApplications"}, 200, "M365ApplicationsAnswer", router::AnswerSchemaOf<m::ApplicationsAnswer>(),
               "The registered applications."});
  r.push_back({"m365", {"GetTenants"}, 200, "M365TenantsAnswer", router::AnswerSchemaOf<m::TenantsAnswer>(),
               "The connected tenants."});
  r.push_back({"m365", {"DeleteTenant"}, 204, "", {}, "The tenant is disconnected; no body."});
  // Tasks.
  r.push_back({"m365", {"CreateTask", "GetTask", "UpdateTask"}, 200, "M365TaskAnswer", router::AnswerSchemaOf<m::TaskAnswer>(),
               "The task; a task deleted here (its cloud copy kept) has no schedule, and \"expand\" (lastBackupTime, "
               "createdBy, userStatusCount, xqsBackupStatusCount, usage) says which further keys are filled."});
  r.push_back({"m365", {"GetTasks"}, 200, "M365TasksAnswer", router::AnswerSchemaOf<m::TasksAnswer>(),
               "The tasks, those deleted here included; \"expand\" as for one task."});
  r.push_back({"m365", {"UpdateTasksEncryption"}, 200, "M365TasksEncryptionAnswer", router::AnswerSchemaOf<m::TasksEncryptionAnswer>(),
               "Every task's change was made; the migrations of their data run on (realtime events tell their progress)."});
  r.push_back({"m365", {"UpdateTasksEncryption"}, 207, "M365TasksEncryptionAnswer", router::AnswerSchemaOf<m::TasksEncryptionAnswer>(),
               "Some of the tasks were changed: \"results\" says which, and why the others were not."});
  r.push_back({"m365", {"DeleteTask"}, 204, "", {}, "The task is deleted; no body."});
  r.push_back({"m365", {"UpdateTaskUserBackups"}, 204, "", {}, "The users' backups are switched; no body."});
  r.push_back({"m365", {"TriggerTaskBackup"}, 204, "", {}, "The backups were started; no body."});
  r.push_back({"m365", {"CancelTaskBackup"}, 204, "", {}, "The backups are being cancelled; no body."});
  r.push_back({"m365", {"DeleteTaskUserData"}, 204, "", {}, "The deletion of the user's data was started; no body."});
  // Protection.
  r.push_back({"m365", {"GetProtectionTimePoints"}, 200, "M365TimePointsAnswer", router::AnswerSchemaOf<m::TimePointsAnswer>(),
               "The task's backups counted by \"intervalSeconds\" (10800 by default) between \"from\" and \"to\", with its "
               "locks."});
  r.push_back({"m365", {"GetProtectionLocks"}, 200, "M365ProtectionLocksAnswer", router::AnswerSchemaOf<m::ProtectionLocksAnswer>(),
               "The task's protection locks."});
  r.push_back({"m365", {"PreviewProtectionLock"}, 200, "M365ProtectedUserCountAnswer",
               router::AnswerSchemaOf<m::ProtectedUserCountAnswer>(), "What a lock at \"time\" would keep."});
  r.push_back({"m365", {"CreateProtectionLock"}, 204, "", {}, "The lock is made; no body."});
  r.push_back({"m365", {"DeleteProtectionLock"}, 204, "", {},
               "The lock (without a lock id: every lock of the task) is gone, or there was none; no body."});
  r.push_back({"m365", {"TriggerConsoleRestore"}, 204, "", {}, "The tasks of the writable pools were recovered; no body."});
  // Cloud storage.
  r.push_back({"m365", {"GetServiceUserVersions"}, 200, "M365UserVersionsAnswer", router::AnswerSchemaOf<m::UserVersionsAnswer>(),
               "The user's backed-up versions of the service, in every task, here and in cloud storage."});
  r.push_back({"cloudstorage", {"GetXQSInfo"}, 200, "CloudStorageInfoAnswer", router::AnswerSchemaOf<m::CloudInfoAnswer>(),
               "The cloud storage subscription's state; a subscription that cannot be read answers 200 too, its \"status\" "
               "saying why."});
  r.push_back({"m365", {"GetXQSVersions"}, 200, "M365CloudVersionsAnswer", router::AnswerSchemaOf<m::CloudVersionsAnswer>(),
               "The task's versions in cloud storage."});
  r.push_back({"m365", {"CreateXQSRestore"}, 202, "M365CloudRestoreAnswer", router::AnswerSchemaOf<m::CloudRestoreAnswer>(),
               "The restore from cloud storage was started; its progress comes as realtime events."});
  r.push_back({"m365", {"CancelXQSRestore"}, 200, "M365CloudRestoreAnswer", router::AnswerSchemaOf<m::CloudRestoreAnswer>(),
               "The task's restore from cloud storage is cancelled."});
  r.push_back({"m365", {"DeleteTaskUserXQSData"}, 204, "", {}, "The deletion of the user's data in cloud storage was asked for; no body."});
  r.push_back({"m365", {"ListCloudTasks"}, 200, "M365CloudTasksAnswer", router::AnswerSchemaOf<m::CloudTasksAnswer>(),
               "The tasks in cloud storage that can be imported."});
  r.push_back({"m365", {"ImportCloudTask"}, 200, "M365ImportedTaskAnswer", router::AnswerSchemaOf<m::ImportedTaskAnswer>(),
               "The task is imported."});
  // Users.
  r.push_back({"m365", {"GetTaskUsers"}, 200, "M365TaskUsersAnswer", router::AnswerSchemaOf<m::TaskUsersAnswer>(),
               "The task's users with the state of their backups."});
  r.push_back({"m365", {"GetTenantUsers"}, 200, "M365TenantUsersAnswer", router::AnswerSchemaOf<m::TenantUsersAnswer>(),
               "A page of the tenant's users (\"offset\", \"limit\", in \"orderBy\" order), each with the tasks that back "
               "it up; with \"delta=true\" or a \"deltaToken\", the users changed since, and the token for the next "
               "changes."});
  // Browsing.
  r.push_back({"m365", {"GetOneDriveBrowseInfo", "GetMailboxBrowseInfo"}, 200, "M365BrowseInfoAnswer",
               router::AnswerSchemaOf<m::BrowseInfoAnswer>(), "The user and the backed-up versions of the service."});
  r.push_back({"m365", {"ListOneDriveFiles"}, 200, "M365DriveFilesAnswer", router::AnswerSchemaOf<m::DriveFilesAnswer>(),
               "A page of the folder's items (\"parentId\"; the drive's root without it) at the version, in \"orderBy\" "
               "order; \"nextToken\" asks for the next page."});
  r.push_back({"m365", {"GetOneDriveFileInfo"}, 200, "M365DriveFileDetailAnswer", router::AnswerSchemaOf<m::DriveFileDetailAnswer>(),
               "The item at the version, with its folders and, for a folder, its children by kind."});
  r.push_back({"m365", {"ListMailboxFolders"}, 200, "M365MailFoldersAnswer", router::AnswerSchemaOf<m::MailFoldersAnswer>(),
               "The mailbox's folders at the version."});
  r.push_back({"m365", {"ListMailboxMessages"}, 200, "M365MailMessagesAnswer", router::AnswerSchemaOf<m::MailMessagesAnswer>(),
               "A page of the folder's messages at the version, in \"orderBy\" order; \"nextToken\" asks for the next "
               "page."});
  r.push_back({"m365", {"GetMailboxMessage"}, 200, "M365MailMessageAnswer", router::AnswerSchemaOf<m::MailMessageAnswer>(),
               "The message at the version, with its body, recipients and attachments."});
  // Archives.
  r.push_back({"m365", {"CreateOneDriveArchive", "CreateMailboxArchive"}, 202, "M365ArchiveStartedAnswer",
               router::AnswerSchemaOf<m::ArchiveStartedAnswer>(),
               "The archive is being made; GET /api/v2/m365-backup/archives/{archiveId} follows it, realtime events tell "
               "its progress."});
  r.push_back({"m365", {"GetOneDriveArchiveStatus"}, 200, "M365ArchiveStatusAnswer", router::AnswerSchemaOf<m::ArchiveStatusAnswer>(),
               "The archive's state."});
  r.push_back({"m365", {"DeleteOneDriveArchive"}, 204, "", {}, "The archive is deleted; no body."});
  // Restorations.
  r.push_back({"m365", {"CreateOneDriveRestoration", "CreateRestoration"}, 201, "M365RestorationAnswer",
               router::AnswerSchemaOf<m::RestorationAnswer>(), "The restoration is made and queued."});
  r.push_back({"m365", {"CancelRestoration"}, 200, "M365RestorationAnswer", router::AnswerSchemaOf<m::RestorationAnswer>(),
               "The restoration is cancelled: its state now."});
  r.push_back({"m365", {"ListRestorations"}, 200, "M365RestorationListAnswer",
               json::object{{"type", "array"}, {"items", json::object{{"$ref", "#/components/schemas/M365RestorationAnswer"}}}},
               "The restorations (of the path's task, or of all), those of \"ids\" (comma-separated) only when given; "
               "\"includeScope=true\" adds each one's scope."});
}

}  // namespace tavix::api::openapi
