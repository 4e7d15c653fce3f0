// The backup notification kinds: remote backup runs, sign-ins and destination renames;
// Microsoft 365 archives, encryption migrations and restorations; cloud-storage status,
// archives, wipes and restorations. Names, recipients and body keys against the real
// database, then the cloud notifiers and the restore hook sending at once to connected
// clients.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/m365backup/restoration.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/model/remote_backup.h"
#include "internal/model/shared_drive.h"
#include "internal/notification/cloud_notifiers.h"
#include "internal/notification/manager.h"
#include "internal/notification/notificationtest/clients.h"
#include "internal/notification/notificationtest/quiet_deps.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;
using notificationtest::BodyKeys;
using model::Uuid;
using notificationtest::Decode;
using notificationtest::FakeClients;

// SetUp puts kBoss in the managers group and leaves kAnn outside it, so the recipient list shows
// which rule applied: kBoss alone means the event was addressed to the administrators, kAnn alone
// means it was addressed to the user named in the call.
const std::string kBoss = "3f1e2d3c-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kAnn = "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a";
const std::string kTask = "5b2d7c1e-9a3f-4e6d-8c5b-1a2b3c4d5e6f";


// Key lists are compared as whole vectors, so both sides need one order. Sorting a copy here lets
// a case list its keys in any order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class BackupKindsTest : public model::modeltest::MigratedTest {
 protected:
  // The base class has to prepare the database before these statements run. TRUNCATE with CASCADE
  // also empties the tables that refer to these three, so every test starts with exactly two
  // users, one manager and one task.
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("TRUNCATE groups_users, users, remote_backup_tasks CASCADE");
    Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'boss'), ($2::uuid, 'ann')", kBoss, kAnn);
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)",
         tvorm::ToString(model::kManagerGroupID), kBoss);
    // The remote type 'b2' is the value to remember in this row: a failed-run notification is
    // given only the task id, and the tests expect it to find this type by reading the row.
    Exec("INSERT INTO remote_backup_tasks (id, name, remote_type, remote_ip, remote_port, remote_username, "
         "schedule_interval, schedule_weekdays, schedule_monthdays, schedule_first_run_time, schedule_last_run_time, "
         "schedule_enable, keep_destination_data, source_dirs, destination_dir, destination_dir_conflicted, "
         "destination_dir_rename_required, destination_dir_rename_skipped) VALUES "
         "($1::uuid, 'Nightly', 'b2', '', 0, '', 0, '', '', '', '', false, false, '', '', false, false, false)",
         kTask);
  }
  // Runs fn while every query on groups_users fails. Deleting the rows would not do the same,
  // because an empty table is still read successfully and simply has no managers. A failed ASSERT
  // inside fn returns from fn only, so the table still gets its name back for the tests that
  // follow.
  void WithoutManagersGroup(const std::function<void()>& fn) {
    Exec("ALTER TABLE groups_users RENAME TO groups_users_away");
    fn();
    Exec("ALTER TABLE groups_users_away RENAME TO groups_users");
  }
  // Builds a finished run of the seeded task. The status is "failed" even when the run is used for
  // a partial success, so the event name has to come from the Manager method called and not from
  // this field.
  static model::RemoteBackupTaskRun Run(std::vector<std::string> codes, bool with_report) {
    model::RemoteBackupTaskRun run;
    run.task_id = tvorm::ParseUuid(kTask).value();
    run.status = "failed";
    run.error_codes.items = std::move(codes);
    // Without with_report the report stays unset, and the "report" key is then expected to be
    // absent from the body.
    if (with_report) run.report = tvorm::Json{json::object{{"progress", 40.5}}};
    return run;
  }

  // This manager has no clients, so tests using it look at the events a notification holds and not
  // at delivery. The initializer runs when the fixture is constructed, before SetUp, so Db() must
  // already be callable then.
  Manager m_{notificationtest::Quiet(Deps{.clients = nullptr, .db = Db()})};
};

// One row of a table test. The notification is made by a function and not stored ready-made, so
// that Check can build it with its own manager and inside the trace that names the row.
struct Case {
  std::string what;
  std::function<NotificationPtr(Manager&)> make;
  std::string name;
  std::vector<std::string> to;  // empty with to_all: every client
  std::vector<std::string> keys;
  bool to_all = false;
};

