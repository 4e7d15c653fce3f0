#include "pkg/protect/m365backup/volumedb.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pellix/clock/clock.h"
#include "pkg/safesqlite/safesqlite.h"

namespace tavix::m365backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class VolumeDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("volumedb-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + tvorm::ToString(tvorm::NewUuid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Pool(int n) {
    auto p = dir_ / ("pool" + std::to_string(n)) / ".m365_backups";
    fs::create_directories(p);
    return p / "volume.db";
  }

  static std::int64_t UserVersion(const fs::path& path) {
    auto db = safesqlite::Open(path);
    EXPECT_TRUE(db);
    auto v = (*db)->QueryInt("PRAGMA user_version");
    EXPECT_TRUE(v);
    return v.value_or(-1);
  }
  static std::vector<std::string> Columns(const fs::path& path, const std::string& table) {
    auto db = safesqlite::Open(path);
    EXPECT_TRUE(db);
    auto st = safesqlite::Statement::Prepare(**db, "SELECT name FROM pragma_table_info(?) ORDER BY cid");
    EXPECT_TRUE(st);
    st->Bind(1, table);
    std::vector<std::string> out;
    while (st->Step().value_or(false)) out.push_back(st->Text(0));
    return out;
  }

  fs::path dir_;
};

Time At(int seconds, int micros = 0) {
  return Time{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::seconds(seconds) +
              std::chrono::microseconds(micros)};
}

M365BackupTask SampleTask() {
  M365BackupTask t;
  t.id = tvorm::NewUuid();
  t.name = "Finance";
  t.tenant_id = "tenant-1";
  t.storage_pool_id = "pool-1";
  t.services = M365Services{{1, 2}};
  t.retention_policy = RetentionPolicy{.keep_count = 3};
  t.last_trigger_time = At(10, 250);
  t.immutability_enabled = true;
  t.cloud_backup_enabled = true;
  t.cloud_backup_status = Status::kSucceeded;
  t.cloud_backup_trigger_priority = 10;  // never reaches the pool
  t.local_deleted_at = At(99);           // never reaches the pool
  t.created_at = At(1);
  t.updated_at = At(2);
  t.created_by_user_id = tvorm::NewUuid();
  return t;
}

const std::vector<std::string> kAllTaskColumns{
    "id",           "name",          "tenant_id",          "storage_pool_id",   "services",
    "schedule",     "last_trigger_time", "retention_policy", "immutability_enabled", "auto_enable_new_users",
    "created_at",   "updated_at",    "created_by_user_id", "cloud_backup_enabled", "cloud_sync_at",
    "cloud_backup_status", "encryption_enabled"};

TEST_F(VolumeDBTest, FreshPoolGetsBothSchemas) {
  VolumeDBManager manager(nullptr);
  const auto path = Pool(1);
  ASSERT_TRUE(manager.Open(path));
  EXPECT_EQ(UserVersion(path), 2);
  EXPECT_EQ(Columns(path, "tasks"), kAllTaskColumns);

  const auto task_path = path.parent_path() / "tasks" / "t" / "task.db";
  fs::create_directories(task_path.parent_path());
  auto tdb = TaskVolumeDB::Open(task_path);
  ASSERT_TRUE(tdb) << tdb.error().message();
  EXPECT_EQ(UserVersion(task_path), 1);
  EXPECT_EQ(Columns(task_path, "backup_states").size(), 13u);
  EXPECT_EQ(Columns(task_path, "snapshots"),
            (std::vector<std::string>{"entity_type", "entity_id", "service", "version", "created_at"}));
  ASSERT_TRUE((*tdb)->Close());
}

TEST_F(VolumeDBTest, UnversionedFileGetsOnlyMissingColumns) {
  const auto path = Pool(1);
  {
    auto db = safesqlite::Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "CREATE TABLE `tasks` (`id` text NOT NULL,`name` text NOT NULL,`tenant_id` text NOT NULL,"
        "`storage_pool_id` text NOT NULL,`services` text NOT NULL,`schedule` text,`last_trigger_time` datetime,"
        "`retention_policy` text,`immutability_enabled` numeric NOT NULL DEFAULT false,"
        "`auto_enable_new_users` numeric NOT NULL DEFAULT false,`created_at` datetime NOT NULL,"
        "`updated_at` datetime NOT NULL,`created_by_user_id` text,"
        "`cloud_sync_at` datetime,PRIMARY KEY (`id`));"
        "INSERT INTO tasks (id,name,tenant_id,storage_pool_id,services,schedule,retention_policy,created_at,updated_at)"
        " VALUES ('6f1c1b7e-3a63-4a38-9a3c-2d6a1b6c5e01','Old','t','p','[1]','null','null',"
        "'2025-01-02 03:04:05.5+01:00','2025-01-02 03:04:05+00:00');"));
  }
  auto vdb = VolumeServiceDB::Open(path);
  ASSERT_TRUE(vdb) << vdb.error().message();
  EXPECT_EQ(UserVersion(path), 2);
  auto cols = Columns(path, "tasks");
  EXPECT_EQ(cols.size(), 17u);
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "cloud_sync_at"), 1);
  auto tasks = (*vdb)->ListAllTasks();
  ASSERT_TRUE(tasks) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 1u);
  const auto& t = tasks->front();
  EXPECT_EQ(t.name, "Old");
  EXPECT_FALSE(t.schedule);
  EXPECT_FALSE(t.retention_policy);
  EXPECT_FALSE(t.cloud_backup_enabled);
  EXPECT_EQ(t.cloud_backup_status, Status::kIdle);  // the column default
  EXPECT_EQ(t.created_at, Time{std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + 2h + 4min + 5s + 500ms});
}

