// Records of the backup feature: enumerations, the pool copy of a state, the next trigger
// of a task, and every table written to and read back from a real PostgreSQL.
#include "pkg/protect/m365backup/model.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <date/tz.h>

#include "internal/cron/spec.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/protect/repository/v2/pack.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {
namespace {

using namespace std::chrono;
namespace db = pellix::database;

const Time kWhen = time_point_cast<microseconds>(sys_days{year{2027} / 2 / 28} + hours{23} + minutes{59}) +
                   microseconds{123456};

TEST(Enumerations, Texts) {
  EXPECT_EQ(String(EntityType::kUser), "user");
  EXPECT_EQ(Plural(EntityType::kUser), "users");
  EXPECT_EQ(String(EntityType{0}), "unknown_0");
  EXPECT_EQ(Plural(EntityType{0}), "unknown_0");
  EXPECT_EQ(Plural(EntityType{7}), "unknown_7");

  struct ServiceCase {
    std::int64_t value;
    std::string name, key;
    std::int64_t entity;
  };
  for (const auto& c : std::vector<ServiceCase>{{1, "drive", "onedrive", 1},
                                                {2, "mailbox", "exchange", 1},
                                                {3, "sharepoint", "", 0},
                                                {4, "teams", "", 0},
                                                {7, "unknown(7)", "", 0},
                                                {0, "unknown(0)", "", 0}}) {
    const auto s = static_cast<M365Service>(c.value);
    EXPECT_EQ(String(s), c.name) << c.value;
    EXPECT_EQ(ServiceKey(s), c.key) << c.value;
    EXPECT_EQ(static_cast<std::int64_t>(EntityTypeOf(s)), c.entity) << c.value;
  }

  const std::vector<std::pair<std::int64_t, std::string_view>> statuses{
      {0, "unknown"}, {1, "idle"}, {2, "in-progress"}, {3, "succeeded"}, {4, "failed"}, {5, "unknown"},
      {6, "in-progress"}, {7, "unknown"}};
  for (const auto& [v, want] : statuses) EXPECT_EQ(String(static_cast<Status>(v)), want) << v;

  const std::vector<std::pair<std::int64_t, std::string_view>> actions{
      {1, "onedrive-items"}, {2, "mailbox-folder"}, {3, "mailbox-messages"}, {0, "unknown"}, {4, "unknown"}};
  for (const auto& [v, want] : actions) EXPECT_EQ(String(static_cast<RestoreAction>(v)), want) << v;

  const std::vector<std::pair<std::int64_t, std::string_view>> restorations{
      {1, "idle"},      {2, "in-progress"}, {3, "succeeded"}, {4, "failed"},
      {5, "cancelled"}, {6, "partially-successful"}, {0, "unknown"}, {7, "unknown"}};
  for (const auto& [v, want] : restorations) EXPECT_EQ(String(static_cast<RestorationStatus>(v)), want) << v;

  EXPECT_EQ((M365Services{{2, 1, 9}}.ToSlice()),
            (std::vector<M365Service>{M365Service::kMailbox, M365Service::kDrive, static_cast<M365Service>(9)}));
  EXPECT_TRUE(pellix::Is(pellix::Error(repository::v2::kErrStoragePoolLocked), kErrStoragePoolIsLocked));
}

TEST(BackupStateRecord, PoolCopyLeavesOutQueueFields) {
  BackupState s;
  s.id = tvorm::NewUuid();
  s.task_id = tvorm::NewUuid();
  s.entity_id = "user-1";
  s.service = M365Service::kMailbox;
  s.enabled = true;
  s.data_deleting = true;
  s.status = Status::kFailed;
  s.last_backup_time = kWhen;
  s.last_error = kErrCodeThrottled;
  s.trigger_priority = kPriorityManual;
  s.trigger_time = kWhen;
  s.item_count = 10;
  s.error_count = 2;
  s.latest_version = 5;
  s.total_size = 4096;
  s.error_file_path = "/x/errors.log";
  s.updated_at = kWhen;
  EXPECT_TRUE(s.Triggered());
  EXPECT_EQ(s.GetBackupID(), (BackupID{EntityType::kUser, "user-1", M365Service::kMailbox}));
  const VolumeBackupState want{EntityType::kUser, "user-1", M365Service::kMailbox, true, true, Status::kFailed, kWhen,
                               kErrCodeThrottled, 10, 2, 5, 4096, kWhen};
  EXPECT_EQ(s.ToVolumeBackupState(), want);
  s.trigger_priority = 0;
  EXPECT_FALSE(s.Triggered());
}

// Next trigger times are computed in the process's zone; these run in Berlin.
class NextTriggerTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = cron::LocalZone();
    cron::SetLocalZone(date::locate_zone("Europe/Berlin"));
  }
  void TearDown() override { cron::SetLocalZone(before_); }
  static Time Utc(int day, int hour, int minute) {
    return time_point_cast<microseconds>(sys_days{year{2027} / 1 / day} + hours{hour} + minutes{minute});
  }
  const date::time_zone* before_ = nullptr;
};