// Makes each case's notification and compares its single event in full. The key comparison is
// exact: an extra key fails just as a missing one does, which is how the cases prove that optional
// fields are left out.
void Check(Manager& m, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto events = c.make(m)->Events();
    // The lines below index events[0], so a wrong count must stop here. ASSERT leaves Check
    // altogether, and the remaining cases of the table are then not run.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Name(), c.name);
    EXPECT_EQ(events[0].ToAll(), c.to_all);
    EXPECT_EQ(events[0].To(), c.to);
    EXPECT_EQ(BodyKeys(events[0].Body()), Sorted(c.keys));
  }
}

// The rows come in pairs that show which fields are optional. An empty task name, for example,
// removes "taskName", and a run without codes has no "errorCode". Run events go to kBoss, while
// sign-in events go to the user whose id is passed.
TEST_F(BackupKindsTest, RemoteBackupKinds) {
  // The sign-in lambdas capture this and account by reference. That holds because Check calls
  // every lambda before this test body ends.
  const Uuid ann = tvorm::ParseUuid(kAnn).value();
  const Uuid account = tvorm::ParseUuid("11111111-2222-4333-8444-555555555555").value();
  Check(m_, {
      {"started", [](Manager& m) { return m.NewRemoteBackupTaskRunStartedNotification(kTask, "Nightly"); },
       "REMOTE_BACKUP_TASK_RUN_STARTED", {kBoss}, {"taskID", "taskName"}},
      {"started without a name",
       [](Manager& m) { return m.NewRemoteBackupTaskRunStartedNotification(kTask, ""); },
       "REMOTE_BACKUP_TASK_RUN_STARTED", {kBoss}, {"taskID"}},
      {"succeeded", [](Manager& m) { return m.NewRemoteBackupTaskRunSucceededNotification(kTask, "Nightly"); },
       "REMOTE_BACKUP_TASK_RUN_SUCCEEDED", {kBoss}, {"taskID", "taskName"}},
      {"progress with its figures",
       [](Manager& m) {
         return m.NewRemoteBackupTaskRunProgressNotification(kTask, "Nightly", std::chrono::milliseconds(90'500), 2e6,
                                                             40, "a/b.txt");
       },
       "REMOTE_BACKUP_TASK_RUN_PROGRESS", {kBoss}, {"taskID", "taskName", "eta", "speed", "progress", "currentItems"}},
      {"progress without an estimate or an item",
       [](Manager& m) {
         // A missing estimate and an empty item are treated differently: "eta" stays in the body,
         // while "currentItems" disappears. The zero speed and zero progress are still sent.
         return m.NewRemoteBackupTaskRunProgressNotification(kTask, "Nightly", std::nullopt, 0, 0, "");
       },
       "REMOTE_BACKUP_TASK_RUN_PROGRESS", {kBoss}, {"taskID", "taskName", "eta", "speed", "progress"}},
      {"failed with codes and a report",
       [](Manager& m) { return m.NewRemoteBackupTaskRunFailedNotification(kTask, "Nightly", Run({"E1", "E2"}, true)); },
       "REMOTE_BACKUP_TASK_RUN_FAILED", {kBoss}, {"taskID", "taskName", "remoteType", "errorCode", "report"}},
      {"failed without codes",
       [](Manager& m) { return m.NewRemoteBackupTaskRunFailedNotification(kTask, "", Run({}, false)); },
       "REMOTE_BACKUP_TASK_RUN_FAILED", {kBoss}, {"taskID", "taskName", "remoteType"}},
      {"partially successful",
       [](Manager& m) {
         return m.NewRemoteBackupTaskRunPartiallySuccessfulNotification(kTask, "Nightly", Run({"E1"}, false));
       },
       "REMOTE_BACKUP_TASK_RUN_PARTIALLY_SUCCESSFUL", {kBoss}, {"taskID", "taskName", "remoteType", "errorCode"}},
      {"sign-in succeeded",
       [&](Manager& m) {
         return m.NewRemoteBackupDeviceAuthSucceededNotification(ann, "oneDrive", "d1", "r1", "ann@example.com", account);
       },
       "REMOTE_BACKUP_DEVICE_AUTH_SUCCEEDED", {kAnn},
       {"remoteType", "deviceAuthID", "remoteID", "oauth2Account", "accountID"}},
      {"sign-in failed",
       [&](Manager& m) { return m.NewRemoteBackupDeviceAuthFailedNotification(ann, "googleDrive", "d1", "TIMEOUT"); },
       "REMOTE_BACKUP_DEVICE_AUTH_FAILED", {kAnn}, {"remoteType", "deviceAuthID", "errorCode"}},
      {"sign-in failed, empty texts left out",
       [&](Manager& m) { return m.NewRemoteBackupDeviceAuthFailedNotification(ann, "", "", ""); },
       "REMOTE_BACKUP_DEVICE_AUTH_FAILED", {kAnn}, {}},
  });
}

// Checks the values behind the keys. The steps depend on their order: the type is read first while
// the task row exists, then after the row is deleted, and last while the table itself is away.
TEST_F(BackupKindsTest, RemoteBackupBodies) {
  auto failed = m_.NewRemoteBackupTaskRunFailedNotification(kTask, "Nightly", Run({"E1", "E2"}, true))->Events();
  ASSERT_EQ(failed.size(), 1u);
  const auto& body = failed[0].Body().as_object();
  EXPECT_EQ(body.at("errorCode"), "E1") << "the first code";
  EXPECT_EQ(body.at("remoteType"), "b2") << "read from the task";
  EXPECT_EQ(body.at("report").at("progress"), 40.5);
  // A partial success does not read the task: its remote type is sent empty.
  auto partial = m_.NewRemoteBackupTaskRunPartiallySuccessfulNotification(kTask, "N", Run({}, false))->Events();
  EXPECT_EQ(partial[0].Body().at("remoteType"), "");
  // A task that is gone has an empty type; a read that fails gives "unknown".
  Exec("DELETE FROM remote_backup_tasks");
  // The table is still there, so the lookup succeeds and finds nothing, which gives an empty type.
  EXPECT_EQ(m_.NewRemoteBackupTaskRunFailedNotification(kTask, "N", Run({}, false))->Events()[0].Body().at("remoteType"),
            "");
  // Renaming the table makes the lookup itself fail, which is the case reported as "unknown". The
  // event is fully made before the name is put back, and the name is put back before the result is
  // checked.
  Exec("ALTER TABLE remote_backup_tasks RENAME TO remote_backup_tasks_away");
  auto unknown = m_.NewRemoteBackupTaskRunFailedNotification(kTask, "N", Run({}, false))->Events();
  Exec("ALTER TABLE remote_backup_tasks_away RENAME TO remote_backup_tasks");
  EXPECT_EQ(unknown[0].Body().at("remoteType"), "unknown");

  auto progress = m_.NewRemoteBackupTaskRunProgressNotification(kTask, "N", std::chrono::milliseconds(90'500), 1024,
                                                                 55.5, "a.txt")
                      ->Events();
  // The estimate goes in as milliseconds and comes out as seconds with the fraction kept: 90500 ms
  // becomes 90.5.
  EXPECT_EQ(progress[0].Body().at("eta"), 90.5);
  // The single item name is wrapped in an array of objects, so a client reads a list even for one
  // file.
  EXPECT_EQ(progress[0].Body().at("currentItems"), (json::array{json::object{{"name", "a.txt"}}}));
  auto no_eta = m_.NewRemoteBackupTaskRunProgressNotification(kTask, "N", std::nullopt, 0, 0, "")->Events();
  // Null is a value here, not an absent key: at() would throw if "eta" had been left out.
  EXPECT_TRUE(no_eta[0].Body().at("eta").is_null());
}

TEST_F(BackupKindsTest, RunsGoToNobodyWhenTheAdministratorsCannotBeRead) {
  WithoutManagersGroup([&] {
    auto events = m_.NewRemoteBackupTaskRunStartedNotification(kTask, "Nightly")->Events();
    ASSERT_EQ(events.size(), 1u) << "the event is still made";
    // Events meant for every client also have an empty recipient list and differ only in ToAll.
    // Both checks are needed to show that a failed lookup reaches nobody instead of everybody.
    EXPECT_TRUE(events[0].To().empty());
    EXPECT_FALSE(events[0].ToAll());
    // The rename outcome is not made at all.
    EXPECT_TRUE(m_.NewRemoteBackupDstDirRenameNotification(true, false, true)->Events().empty());
  });
}

// The three flags give one or two events. A skipped rename adds its own event first. Then comes
// one outcome: success if nothing failed, whatever the conflict flag says; a detected conflict if
// it failed with a conflict; a plain failure otherwise. So true, true, true gives SKIPPED and then
// CONFLICT_DETECTED.
TEST_F(BackupKindsTest, DestinationRenameOutcomes) {
  struct RenameCase {
    bool failed, conflict, skipped;
    std::vector<std::string> names;
  };
  const std::vector<RenameCase> cases{
      {false, false, false, {"REMOTE_BACKUP_DST_DIR_RENAME_SUCCEEDED"}},
      {false, true, false, {"REMOTE_BACKUP_DST_DIR_RENAME_SUCCEEDED"}},
      {true, false, false, {"REMOTE_BACKUP_DST_DIR_RENAME_FAILED"}},
      {true, true, false, {"REMOTE_BACKUP_DST_DIR_CONFLICT_DETECTED"}},
      {true, true, true, {"REMOTE_BACKUP_DST_DIR_RENAME_SKIPPED", "REMOTE_BACKUP_DST_DIR_CONFLICT_DETECTED"}},
      {false, false, true, {"REMOTE_BACKUP_DST_DIR_RENAME_SKIPPED", "REMOTE_BACKUP_DST_DIR_RENAME_SUCCEEDED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.failed << c.conflict << c.skipped);
    auto events = m_.NewRemoteBackupDstDirRenameNotification(c.failed, c.conflict, c.skipped)->Events();
    std::vector<std::string> names;
    for (const auto& e : events) {
      names.push_back(e.Name());
      EXPECT_EQ(e.To(), std::vector<std::string>{kBoss});
      EXPECT_EQ(e.Body(), json::value(json::object{})) << "no body: an empty object";
    }
    // Comparing the whole vector checks the number of events and their order as well as their
    // names.
    EXPECT_EQ(names, c.names);
  }
}

// Three kinds of audience appear here: archives go to the requesting user, encryption migrations
// to all clients, and cloud restores to the managers. For an archive the error text decides the
// event: empty means created, "disk full" means failed. A migration failure keeps its "error" key
// even when the message is empty, and a time left of 0 drops "eta".
TEST_F(BackupKindsTest, M365Kinds) {
  Check(m_, {
      {"archive created", [](Manager& m) { return m.NewM365ArchiveCompletedNotification(kAnn, "a1", ""); },
       "M365_ARCHIVE_CREATED", {kAnn}, {"id"}},
      {"archive failed", [](Manager& m) { return m.NewM365ArchiveCompletedNotification(kAnn, "a1", "disk full"); },
       "M365_ARCHIVE_CREATE_FAILED", {kAnn}, {"id", "error"}},
      {"archive progress", [](Manager& m) { return m.NewM365ArchiveProgressNotification(kAnn, "a1", 42.5); },
       "M365_ARCHIVE_CREATE_PROGRESS", {kAnn}, {"id", "progress"}},
      {"migration progress with time left",
       [](Manager& m) { return m.NewM365EncryptionMigrationProgressNotif("t1", 0.5, "running", "encrypt", 42); },
       "M365_ENCRYPTION_MIGRATION_PROGRESS", {}, {"taskId", "progress", "status", "targetState", "eta"}, true},
      {"migration progress without time left",
       [](Manager& m) { return m.NewM365EncryptionMigrationProgressNotif("t1", 0.5, "running", "decrypt", 0); },
       "M365_ENCRYPTION_MIGRATION_PROGRESS", {}, {"taskId", "progress", "status", "targetState"}, true},
      {"migration completed", [](Manager& m) { return m.NewM365EncryptionMigrationCompletedNotif("t1", "encrypt"); },
       "M365_ENCRYPTION_MIGRATION_COMPLETED", {}, {"taskId", "targetState"}, true},
      {"migration failed, empty message",
       [](Manager& m) { return m.NewM365EncryptionMigrationFailedNotif("t1", "encrypt", ""); },
       "M365_ENCRYPTION_MIGRATION_FAILED", {}, {"taskId", "targetState", "error"}, true},
      {"cloud restore with reasons",
       [](Manager& m) {
         // The event name is chosen by the caller and passed through unchanged. The last member is
         // the list of reasons, and "reason" is in the body only when that list has entries.
         return m.NewM365RestoreXQSNotification("M365_RESTORE_XQS_FAILED", {"r1", "t1", "v1", "u1", "Ann", {"E_X"}});
       },
       "M365_RESTORE_XQS_FAILED", {kBoss}, {"id", "taskId", "version", "userId", "userName", "reason"}},
      {"cloud restore without reasons",
       [](Manager& m) {
         return m.NewM365RestoreXQSNotification("M365_RESTORE_XQS_IDLE", {"r1", "t1", "v1", "u1", "Ann", {}});
       },
       "M365_RESTORE_XQS_IDLE", {kBoss}, {"id", "taskId", "version", "userId", "userName"}},
  });
  auto progress = m_.NewM365EncryptionMigrationProgressNotif("t1", 0.5, "running", "encrypt", 42)->Events();
  EXPECT_EQ(progress[0].Body().at("eta"), 42);
}

// Event names combine service and status. Only the mailbox gives EXCHANGE; drive, SharePoint and
// Teams all give ONEDRIVE.
TEST_F(BackupKindsTest, M365RestorationStates) {
  using m365backup::M365Service;
  using S = m365backup::RestorationStatus;
  struct StateCase {
    S status;
    M365Service service;
    std::optional<std::string> file;
    std::string name;
  };
  // The last row forces a status in with a cast, to show that a value outside the named states
  // used above is reported as FAILED.
  const std::vector<StateCase> cases{
      {S::kIdle, M365Service::kDrive, std::nullopt, "M365_RESTORE_ONEDRIVE_IDLE"},
      {S::kInProgress, M365Service::kMailbox, "inbox.eml", "M365_RESTORE_EXCHANGE_IN_PROGRESS"},
      {S::kSucceeded, M365Service::kSharePoint, std::nullopt, "M365_RESTORE_ONEDRIVE_SUCCESSFUL"},
      {S::kFailed, M365Service::kTeams, "a.docx", "M365_RESTORE_ONEDRIVE_FAILED"},
      {S::kCancelled, M365Service::kMailbox, std::nullopt, "M365_RESTORE_EXCHANGE_CANCELLED"},
      {S::kPartiallySuccessful, M365Service::kDrive, "b.txt", "M365_RESTORE_ONEDRIVE_PARTIALLY_SUCCESSFUL"},
      {static_cast<S>(7), M365Service::kMailbox, std::nullopt, "M365_RESTORE_EXCHANGE_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts are chosen to tell the fields apart. With 4 processed and 1 failed of 10,
    // "restoredCount" is expected to be 4, so failed items are not subtracted from it.
    m365backup::Restoration r{.id = "r1",
                              .task_id = tvorm::ParseUuid(kTask).value(),
                              .service = c.service,
                              .status = c.status,
                              .progress = {.total_items = 10, .processed_items = 4, .failed_items = 1}};
    m365backup::RestorationScope scope{.type = "single-item", .user_name = "Ann", .file_name = c.file};
    auto events = m_.NewM365RestoreNotification({&r, &scope})->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Name(), c.name);
    EXPECT_EQ(events[0].To(), std::vector<std::string>{kBoss});
    std::vector<std::string> keys{"id", "taskId", "type", "userName", "restoredCount", "totalCount"};
    // "fileName" is expected only when the scope holds a file; with nullopt the key is absent, not
    // null.
    if (c.file) keys.push_back("fileName");
    EXPECT_EQ(BodyKeys(events[0].Body()), Sorted(keys));
    EXPECT_EQ(events[0].Body().at("restoredCount"), 4);
    EXPECT_EQ(events[0].Body().at("totalCount"), 10);
    EXPECT_EQ(events[0].Body().at("type"), "single-item");
    EXPECT_EQ(events[0].Body().at("taskId"), json::value(kTask));
  }
  // The six state constructors name their events the same way.
  Manager::M365Restore r{.id = "r1", .task_id = "t1", .scope_type = "whole-drive", .user_name = "Ann",
                         .service = m365backup::M365Service::kMailbox};
  EXPECT_EQ(m_.NewM365RestoreIdleNotification(r)->Events()[0].Name(), "M365_RESTORE_EXCHANGE_IDLE");
  // Only the service changes on the reused struct, and the middle part of the name changes with
  // it.
  r.service = m365backup::M365Service::kDrive;
  EXPECT_EQ(m_.NewM365RestoreCancelledNotification(r)->Events()[0].Name(), "M365_RESTORE_ONEDRIVE_CANCELLED");
  // As with remote backup runs, losing the managers table costs the event its recipients but not
  // its existence.
  WithoutManagersGroup([&] {
    auto events = m_.NewM365RestoreSuccessfulNotification(r)->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].To().empty());
  });
}

// The error code picks the archive event: an empty one means created, "E_QUOTA" means failed and
// is sent along. In the progress row both figures are 0 and both keys are still expected.
TEST_F(BackupKindsTest, CloudStorageKinds) {
  Check(m_, {
      {"status changed",
       [](Manager& m) { return m.NewXQSStatusChangedNotification("cloudstorage.quota.changed"); },
       "XQS_STATUS_CHANGED", {kBoss}, {"event"}},
      {"archive created",
       [](Manager& m) { return m.NewXQSBackupArchiveCompletedNotification("a1", "photos.zip", kAnn, ""); },
       "REMOTE_BACKUP_XQS_ARCHIVE_CREATED", {kAnn}, {"id", "archiveName"}},
      {"archive failed",
       [](Manager& m) { return m.NewXQSBackupArchiveCompletedNotification("a1", "photos.zip", kAnn, "E_QUOTA"); },
       "REMOTE_BACKUP_XQS_ARCHIVE_CREATE_FAILED", {kAnn}, {"id", "archiveName", "errorCode"}},
      {"archive progress",
       [](Manager& m) { return m.NewXQSBackupArchiveProgressNotification("a1", "photos.zip", kAnn, 0, 0); },
       "REMOTE_BACKUP_XQS_ARCHIVE_CREATE_PROGRESS", {kAnn}, {"id", "archiveName", "progress", "downloadedBytes"}},
      {"wipe failed without a code",
       [](Manager& m) {
         // The last argument is the event name and the one before it the error code. An empty code
         // leaves "errorCode" out but does not change the name, unlike with archives.
         return m.NewXQSBackupDeleteNotification("d1", kTask, "Nightly", "", "REMOTE_BACKUP_XQS_DELETE_FAILED");
       },
       "REMOTE_BACKUP_XQS_DELETE_FAILED", {kBoss}, {"id", "taskId", "taskName"}},
      {"restore finished",
       [](Manager& m) { return m.NewXQSBackupRestoreFinishedNotification("r1", kTask, "cancelled"); },
       "REMOTE_BACKUP_XQS_RESTORE_FINISHED", {kBoss}, {"id", "taskId", "status"}},
  });
  WithoutManagersGroup([&] {
    auto events = m_.NewXQSStatusChangedNotification("cloudstorage.host.transferred")->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].To().empty());
  });
}