TEST_F(VolumeDBTest, WriteTaskUpsertsAndKeepsCreatedAt) {
  VolumeDBManager manager(nullptr);
  auto vdb = manager.Open(Pool(1));
  ASSERT_TRUE(vdb);
  auto task = SampleTask();
  ASSERT_TRUE((*vdb)->WriteTask(task));

  auto changed = task;
  changed.name = "Finance 2";
  changed.tenant_id = "tenant-2";
  changed.storage_pool_id = "pool-2";
  changed.services = M365Services{{2}};
  changed.last_trigger_time.reset();
  changed.retention_policy.reset();
  changed.immutability_enabled = false;
  changed.auto_enable_new_users = true;
  changed.cloud_backup_enabled = false;
  changed.cloud_sync_at = At(50);
  changed.cloud_backup_status = Status::kFailed;
  changed.encryption_enabled = true;
  changed.created_at = At(40);  // an existing row keeps its own
  changed.updated_at = At(41);
  changed.created_by_user_id.reset();
  ASSERT_TRUE((*vdb)->WriteTask(changed));

  auto tasks = (*vdb)->ListAllTasks();
  ASSERT_TRUE(tasks) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 1u);
  auto want = ToVolumeTask(changed);
  want.created_at = task.created_at;
  EXPECT_EQ(tasks->front(), want);

  // Absent JSON values are stored as the JSON text null.
  auto db = safesqlite::Open(Pool(1));
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->QueryInt("SELECT count(*) FROM tasks WHERE retention_policy = 'null' AND schedule = 'null' AND "
                            "services = '[2]'"),
            1);

  ASSERT_TRUE((*vdb)->DeleteTask(task.id));
  ASSERT_TRUE((*vdb)->DeleteTask(task.id));  // a missing row is no error
  EXPECT_TRUE((*vdb)->ListAllTasks()->empty());
}

// A task without services keeps the list as the JSON text null and reads it back empty,
// also from a row that another writer left that way.
TEST_F(VolumeDBTest, AbsentServiceListIsNullAndReadsBackEmpty) {
  VolumeDBManager manager(nullptr);
  auto vdb = manager.Open(Pool(1));
  ASSERT_TRUE(vdb);
  auto task = SampleTask();
  task.services = M365Services{};
  ASSERT_TRUE((*vdb)->WriteTask(task));
  auto db = safesqlite::Open(Pool(1));
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->QueryInt("SELECT count(*) FROM tasks WHERE services = 'null'"), 1);
  for (const bool rewritten : {false, true}) {
    SCOPED_TRACE(rewritten ? "empty text" : "null");
    if (rewritten) {
      ASSERT_TRUE((*db)->Exec("UPDATE tasks SET services = ''"));
    }
    auto tasks = (*vdb)->ListAllTasks();
    ASSERT_TRUE(tasks) << tasks.error().message();
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_TRUE(tasks->front().services.items.empty());
  }
}