TEST_F(NextTriggerTimeTest, Table) {
  const Schedule daily10{.type = "daily", .time = {600}};  // 10:00 Berlin = 09:00 UTC in January
  Schedule window60{.type = "daily"};
  window60.time_window = ScheduleWindow{{540}, {1020}, {60}};
  Schedule window240 = window60;
  window240.time_window->interval = {240};
  struct Case {
    std::string name;
    std::optional<Schedule> schedule;
    std::optional<Time> last;
    Time now;
    std::optional<Time> want;
  };
  const std::vector<Case> cases{
      {"no schedule", std::nullopt, std::nullopt, Utc(10, 12, 0), std::nullopt},
      {"never triggered: a trigger passed under 15 minutes ago still counts", daily10, std::nullopt, Utc(10, 9, 14),
       Utc(10, 9, 0)},
      {"never triggered: a trigger 15 minutes ago does not", daily10, std::nullopt, Utc(10, 9, 15), Utc(11, 9, 0)},
      {"the last trigger is the base", daily10, Utc(8, 9, 0), Utc(10, 12, 0), Utc(9, 9, 0)},
      {"a last trigger in the future is ignored", daily10, Utc(10, 13, 0), Utc(10, 12, 0), Utc(11, 9, 0)},
      {"a window of 60 minutes gives a margin of 6", window60, std::nullopt, Utc(10, 9, 5), Utc(10, 9, 0)},
      {"a window of 60 minutes: 7 minutes is past the margin", window60, std::nullopt, Utc(10, 9, 7), Utc(10, 10, 0)},
      {"a window of 240 minutes caps the margin at 15", window240, std::nullopt, Utc(10, 8, 14), Utc(10, 8, 0)},
      {"a window of 240 minutes: 16 minutes is past the margin", window240, std::nullopt, Utc(10, 8, 16),
       Utc(10, 12, 0)},
  };
  for (const auto& c : cases) {
    M365BackupTask task;
    task.schedule = c.schedule;
    task.last_trigger_time = c.last;
    EXPECT_EQ(task.NextTriggerTime(c.now), c.want) << c.name;
  }
}

TEST_F(NextTriggerTimeTest, BrokenRulesGiveNoTimeButAnError) {
  M365BackupTask task;
  task.schedule = Schedule{.type = "weekly"};
  EXPECT_EQ(task.NextTriggerTime(Utc(10, 0, 0)), std::nullopt);
  auto inner = NextTriggerTimeOf(task, Utc(10, 0, 0));
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(), "weekly schedule requires days array");
  auto none = NextTriggerTimeOf(M365BackupTask{}, Utc(10, 0, 0));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has);
}

TEST(VolumeUpsertColumns, AreColumnsOfTheirTables) {
  for (auto c : kVolumeTaskUpsertColumns) EXPECT_NE(M365BackupTaskTable().Find(c), nullptr) << c;
  for (auto c : kVolumeBackupStateUpsertColumns) EXPECT_NE(BackupStateTable().Find(c), nullptr) << c;
}