// The adapters against connected clients: every report is sent before the call returns.
class CloudNotifiersTest : public BackupKindsTest {
 protected:
  // The base SetUp must come first so that the users and the group exist. Connect returns the key
  // under which FakeClients files a connection's messages, and Take needs that key.
  void SetUp() override {
    BackupKindsTest::SetUp();
    boss_ = clients_->Connect(kBoss);
    ann_ = clients_->Connect(kAnn);
  }
  // The messages the connection got since the last call, as the client reads them.
  std::vector<notificationtest::Decoded> Take(const std::string& key) {
    std::vector<notificationtest::Decoded> out;
    for (const auto& bytes : clients_->sent[key]) out.push_back(Decode(bytes));
    // Clearing makes each Take start afresh, so a later empty result means that nothing new was
    // sent.
    clients_->sent[key].clear();
    return out;
  }
  // A simple classifier with a predictable result: "xqs: quota exceeded" gives E_QUOTA_EXCEEDED,
  // and "network down" gives E_UNKNOWN.
  static std::string ClassifyQuota(const pellix::Error& e) {
    return e.message().find("quota") != std::string::npos ? "E_QUOTA_EXCEEDED" : "E_UNKNOWN";
  }

  // Must stay declared before mgr_. Members are initialized in declaration order, and mgr_ takes a
  // copy of this pointer; the other way round it would read a pointer not yet constructed.
  std::shared_ptr<FakeClients> clients_ = std::make_shared<FakeClients>();
  // Separate from the inherited m_, which has no clients: only what goes through this manager can
  // show up in Take.
  std::shared_ptr<Manager> mgr_ = std::make_shared<Manager>(notificationtest::Quiet(Deps{.clients = clients_, .db = Db()}));
  std::string boss_, ann_;
  const Uuid id_ = tvorm::ParseUuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").value();
  const Uuid task_ = tvorm::ParseUuid(kTask).value();
};

