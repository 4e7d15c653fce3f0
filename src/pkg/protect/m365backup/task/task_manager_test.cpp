/*
 * Runs a real TaskManager against the test database and a temporary directory that stands for the
 * storage pools, with fakes for the key manager, the event receivers, the backup runner and the
 * service facade. Each test usually creates a task row, lets InitTask lay out its directory, opens
 * it through the manager and then checks the files, the rows and what the fakes recorded. The
 * fixture shares one store and one volume database manager between the manager, the console backup
 * and the assertions. The manager must go before those databases are closed and the directory is
 * removed.
 */
#include "pkg/protect/m365backup/task/task_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "pkg/protect/m365backup/store_testing.h"
#include "pkg/protect/m365backup/task/console_backup.h"
#include "pkg/protect/m365backup/task/encryption_fixture_test.h"
#include "pkg/protect/m365backup/task/migration_slot.h"
#include "pkg/protect/m365backup/task/testing/quiet_options.h"
#include "pkg/tvorm/orm.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup {
namespace {

namespace fs = std::filesystem;

// Starts locked, so a test of an encrypted task has to set `unlocked` itself. Each call reads the
// flag anew, which lets a test unlock the pool between two opens.
class FakeKeys : public StorageEncryptionManager {
 public:
  std::atomic<bool> unlocked{false};
  pellix::Result<std::vector<std::uint8_t>> GetMasterKey(std::string_view) override {
    if (!unlocked) return pellix::Failf("storage locked");
    // The same 32 bytes on each call, so a repository opened again gets the key it had before.
    return std::vector<std::uint8_t>(32, 7);
  }
  bool IsStoragePoolUnlocked(std::string_view) override { return unlocked; }
  void TryDeleteEncryptionKey(std::string_view) override {}
};

// Keeps the two ways of reporting apart: `full` takes the events of failed backups, `only` those
// of failed cloud copies. A test can therefore check the route as well as the event.
class RecordingCenter : public TaskEventCenter {
 public:
  std::mutex mu;
  std::vector<TaskFailureEvent> full, only;
  void ProcessAndReportNewEvent(const TaskFailureEvent& e) override {
    std::lock_guard l(mu);
    full.push_back(e);
  }
  void ReportNewEventOnly(const TaskFailureEvent& e) override {
    std::lock_guard l(mu);
    only.push_back(e);
  }
};

// Counts the user events and drops their content. Nothing is deduplicated here, so the count shows
// how many the manager passed on.
class RecordingReporter : public EventReporter {
 public:
  std::atomic<int> count{0};
  void Report(std::unique_ptr<const sysevent::Message>) override { ++count; }
};

// A runner that only counts what it is asked; Stop is recorded so Close can be checked.
class FakeRunner : public TaskBackupRunner {
 public:
  std::atomic<int> signals{0}, stops{0};
  // Replaced by each call, not extended, so it shows the ids of the last cancellation.
  std::vector<std::string> cancelled;
  void Signal() override { ++signals; }
  pellix::Status CancelBackup(EntityType, std::string_view, M365Service) override { return {}; }
  void CancelActiveBackups(const std::vector<std::string>& ids) override { cancelled = ids; }
  pellix::Status DeleteUserData(const pellix::Context&, std::string_view) override { return {}; }
  void Stop() override { ++stops; }
};

// The facade's slot holder; the item-worker setting (9) is out of range: the default.
using FakeFacade = enctest::SlotFacade;

// Provides one pool, "pool-1", and one tenant with an application, "tenant-a". No create or delete
// path function is registered, so tests that need one add it themselves.
class TaskManagerTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    char tmpl[] = "/tmp/m365tasks-XXXXXX";
    // mkdtemp replaces the X characters in `tmpl` itself, which is why it is a writable array and
    // is copied to `root_` afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    store_ = std::make_shared<TaskStore>(Db());
    volumes_ = std::make_shared<VolumeDBManager>(nullptr);
    backup_ = std::make_shared<ConsoleBackup>(store_, volumes_, nullptr);
    keys_ = std::make_shared<FakeKeys>();
    manager_ = std::make_unique<TaskManager>(TaskManagerOptions{
        .store = store_,
        .service = facade_,
        .resolve_pool_path = [this](std::string_view pool) -> pellix::Result<fs::path> { return root_ / pool; },
        .storage_enc_mgr = keys_,
        .console_backup = backup_,
        .user_events = reporter_,
    });
    // The center and the runner factory are registered before a test can open a task, as the
    // manager requires.
    manager_->RegisterEventCenter(center_);
    manager_->RegisterBackupRunnerFactory([this](BackupRunnerArgs) -> pellix::Result<std::unique_ptr<TaskBackupRunner>> {
      auto r = std::make_unique<FakeRunner>();
      // A borrowed pointer to the newest runner. Each open overwrites it, and it is valid just as
      // long as the runner that was handed over.
      last_runner_ = r.get();
      return std::unique_ptr<TaskBackupRunner>(std::move(r));
    });
    fs::create_directories(root_ / "pool-1");
    // Opening a task needs its tenant's application. "tenant-a" gets one here; "tenant-b" is left
    // without, which the open-failure test relies on.
    ASSERT_TRUE(Store().CreateApplication(App("tenant-a", "app-1")));
  }
  void TearDown() override {
    // The order matters: the manager goes first, while the volume databases its tasks may use are
    // still open; then those are closed, and the files are removed last. The error code overload
    // keeps a failed removal from throwing.
    manager_.reset();
    volumes_->CloseAll();
    std::error_code ec;
    fs::remove_all(root_, ec);
    StoreTest::TearDown();
  }

  // A task created in the main database and laid out on its pool.
  M365BackupTask NewTask(std::string_view name = "Weekly") {
    auto t = MakeTask("tenant-a", name);
    auto st = manager_->InitTask(t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }
  // Spelled out by hand instead of asking GetTaskPath, so a change of the layout on the pool makes
  // the tests fail.
  fs::path TaskDir(const M365BackupTask& t) { return root_ / "pool-1" / ".m365_backups" / "tasks" / tvorm::ToString(t.id); }

  fs::path root_;
  // Must stay above `facade_`, whose initializer takes it: members are built in order of
  // declaration and destroyed in reverse.
  MigrationLocker slot_{nullptr};
  std::shared_ptr<FakeFacade> facade_ = std::make_shared<FakeFacade>(slot_, 9, 2);
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<VolumeDBManager> volumes_;
  std::shared_ptr<ConsoleBackup> backup_;
  std::shared_ptr<FakeKeys> keys_;
  std::shared_ptr<RecordingCenter> center_ = std::make_shared<RecordingCenter>();
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  FakeRunner* last_runner_ = nullptr;
  std::unique_ptr<TaskManager> manager_;
};