class M365ModelDbTest : public model::modeltest::MigratedTest {
 protected:
  // Inserts the record, reads it back by `where` and expects what was written (the fields
  // the database fills in are taken from the inserted record).
  template <typename T, typename... Args>
  static T RoundTrip(db::Querier& q, const tvorm::Table<T>& table, T rec, std::string_view where, const Args&... args) {
    T want = rec;
    auto st = tvorm::Insert(q, table, rec);
    EXPECT_TRUE(st) << table.name() << ": " << st.error().message();
    auto got = tvorm::Find(q, table, where, args...);
    EXPECT_TRUE(got) << table.name() << ": " << got.error().message();
    if (!got || got->size() != 1) {
      ADD_FAILURE() << table.name() << ": want one row";
      return rec;
    }
    if constexpr (requires { want.updated_at; }) want.updated_at = rec.updated_at;
    if constexpr (requires { want.id; }) {
      if (want.id == decltype(want.id){}) want.id = rec.id;
    }
    if constexpr (requires { want.serial_id; }) want.serial_id = rec.serial_id;
    if constexpr (requires { want.created_at; }) {
      if (tvorm::IsZero(want.created_at)) want.created_at = rec.created_at;
    }
    if constexpr (std::is_same_v<T, User>) want.change_version = rec.change_version;
    EXPECT_EQ(got->front(), want) << table.name();
    return got->front();
  }
  static std::string Text(db::Querier& q, const std::string& sql) {
    auto rows = q.Exec(sql, {});
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows || rows->empty()) return "<none>";
    return (*rows)[0][0].IsNull() ? "NULL" : std::string((*rows)[0][0].Text());
  }
};