// The four calls are read back in the order they were made. No wait is needed between calls and
// Take, because the adapter sends before it returns.
TEST_F(CloudNotifiersTest, ArchiveNotifierSendsToTheRequesterAtOnce) {
  XQSBackupArchiveNotifier n(mgr_, ClassifyQuota);
  n.OnProgress(id_, "photos.zip", kAnn, 100, 4096);
  n.OnCreated(id_, "photos.zip", kAnn);
  n.OnFailed(id_, "photos.zip", kAnn, pellix::Error("xqs: quota exceeded"));
  // The missing cause has to be turned into some code. An empty code would make the manager name
  // this event as a created archive, as the CloudStorageKinds cases show.
  n.OnFailed(id_, "photos.zip", kAnn, std::nullopt);
  auto got = Take(ann_);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].header.at("name"), "REMOTE_BACKUP_XQS_ARCHIVE_CREATE_PROGRESS");
  EXPECT_EQ(got[0].body.at("downloadedBytes"), 4096);
  EXPECT_EQ(got[0].body.at("id"), "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  EXPECT_EQ(got[1].header.at("name"), "REMOTE_BACKUP_XQS_ARCHIVE_CREATED");
  EXPECT_EQ(got[2].header.at("name"), "REMOTE_BACKUP_XQS_ARCHIVE_CREATE_FAILED");
  EXPECT_EQ(got[2].body.at("errorCode"), "E_QUOTA_EXCEEDED");
  // A failure without a cause is still a failure, of an unknown reason.
  EXPECT_EQ(got[3].header.at("name"), "REMOTE_BACKUP_XQS_ARCHIVE_CREATE_FAILED");
  EXPECT_EQ(got[3].body.at("errorCode"), "E_UNKNOWN");
  EXPECT_TRUE(Take(boss_).empty()) << "only the requester";
}

