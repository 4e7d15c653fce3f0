/*
 * Runs the importer through its public calls and checks what ends up in the database, the pool
 * folder, the sink and the log. The helpers put task, state and snapshot objects into the
 * fixture's cloud storage under the keys the importer reads. Each test then lists, imports or
 * recovers, and compares the rows. Two tests also compare the number of storage calls, to show
 * that nothing was read.
 */
#include "pkg/protect/m365backup/cloudtasks/importer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "pellix/testing/matchers.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/metadata.h"
#include "pkg/protect/m365backup/cloudtasks/fixture_test.h"

namespace tavix::m365backup::cloudtasks {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test a new importer wired to the fixture's storage, store, manager and sink. Wake-ups
// of the deletion worker are counted in wakes_, so a test can tell how often the importer asked
// for one.
class CloudImportTest : public testing::CloudTasksTest {
 protected:
  void SetUp() override {
    // Has to come first: the importer below takes the shared objects that the base fixture holds.
    CloudTasksTest::SetUp();
    importer_ = std::make_unique<CloudTaskImporter>(CloudTaskImporterOptions{
        .storage = cloud_ptr_,
        .store = store_,
        .tasks = manager_,
        .logger = logger_,
        .reports = sink_,
        .wake_deletions = [this] { ++wakes_; },
    });
  }

  // The task object of a task of the tenant in cloud storage.
  Uuid PutTask(std::string tenant, std::string name, bool deleting = false) {
    const Uuid id = tvorm::NewUuid();
    cloudmeta::CloudMetadataTaskBody b;
    b.id = tvorm::ToString(id);
    b.name = std::move(name);
    b.tenant_id = std::move(tenant);
    b.tenant_name = "Contoso";
    // Differs from the pool the tests ask for, so an import that took the pool from the metadata
    // would be noticed.
    b.storage_pool_id = "old-pool";
    b.services = {1, 2};
    b.schedule = cloudmeta::CloudMetadataSchedule{.type = "daily", .time = 120};
    b.retention_policy = cloudmeta::CloudMetadataRetention{.keep_count = 7};
    b.auto_enable_new_users = true;
    b.cloud_backup_enabled = true;
    // A random creator that must not reach the imported task; the import test expects none, as its
    // request names nobody.
    b.created_by_user_id = tvorm::ToString(tvorm::NewUuid());
    cloud_.Put(TaskMetadataKey(id), boost::json::serialize(boost::json::value_from(b)));
    // The importer goes by the existence of the marker key and does not read its content. The task
    // object stays in place, so a refusal must come from the marker.
    if (deleting) cloud_.Put(TaskDeletionMarkerKey(id), "");
    return id;
  }

  // Writes one state object by hand as JSON, so a test can give combinations such as a status
  // without a time or a version without a record. The file name joins type, user and service, so
  // each combination gets its own object.
  void PutState(const Uuid& task, std::string_view entity_type, const std::string& user, std::string_view service,
                std::uint64_t latest, std::string status, std::string time = "", std::string code = "",
                bool enabled = true) {
    boost::json::object o{{"task_id", tvorm::ToString(task)},
                          {"entity_type", entity_type},
                          {"entity_id", user},
                          {"service", service},
                          {"enabled", enabled},
                          {"latest_version", latest},
                          {"user", boost::json::object{{"user_principal_name", user + "@contoso.com"},
                                                       {"display_name", "User " + user},
                                                       {"deleted", false}}}};
    boost::json::object x{{"status", status}};
    // Code and time are left out when empty, so the importer meets a missing member and not an
    // empty one.
    if (!code.empty()) x["error_code"] = code;
    if (!time.empty()) x["time"] = time;
    o["xqs_backup_status"] = x;
    cloud_.Put(TaskRootKey(task) + "metadata/backup-states/" + std::string(entity_type) + "|" + user + "|" +
                   std::string(service) + ".json",
               boost::json::serialize(o));
  }

  // Writes the record of one snapshot version, at the key VerifyLatestVersions looks up. Leaving
  // this call out is how a test makes a version go missing.
  void PutMeta(const Uuid& task, const std::string& user, M365Service service, std::uint64_t v, std::string_view status,
               std::string created) {
    CloudSnapshotMeta m;
    m.version_id = v;
    m.type = std::string(kCloudSnapshotFull);
    m.status = std::string(status);
    m.created_at = std::move(created);
    cloud_.Put(*XQSKeyBuilder(task, EntityType::kUser, user, service).SnapshotVersionMetaKey(v),
               EncodeCloudSnapshotMeta(m));
  }