TEST_F(M365ModelDbTest, EveryTableRoundTrips) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);

  M365Application app;
  app.application_id = "app-1";
  app.tenant_id = "tenant-1";
  app.tenant_name = "Contoso \"it's\"";
  app.application_object_id = "obj-1";
  app.credentials = R"({"type":"client_secret","data":"AAAA"})";
  app.users_delta_link = "https://example.invalid/delta?token=1";
  app.service_auth_status.entries = {{"onedrive", "succeeded"}, {"exchange", "failed"}};
  app.created_at = kWhen;
  RoundTrip(*tx, M365ApplicationTable(), app, "WHERE application_id = 'app-1'");

  M365BackupTask task;
  task.name = "nightly";
  task.tenant_id = "tenant-1";
  task.storage_pool_id = "pool-1";
  task.services = M365Services{{1, 2}};
  task.schedule = Schedule{.type = "weekly", .days = {1, 5}, .time = {90}};
  task.last_trigger_time = kWhen;
  task.retention_policy = RetentionPolicy{.keep_count = 3, .keep_days = 30, .gfs = GFSPolicy{.weeks = 4}};
  task.immutability_enabled = true;
  task.auto_enable_new_users = true;
  task.cloud_backup_enabled = true;
  task.cloud_sync_at = kWhen;
  task.cloud_backup_status = Status::kWaitingResume;
  task.cloud_backup_trigger_priority = kPriorityResume;
  task.cloud_backup_trigger_time = kWhen;
  task.encryption_enabled = true;
  task.created_at = kWhen;
  task.created_by_user_id = tvorm::NewUuid();
  task.local_deleted_at = kWhen;
  task.xqs_data_deleting_at = kWhen;
  const M365BackupTask stored_task = RoundTrip(*tx, M365BackupTaskTable(), task, "WHERE name = 'nightly'");
  EXPECT_NE(stored_task.id, tvorm::kNilUuid) << "the database draws the task id";
  EXPECT_EQ(Text(*tx, "SELECT services::text FROM m365_backup_tasks WHERE name = 'nightly'"), "{1,2}");

  M365BackupTask bare;
  bare.name = "bare";
  const M365BackupTask stored_bare = RoundTrip(*tx, M365BackupTaskTable(), bare, "WHERE name = 'bare'");
  EXPECT_EQ(Text(*tx, "SELECT schedule IS NULL AND retention_policy IS NULL AND cloud_sync_at IS NULL "
                      "FROM m365_backup_tasks WHERE name = 'bare'"),
            "t");
  EXPECT_EQ(stored_bare.services.items.size(), 0u);

  User user;
  user.tenant_id = "tenant-1";
  user.user_id = "user-1";
  user.user_principal_name = "ann@contoso.example";
  user.display_name = "Ann";
  user.user_type = "Guest";
  user.deleted = true;
  user.synced_at = kWhen;
  user.created_at = kWhen;
  user.updated_at = kWhen;
  RoundTrip(*tx, UserTable(), user, "WHERE user_id = 'user-1'");

  BackupState state;
  state.task_id = stored_task.id;
  state.entity_id = "user-1";
  state.service = M365Service::kMailbox;
  state.enabled = true;
  state.status = Status::kFailed;
  state.last_backup_time = kWhen;
  state.last_error = kErrCodeUnlicensed;
  state.trigger_priority = kPriorityScheduled;
  state.trigger_time = kWhen;
  state.item_count = 12;
  state.error_count = 1;
  state.latest_version = 7;
  state.total_size = 1LL << 40;
  state.error_file_path = "/pool/errors.json";
  const BackupState stored_state = RoundTrip(*tx, BackupStateTable(), state, "WHERE entity_id = 'user-1'");
  EXPECT_NE(stored_state.id, tvorm::kNilUuid);

  CloudBackupState cloud;
  cloud.task_id = stored_task.id;
  cloud.entity_id = "user-1";
  cloud.service = M365Service::kMailbox;
  cloud.status = Status::kSucceeded;
  cloud.last_error = kErrCodeXQSQuotaExceeded;
  cloud.trigger_priority = kPriorityManual;
  cloud.trigger_time = kWhen;
  cloud.item_count = 3;
  cloud.total_item_count = 9;
  cloud.storage_usage = 0;  // measured as empty, unlike an unmeasured NULL
  cloud.data_deleting_at = kWhen;
  RoundTrip(*tx, CloudBackupStateTable(), cloud, "WHERE entity_id = 'user-1'");
  EXPECT_EQ(Text(*tx, "SELECT storage_usage::text FROM m365_task_service_cloud_backup_states"), "0");
  auto joined = tvorm::Query(*tx, CloudBackupStateTable(),
                             "SELECT c.*, b.latest_version AS local_version FROM m365_task_service_cloud_backup_states c "
                             "JOIN m365_task_service_backup_states b USING (task_id, entity_type, entity_id, service)");
  ASSERT_TRUE(joined) << joined.error().message();
  ASSERT_EQ(joined->size(), 1u);
  EXPECT_EQ(joined->front().local_version, 7u);

  Snapshot snap;
  snap.backup_state_id = stored_state.id;
  snap.version = 7;
  snap.created_at = kWhen;
  const Snapshot stored_snap = RoundTrip(*tx, SnapshotTable(), snap, "WHERE version = 7");
  EXPECT_GT(stored_snap.serial_id, 0);
  EXPECT_NE(stored_snap.id, tvorm::kNilUuid);

  ProtectionLock lock;
  lock.task_id = stored_task.id;
  lock.time = kWhen;
  RoundTrip(*tx, ProtectionLockTable(), lock, "WHERE task_id = $1", stored_task.id);
  auto counted = tvorm::Query(*tx, ProtectionLockWithCountTable(),
                              "SELECT l.*, 2 AS protected_user_count FROM m365_task_protection_locks l");
  ASSERT_TRUE(counted) << counted.error().message();
  ASSERT_EQ(counted->size(), 1u);
  EXPECT_EQ(counted->front().protected_user_count, 2);
  EXPECT_EQ(counted->front().time, kWhen);

  Restoration r;
  r.id = "restore-1";
  r.task_id = stored_task.id;
  r.source_user_id = "user-1";
  r.target_user_id = "user-1";
  r.service = M365Service::kMailbox;
  r.action = RestoreAction::kMailboxMessages;
  r.version = 7;
  r.items = JSONStringSlice{{"a", "b \"quoted\""}};
  r.conflict_resolution = "rename";
  r.restore_path = "/Restored";
  r.restore_permissions = true;
  r.error = "partly";
  r.status = RestorationStatus::kPartiallySuccessful;
  r.progress = {10, 9, 1};
  r.created_at = kWhen;
  r.started_at = kWhen;
  r.completed_at = kWhen;
  RoundTrip(*tx, RestorationTable(), r, "WHERE id = 'restore-1'");
  Restoration empty_items = r;
  empty_items.id = "restore-2";
  empty_items.items = {};
  empty_items.started_at.reset();
  RoundTrip(*tx, RestorationTable(), empty_items, "WHERE id = 'restore-2'");
  EXPECT_EQ(Text(*tx, "SELECT items FROM m365_restorations WHERE id = 'restore-2'"), "[]");
  auto with_users = tvorm::Query(*tx, RestorationWithUsersTable(),
                                 "SELECT r.*, u.user_principal_name AS source_user_principal_name, "
                                 "u.display_name AS source_display_name, u.user_principal_name AS "
                                 "target_user_principal_name, u.display_name AS target_display_name "
                                 "FROM m365_restorations r JOIN m365_users u ON u.user_id = r.source_user_id "
                                 "WHERE r.id = 'restore-1'");
  ASSERT_TRUE(with_users) << with_users.error().message();
  ASSERT_EQ(with_users->size(), 1u);
  EXPECT_EQ(with_users->front().source_display_name, "Ann");
  EXPECT_EQ(with_users->front().target_user_principal_name, "ann@contoso.example");
  EXPECT_EQ(with_users->front().items, r.items);

  CloudPendingRestore pending;
  pending.task_id = stored_task.id;
  pending.user_id = "user-1";
  pending.target_version = 7;
  pending.created_at = kWhen;
  RoundTrip(*tx, CloudPendingRestoreTable(), pending, "WHERE user_id = 'user-1'");
}