mode_t Mode(const fs::path& p) {
  // Zeroed first, so a failed stat yields mode 0 and the comparison fails instead of reading
  // garbage. The mask drops the file type: a directory's 040700 becomes 0700.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A daemon that leaves a collaborator of the task manager or of an open task unset does
// not start: the constructor names the struct and the member.
TEST_F(TaskManagerTest, ARequiredCollaboratorLeftUnsetIsRefusedByName) {
  struct Case {
    const char* member;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*drop)(TaskManagerOptions&);
  };
  const Case cases[] = {
      {"store", [](TaskManagerOptions& o) { o.store = nullptr; }},
      {"service", [](TaskManagerOptions& o) { o.service = nullptr; }},
      {"resolve_pool_path", [](TaskManagerOptions& o) { o.resolve_pool_path = nullptr; }},
      {"console_backup", [](TaskManagerOptions& o) { o.console_backup = nullptr; }},
      {"user_events", [](TaskManagerOptions& o) { o.user_events = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // Built anew for each case, since the constructor takes the options by move. Only the member
    // cleared by `drop` is then missing, so the message must name it, for instance
    // "m365backup::TaskManagerOptions.store is required".
    TaskManagerOptions o{
        .store = store_,
        .service = facade_,
        .resolve_pool_path = [this](std::string_view pool) -> pellix::Result<fs::path> { return root_ / pool; },
        .console_backup = backup_,
        .user_events = reporter_,
    };
    c.drop(o);
    try {
      TaskManager refused(std::move(o));
      ADD_FAILURE() << "built without " << c.member;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("m365backup::TaskManagerOptions.") + c.member + " is required"),
                std::string::npos)
          << e.what();
    }
  }
  // Without the optional ones (no pool encryption, the default logger and clock) it is built.
  EXPECT_NO_THROW(TaskManager(TaskManagerOptions{
      .store = store_,
      .service = facade_,
      .resolve_pool_path = [this](std::string_view pool) -> pellix::Result<fs::path> { return root_ / pool; },
      .console_backup = backup_,
      .user_events = reporter_,
  }));

  // The same check one level down, for the options of a single open task.
  const std::pair<const char*, void (*)(TaskOptions&)> task_cases[] = {
      {"main_db", [](TaskOptions& o) { o.main_db = nullptr; }},
      {"store", [](TaskOptions& o) { o.store = nullptr; }},
      {"get_task", [](TaskOptions& o) { o.get_task = nullptr; }},
      {"get_graph_client", [](TaskOptions& o) { o.get_graph_client = nullptr; }},
      {"on_backup_failed", [](TaskOptions& o) { o.on_backup_failed = nullptr; }},
  };
  for (const auto& [member, drop] : task_cases) {
    SCOPED_TRACE(member);
    TaskOptions o;
    o.base_path = root_ / "nowhere";
    o.main_db = Db();
    o.store = store_;
    // The callbacks answer with failures, which does no harm: what counts is whether they are set,
    // not what they return.
    o.get_task = [] { return pellix::Result<M365BackupTask>(pellix::Failf("no record")); };
    o.get_graph_client = [] { return pellix::Result<GraphClientRef>(pellix::Failf("no graph")); };
    o.on_backup_failed = [](const std::string&, const std::string&, const std::string&, const std::string&,
                            const BackupErrorCode&) {};
    drop(o);
    try {
      Task refused(std::move(o));
      ADD_FAILURE() << "built without " << member;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("m365backup::TaskOptions.") + member + " is required"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST_F(TaskManagerTest, InitTaskLaysOutPoolTreeAndStoresConfig) {
  auto t = NewTask();
  const auto backups = root_ / "pool-1" / ".m365_backups";
  // The two shared levels are closed to other users, while the task's own directory below them is
  // 0755.
  EXPECT_EQ(Mode(backups), 0700u);
  EXPECT_EQ(Mode(backups / "tasks"), 0700u);
  EXPECT_EQ(Mode(TaskDir(t)), 0755u);
  EXPECT_TRUE(fs::is_directory(TaskDir(t) / "users"));
  // Opened through the manager that the console backup also writes with, so the row is read back
  // from the database InitTask filled.
  auto vdb = volumes_->Open(backups / "volume.db");
  ASSERT_TRUE(vdb);
  auto rows = (*vdb)->ListAllTasks();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, t.id);
  EXPECT_EQ(rows->front().name, "Weekly");

  // A second init of the same task fails on the existing directory.
  auto again = manager_->InitTask(t);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("create task directory failed: ")) << again.error().message();
}

TEST_F(TaskManagerTest, OpenOnceReuseCloseAndReopen) {
  auto t = NewTask();
  const auto id = tvorm::ToString(t.id);
  auto first = manager_->OpenTask(id);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(fs::exists(TaskDir(t) / "repository"));
  EXPECT_TRUE(fs::exists(TaskDir(t) / "task.db"));
  auto second = manager_->OpenTask(id);
  ASSERT_TRUE(second);
  // Equal pointers show that the second open returned the registered task and did not build
  // another one over the same files.
  EXPECT_EQ(first->get(), second->get());
  auto got = manager_->GetTask(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), first->get());

  // `first`, `second` and `got` still share the task, so CloseTask cannot destroy it before the
  // stop count is read through this raw pointer.
  FakeRunner* runner = last_runner_;
  ASSERT_TRUE(manager_->CloseTask(id));
  EXPECT_EQ(runner->stops.load(), 1);
  auto not_open = manager_->GetTask(id);
  // After a close the two lookups fail with different words: GetTask says "not open", CloseTask
  // "not found".
  ASSERT_FALSE(not_open);
  EXPECT_EQ(not_open.error().message(), "task " + id + " not open");
  auto not_found = manager_->CloseTask(id);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message(), "task " + id + " not found");

  auto reopened = manager_->OpenTask(id);
  ASSERT_TRUE(reopened) << reopened.error().message();
  // `first` still holds the closed task, so the new one cannot have been given the same address,
  // and different pointers do prove a different object.
  EXPECT_NE(reopened->get(), first->get());
  manager_->Close();
  EXPECT_TRUE(manager_->OpenTasks().empty());
}

