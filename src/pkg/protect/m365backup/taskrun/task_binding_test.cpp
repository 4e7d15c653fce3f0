// The runner, the scheduler and the retention worker bound to a real task manager and
// its open tasks: a scheduled backup runs through the drive engine into the task's
// repository on the pool, and retention drops old versions through the engine's own
// retention manager.
#include "pkg/protect/m365backup/task/testing/quiet_options.h"
#include "pkg/protect/m365backup/taskrun/task_binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <date/date.h>
#include <date/tz.h>

#include "internal/cron/spec.h"
#include "pkg/protect/m365backup/store_testing.h"
#include "pkg/protect/m365backup/taskrun/drive_standin_test.h"
#include "pkg/protect/m365backup/task/console_backup.h"
#include "pkg/protect/m365backup/task/migration_slot.h"
#include "pkg/protect/m365backup/taskrun/retention_worker.h"
#include "pkg/protect/m365backup/taskrun/scheduler.h"
#include "pkg/protect/msgraph/client.h"
#include "pkg/protect/msgraph/errors.h"
#include "pkg/protect/m365backup/errcode.h"
#include "pkg/tvorm/codec.h"

namespace tavix::m365backup::taskrun {
namespace {

namespace fs = std::filesystem;
namespace od = protect::m365backup::onedrive::testdata;
using namespace std::chrono_literals;

// The cloud copy as both the task and its runner see it; counts the finished runs.
class CountingCloud final : public TaskCloudCopy, public RunnerCloudCopy {
 public:
  void ReportRunPaused(const M365BackupTask&) override {}
  pellix::Status TriggerTaskLevelBackup(const Uuid&, std::int32_t) override { return pellix::Ok(); }
  void ScheduleTaskReport(const Uuid&) override {}
  bool HasReporter() const override { return false; }
  void ScheduleReport(const Uuid&) override {}
  void SyncEnded(const Uuid&) override {}
  // The runner's hand-over of a finished run. It may arrive on a thread other than the test's,
  // hence the lock and the notification.
  void TriggerBackup(const Uuid&, EntityType, std::string_view, M365Service) override {
    std::lock_guard lock(mu_);
    ++runs_;
    cv_.notify_all();
  }
  // Waits for a total since the fixture was made, not for `n` further runs: after one scheduled
  // run, the first manual run is awaited with WaitRuns(2). Returns false after a minute.
  bool WaitRuns(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return runs_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
};

// The pool's key, unlocked unless told otherwise.
class PoolKeys final : public StorageEncryptionManager {
 public:
  std::atomic<bool> unlocked{true};
  pellix::Result<std::vector<std::uint8_t>> GetMasterKey(std::string_view) override {
    if (!unlocked) return pellix::Failf("storage pool is locked");
    // The same bytes on each call, so a key fetched again after the pool is restored matches the
    // one the repository was begun with.
    return std::vector<std::uint8_t>(32, 0x5a);
  }
  // Stays true throughout the encrypted-task test, so the lock seen there comes from the missing
  // encryptor and not from this answer.
  bool IsStoragePoolUnlocked(std::string_view) override { return unlocked; }
  void TryDeleteEncryptionKey(std::string_view) override {}
};

class StandInFacade final : public TaskServiceFacade {
 public:
  StandInFacade(std::string url, std::shared_ptr<CountingCloud> cloud) : url_(std::move(url)), cloud_(std::move(cloud)) {}
  pellix::Result<GraphClientRef> GetGraphClient(std::string_view) override {
    return GraphClientRef{std::make_shared<msgraph::Client>(
                              msgraph::NewClient(msgraph::Endpoints{.graph_root = url_, .identity_root = url_})),
                          "app-1"};
  }
  // Grants the slot at once, so no run here waits for one.
  pellix::Status AcquireMigrationSlot(const pellix::Context&, std::string_view, std::string_view) override {
    return pellix::Ok();
  }
  void ReleaseMigrationSlot(std::string_view, std::string_view) override {}
  // Handed out as TaskCloudCopy. The object also implements RunnerCloudCopy, so the cast in the
  // runner factory succeeds and finished runs reach the counter.
  std::shared_ptr<TaskCloudCopy> CloudCopy() override { return cloud_; }
  int ItemWorkerConcurrency() override { return 2; }
  int TaskBackupConcurrency() override { return 5; }