  // The pointer refers into the given vector and lasts as long as that does; nullptr means there
  // is no such row.
  const CloudBackupState* Row(const std::vector<CloudBackupState>& rows, std::string_view user, M365Service s) {
    for (const auto& r : rows) {
      if (r.entity_id == user && r.service == s) return &r;
    }
    return nullptr;
  }

  static pellix::Context Ctx() { return pellix::Context::Background(); }

  int wakes_ = 0;
  std::unique_ptr<CloudTaskImporter> importer_;
};

// Four objects lie under the prefix and one may be offered: the others fall away for a foreign
// tenant, a deletion marker and a body that cannot be used.
TEST_F(CloudImportTest, ListingOffersTasksOfLocalTenantsNotBeingDeleted) {
  const auto a = PutTask("tenant-a", "Mine");
  PutTask("tenant-b", "Theirs");
  PutTask("tenant-a", "Going", /*deleting=*/true);
  cloud_.Put(std::string(kXQSTaskMetadataPrefix) + "broken.json", R"({"id":"x","services":[1]})");
  auto got = importer_->ListCloudTasks(Ctx());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (CloudTaskListing{tvorm::ToString(a), "Mine", "tenant-a", "Contoso", {1, 2}}));
  // Compares the exact text, which fixes the key names and their order as well as the values.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from((*got)[0])),
            fmt::format(R"({{"cloudTaskId":"{}","name":"Mine","tenantId":"tenant-a","tenantName":"Contoso",)"
                        R"("services":[1,2]}})",
                        tvorm::ToString(a)));
  // The broken object must leave a trace in the log and must not fail the listing.
  EXPECT_TRUE(Logged("cloud import: skip m365backup/metadata/tasks/broken.json"));
}

TEST_F(CloudImportTest, NoRegisteredTenantReadsNothing) {
  // Removes the tenants the fixture registers, so the importer has nobody to list tasks for.
  ExecScript("TRUNCATE m365_applications");
  PutTask("tenant-a", "Mine");
  // Counted after the task was put, so that just the importer's own requests could change the
  // number.
  const auto calls = cloud_.Calls().size();
  auto got = importer_->ListCloudTasks(Ctx());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(cloud_.Calls().size(), calls);
}