TEST_F(TaskManagerTest, OpenFailuresLeaveRegistryEmpty) {
  struct Case {
    std::string name;
    std::function<std::string()> id;
    std::string prefix;
  };
  auto deleted = NewTask("Gone");
  // The directory and the row of this task still exist. The local deletion mark alone must make
  // the open answer "task not found".
  ASSERT_TRUE(Store().MarkTaskLocalDeleted(tvorm::ToString(deleted.id), false));
  // A valid row for a tenant without an application, so the open gets past the task lookup and
  // fails one step later.
  auto foreign = MakeTask("tenant-b", "Foreign");
  std::vector<Case> cases = {
      {"not a uuid", [] { return std::string("nope"); }, "invalid task id: "},
      {"missing", [] { return std::string("6f1c1f55-4a34-4b8e-9a3e-3d5b8f0a1c2d"); }, "task not found: "},
      {"deleted locally", [&] { return tvorm::ToString(deleted.id); }, "task not found: "},
      {"no application", [&] { return tvorm::ToString(foreign.id); }, "get application failed: "},
  };
  for (const auto& c : cases) {
    auto got = manager_->OpenTask(c.id());
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << c.name << ": " << got.error().message();
    // The text alone is not enough here: callers must be able to recognise the error by its code,
    // and a locally deleted task must carry the same one as a missing task.
    if (c.prefix == "task not found: ") {
      EXPECT_TRUE(pellix::Is(got.error(), kErrTaskNotFound)) << c.name;
    }
  }
  // None of the four failed opens may leave an entry behind, or a later caller would be handed a
  // task that was never fully opened.
  EXPECT_TRUE(manager_->OpenTasks().empty());
}