TEST_F(M365ModelDbTest, StoredJsonForms) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  M365BackupTask task;
  task.name = "json";
  task.schedule = Schedule{.type = "daily"};
  ASSERT_TRUE(tvorm::Insert(*tx, M365BackupTaskTable(), task));
  EXPECT_EQ(Text(*tx, "SELECT schedule::text FROM m365_backup_tasks WHERE name = 'json'"), R"({"type": "daily"})");
  auto got = tvorm::First(*tx, M365BackupTaskTable(), "WHERE name = 'json'");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->schedule);
  EXPECT_EQ(got->schedule->time, Minutes{0});

  ASSERT_TRUE(tvorm::Exec(*tx, "UPDATE m365_backup_tasks SET schedule = '{\"type\": 5}' WHERE name = 'json'"));
  EXPECT_FALSE(tvorm::First(*tx, M365BackupTaskTable(), "WHERE name = 'json'")) << "a malformed schedule is refused";

  ASSERT_TRUE(tvorm::Exec(*tx,
                          "INSERT INTO m365_restorations (id, task_id, source_user_id, target_user_id, service, action, "
                          "version, items, conflict_resolution) VALUES ('null-items', gen_random_uuid(), 'a', 'b', 1, "
                          "1, 0, NULL, 'skip'), ('bad-items', gen_random_uuid(), 'a', 'b', 1, 1, 0, '{\"x\":1}', 'skip')"));
  auto null_items = tvorm::First(*tx, RestorationTable(), "WHERE id = 'null-items'");
  ASSERT_TRUE(null_items) << null_items.error().message();
  EXPECT_TRUE(null_items->items.items.empty());
  auto bad_items = tvorm::First(*tx, RestorationTable(), "WHERE id = 'bad-items'");
  ASSERT_FALSE(bad_items);
  EXPECT_EQ(bad_items.error().message(), "failed to scan JSONStringSlice: unsupported type");
}

