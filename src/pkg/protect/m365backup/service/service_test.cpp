#include "pkg/protect/m365backup/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/xqsbackup/paused.h"
#include "pkg/protect/m365backup/media/hls_manager.h"
#include "pkg/protect/m365backup/service/service_test_fixture.h"
#include "pkg/protect/m365backup/volumedb.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::service {
namespace {

using pellix::testing::ErrorIs;
using ::testing::HasSubstr;
using testing::FacadeTest;

// ---- Construction and concurrency ------------------------------------------------------

TEST_F(FacadeTest, ConcurrencyIsBoundedToItsMaximum) {
  struct Case {
    int item, backup, restore;
    Concurrency want;
  };
  const Case cases[] = {
      {0, 0, 0, {4, 5, 5}},     // absent settings
      {10, 9, 7, {4, 5, 5}},    // above the maximum
      {2, 3, 1, {2, 3, 1}},     // within range
      {-1, 1, -5, {4, 1, 5}},   // negative values
      {4, 5, 5, {4, 5, 5}},     // the maxima themselves
  };
  for (const auto& c : cases) {
    svc_->SetConcurrency(c.item, c.backup, c.restore);
    const auto got = svc_->GetConcurrency();
    EXPECT_EQ(got.item_worker, c.want.item_worker) << c.item;
    EXPECT_EQ(got.task_backup, c.want.task_backup) << c.backup;
    EXPECT_EQ(got.task_restore, c.want.task_restore) << c.restore;
    EXPECT_EQ(svc_->ItemWorkerConcurrency(), c.want.item_worker);
    EXPECT_EQ(svc_->TaskBackupConcurrency(), c.want.task_backup);
  }
  EXPECT_EQ(LogCount("m365backup concurrency: itemWorker=2 taskBackup=3 taskRestore=1"), 1u);
}

TEST_F(FacadeTest, WithoutCloudStorageTheCloudPartsDoNothing) {
  EXPECT_EQ(svc_->CloudService(), nullptr);
  EXPECT_EQ(svc_->CloudCopy(), nullptr);
  svc_->ReportAllTasksToCloud();
  svc_->Start();
  const auto progress = svc_->CloudSyncProgress(Uuid{}, EntityType::kUser, "u1", M365Service::kDrive, tvorm::Now());
  EXPECT_EQ(progress.eta_seconds, 0);
  EXPECT_EQ(progress.oldest_item, "");
}

// ---- Start and stop --------------------------------------------------------------------

TEST_F(FacadeTest, StartTwiceWarnsAndStopTwiceStopsOnce) {
  EXPECT_FALSE(svc_->IsRunning());
  svc_->Stop();  // stopped: nothing
  svc_->Start();
  svc_->Start();
  EXPECT_TRUE(svc_->IsRunning());
  EXPECT_EQ(LogCount("task service already running"), 1u);
  EXPECT_EQ(LogCount("m365backup service started successfully"), 1u);
  EXPECT_EQ(LogCount("retention worker started"), 1u);
  svc_->Stop();
  svc_->Stop();
  EXPECT_FALSE(svc_->IsRunning());
  EXPECT_EQ(LogCount("retention worker stopped"), 1u);
  // A stopped service starts again.
  svc_->Start();
  EXPECT_TRUE(svc_->IsRunning());
}

TEST_F(FacadeTest, StartFailsRestorationsInterruptedByTheRestart) {
  auto live = MakeTask("t1");
  auto gone = MakeTask("t1", "Gone");
  ASSERT_THAT(Store().MarkTaskLocalDeleted(tvorm::ToString(gone.id), false), pellix::testing::IsOk());
  struct Row {
    std::string id;
    Uuid task;
    RestorationStatus before, after;
  };
  const std::vector<Row> rows = {
      {"idle", live.id, RestorationStatus::kIdle, RestorationStatus::kFailed},
      {"running", live.id, RestorationStatus::kInProgress, RestorationStatus::kFailed},
      {"done", live.id, RestorationStatus::kSucceeded, RestorationStatus::kSucceeded},
      {"cancelled", live.id, RestorationStatus::kCancelled, RestorationStatus::kCancelled},
      {"partial", live.id, RestorationStatus::kPartiallySuccessful, RestorationStatus::kPartiallySuccessful},
      {"deleted-task", gone.id, RestorationStatus::kIdle, RestorationStatus::kIdle},
  };
  for (const auto& row : rows) {
    Restoration r;
    r.id = row.id;
    r.task_id = row.task;
    r.source_user_id = r.target_user_id = "u1";
    r.status = row.before;
    ASSERT_THAT(Store().CreateRestoration(r), pellix::testing::IsOk());
  }
  svc_->Start();
  for (const auto& row : rows) {
    auto got = Store().GetRestoration(Ctx(), row.id);
    if (row.task == gone.id) {
      // The join on live tasks hides it; read the row itself.
      EXPECT_EQ(Strings("SELECT status FROM m365_restorations WHERE id = '" + row.id + "'"),
                std::vector<std::string>{"1"});
      continue;
    }
    ASSERT_TRUE(got) << row.id << ": " << got.error().message();
    EXPECT_EQ(got->status, row.after) << row.id;
    if (row.after == RestorationStatus::kFailed) {
      EXPECT_EQ(got->error, "restoration interrupted by service restart") << row.id;
      EXPECT_TRUE(got->completed_at.has_value()) << row.id;
    }
  }
}

// ---- Owner transfer --------------------------------------------------------------------

TEST_F(FacadeTest, OwnerTransferPausesTheCloudCopyOfTasksWithCloudBackup) {
  auto a = MakeTask("t1", "A");
  a.cloud_backup_enabled = true;
  ASSERT_THAT(Store().UpdateTask(a), pellix::testing::IsOk());
  MakeTask("t1", "B");
  Exec("INSERT INTO key_values (key, created_at, updated_at, value) VALUES ('xqs_backup_paused_tasks', now(), now(), "
       "'{\"remoteBackup\": {\"r-1\": \"paymentFailed\"}}'::jsonb)");
  ASSERT_THAT(svc_->PauseXQSForOwnerTransfer(), pellix::testing::IsOk());
  auto paused = xqsbackup::LoadPausedTasks(Ctx(), Db());
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_EQ(paused->remote_backup, (std::map<std::string, std::string>{{"r-1", "paymentFailed"}}));
  EXPECT_EQ(paused->m365_backup, (std::map<std::string, std::string>{{tvorm::ToString(a.id), "xqsOwnerTransfer"}}));
  EXPECT_EQ(LogCount("paused XQS backup of 1 M365 task(s) after owner transfer"), 1u);
}

TEST_F(FacadeTest, OwnerTransferWithoutCloudTasksStillWritesTheRecord) {
  ASSERT_THAT(svc_->PauseXQSForOwnerTransfer(), pellix::testing::IsOk());
  auto paused = xqsbackup::LoadPausedTasks(Ctx(), Db());
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->m365_backup.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM key_values WHERE key = 'xqs_backup_paused_tasks'"), 1);
}

// ---- Pool lock and pools ---------------------------------------------------------------

TEST_F(FacadeTest, PoolIsLockedOnlyWhenTheEncryptionManagerSaysSo) {
  EXPECT_FALSE(svc_->IsStoragePoolLocked("pool-1"));
  keys_->Lock("pool-1");
  EXPECT_TRUE(svc_->IsStoragePoolLocked("pool-1"));
  EXPECT_FALSE(svc_->IsStoragePoolLocked("pool-2"));

  auto bare = NewTaskService(
      Db(), [](std::string_view) -> pellix::Result<std::filesystem::path> { return std::filesystem::path("/x"); },
      nullptr, pellix::logger::Discard(), nullptr);
  EXPECT_FALSE(bare->IsStoragePoolLocked("pool-1"));
}

TEST_F(FacadeTest, ReadyPoolGetsItsDirectoriesAndFoundPoolIsLeftAlone) {
  svc_->HandleStoragePoolReady(Ctx(), {.id = "found", .status = "ready", .is_tavix_storage_found = true});
  EXPECT_FALSE(std::filesystem::exists(PoolDir("found")));
  EXPECT_EQ(LogCount("skipping m365 backup provisioning and task recovery for found storage pool found (status ready)"),
            1u);

  svc_->HandleStoragePoolReady(Ctx(), {.id = "pool-1", .status = "ready"});
  const auto base = PoolDir("pool-1") / ".m365_backups";
  EXPECT_TRUE(std::filesystem::is_directory(base / "tasks"));
  struct stat st {};
  ASSERT_EQ(::stat((base / "restore_error_logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  EXPECT_EQ(LogCount("created m365 backups and restore logs structures for storage pool pool-1 successfully"), 1u);
}

TEST_F(FacadeTest, ReadyPoolBringsBackTasksItsVolumeDatabaseRecords) {
  auto t = CreateTask("t1");
  Exec("DELETE FROM m365_backup_tasks");  // the main database was replaced
  svc_->HandleStoragePoolReady(Ctx(), {.id = "pool-1", .status = "ready"});
  auto back = svc_->GetTask(tvorm::ToString(t.id));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->name, "Daily");

  Exec("DELETE FROM m365_backup_tasks");
  svc_->PostConsoleRestore({PoolDir("pool-1").string()});
  EXPECT_THAT(svc_->GetTask(tvorm::ToString(t.id)), pellix::testing::IsOk());
}

TEST_F(FacadeTest, ReadyPoolWithoutCreateFunctionStopsBeforeRecovery) {
  auto bare = NewTaskService(
      Db(), [this](std::string_view p) -> pellix::Result<std::filesystem::path> { return PoolDir(p); }, nullptr,
      logger_, nullptr);
  bare->HandleStoragePoolReady(Ctx(), {.id = "pool-9", .status = "ready"});
  EXPECT_EQ(LogCount("failed to create m365 backups structure for storage pool pool-9: createPath callback not "
                     "registered"),
            1u);
  EXPECT_FALSE(std::filesystem::exists(PoolDir("pool-9") / ".m365_backups" / "restore_error_logs"));
}

TEST_F(FacadeTest, RemovedPoolLosesItsTaskRowsButKeepsThoseWithCloudData) {
  MakeTask("t1", "A");
  MakeTask("t1", "B");
  auto copied = MakeTask("t1", "Copied");  // a user's cloud copy state
  Exec("INSERT INTO m365_task_service_cloud_backup_states (task_id, entity_type, entity_id, service, status) "
       "VALUES ($1::uuid, 1, 'u1', 1, 0)",
       tvorm::ToString(copied.id));
  auto synced = MakeTask("t1", "Synced");  // reported to the cloud once
  Exec("UPDATE m365_backup_tasks SET cloud_sync_at = now() WHERE id = $1::uuid", tvorm::ToString(synced.id));
  auto other = MakeTask("t1", "C");
  other.storage_pool_id = "pool-2";
  ASSERT_THAT(Store().UpdateTask(other), pellix::testing::IsOk());
  svc_->HandleStoragePoolRemoved(Ctx(), "pool-1");
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks WHERE local_deleted_at IS NOT NULL AND name IN "
                  "('Copied', 'Synced')"),
            2);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks WHERE local_deleted_at IS NULL AND name = 'C'"), 1);
  // The kept tasks are still there for their cloud data, their cloud copy state too.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_task_service_cloud_backup_states"), 1);
  EXPECT_EQ(LogCount("deleted 2/4 task records for pool pool-1, 2 kept as locally deleted for their cloud data"), 1u);
  // Removing the pool again finds no task left to delete.
  svc_->HandleStoragePoolRemoved(Ctx(), "pool-1");
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 3);
  EXPECT_THAT(svc_->DeleteTaskRecordsByPoolID("empty"), pellix::testing::IsOk());
  EXPECT_EQ(LogCount("no task records found for pool empty"), 1u);
}