TEST_F(TaskManagerTest, EncryptedTaskOnLockedPoolOpensOnceUnlocked) {
  auto t = MakeTask("tenant-a", "Secret");
  t.encryption_enabled = true;
  // OpenTask is given just an id and reads the record from the store, so the flag must be saved,
  // not merely set on the local copy.
  ASSERT_TRUE(Store().UpdateTask(t));
  ASSERT_TRUE(manager_->InitTask(t));
  const auto id = tvorm::ToString(t.id);
  auto locked = manager_->OpenTask(id);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "initialize task: storage pool is locked");
  // The code must survive the "initialize task" prefix, so that a caller can tell a locked pool
  // from a broken task.
  EXPECT_TRUE(pellix::Is(locked.error(), kErrStoragePoolIsLocked));
  EXPECT_TRUE(manager_->OpenTasks().empty());
  // Nothing else changes between the two opens. The second succeeds because the failed one
  // registered nothing and the key is asked for again.
  keys_->unlocked = true;
  auto open = manager_->OpenTask(id);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_NE((*open)->Encryption().GetEncryptor(), nullptr);
}

TEST_F(TaskManagerTest, TaskDatabaseFailureLeavesNoOpenRepository) {
  auto t = NewTask();
  // SQLite cannot open a directory as a database file, which forces the failure after the task
  // directory itself was found in order.
  fs::create_directories(TaskDir(t) / "task.db");  // a directory where the file belongs
  auto got = manager_->OpenTask(tvorm::ToString(t.id));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("initialize task: open volume db: ")) << got.error().message();
  // With the obstacle gone, the next open could fail only over something the first one left
  // behind.
  fs::remove_all(TaskDir(t) / "task.db");
  // The repository was closed again, so a new open can take it.
  auto again = manager_->OpenTask(tvorm::ToString(t.id));
  ASSERT_TRUE(again) << again.error().message();
}