 private:
  std::string url_;
  std::shared_ptr<CountingCloud> cloud_;
};

class TaskBindingTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    saved_zone_ = cron::LocalZone();
    cron::SetLocalZone(date::locate_zone("UTC"));
    // mkdtemp writes the generated name into this buffer, so it has to be a modifiable array and
    // not a string literal.
    char tmpl[] = "/tmp/m365run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "pool-1");
    // A second store over the same database as Store(), so what a test writes through one is
    // visible to the manager through the other.
    store_ = std::make_shared<TaskStore>(Db());
    volumes_ = std::make_shared<VolumeDBManager>(nullptr);
    console_ = std::make_shared<ConsoleBackup>(store_, volumes_, nullptr);
    facade_ = std::make_shared<StandInFacade>(graph_.URL(), cloud_);
    manager_ = std::make_unique<TaskManager>(tasktest::Quiet(TaskManagerOptions{
        .store = store_,
        .service = facade_,
        .resolve_pool_path = [this](std::string_view pool) -> pellix::Result<fs::path> { return root_ / pool; },
        .storage_enc_mgr = keys_,
        .logger = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
        .console_backup = console_,
    }));
    // Comes before a test initialises or opens a task, since an open task gets its runner from the
    // registered factory.
    manager_->RegisterBackupRunnerFactory(NewBackupRunnerFactory());
    // The application id is the one the facade returns along with its Graph client.
    ASSERT_TRUE(Store().CreateApplication(App("tenant-a", "app-1")));

    testdata::ServeOneFileDrive(graph_);
  }
  void TearDown() override {
    testdata::PrintLinesOnFailure(*lines_);
    // The manager goes first, because its tasks and their runners still use the volume databases.
    // These are closed next, and only then are the files under root_ removed. The error code
    // overload keeps a failed removal from throwing.
    manager_.reset();
    volumes_->CloseAll();
    std::error_code ec;
    fs::remove_all(root_, ec);
    cron::SetLocalZone(saved_zone_);
    StoreTest::TearDown();
  }

  const date::time_zone* saved_zone_ = nullptr;
  fs::path root_;
  od::GraphStandIn graph_;
  std::shared_ptr<CountingCloud> cloud_ = std::make_shared<CountingCloud>();
  std::shared_ptr<PoolKeys> keys_ = std::make_shared<PoolKeys>();
  std::shared_ptr<StandInFacade> facade_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<VolumeDBManager> volumes_;
  std::shared_ptr<ConsoleBackup> console_;
  std::shared_ptr<od::Lines> lines_ = std::make_shared<od::Lines>();
  std::unique_ptr<TaskManager> manager_;
};

TEST_F(TaskBindingTest, ScheduledBackupsRunThroughTheOpenTaskAndRetentionDropsOldVersions) {
  using date::operator""_y;
  // One minute past the scheduled 02:00. With the last trigger 24 hours earlier, at 02:01 on 9
  // March, the next time is 02:00 on 10 March, so the check finds the task due.
  const Time today_0201 =
      std::chrono::time_point_cast<std::chrono::microseconds>(date::sys_days(2026_y / 3 / 10) + 2h + 1min);
  M365BackupTask t = MakeTask("tenant-a", "Bound", {1});
  t.schedule = Schedule{.type = "daily", .time = Minutes{120}};
  t.last_trigger_time = today_0201 - 24h;
  ASSERT_TRUE(Store().UpdateTask(t));
  ASSERT_TRUE(manager_->InitTask(t));
  // A separate view of the task's rows, used to set up the user and to read what the runner leaves
  // behind.
  TaskDB view(Db(), t.id);
  User u = MakeUser("tenant-a", "u1", "u1@contoso.test");
  ASSERT_TRUE(view.CreateUser(u));
  // The user must be present and enabled before the check, or the scheduled request would have
  // nobody to back up.
  ASSERT_TRUE(view.EnableUsers({"u1"}));

  auto sched_opener = NewScheduledTaskOpener(*manager_);
  // Never started: the single check runs on the test thread, with a clock fixed at 02:01.
  Scheduler scheduler(Store(), *sched_opener, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
                      SchedulerOptions{.now = [&] { return today_0201; }, .wait_tick = {}});
  ASSERT_TRUE(scheduler.CheckAndExecuteScheduledTasks());
  // The check only requests the backup, and the run itself goes on in the background. The state is
  // read after the hand-over to the cloud copy, which relies on the runner finalizing a run before
  // it reports it.
  ASSERT_TRUE(cloud_->WaitRuns(1));
  auto s = view.GetUserBackupState("u1", M365Service::kDrive);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, Status::kSucceeded);
  EXPECT_EQ(s->latest_version, 1u);
  EXPECT_EQ(s->total_size, 5);
  // The time of the check is recorded, 02:01, not the scheduled 02:00.
  EXPECT_EQ(Store().GetTask(tvorm::ToString(t.id))->last_trigger_time, today_0201);
  const fs::path task_dir = root_ / "pool-1" / ".m365_backups" / "tasks" / tvorm::ToString(t.id);
  EXPECT_TRUE(fs::exists(task_dir / "users"));