TEST_F(FacadeTest, StreamsAndTheViewLiveInTheRuntimeFolderNeverInTheSharedTemporaryOne) {
  const std::filesystem::path run = dir_ / "run" / "m365backup";
  ASSERT_THAT(svc_->SetRuntimeDir(run), pellix::testing::IsOk());
  svc_->InitStreamingManager("/usr/bin/ffmpeg", "/usr/bin/ffprobe");
  EXPECT_EQ(svc_->Streaming()->CacheDir(), (run / "m365-hls-cache").string());
  struct stat st {};
  ASSERT_EQ(::lstat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(run / "m365-hls-cache"));
  // A link planted where the folder goes is refused, and the cache still goes there (and
  // so stays off) rather than to the shared temporary folder.
  std::filesystem::create_directories(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", dir_ / "planted");
  auto planted = svc_->SetRuntimeDir(dir_ / "planted");
  ASSERT_FALSE(planted);
  EXPECT_THAT(planted.error().message(), HasSubstr("a symbolic link"));
  svc_->InitStreamingManager("/usr/bin/ffmpeg", "/usr/bin/ffprobe");
  EXPECT_EQ(svc_->Streaming()->CacheDir(), (dir_ / "planted" / "m365-hls-cache").string());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere" / "m365-hls-cache"));
}

TEST_F(FacadeTest, UnmountTopClosesAndLocksTheVolumeDatabase) {
  svc_->HandleStoragePoolReady(Ctx(), {.id = "pool-1", .status = "ready"});
  svc_->UnmountTop(Ctx(), "pool-1");
  auto opened = svc_->VolumeDBs()->Open(PoolDir("pool-1") / ".m365_backups" / "volume.db");
  EXPECT_THAT(opened, ErrorIs(kErrVolumeLocked));
  EXPECT_EQ(LogCount("no tasks found for pool pool-1"), 1u);
  // A ready event within the lock skips the recovery from the volume database.
  svc_->HandleStoragePoolReady(Ctx(), {.id = "pool-1", .status = "ready"});
  EXPECT_EQ(LogCount("recover tasks: skipping"), 1u);
  EXPECT_EQ(LogCount("created m365 backups and restore logs structures for storage pool pool-1 successfully"), 2u);
}

TEST_F(FacadeTest, TaskOpenCloseAndCancelOfTasksThatAreNotOpen) {
  const std::string id = "6b1f2a4e-8c2d-4d0e-9a51-3c7e2f1b0a99";
  auto closed = svc_->CloseTask(id);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().message(), HasSubstr("close task: task " + id + " not found"));
  auto cancelled = svc_->CancelBackup(id, EntityType::kUser, "u1", M365Service::kDrive);
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled.error().message(), HasSubstr("cancel backup: task " + id + " not open"));
}