// One event per phase, addressed to the managers. Both failures have the same event name and
// differ only in whether a code is sent.
TEST_F(CloudNotifiersTest, DeleteNotifierSendsEachPhase) {
  XQSBackupDeleteNotifier n(mgr_, ClassifyQuota);
  n.OnIdle(id_, task_, "Nightly");
  n.OnInProgress(id_, task_, "Nightly");
  n.OnSuccessful(id_, task_, "Nightly");
  n.OnFailed(id_, task_, "Nightly", pellix::Error("network down"));
  n.OnFailed(id_, task_, "Nightly", std::nullopt);
  auto got = Take(boss_);
  ASSERT_EQ(got.size(), 5u);
  const std::vector<std::string> phases{"REMOTE_BACKUP_XQS_DELETE_IDLE", "REMOTE_BACKUP_XQS_DELETE_IN_PROGRESS",
                                        "REMOTE_BACKUP_XQS_DELETE_SUCCESSFUL", "REMOTE_BACKUP_XQS_DELETE_FAILED",
                                        "REMOTE_BACKUP_XQS_DELETE_FAILED"};
  for (std::size_t i = 0; i < phases.size(); ++i) EXPECT_EQ(got[i].header.at("name"), json::value(phases[i]));
  EXPECT_EQ(got[0].body.at("taskId"), json::value(kTask));
  EXPECT_EQ(got[3].body.at("errorCode"), "E_UNKNOWN");
  // Unlike the archive notifier, this one leaves the code out when there is no cause. That works
  // here because the event name does not depend on the code.
  EXPECT_FALSE(got[4].body.as_object().contains("errorCode"));
  EXPECT_TRUE(Take(ann_).empty()) << "administrators only";
}