  // Two more runs by hand.
  auto task = manager_->OpenTask(tvorm::ToString(t.id));
  ASSERT_TRUE(task);
  // `run` is also the expected total, starting at 2 because the scheduled run was the first.
  // Waiting inside the loop gives each request its own run; two requests in quick succession could
  // merge into one.
  for (int run = 2; run <= 3; ++run) {
    ASSERT_TRUE((*task)->TriggerBackup());
    ASSERT_TRUE(cloud_->WaitRuns(run));
  }
  auto snaps = view.ListSnapshots(EntityType::kUser, "u1", M365Service::kDrive);
  ASSERT_TRUE(snaps);
  // The test changes nothing on the drive between the runs, and each run still leaves its own
  // snapshot.
  ASSERT_EQ(snaps->size(), 3u);

  // Keep only the newest version.
  t = *Store().GetTask(tvorm::ToString(t.id));
  t.retention_policy = RetentionPolicy{.keep_count = 1};
  ASSERT_TRUE(Store().UpdateTask(t));
  auto ret_opener = NewRetentionTaskOpener(*manager_);
  RetentionWorker worker(Store(), *ret_opener, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_));
  ASSERT_TRUE(worker.EnforceRetentionForAllTasks());
  // Two versions are dropped but one deletion is reported, so the figure does not count versions.
  EXPECT_TRUE(lines_->Has("retention enforcement completed: tasks=1, deletions=1, errors=0"));
  snaps = view.ListSnapshots(EntityType::kUser, "u1", M365Service::kDrive);
  ASSERT_TRUE(snaps);
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ(snaps->front().version, 3u);
  s = view.GetUserBackupState("u1", M365Service::kDrive);
  ASSERT_TRUE(s);
  // The remaining version still holds the same five bytes, so the total does not shrink with the
  // number of versions.
  EXPECT_EQ(s->total_size, 5);
  // Both ends are exclusive: with version 3 kept, the range (0, 3) covers versions 1 and 2.
  EXPECT_TRUE(lines_->Has("deleting data in range (0, 3) for entity u1 service drive"));
}

// True when some pack file of the repository holds these bytes as they are.
bool PacksHold(const fs::path& repo, std::string_view bytes) {
  // This iterator throws when the directory is missing, so the repository must already have its
  // packs, as it does after a first successful run.
  for (const auto& e : fs::recursive_directory_iterator(repo / "packs")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // The whole file is read at once, so a match cannot be lost across the edge of a read buffer.
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.find(bytes) != std::string::npos) return true;
  }
  return false;
}