// ---- Error lists -----------------------------------------------------------------------

TEST(FacadeErrorListPath, AcceptsTaskUserServiceAndRefusesTheRest) {
  const std::string task = "6b1f2a4e-8c2d-4d0e-9a51-3c7e2f1b0a99";
  auto ok = Service::ParseErrorListPath(task + "/ab-cd-ef-drive.log");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->task_id, task);
  EXPECT_EQ(ok->entity_id, "ab-cd-ef");
  EXPECT_EQ(ok->service, M365Service::kDrive);
  auto mail = Service::ParseErrorListPath(task + "/u1-mailbox.log");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->service, M365Service::kMailbox);

  const std::vector<std::string> refused = {
      task + "/u1-sharepoint.log", task + "/u1-teams.log", task + "/x/u1-drive.log", task + "/-drive.log",
      task + "/u1-.log",           task + "/u1-drive.txt", "not-a-uuid/u1-drive.log", task + "/.log",
      task,                        "/u1-drive.log",        task + "/",              task + "/u1drive.log",
      "",
  };
  for (const auto& path : refused) {
    EXPECT_THAT(Service::ParseErrorListPath(path), ErrorIs(kErrInvalidErrorListPath)) << path;
  }
}

// ---- Encryption batches ----------------------------------------------------------------