// Takes one task through the whole import, with a state for each way a result can be read: a
// confirmed version, a version that has to be rescanned, a copy cut off, a deletion and an entity
// that is not a user.
TEST_F(CloudImportTest, ImportRecreatesTaskUsersAndStates) {
  const auto id = PutTask("tenant-a", "Mine");
  InsertUser(MakeUser("tenant-a", "u1", "u1@contoso.com"));
  // u1 drive: its latest record exists and says success.
  PutState(id, "user", "u1", "drive", 3, "success", "2026-03-01T02:00:00Z");
  PutMeta(id, "u1", M365Service::kDrive, 3, kCloudSnapshotCompleted, "2026-03-01T02:00:00Z");
  // u1 mailbox: the latest record is gone; the highest left (4) is still in progress.
  PutState(id, "user", "u1", "mailbox", 5, "");
  // Versions 2 and 4 exist but the state names 5, so the rescan has to find 4. The state has no
  // status either, so it must come from record 4, which is in progress.
  PutMeta(id, "u1", M365Service::kMailbox, 2, kCloudSnapshotCompleted, "2026-02-01T00:00:00Z");
  PutMeta(id, "u1", M365Service::kMailbox, 4, kCloudSnapshotInProgress, "2026-03-05T00:00:00Z");
  // u2 drive: a copy cut off, without code and with a time that does not parse.
  PutState(id, "user", "u2", "drive", 0, "inProgress", "yesterday");
  // u3 drive: being deleted, nothing left.
  PutState(id, "user", "u3", "drive", 9, "dataDeleting", "2026-03-02T00:00:00Z");
  // Not a user service: read, not imported.
  PutState(id, "group", "g1", "drive", 1, "success");

  auto got = importer_->ImportCloudTask(Ctx(), {.cloud_task_id = tvorm::ToString(id), .storage_pool_id = "pool-1"});
  ASSERT_TRUE(got) << got.error().message();
  // Five state objects were read, the group's included. Two users were added, u2 and u3, as u1 was
  // already there.
  EXPECT_EQ(*got, (ImportCloudTaskResult{.task_id = tvorm::ToString(id), .enrolled_users = 5, .inserted_users = 2}));

  auto task = store_->GetTask(tvorm::ToString(id));
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->name, "Mine");
  EXPECT_EQ(task->storage_pool_id, "pool-1");
  EXPECT_TRUE(task->cloud_backup_enabled);
  EXPECT_TRUE(task->auto_enable_new_users);
  ASSERT_TRUE(task->schedule);
  EXPECT_EQ(task->schedule->time.value, 120);
  ASSERT_TRUE(task->retention_policy);
  EXPECT_EQ(task->retention_policy->keep_count, 7);
  EXPECT_FALSE(task->created_by_user_id);  // the request named nobody
  ASSERT_TRUE(task->cloud_sync_at);
  // The latest dated status: the mailbox's, taken from its record; a deletion time does not count.
  EXPECT_EQ(tvorm::FormatTimestamp(*task->cloud_sync_at).substr(0, 19), "2026-03-05 00:00:00");

  auto states = States(id);
  // Five objects give four states, because the group's object is dropped.
  ASSERT_EQ(states.size(), 4u);
  // Local states come in idle even where the cloud result is a success or a failure; that result
  // is checked in the cloud-copy rows further down.
  for (const auto& s : states) EXPECT_EQ(s.status, Status::kIdle);
  EXPECT_EQ(states[0].latest_version, 3u);  // u1 drive
  EXPECT_EQ(states[1].latest_version, 4u);  // u1 mailbox, rescanned
  EXPECT_EQ(states[3].latest_version, 0u);  // u3

  auto rows = CloudStates(id);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(Row(rows, "u1", M365Service::kDrive)->status, Status::kSucceeded);
  EXPECT_EQ(Row(rows, "u1", M365Service::kMailbox)->status, Status::kFailed);  // from the in-progress record
  EXPECT_EQ(Row(rows, "u2", M365Service::kDrive)->status, Status::kFailed);
  // The state had no error code, so the importer filled in the internal one.
  EXPECT_EQ(Row(rows, "u2", M365Service::kDrive)->last_error.String(), "internal");
  EXPECT_TRUE(Row(rows, "u3", M365Service::kDrive)->data_deleting_at);
  // A deletion is not a result: it sets its own time and leaves the status idle.
  EXPECT_EQ(Row(rows, "u3", M365Service::kDrive)->status, Status::kIdle);

  // Users missing here come in as deleted users of the tenant.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users WHERE deleted AND tenant_id = 'tenant-a'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users WHERE user_id = 'u2' AND display_name = 'User u2'"), 1);
  // The pool holds the task; the reporter and the deletion worker were told.
  EXPECT_TRUE(std::filesystem::exists(root_ / "pool-1" / ".m365_backups" / "tasks" / tvorm::ToString(id)));
  EXPECT_THAT(sink_->Calls(), ElementsAre("synced " + tvorm::ToString(id)));
  // Checked before the second import, so it stands for the single wake-up after the commit.
  EXPECT_EQ(wakes_, 1);

  // Twice: the store refuses and nothing more is created.
  auto again = importer_->ImportCloudTask(Ctx(), {.cloud_task_id = tvorm::ToString(id), .storage_pool_id = "pool-1"});
  // The store's own error has to come through unchanged, so that callers can recognise it.
  EXPECT_THAT(again, pellix::testing::ErrorIs(kErrImportedTaskAlreadyExists));
  EXPECT_EQ(States(id).size(), 4u);
}