TEST_F(TaskBindingTest, EncryptedTaskWhosePoolIsNotReadyStoresNothingInPlaintext) {
  M365BackupTask t = MakeTask("tenant-a", "Sealed", {1});
  // Stored before InitTask, so the task is encrypted from its first open on.
  t.encryption_enabled = true;
  ASSERT_TRUE(Store().UpdateTask(t));
  ASSERT_TRUE(manager_->InitTask(t));
  TaskDB view(Db(), t.id);
  ASSERT_TRUE(view.CreateUser(MakeUser("tenant-a", "u1", "u1@contoso.test")));
  ASSERT_TRUE(view.EnableUsers({"u1"}));
  auto task = manager_->OpenTask(tvorm::ToString(t.id));
  ASSERT_TRUE(task);
  const fs::path repo = root_ / "pool-1" / ".m365_backups" / "tasks" / tvorm::ToString(t.id) / "repository";
  // Waits for the user's drive state to satisfy `done` (a minute at most).
  auto wait_state = [&](const std::function<bool(const BackupState&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      // A failed or empty read counts as not there yet and is tried again until the deadline.
      // Polling the row lets the same helper wait for an error code as well as for a new version.
      auto s = view.GetUserBackupState("u1", M365Service::kDrive);
      if (s && done(*s)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  };

  ASSERT_TRUE((*task)->TriggerBackup());
  // A first successful version proves that the key works and creates the repository that the later
  // searches look into.
  ASSERT_TRUE(wait_state([](const BackupState& s) { return s.status == Status::kSucceeded && s.latest_version == 1; }));

  // A new file, then the pool stops being ready while its key provider still answers.
  const std::string marker = "plaintext-marker-7f3e19c2";
  // The file declares the marker's own length, so the listed size and the served content agree.
  graph_.SetPage("d1", {{od::File("f2", "two.txt", "A", "e2", "c2", static_cast<std::int64_t>(marker.size()),
                                  "/drive/root:/A")},
                        "",
                        "d2"});
  // The token that the page above ends with needs an answer too: no items, and the same token
  // again.
  graph_.SetPage("d2", {{}, "", "d2"});
  graph_.SetContent("f2", marker);
  // Drops the encryptors while PoolKeys still reports the pool as unlocked. This is the case in
  // which StoragePoolLocked has to answer true because of the missing encryptor.
  manager_->InvalidateEncryptorsForPool("pool-1");
  // The flag must survive the loss of the key. Were it cleared too, StoragePoolLocked would answer
  // false and the run would go on to write without encryption.
  EXPECT_TRUE((*task)->Encryption().Enabled());
  ASSERT_TRUE((*task)->TriggerBackup());
  // Waits for the error code, because right after the trigger the row can still show the success
  // of the previous run.
  ASSERT_TRUE(wait_state([](const BackupState& s) { return s.last_error == kErrCodeStorageLocked; }));
  auto locked = view.GetUserBackupState("u1", M365Service::kDrive);
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, Status::kFailed);
  EXPECT_FALSE(PacksHold(repo, marker));
  // Nothing written behind the runner's back either: the repository refuses the chunk.
  auto bucket = (*task)->Repo()->Bucket(pellix::Context::Background(), "probe");
  ASSERT_TRUE(bucket);
  // Sends the same marker straight to the repository, past the runner's lock check, so the refusal
  // has to come from the repository itself.
  repository::v2::BytesReader r(marker);
  auto stored = bucket->Store(pellix::Context::Background(), "probe", "", &r);
  ASSERT_FALSE(stored);
  // Checks the kind of error, so that a Store failing for some other reason does not pass as a
  // refusal.
  EXPECT_TRUE(pellix::Is(stored.error(), repository::v2::kErrStoragePoolLocked)) << stored.error().message();
  // Searched again because the refused Store might have left bytes behind before it failed.
  EXPECT_FALSE(PacksHold(repo, marker));

  // Ready again: the key is installed again and the next run stores the file encrypted.
  manager_->RestoreEncryptorsForPool("pool-1");
  ASSERT_TRUE((*task)->TriggerBackup());
  ASSERT_TRUE(wait_state([&](const BackupState& s) {
    // A success alone could be an older one. Asking for a version above the one read at the
    // failure makes sure that a new run has finished.
    return s.status == Status::kSucceeded && s.latest_version > locked->latest_version;
  }));
  EXPECT_FALSE(PacksHold(repo, marker));
}

}  // namespace
}  // namespace tavix::m365backup::taskrun

namespace tavix::m365backup::taskrun {
namespace {

// Once the runner factory is made, Graph failures get their backup error codes.
TEST(GraphErrorCodes, GraphFailuresAreClassifiedOnceTheRunnerFactoryIsMade) {
  (void)NewBackupRunnerFactory();
  using msgraph::GraphAPIErrorResponse;
  // The rows show how the tests rank. Two errors share status 403, and malwareDetected gets its
  // own result because the error code counts before the status. The wrapped accessDenied is still
  // recognised beneath its added context, and the 429 carries no Graph code at all, so its status
  // decides alone.
  struct Case {
    pellix::Error err;
    BackupErrorCode want;
  } cases[] = {
      {msgraph::MakeError(GraphAPIErrorResponse{.error = {.code = "malwareDetected"}, .status_code = 403}),
       kErrCodeMalwareDetected},
      {msgraph::MakeError(GraphAPIErrorResponse{.error = {.code = "MailboxNotEnabledForRESTAPI"}, .status_code = 404}),
       kErrCodeUnlicensed},
      {msgraph::MakeError(GraphAPIErrorResponse{.error = {.code = "InvalidAuthenticationToken"}, .status_code = 401}),
       kErrCodeUnauthorized},
      {pellix::Wrap(msgraph::MakeError(GraphAPIErrorResponse{.error = {.code = "accessDenied"}, .status_code = 403}),
                    "list children"),
       kErrCodeForbidden},
      {msgraph::MakeError(msgraph::UnexpectedAPIError{.status_code = 429, .body = "slow down"}), kErrCodeThrottled},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBackupErrorCode(c.err), c.want) << c.err.message();
}

}  // namespace
}  // namespace tavix::m365backup::taskrun