TEST_F(FacadeTest, EmptyBatchClosesBothQueuesAtOnce) {
  auto batch = svc_->EncryptTasksBatch({}, true);
  EXPECT_TRUE(batch.started->Closed());
  EXPECT_TRUE(batch.results->Closed());
  EXPECT_EQ(batch.results->Receive(Ctx()), std::nullopt);
}

TEST_F(FacadeTest, BatchReportsATaskThatCannotBeOpenedAsFailed) {
  const std::string missing = "6b1f2a4e-8c2d-4d0e-9a51-3c7e2f1b0a99";
  auto batch = svc_->EncryptTasksBatch({{missing, "Missing", ""}}, true);
  auto [ctx, cancel] = pellix::WithTimeout(Ctx(), std::chrono::seconds(30));
  ASSERT_TRUE(batch.started->Wait(ctx));
  auto result = batch.results->Receive(ctx);
  cancel();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->succeeded.empty());
  ASSERT_EQ(result->failed.size(), 1u);
  EXPECT_EQ(result->failed[0].task_id, missing);
  EXPECT_EQ(result->failed[0].target_state, "encrypt");
  ASSERT_TRUE(result->failed[0].error.has_value());
  EXPECT_THAT(result->failed[0].error->message(), HasSubstr("open task: "));
  EXPECT_EQ(svc_->Locker()->CurrentTaskID(), "");  // the slot was never taken
}