// Goes through the refusals in the order in which ImportCloudTask can meet them less strictly:
// some fail on the request itself, others on cloud storage or in the store. No case may leave a
// task row behind.
TEST_F(CloudImportTest, RefusedImports) {
  const auto going = PutTask("tenant-a", "Going", /*deleting=*/true);
  const auto foreign = PutTask("tenant-x", "Foreign");
  struct Case {
    std::string name;
    ImportCloudTaskRequest req;
    const pellix::Sentinel* sentinel;
    std::string text;
  };
  // The case without a pool names a task under deletion, yet expects the error about required ids,
  // which shows that the request is checked before storage is asked. The foreign task has valid
  // metadata and is refused by the store.
  const std::vector<Case> cases{
      {"no id", {.cloud_task_id = "", .storage_pool_id = "pool-1"}, &kErrInvalidCloudTaskID,
       "invalid cloudTaskId: cloudTaskId and storagePoolId are required"},
      {"no pool", {.cloud_task_id = tvorm::ToString(going), .storage_pool_id = ""}, &kErrInvalidCloudTaskID,
       "invalid cloudTaskId: cloudTaskId and storagePoolId are required"},
      {"not a uuid", {.cloud_task_id = "../../etc", .storage_pool_id = "pool-1"}, &kErrInvalidCloudTaskID,
       "invalid cloudTaskId: "},
      {"being deleted", {.cloud_task_id = tvorm::ToString(going), .storage_pool_id = "pool-1"},
       &kErrCloudTaskBeingDeleted, "cloud task is being deleted"},
      {"unregistered tenant", {.cloud_task_id = tvorm::ToString(foreign), .storage_pool_id = "pool-1"},
       &kErrNoApplicationForTenant, "no M365 application registered for tenant"},
      {"missing", {.cloud_task_id = tvorm::ToString(tvorm::NewUuid()), .storage_pool_id = "pool-1"}, nullptr,
       "fetch cloud task metadata: download "},
  };
  for (const auto& c : cases) {
    auto got = importer_->ImportCloudTask(Ctx(), c.req);
    ASSERT_FALSE(got) << c.name;
    // A missing object has no sentinel of its own, so that case is checked by its text alone.
    if (c.sentinel) {
      EXPECT_TRUE(pellix::Is(got.error(), *c.sentinel)) << c.name << ": " << got.error().message();
    }
    EXPECT_THAT(got.error().message(), HasSubstr(c.text)) << c.name;
  }
  // Covers all the cases at once, including the foreign tenant, which got as far as the store's
  // transaction.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 0);
}

// Covers a task that exists here with backup states but no cloud-copy rows: the first call builds
// the rows, the second finds nothing lacking.
TEST_F(CloudImportTest, RecoveryRebuildsMissingRowsOnly) {
  auto t = MakeTask("tenant-a");
  InsertState(t.id, "u1", M365Service::kDrive);
  InsertState(t.id, "u2", M365Service::kDrive);
  PutState(t.id, "user", "u1", "drive", 3, "success", "2026-03-01T02:00:00Z");
  PutMeta(t.id, "u1", M365Service::kDrive, 3, kCloudSnapshotCompleted, "2026-03-01T02:00:00Z");
  // Version 0 skips the record lookup, so status, time and code come straight from the state
  // object. The code is a known one and must be kept, not replaced by internal.
  PutState(t.id, "user", "u2", "drive", 0, "failed", "2026-03-03T00:00:00Z", "xqsSync");

  ASSERT_THAT(importer_->RecoverCloudBackupStates(Ctx(), t.id), pellix::testing::IsOk());
  auto rows = CloudStates(t.id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Row(rows, "u1", M365Service::kDrive)->status, Status::kSucceeded);
  EXPECT_EQ(Row(rows, "u2", M365Service::kDrive)->last_error.String(), "xqsSync");
  EXPECT_EQ(wakes_, 1);

  // Every row present with a result: nothing is read.
  const auto calls = cloud_.Calls().size();
  // The second call has to succeed on the local check alone, so the number of storage calls stays
  // the same.
  ASSERT_THAT(importer_->RecoverCloudBackupStates(Ctx(), t.id), pellix::testing::IsOk());
  EXPECT_EQ(cloud_.Calls().size(), calls);
}

TEST_F(CloudImportTest, RecoveryReportsUnresolvedStatuses) {
  auto t = MakeTask("tenant-a");
  InsertState(t.id, "u1", M365Service::kDrive);
  // A version whose record cannot be read: the row is written, the task tried again later.
  PutState(t.id, "user", "u1", "drive", 4, "");
  // The record exists, so its stat succeeds and no rescan starts; reading it then fails and the
  // status stays empty.
  cloud_.Put(*XQSKeyBuilder(t.id, EntityType::kUser, "u1", M365Service::kDrive).SnapshotVersionMetaKey(4), "not json");
  auto st = importer_->RecoverCloudBackupStates(Ctx(), t.id);
  ASSERT_FALSE(st);
  // One state has version 4 and no status, which gives the count of 1 in the message.
  EXPECT_EQ(st.error().message(), "1 xqs statuses unresolved");
  // The row is there despite the error, because recovery writes its rows before it reports what
  // stayed unresolved.
  EXPECT_EQ(CloudStates(t.id).size(), 1u);
}

}  // namespace
}  // namespace tavix::m365backup::cloudtasks