TEST_F(M365ModelDbTest, UserChangeNumbersGrowWithEveryWrite) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  User u;
  u.tenant_id = "t";
  u.user_id = "u1";
  u.user_principal_name = "u1@t";
  ASSERT_TRUE(tvorm::Insert(*tx, UserTable(), u));
  const std::int64_t first = u.change_version;
  EXPECT_GT(first, 0);
  u.display_name = "renamed";
  ASSERT_TRUE(tvorm::Save(*tx, UserTable(), u));
  auto after = tvorm::First(*tx, UserTable(), "WHERE user_id = 'u1'");
  ASSERT_TRUE(after);
  EXPECT_GT(after->change_version, first) << "an update that keeps the number gets a new one";
  ASSERT_TRUE(tvorm::Exec(*tx, "UPDATE m365_users SET deleted = true WHERE user_id = 'u1'"));
  auto deleted = tvorm::First(*tx, UserTable(), "WHERE user_id = 'u1'");
  ASSERT_TRUE(deleted);
  EXPECT_GT(deleted->change_version, after->change_version);

  // The import of a cloud task draws the number itself and keeps it.
  auto drawn = tvorm::Pluck<std::int64_t>(*tx, "SELECT nextval('m365_users_change_version_seq')");
  ASSERT_TRUE(drawn && drawn->size() == 1);
  User imported;
  imported.tenant_id = "t";
  imported.user_id = "u2";
  imported.user_principal_name = "u2@t";
  imported.change_version = drawn->front();
  ASSERT_TRUE(tvorm::Insert(*tx, UserTable(), imported));
  EXPECT_EQ(imported.change_version, drawn->front());
}

TEST_F(M365ModelDbTest, OneApplicationRowPerTenant) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  M365Application a;
  a.application_id = "app-a";
  a.tenant_id = "tenant-x";
  ASSERT_TRUE(tvorm::Insert(*tx, M365ApplicationTable(), a));
  M365Application b;
  b.application_id = "app-b";
  b.tenant_id = "tenant-x";
  b.tenant_name = "second";
  auto st = tvorm::Upsert(*tx, M365ApplicationTable(), b, {"tenant_id"}, {"tenant_name", "updated_at"});
  ASSERT_TRUE(st) << st.error().message();
  auto rows = tvorm::Find(*tx, M365ApplicationTable(), "WHERE tenant_id = 'tenant-x'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().application_id, "app-a");
  EXPECT_EQ(rows->front().tenant_name, "second");
}

TEST_F(M365ModelDbTest, CancellingAQueuedBackup) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  const Uuid task = tvorm::NewUuid();
  const std::vector<std::pair<std::string, Status>> rows{
      {"resume", Status::kWaitingResume}, {"running", Status::kInProgress}, {"done", Status::kSucceeded}};
  for (const auto& [id, status] : rows) {
    BackupState s;
    s.task_id = task;
    s.entity_id = id;
    s.status = status;
    s.trigger_priority = kPriorityResume;
    s.trigger_time = kWhen;
    ASSERT_TRUE(tvorm::Insert(*tx, BackupStateTable(), s));
  }
  auto n = tvorm::Exec(*tx,
                       std::string("UPDATE m365_task_service_backup_states SET ") + std::string(kCancelQueuedBackupSet) +
                           " WHERE task_id = $3",
                       static_cast<std::int64_t>(Status::kWaitingResume), static_cast<std::int64_t>(Status::kIdle), task);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  auto got = tvorm::Find(*tx, BackupStateTable(), "WHERE task_id = $1 ORDER BY entity_id", task);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].status, Status::kSucceeded);   // done
  EXPECT_EQ((*got)[1].status, Status::kIdle);        // resume
  EXPECT_EQ((*got)[2].status, Status::kInProgress);  // running
  for (const auto& s : *got) EXPECT_EQ(s.trigger_priority, 0) << s.entity_id;
}

TEST(WorkaroundTenants, Lookup) {
  SetWorkaroundTenants({{"tenant-a", "app-a"}});
  EXPECT_EQ(WorkaroundApplicationID("tenant-a"), std::optional<std::string>("app-a"));
  EXPECT_EQ(WorkaroundApplicationID("tenant-b"), std::nullopt);
  SetWorkaroundTenants({});
  EXPECT_EQ(WorkaroundApplicationID("tenant-a"), std::nullopt);
}

}  // namespace
}  // namespace tavix::m365backup