TEST_F(TaskManagerTest, UserStatesMirroredIntoTaskDatabase) {
  auto t = NewTask();
  InsertUser(MakeUser("tenant-a", "u1", "u1@contoso"));
  InsertUser(MakeUser("tenant-a", "u2", "u2@contoso"));
  auto task = manager_->OpenTask(tvorm::ToString(t.id));
  ASSERT_TRUE(task);
  ASSERT_TRUE((*task)->EnableUsers({"u1"}));
  auto mirrored = (*task)->VolumeDB()->ListAllBackupStates();
  ASSERT_TRUE(mirrored);
  // Enabling one user makes one state for each service; "u2" was not enabled and must not appear.
  ASSERT_EQ(mirrored->size(), 2u);  // drive and mailbox of u1
  for (const auto& s : *mirrored) {
    EXPECT_EQ(s.entity_id, "u1");
    EXPECT_TRUE(s.enabled);
  }
  ASSERT_TRUE((*task)->TriggerBackup());
  // The trigger reaches the runner as a single Signal. The fake does no work, so the backup stays
  // unclaimed until the test claims it below.
  EXPECT_EQ(last_runner_->signals.load(), 1);
  auto claimed = (*task)->FetchAndClaimBackup();
  ASSERT_TRUE(claimed) << claimed.error().message();
  // Looked up with the entity, service and version that the claim returned, because the test does
  // not fix which of the two services is claimed first.
  auto snap = (*task)->VolumeDB()->GetSnapshot(claimed->entity_type, claimed->entity_id, claimed->service,
                                               claimed->latest_version);
  EXPECT_TRUE(snap) << "the claim records its snapshot on the pool";

  ASSERT_TRUE((*task)->CancelUserBackup({"u1"}));
  // The user ids arrive at the runner unchanged, which then has to stop what it is running for
  // them.
  EXPECT_EQ(last_runner_->cancelled, std::vector<std::string>{"u1"});
  ASSERT_TRUE((*task)->DisableUsers({"u1"}));
  mirrored = (*task)->VolumeDB()->ListAllBackupStates();
  ASSERT_TRUE(mirrored);
  // Disabling keeps the rows in the task database and turns their flag off.
  for (const auto& s : *mirrored) EXPECT_FALSE(s.enabled);

  // A failed mirror is only logged: the main-database change still succeeds.
  ASSERT_TRUE((*task)->VolumeDB()->Close());
  EXPECT_TRUE((*task)->EnableUsers({"u2"}));
}

TEST_F(TaskManagerTest, PathsAndRetentionManagers) {
  auto t = NewTask();
  auto task = manager_->OpenTask(tvorm::ToString(t.id));
  ASSERT_TRUE(task);
  // The file name joins the entity id and the service, "u1" and "mailbox", so one user's services
  // get separate databases in the same directory.
  EXPECT_EQ((*task)->GetBackupDatabasePath(EntityType::kUser, "u1", M365Service::kMailbox),
            TaskDir(t) / "users" / "u1-mailbox.db");
  EXPECT_EQ((*task)->GetBackupErrorLogPath(EntityType::kUser, "u1", M365Service::kMailbox),
            TaskDir(t) / "users" / "u1-mailbox-errors.log");
  // A bucket is named inside the repository, so it carries neither the pool nor the task
  // directory.
  EXPECT_EQ((*task)->GetRepoBackupBucketName(EntityType::kUser, "u1", M365Service::kMailbox), "/users/u1/mailbox");
  auto teams = (*task)->GetServiceRetentionManager(pellix::Context::Background(), "u1", M365Service::kTeams);
  // Teams is a known service value, but it has no retention manager, so the request fails by name.
  ASSERT_FALSE(teams);
  EXPECT_EQ(teams.error().message(), "unsupported service: teams");
  auto drive = (*task)->GetServiceRetentionManager(pellix::Context::Background(), "u1", M365Service::kDrive);
  ASSERT_TRUE(drive) << drive.error().message();
  EXPECT_TRUE((*drive)->Close());
  // A user id that is not one plain name opens no database outside "users".
  auto escape = (*task)->GetServiceRetentionManager(pellix::Context::Background(), "../x", M365Service::kDrive);
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message(), "entity id is not a plain name: ../x");
  // Joined unchecked, "users" / "../x-drive.db" would resolve to this path, one level above. The
  // file's absence shows that the id was refused before a database was created.
  EXPECT_FALSE(std::filesystem::exists(TaskDir(t) / "x-drive.db"));
}