TEST_F(FacadeTest, DecryptionCompletionDeletesThePoolKeyOnlyWhenNobodyWaits) {
  // No waiter: the last decryption asks for the key's deletion.
  svc_->Locker()->StartDecryption("task-a", "pool-1");
  ASSERT_THAT(svc_->AcquireMigrationSlot(Ctx(), "pool-1", "task-a"), pellix::testing::IsOk());
  svc_->HandleMigrationCompleted("task-a", "pool-1", "decrypt");
  EXPECT_EQ(keys_->Deleted(), std::vector<std::string>{"pool-1"});
  EXPECT_EQ(svc_->Locker()->CurrentTaskID(), "");

  // A failed decryption never deletes it.
  svc_->Locker()->StartDecryption("task-b", "pool-2");
  svc_->HandleMigrationFailed("task-b", "pool-2", "decrypt", "disk full");
  EXPECT_EQ(keys_->Deleted(), std::vector<std::string>{"pool-1"});

  // A waiter gets the news instead, and the key stays.
  svc_->Locker()->StartDecryption("task-c", "pool-3");
  auto waiter = svc_->Locker()->WaitForDecryption("pool-3");
  ASSERT_NE(waiter, nullptr);
  svc_->HandleMigrationCompleted("task-c", "pool-3", "decrypt");
  auto got = waiter->TryGet();
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, pellix::testing::IsOk());
  EXPECT_EQ(keys_->Deleted(), std::vector<std::string>{"pool-1"});
}

TEST_F(FacadeTest, MigrationEventsReachTheCallbacksInstalledLater) {
  svc_->HandleMigrationProgress({.task_id = "t", .progress = 10});  // nobody listens yet: only logged
  std::vector<std::string> seen;
  svc_->SetOnEncryptionMigrationProgressCallback([&](const MigrationProgressEvent& e) { seen.push_back("p:" + e.task_id); });
  svc_->SetOnEncryptionMigrationCompletedCallback(
      [&](const std::string& t, const std::string&, const EncryptionMigrationTargetState& s) { seen.push_back("c:" + t + s); });
  svc_->SetOnEncryptionMigrationFailedCallback(
      [&](const std::string& t, const std::string&, const EncryptionMigrationTargetState&, const std::string& e) {
        seen.push_back("f:" + t + e);
      });
  svc_->HandleMigrationProgress({.task_id = "t", .progress = 20});
  svc_->HandleMigrationCompleted("t", "pool-1", "encrypt");
  svc_->HandleMigrationFailed("t", "pool-1", "encrypt", "boom");
  EXPECT_EQ(seen, (std::vector<std::string>{"p:t", "c:tencrypt", "f:tboom"}));
  EXPECT_TRUE(keys_->Deleted().empty());  // encryption never deletes a key
}

TEST_F(FacadeTest, PoolWithoutEncryptedTasksNeedsNoDecryption) {
  CreateTask("t1");
  auto got = svc_->DisableEncryptionForPool(Ctx(), "pool-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->decrypting);
  EXPECT_EQ(got->waiter, nullptr);
  auto pending = svc_->HasPendingEncryptedData(Ctx(), "pool-1");
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_FALSE(*pending);  // no repository directory: nothing encrypted
}

TEST_F(FacadeTest, EncryptedFlagMeansPendingEncryptedData) {
  auto t = CreateTask("t1");
  t.encryption_enabled = true;
  ASSERT_THAT(Store().UpdateTask(t), pellix::testing::IsOk());
  EXPECT_THAT(svc_->HasPendingEncryptedData(Ctx(), "pool-1"), pellix::testing::IsOkAndHolds(true));
}

}  // namespace
}  // namespace tavix::m365backup::service