// Drive calls set "type" to "drive" and put the drive's kind in "driveType". Item calls put the
// item's kind in "type" and have no "driveType". Item and drive reports share the same event
// names, so a client has to tell them apart by the body.
TEST_F(CloudNotifiersTest, RestoreNotifierReportsDrivesItemsAndTheEnd) {
  XQSBackupRestoreNotifier n(mgr_);
  const Uuid nil{};
  n.OnIdle(id_, task_, id_, "shared", "Team", "v1");
  n.OnInProgress(id_, task_, nil, "shared", "Team", "v1", 0);
  // The reasons are passed as ready codes, which is why this notifier takes no classifier. The
  // path becomes "errorListPath"; the empty path in the partly successful item below leaves that
  // key out.
  n.OnDriveFailed(id_, task_, id_, "shared", "Team", "v1", {"E_DST_FOLDER_NOT_FOUND"}, "/errors.csv");
  n.OnItemInProgress(id_, task_, id_, "shared", "file", "a.txt", "v1");
  // Gives the same event name as the call before it. Only the "progress" key, here for 30,
  // separates the two.
  n.OnItemProgress(id_, task_, id_, "shared", "folder", "docs", "v1", 30);
  n.OnItemPartiallySuccessful(id_, task_, id_, "shared", "folder", "docs", "v1", {"E_X"}, "");
  n.OnRestorationFinished(id_, task_, "partiallySuccessful");
  auto got = Take(boss_);
  ASSERT_EQ(got.size(), 7u);
  const std::vector<std::pair<std::string, std::vector<std::string>>> want{
      {"REMOTE_BACKUP_XQS_RESTORE_IDLE", {"id", "taskId", "type", "driveId", "name", "version", "driveType"}},
      {"REMOTE_BACKUP_XQS_RESTORE_IN_PROGRESS",
       {"id", "taskId", "type", "driveId", "name", "version", "driveType", "progress"}},
      {"REMOTE_BACKUP_XQS_RESTORE_FAILED",
       {"id", "taskId", "type", "driveId", "name", "version", "driveType", "reason", "errorListPath"}},
      {"REMOTE_BACKUP_XQS_RESTORE_IN_PROGRESS", {"id", "taskId", "type", "driveId", "name", "version"}},
      {"REMOTE_BACKUP_XQS_RESTORE_IN_PROGRESS", {"id", "taskId", "type", "driveId", "name", "version", "progress"}},
      {"REMOTE_BACKUP_XQS_RESTORE_PARTIALLY_SUCCESSFUL",
       {"id", "taskId", "type", "driveId", "name", "version", "reason"}},
      {"REMOTE_BACKUP_XQS_RESTORE_FINISHED", {"id", "taskId", "status"}},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].header.at("name"), json::value(want[i].first));
    EXPECT_EQ(BodyKeys(got[i].body), Sorted(want[i].second));
  }
  EXPECT_EQ(got[0].body.at("type"), "drive");
  EXPECT_EQ(got[1].body.at("progress"), 0) << "a progress of 0 is sent";
  // A nil drive id keeps its key and is sent as an empty text, so the set of keys stays the same
  // for a drive report.
  EXPECT_EQ(got[1].body.at("driveId"), "") << "the nil drive";
  EXPECT_EQ(got[4].body.at("type"), "folder");
  EXPECT_EQ(got[6].body.at("status"), "partiallySuccessful");
}