TEST_F(TaskManagerTest, ClosingTaskGivesBackItsMigrationSlotAndTakesFacadeConcurrency) {
  auto t = NewTask();
  const auto id = tvorm::ToString(t.id);
  auto task = manager_->OpenTask(id);
  ASSERT_TRUE(task);
  // The facade's 9 is replaced by the default of 4, while its 2 for the task backups comes through
  // unchanged.
  EXPECT_EQ((*task)->ItemWorkerConcurrency(), 4);
  EXPECT_EQ((*task)->TaskBackupConcurrency(), 2);
  // Taken directly under the task's id, without starting a migration, so no callback can release
  // it and the release must come from CloseTask.
  ASSERT_TRUE(facade_->AcquireMigrationSlot(pellix::Context::Background(), "pool-1", id));
  ASSERT_TRUE(manager_->CloseTask(id));
  EXPECT_EQ(slot_.CurrentTaskID(), "");
  // Cancelled in advance so the test cannot hang: if the slot were still taken, the acquisition
  // would end with a failure instead of waiting.
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  EXPECT_TRUE(slot_.AcquireMigrationSlotBlocking("other", ctx)) << "the slot is free again";
}

// The facade answers for the task's tenant, also when it hands itself over without
// ownership as the service that owns the manager does.
class TenantFacade : public enctest::SlotFacade {
 public:
  using SlotFacade::SlotFacade;
  pellix::Result<GraphClientRef> GetGraphClient(std::string_view tenant) override {
    // The tenant is put into the error, so the test can read from the message which tenant the
    // task asked for, without a real client.
    return pellix::Failf("graph of {}", tenant);
  }
};

TEST_F(TaskManagerTest, OpenedTaskReachesTheFacadesGraphClientForItsTenant) {
  auto t = NewTask();
  // Declared outside the loop so that it outlives each manager that refers to it without
  // ownership.
  TenantFacade facade(slot_);
  for (bool owned : {true, false}) {
    SCOPED_TRACE(owned ? "owned facade" : "facade without ownership");
    // The second form uses the aliasing constructor with an empty owner: the pointer is not null,
    // but its use count is 0 and it never deletes the facade. A weak_ptr made from it counts as
    // expired from the start, so code that kept one would lose the facade in this round.
    std::shared_ptr<TaskServiceFacade> given;
    if (owned) given = std::make_shared<TenantFacade>(slot_);
    else given = std::shared_ptr<TaskServiceFacade>(std::shared_ptr<void>(), &facade);
    // `user_events` is not set here although the constructor demands it, so it has to come from
    // Quiet. No runner factory is registered either: the task opens without a runner.
    TaskManager manager(tasktest::Quiet(TaskManagerOptions{
        .store = store_,
        .service = given,
        .resolve_pool_path = [this](std::string_view pool) -> pellix::Result<fs::path> { return root_ / pool; },
        .storage_enc_mgr = keys_,
        .console_backup = backup_,
    }));
    auto task = manager.OpenTask(tvorm::ToString(t.id));
    ASSERT_TRUE(task) << task.error().message();
    auto graph = (*task)->GetGraphClient();
    ASSERT_FALSE(graph);
    EXPECT_EQ(graph.error().message(), "graph of tenant-a");
    // The next round opens the same task directory with a new manager, so this one must let go of
    // the repository first.
    manager.Close();
  }
}

TEST_F(TaskManagerTest, DeleteTaskDataRemovesDirectoryAndToleratesMissing) {
  auto t = NewTask();
  ASSERT_TRUE(manager_->DeleteTaskData(t));
  EXPECT_FALSE(fs::exists(TaskDir(t)));
  // The directory is already gone, and the deletion still succeeds, so it can be repeated after an
  // interruption.
  EXPECT_TRUE(manager_->DeleteTaskData(t));
}