TEST(VolumeTime, TextForm) {
  struct Case {
    Time time;
    std::string text;
  };
  const std::vector<Case> cases{
      {At(0), "2026-03-01 00:00:00+00:00"},
      {At(3661, 120000), "2026-03-01 01:01:01.12+00:00"},
      {At(59, 1), "2026-03-01 00:00:59.000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatVolumeTime(c.time), c.text);
    auto back = ParseVolumeTime(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.time);
  }
  EXPECT_EQ(ParseVolumeTime("2026-03-01 02:00:00.123456789+02:00").value(), At(0, 123456));
  EXPECT_EQ(ParseVolumeTime("2026-02-28 23:00:00-01:00").value(), At(0));
  for (const char* bad : {"", "2026-03-01", "2026-13-01 00:00:00+00:00", "2026-03-01 00:00:00+0000", "yesterday"}) {
    EXPECT_FALSE(ParseVolumeTime(bad)) << bad;
  }
}

class TaskVolumeDBTest : public VolumeDBTest {
 protected:
  void SetUp() override {
    VolumeDBTest::SetUp();
    path_ = dir_ / "task.db";
    auto db = TaskVolumeDB::Open(path_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
    VolumeDBTest::TearDown();
  }
  fs::path path_;
  std::unique_ptr<TaskVolumeDB> db_;
};

TEST_F(TaskVolumeDBTest, SnapshotsKeepFirstRowAndDeleteByVersion) {
  ASSERT_TRUE(db_->WriteSnapshot(EntityType::kUser, "u1", M365Service::kDrive, 1));
  auto first = db_->GetSnapshot(EntityType::kUser, "u1", M365Service::kDrive, 1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(db_->WriteSnapshots({{EntityType::kUser, "u1", M365Service::kDrive, 1, At(5)},
                                   {EntityType::kUser, "u1", M365Service::kDrive, 2, At(6)},
                                   {EntityType::kUser, "u1", M365Service::kMailbox, 1, At(7)},
                                   {EntityType::kUser, "u0", M365Service::kDrive, 3, At(8)}}));
  EXPECT_EQ(db_->GetSnapshot(EntityType::kUser, "u1", M365Service::kDrive, 1)->created_at, first->created_at);

  auto missing = db_->GetSnapshot(EntityType::kUser, "u1", M365Service::kDrive, 9);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), safesqlite::kRecordNotFound));

  auto all = db_->ListAllSnapshots();
  ASSERT_TRUE(all);
  std::vector<std::tuple<std::string, M365Service, std::uint64_t>> keys;
  for (const auto& s : *all) keys.emplace_back(s.entity_id, s.service, s.version);
  EXPECT_EQ(keys, (decltype(keys){{"u0", M365Service::kDrive, 3},
                                  {"u1", M365Service::kDrive, 1},
                                  {"u1", M365Service::kDrive, 2},
                                  {"u1", M365Service::kMailbox, 1}}));

  ASSERT_TRUE(db_->DeleteSnapshotsByVersions(EntityType::kUser, "u1", M365Service::kDrive, {}));
  EXPECT_EQ(db_->ListAllSnapshots()->size(), 4u);
  ASSERT_TRUE(db_->DeleteSnapshotsByVersions(EntityType::kUser, "u1", M365Service::kDrive, {2, 7}));
  EXPECT_EQ(db_->ListAllSnapshots()->size(), 3u);
  ASSERT_TRUE(db_->DeleteAllSnapshots(EntityType::kUser, "u1", M365Service::kDrive));
  EXPECT_EQ(db_->ListAllSnapshots()->size(), 2u);
  EXPECT_TRUE(db_->WriteSnapshots({}));
}

VolumeBackupState State(std::string id, M365Service service, std::int64_t items) {
  return VolumeBackupState{.entity_id = std::move(id),
                           .service = service,
                           .enabled = true,
                           .status = Status::kSucceeded,
                           .last_backup_time = At(3),
                           .last_error = BackupErrorCode("unlicensed"),
                           .item_count = items,
                           .error_count = 2,
                           .latest_version = 4,
                           .total_size = 1 << 20,
                           .updated_at = At(4)};
}

TEST_F(TaskVolumeDBTest, BackupStatesUpsertInBatches) {
  std::vector<VolumeBackupState> states;
  for (int i = 0; i < 1200; ++i) states.push_back(State("u" + std::to_string(i), M365Service::kDrive, i));
  ASSERT_TRUE(db_->WriteBackupStates(states));
  auto all = db_->ListAllBackupStates();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1200u);

  auto changed = State("u7", M365Service::kDrive, 70);
  changed.enabled = false;
  changed.data_deleting = true;
  changed.status = Status::kFailed;
  changed.last_backup_time.reset();
  changed.last_error = BackupErrorCode("");
  changed.error_count = 0;
  changed.latest_version = 9;
  changed.total_size = 5;
  changed.updated_at = At(30);
  ASSERT_TRUE(db_->WriteBackupState(changed));
  all = db_->ListAllBackupStates();
  ASSERT_EQ(all->size(), 1200u);
  auto it = std::find_if(all->begin(), all->end(), [](const auto& s) { return s.entity_id == "u7"; });
  ASSERT_NE(it, all->end());
  EXPECT_EQ(*it, changed);

  ASSERT_TRUE(db_->DeleteBackupState(EntityType::kUser, "u7", M365Service::kDrive));
  EXPECT_EQ(db_->ListAllBackupStates()->size(), 1199u);
  EXPECT_TRUE(db_->WriteBackupStates({}));
}

