// The answer records of share links, remote backup and ACLs (src/internal/api/filesharing, remotebackup, acl).
#include "internal/api/acl/answers.h"
#include "internal/api/filesharing/answers.h"
#include "internal/api/item_answers.h"
#include "internal/api/openapi/answer_groups.h"
#include "internal/api/remotebackup/answers.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::openapi {

namespace {

namespace json = boost::json;
namespace router = pellix::http::router;

// All of these records leave the envelope flag off: the ACL operations answer their bodies bare,
// unlike most of the share link and backup answers further down.
void AddACLAnswers(std::vector<AnswerRecord>& r) {
  namespace acl = tavix::api::acl;
  r.push_back({"acl", {"getACLSettings"}, 200, "ACLSettingsAnswer", router::AnswerSchemaOf<acl::ACLSettingsAnswer>(),
               "Whether the Advanced ACL service is on."});
  r.push_back({"acl", {"getACLJobs"}, 200, "ACLJobListAnswer", router::AnswerSchemaOf<acl::ACLJobListAnswer>(),
               "Every job that matches \"type\", \"status\" and \"driveId\" (comma-separated lists; none: all), without "
               "paging; the drives' migrations are one job, \"serviceMigration\"."});
  // The fixed id is a contract with clients: it selects the service migration instead of an
  // ordinary job. It appears here as text alone, so a change of the id in the handler has to be
  // repeated in this description.
  r.push_back({"acl", {"getACLJob"}, 200, "ACLJobStateAnswer", router::AnswerSchemaOf<acl::ACLJobStateAnswer>(),
               "The job's state; the id ca2fa83d-8350-4fb8-9eaa-3493426c8944 reads the service migration, each drive's "
               "migration in \"subJobs\"."});
  r.push_back({"files", {"patchFileACL"}, 200, "ACLEntriesAnswer", router::AnswerSchemaOf<acl::ACLEntriesAnswer>(),
               "The item's inheritance is switched; its entries as they are now."});
  r.push_back({"users", {"getV2UserDriveACLs"}, 200, "PrincipalDriveACLsAnswer",
               router::AnswerSchemaOf<acl::PrincipalDriveACLsAnswer>(),
               "The user's explicit entries on the roots of the ACL-managed drives, with the user's effective rights there."});
  // Uses the same name and the same type as the user's record above, so both must go on sharing
  // one shape. Their texts differ in that the effective rights are mentioned for the user alone.
  r.push_back({"groups", {"getGroupDriveACLs"}, 200, "PrincipalDriveACLsAnswer",
               router::AnswerSchemaOf<acl::PrincipalDriveACLsAnswer>(),
               "The group's explicit entries on the roots of the ACL-managed drives."});
  // 202 means that the jobs were started, not that the entries are written. A request that changes
  // two drives yields two jobs, and a drive whose entries stay the same yields none; getACLJob
  // tells how each one stands.
  r.push_back({"users", {"putV2UserDriveACLs", "patchV2UserDriveACLs"}, 202, "PrincipalDriveJobsAnswer",
               router::AnswerSchemaOf<acl::PrincipalDriveJobsAnswer>(),
               "The jobs that write the user's entries were started, one a drive that changes."});
  r.push_back({"groups", {"putGroupDriveACLs", "patchGroupDriveACLs"}, 202, "PrincipalDriveJobsAnswer",
               router::AnswerSchemaOf<acl::PrincipalDriveJobsAnswer>(),
               "The jobs that write the group's entries were started, one a drive that changes."});
}

void AddShareLinkAnswers(std::vector<AnswerRecord>& r) {
  namespace fs = tavix::api::filesharing;
  const json::object kNull = NullSchema();
  // One list schema for the three searchResources records below, which all register it as
  // "SharedItemListAnswer". It describes the array in "data"; the "total" in their texts belongs
  // to the envelope.
  const json::object items{{"type", "array"}, {"items", router::AnswerSchemaOf<tavix::api::ItemAnswer>()}};
  r.push_back({"filesharing", {"disableFileSharing"}, 204, "", {},
               "File sharing is off: the links stay, and work again once it is switched on; no body."});
  r.push_back({"filesharing", {"patchFileSharingSettings"}, 204, "", {}, "The settings the body names are changed; no body."});
  r.push_back({"filesharing-public", {"getDriveInfo"}, 200, "GuestDriveInfoAnswer",
               router::AnswerSchemaOf<fs::GuestDriveInfoAnswer>(),
               "The daemon's version.", true});
  r.push_back({"filesharing-public", {"getLink"}, 200, "GuestLinkAnswer", router::AnswerSchemaOf<fs::GuestLinkAnswer>(),
               "The link as a guest sees it before signing in: how to sign in, and whether guests may upload.", true});
  // The family separates this guest operation from the signed-in one of the same name in the next
  // record. The schema is shared, so the difference, that owners are named for signed-in callers,
  // stands in the text.
  r.push_back({"filesharing-public", {"getLinkResource"}, 200, "ResourceAnswer",
               router::AnswerSchemaOf<tavix::api::ResourceAnswer>(),
               "The link's item (or the one the path names within it), a folder with its entries; paths open with the "
               "name of the link's own item.",
               true});
  r.push_back({"filesharing", {"getLinkResource"}, 200, "ResourceAnswer",
               router::AnswerSchemaOf<tavix::api::ResourceAnswer>(),
               "The link's item (or the one the path names within it), a folder with its entries, their owners named; "
               "paths open with the name of the link's own item.",
               true});
  r.push_back({"filesharing-public", {"searchResources"}, 200, "SharedItemListAnswer", items,
               "The items of the link's folder whose names match \"query\" (and \"type\"), at most 10,000; paths open "
               "with the name of the link's own item. \"total\" counts them.",
               true});
  r.push_back({"filesharing", {"searchResources"}, 200, "SharedItemListAnswer", items,
               "The items beneath \"location\" within the link whose names match \"query\" (and \"type\"), at most "
               "10,000, their owners named; paths open with the name of the link's own item. \"total\" counts them.",
               true});
  // Third search under the same schema name, with two differences a client has to know: results
  // are filtered by what the caller may see and carry web paths rather than paths that open with
  // the link's item, and the text states no cap of 10,000.
  r.push_back({"files", {"searchResources"}, 200, "SharedItemListAnswer", items,
               "The items beneath \"location\" whose names match \"query\" (and \"type\") that the caller may see, each "
               "by its web path; \"total\" counts them.",
               true});
  // The status and "ready" move together: 202 with false while the archive is being built, 200
  // with true once it is done. Both records use one schema, so a client can poll the same address
  // and read the same members until the status turns to 200.
  r.push_back({"filesharing-public", {"checkArchiveTaskStatus"}, 200, "ArchiveStatusAnswer",
               router::AnswerSchemaOf<fs::ArchiveStatusAnswer>(), "The archive is built: \"ready\" is true.", true});
  r.push_back({"filesharing-public", {"checkArchiveTaskStatus"}, 202, "ArchiveStatusAnswer",
               router::AnswerSchemaOf<fs::ArchiveStatusAnswer>(),
               "The archive is being built: \"ready\" is false, \"progress\" tells how far it got.", true});
  // Runs three times and adds two records a turn, six in all, because the archive operations have
  // the same names and answers in each family. The views point at string literals, which live as
  // long as the program, so a record may keep one after the loop ends.
  for (std::string_view family : {"files", "filesharing", "filesharing-public"}) {
    r.push_back({family, {"createArchive"}, 202, "NullAnswer", kNull,
                 "The archive is being built; \"Location\" is where it is fetched (and its state read) once built. The "
                 "answer is null."});
    r.push_back({family, {"deleteArchive"}, 200, "NullAnswer", kNull, "The archive is deleted; the answer is null."});
  }
  // First step of a guest's upload. The client has to keep both headers, because the check and the
  // write below are made at that address with that key.
  r.push_back({"filesharing-public", {"createGuestUpload"}, 201, "", {},
               "A resumable (tus 1.0.0) upload into the link's folder is made: \"Location\" is its address and "
               "\"X-Upload-Key\" the key its later requests carry. No body."});
  // Lets a broken upload go on where it stopped: with "Upload-Length" 1000 and "Upload-Offset"
  // 400, the next write starts at byte 400 and 600 bytes are left. The figures travel in headers,
  // so the record has no schema.
  r.push_back({"filesharing-public", {"checkGuestUpload"}, 200, "", {},
               "\"Upload-Offset\" tells how many bytes the upload holds, \"Upload-Length\" its size. No body."});
  r.push_back({"filesharing-public", {"patchGuestUpload"}, 204, "", {},
               "The bytes are written: \"Upload-Offset\" tells how many the upload holds now. No body."});
}

void AddRemoteBackupAnswers(std::vector<AnswerRecord>& r) {
  namespace rb = tavix::api::remotebackup;
  const json::object kDone = DoneSchema();
  const json::object kNull = NullSchema();
  // Takes the item schema by value and moves it into the list. The callers pass temporaries, so
  // the schema tree is not copied on the way.
  auto list_of = [](json::object item) { return json::object{{"type", "array"}, {"items", std::move(item)}}; };
  r.push_back({"backup", {"createTask"}, 200, "RemoteTaskAnswer", router::AnswerSchemaOf<rb::RemoteTaskAnswer>(),
               "The task is made: its detail.", true});
  r.push_back({"backup", {"getTask"}, 200, "RemoteTaskAnswer", router::AnswerSchemaOf<rb::RemoteTaskAnswer>(),
               "The task's detail.", true});
  r.push_back({"backup", {"patchTask"}, 200, "RemoteTaskAnswer", router::AnswerSchemaOf<rb::RemoteTaskAnswer>(),
               "The task is changed: its detail.", true});
  // Wraps the very schema that createTask, getTask and patchTask answer, so a member added to
  // RemoteTaskAnswer appears in the list and in the single task alike.
  r.push_back({"backup", {"getTasks"}, 200, "RemoteTaskListAnswer", list_of(router::AnswerSchemaOf<rb::RemoteTaskAnswer>()),
               "Every remote backup task, each as GET /api/v1/remote-backup/tasks/{taskId} answers it; \"total\" counts them.",
               true});
  // Seven operations share one record as their answers do not differ. One that starts to return
  // something of its own has to leave this list and get a separate record, or the document would
  // go on promising "OK".
  r.push_back({"backup",
               {"deleteTask", "checkTask", "runTask", "stopTask", "operateBatchTasks", "removeDstDirRenameRequiredAlert",
                "deleteAccount"},
               200, "DoneAnswer", kDone, "Done: \"data\" is \"OK\".", true});
  r.push_back({"backup", {"listAccounts"}, 200, "RemoteAccountListAnswer",
               list_of(router::AnswerSchemaOf<rb::RemoteAccountAnswer>()),
               "The accounts (the caller's own with \"mine=true\"; of the \"remoteTypes\" named); \"total\" counts them.",
               true});
  // Answers one entry of the listAccounts list in the same shape, so a client can replace its copy
  // of the account with this one after a check.
  r.push_back({"backup", {"checkAccountStatus"}, 200, "RemoteAccountAnswer", router::AnswerSchemaOf<rb::RemoteAccountAnswer>(),
               "The account as its check left it: \"status\" tells whether it works.", true});
  r.push_back({"backup", {"getRemoteBackupScheduleOverview"}, 200, "BackupScheduleOverviewAnswer",
               router::AnswerSchemaOf<rb::ScheduleOverviewAnswer>(), "The backup calendar: the runs made and the runs to come.",
               true});
  r.push_back({"backup", {"getRemoteBackupRegionList"}, 200, "DestinationRegionsAnswer",
               router::AnswerSchemaOf<rb::DestinationRegionsAnswer>(), "The regions a bucket of S3 or Wasabi may be made in.",
               true});
  r.push_back({"backup", {"listRemoteBackupServerDir"}, 200, "DestinationEntryListAnswer",
               list_of(router::AnswerSchemaOf<rb::DestinationEntryAnswer>()),
               "The folders at the path of the destination (a bucket store's root: its buckets); \"total\" counts them.", true});
  r.push_back({"backup", {"connectRemoteBackupServer"}, 200, "RemoteConnectedAnswer",
               router::AnswerSchemaOf<rb::RemoteConnectedAnswer>(), "The destination answers: its name.", true});
  // The 400 for destinations without buckets is told in the text of the success record; it has no
  // record of its own in this group. The quoted message therefore has to be kept in step with the
  // handler by hand.
  r.push_back({"backup", {"createRemoteBackupBucket"}, 200, "NullAnswer", kNull,
               "The bucket is made; the answer is null. Only object stores (S3, Wasabi, B2) hold buckets: another "
               "destination is refused with 400, \"destination does not hold buckets\"."});
  r.push_back({"backup", {"inheritanceInfo"}, 200, "InheritanceInfoAnswer", router::AnswerSchemaOf<rb::InheritanceInfoAnswer>(),
               "Where this console's settings were last restored from."});
  // The inheritance operations, this one and inheritanceInfo, answer bare bodies, so the envelope
  // flag is left off although most records of the "backup" family set it.
  r.push_back({"backup", {"decideInheritanceComplete"}, 200, "InheritanceCompleteAnswer",
               router::AnswerSchemaOf<rb::InheritanceCompleteAnswer>(),
               "The cloud backup tasks waiting for their inheritance are taken as inherited: their schedules run again."});
}

}  // namespace

// The single entry point of this group; the three helpers above are local to the file. Each one
// just appends to r, so records already in the vector stay in place, and calling this twice on one
// vector would enter every record twice.
void AddSharingAnswers(std::vector<AnswerRecord>& r) {
  AddACLAnswers(r);
  AddShareLinkAnswers(r);
  AddRemoteBackupAnswers(r);
}

}  // namespace tavix::api::openapi