TEST_F(TaskManagerTest, PoolReadyNeedsCreatePathAndReinitRestoresOrphans) {
  // Must come before the registration further down: without a create function the call fails
  // instead of making plain directories.
  auto none = manager_->OnStoragePoolReady(root_ / "pool-1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "createPath callback not registered");

  auto t = NewTask("Kept");
  auto orphan = MakeTask("tenant-a", "Orphan");  // in the main database only
  manager_->ReinitOrphanTaskDirs(root_ / "pool-1");
  EXPECT_TRUE(fs::is_directory(TaskDir(orphan) / "users"));
  auto vdb = volumes_->Open(ConsoleBackup::VolumeDBPath(root_ / "pool-1"));
  ASSERT_TRUE(vdb);
  auto rows = (*vdb)->ListAllTasks();
  ASSERT_TRUE(rows);
  // One row was written by InitTask for "Kept" and one by the repair for "Orphan". The task that
  // was already in place is not entered twice.
  EXPECT_EQ(rows->size(), 2u);

  std::vector<fs::path> created;
  // Records the paths and creates nothing, which suffices because the directories exist from the
  // steps above.
  manager_->RegisterCreatePathFunc([&](const fs::path& p) -> pellix::Status {
    created.push_back(p);
    return {};
  });
  ASSERT_TRUE(manager_->OnStoragePoolReady(root_ / "pool-1"));
  // The order is part of the check: the parent has to be created before "tasks" can be placed in
  // it.
  EXPECT_EQ(created, (std::vector<fs::path>{root_ / "pool-1" / ".m365_backups",
                                            root_ / "pool-1" / ".m365_backups" / "tasks"}));
}

TEST_F(TaskManagerTest, FailureEventsDeduplicatedPerTaskAndCode) {
  // Twenty different users fail with the same code on one task: each gets a user event, but the
  // task as a whole gets one system event.
  for (int i = 0; i < 20; ++i) {
    manager_->ReportBackupError("t1", "Weekly", "u" + std::to_string(i), "User", kErrCodeStorageFull);
  }
  manager_->ReportBackupError("t1", "Weekly", "u1", "User", kErrCodeThrottled);
  manager_->ReportBackupError("t1", "Weekly", "u1", "User", kErrCodeUnlicensed);
  // 20 + 1 + 1: user events are not deduplicated.
  EXPECT_EQ(reporter_->count.load(), 22);
  // The 22 reports carry three codes but leave two events: one for the full storage and one of the
  // general kind.
  ASSERT_EQ(center_->full.size(), 2u);
  EXPECT_EQ(center_->full[0].catalogue_event, "M365BackupTaskFailedStorageFullV1");
  EXPECT_EQ(center_->full[0].legacy_type, "m365BackupTaskFailedStorageFull");
  EXPECT_EQ(center_->full[1].catalogue_event, "M365BackupTaskFailedOtherV1");

  manager_->ReportXQSBackupError("t1", "Weekly", pellix::Error(xqs::kErrQuotaExceeded));
  // Wrapping keeps the error's code, so this counts as the same failure as the line above and is
  // suppressed. Three calls thus leave two events.
  manager_->ReportXQSBackupError("t1", "Weekly", pellix::Wrap(pellix::Error(xqs::kErrQuotaExceeded), "upload"));
  manager_->ReportXQSBackupError("t1", "Weekly", pellix::Errorf("boom"));
  ASSERT_EQ(center_->only.size(), 2u);
  EXPECT_EQ(center_->only[0].catalogue_event, "M365SecondaryBackupFailedStorageFullV1");
  EXPECT_EQ(center_->only[1].catalogue_event, "M365XQSBackupTaskFailedV1");
}

// ---- Console backup of task configurations --------------------------------------------

TEST_F(TaskManagerTest, ConsoleBackupRecreatesTaskStatesAndVersions) {
  auto t = NewTask("Recovered");
  t.cloud_backup_enabled = true;
  ASSERT_TRUE(Store().UpdateTask(t));
  // Read back after the update, so the copy on the pool carries the record as the database holds
  // it and not the local struct.
  auto fresh = Store().GetTask(tvorm::ToString(t.id));
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(backup_->StoreTaskConfig(*fresh, root_ / "pool-1"));
  {
    auto tdb = TaskVolumeDB::Open(TaskDir(t) / "task.db");
    ASSERT_TRUE(tdb);
    // The state is deliberately out of step: it says in progress at version 2, while snapshots 1
    // and 3 are written below. The snapshot of "ghost" has no state at all.
    VolumeBackupState running{.entity_id = "u1", .service = M365Service::kDrive, .enabled = true,
                              .status = Status::kInProgress, .latest_version = 2, .updated_at = tvorm::Now()};
    ASSERT_TRUE((*tdb)->WriteBackupState(running));
    ASSERT_TRUE((*tdb)->WriteSnapshot(EntityType::kUser, "u1", M365Service::kDrive, 1));
    ASSERT_TRUE((*tdb)->WriteSnapshot(EntityType::kUser, "u1", M365Service::kDrive, 3));
    ASSERT_TRUE((*tdb)->WriteSnapshot(EntityType::kUser, "ghost", M365Service::kDrive, 1));
    ASSERT_TRUE((*tdb)->Close());
  }
  // The main database is lost.
  ExecScript("TRUNCATE m365_backup_tasks, m365_task_service_backup_states, m365_snapshots");
  EXPECT_TRUE(backup_->RestoreFromVolumeDB(root_ / "pool-1"));

  auto back = Store().GetTask(tvorm::ToString(t.id));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->name, "Recovered");
  // A task with cloud backup enabled comes back idle but already triggered, with a priority and a
  // time.
  EXPECT_EQ(back->cloud_backup_status, Status::kIdle);
  EXPECT_EQ(back->cloud_backup_trigger_priority, 1);
  EXPECT_TRUE(back->cloud_backup_trigger_time.has_value());
  auto states = States(t.id);
  ASSERT_EQ(states.size(), 1u);
  // The backup that was in progress has no runner after the loss, so it returns as waiting to be
  // resumed and not as running.
  EXPECT_EQ(states[0].status, Status::kWaitingResume);
  EXPECT_EQ(states[0].trigger_priority, 100);
  EXPECT_EQ(states[0].latest_version, 3u) << "raised to the highest restored version";
  // Three snapshots were written, and versions 1 and 3 of "u1" return. The one of "ghost" is left
  // out, as no backup state belongs to it.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots"), 2);

  // Again: nothing newer on the pool, so the task row is unchanged and nothing doubles.
  EXPECT_FALSE(backup_->RestoreFromVolumeDB(root_ / "pool-1"));
  // Still two after the second pass: snapshots that are already there are not inserted again.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots"), 2);

  ASSERT_TRUE(backup_->DeleteTaskConfig(root_ / "pool-1", t.id));
  // With its configuration gone from the pool, the task gives the restore nothing to bring back,
  // although its directory is still there.
  EXPECT_FALSE(backup_->RestoreFromVolumeDB(root_ / "pool-1"));
}

TEST_F(TaskManagerTest, ConsoleBackupSkipsLockedVolume) {
  NewTask();
  // NewTask has created the volume database, so the failures below come from the lock and not from
  // a missing file.
  volumes_->CloseByPathAndLock(ConsoleBackup::VolumeDBPath(root_ / "pool-1"));
  EXPECT_FALSE(backup_->RestoreFromVolumeDB(root_ / "pool-1"));
  // The two directions differ: a restore just reports that nothing was restored, while a store
  // returns the error, because the caller must learn that the copy was not written.
  auto st = backup_->StoreTaskConfig(MakeTask("tenant-a"), root_ / "pool-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open volume service db: volume is locked");
}

TEST_F(TaskManagerTest, VolumeMigrationSkipsTaskWithoutDirectory) {
  auto t = MakeTask("tenant-a", "NoDir");
  backup_->MigrateOneTask(root_ / "pool-1", t);
  // The skip has to come before the volume database is opened, since opening it would leave a new
  // file on the pool.
  EXPECT_FALSE(fs::exists(ConsoleBackup::VolumeDBPath(root_ / "pool-1")));
}

}  // namespace
}  // namespace tavix::m365backup