TEST_F(TaskVolumeDBTest, FailedBatchWritesNothing) {
  {
    auto raw = safesqlite::Open(path_);
    ASSERT_TRUE(raw);
    ASSERT_TRUE((*raw)->Exec("CREATE TRIGGER refuse BEFORE INSERT ON backup_states WHEN NEW.entity_id = 'bad' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  std::vector<VolumeBackupState> states;
  for (int i = 0; i < 1200; ++i) states.push_back(State("u" + std::to_string(i), M365Service::kDrive, i));
  states[1100].entity_id = "bad";  // in the third statement
  EXPECT_FALSE(db_->WriteBackupStates(states));
  EXPECT_TRUE(db_->ListAllBackupStates()->empty());
}

TEST_F(TaskVolumeDBTest, ClosedHandleRefusesWork) {
  ASSERT_TRUE(db_->Close());
  EXPECT_FALSE(db_->ListAllSnapshots());
  EXPECT_FALSE(db_->WriteSnapshot(EntityType::kUser, "u", M365Service::kDrive, 1));
  db_.reset();
}

TEST_F(VolumeDBTest, CloseByPathAndLockRefusesOpensFor30Seconds) {
  pellix::clock::FakeClock clock;
  VolumeDBManager manager(nullptr, {.clock = &clock});
  const auto path = Pool(1);
  auto held = manager.Open(path);
  ASSERT_TRUE(held);
  auto again = manager.Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(held->get(), again->get());  // cached

  manager.CloseByPathAndLock(path);
  EXPECT_FALSE((*held)->ListAllTasks());  // the file is released
  auto locked = manager.Open(path);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(pellix::Is(locked.error(), kErrVolumeLocked));
  EXPECT_EQ(locked.error().message(), "volume is locked");
  EXPECT_TRUE(manager.Open(Pool(2)));  // other pools are not affected

  clock.Advance(29s);
  EXPECT_FALSE(manager.Open(path));
  clock.Advance(1s);
  auto reopened = manager.Open(path);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->ListAllTasks());
}

TEST_F(VolumeDBTest, CacheEvictsByCapacityAndLifetimeWhileHoldersKeepTheirHandle) {
  pellix::clock::FakeClock clock;
  VolumeDBManager manager(nullptr, {.clock = &clock});
  auto first = manager.Open(Pool(0));
  ASSERT_TRUE(first);
  for (int i = 1; i < 32; ++i) ASSERT_TRUE(manager.Open(Pool(i)));
  EXPECT_TRUE((*first)->ListAllTasks());
  ASSERT_TRUE(manager.Open(Pool(32)));  // the 33rd pushes out the first
  // Its holder still works on it; the cache opens a new one for the next caller.
  M365BackupTask task;
  task.id = *tvorm::ParseUuid("7a000000-0000-4000-8000-000000000001");
  task.name = "kept";
  EXPECT_TRUE((*first)->WriteTask(task));
  auto reopened = manager.Open(Pool(0));
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->get(), first->get());
  auto listed = (*reopened)->ListAllTasks();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "kept");

  auto young = manager.Open(Pool(5));
  ASSERT_TRUE(young);
  clock.Advance(59min);
  auto still = manager.Open(Pool(5));
  EXPECT_EQ(still->get(), young->get());  // reads do not extend the hour
  clock.Advance(1min);
  ASSERT_TRUE(manager.Open(Pool(6)));
  EXPECT_TRUE((*young)->ListAllTasks());  // aged out of the cache, still its holder's
  auto fresh = manager.Open(Pool(5));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), young->get());

  manager.CloseAll();
  EXPECT_FALSE((*fresh)->ListAllTasks());
  EXPECT_TRUE(manager.Open(Pool(5)));  // CloseAll locks nothing
}

TEST_F(VolumeDBTest, TooLittleSpaceRefusesOpen) {
  const auto path = Pool(1);
  ASSERT_TRUE(VolumeServiceDB::Open(path));  // the file exists already
  VolumeDBManager manager(nullptr, {.open_options = {safesqlite::WithFreeSpaceProbe(
                                        [](const fs::path&) -> pellix::Result<std::uint64_t> { return 1024; })}});
  auto got = manager.Open(path);
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), safesqlite::kNoSpace));
  EXPECT_TRUE(got.error().message().starts_with("open sqlite: insufficient space at ")) << got.error().message();

  auto task = TaskVolumeDB::Open(dir_ / "none" / "task.db", {},
                                 {safesqlite::WithFreeSpaceProbe(
                                     [](const fs::path&) -> pellix::Result<std::uint64_t> { return 0; })});
  ASSERT_FALSE(task);
  EXPECT_FALSE(fs::exists(dir_ / "none" / "task.db"));
}

}  // namespace
}  // namespace tavix::m365backup