// The adapters accept a weak pointer, so the manager may be gone when a report arrives. Each call
// must then return quietly. The null classifier is enough here because OnIdle has no error to
// classify.
TEST_F(CloudNotifiersTest, AdaptersWithoutAManagerSendNothing) {
  std::weak_ptr<Manager> none;
  XQSBackupArchiveNotifier a(none, ClassifyQuota);
  XQSBackupDeleteNotifier d(none, nullptr);
  XQSBackupRestoreNotifier r(none);
  a.OnCreated(id_, "x.zip", kAnn);
  d.OnIdle(id_, task_, "Nightly");
  r.OnRestorationFinished(id_, task_, "failed");
  EXPECT_EQ(clients_->messages, 0u);
}

// The hook takes pointers to the restoration and its scope. The same two objects are reused for
// each status, which works because the hook reads them and sends before it returns.
TEST_F(CloudNotifiersTest, RestoreHookPushesOneNotificationPerStatusChange) {
  auto hook = OnRestoreStatusChanged(mgr_);
  m365backup::Restoration r{
      .id = "r1", .task_id = tvorm::ParseUuid(kTask).value(), .service = m365backup::M365Service::kMailbox};
  m365backup::RestorationScope scope{.type = "whole-drive", .user_name = "Ann", .file_name = std::nullopt};
  for (auto s : {m365backup::RestorationStatus::kIdle, m365backup::RestorationStatus::kInProgress,
                 m365backup::RestorationStatus::kSucceeded}) {
    r.status = s;
    hook({&r, &scope});
  }
  auto got = Take(boss_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].header.at("name"), "M365_RESTORE_EXCHANGE_IDLE");
  EXPECT_EQ(got[1].header.at("name"), "M365_RESTORE_EXCHANGE_IN_PROGRESS");
  EXPECT_EQ(got[2].header.at("name"), "M365_RESTORE_EXCHANGE_SUCCESSFUL");
  EXPECT_TRUE(Take(ann_).empty());
  // An event without its scope pushes nothing.
  hook({&r, nullptr});
  // The three earlier messages were removed by the previous Take, so an empty result shows that
  // this last call added none.
  EXPECT_TRUE(Take(boss_).empty());
}

}  // namespace
}  // namespace tavix::notification
