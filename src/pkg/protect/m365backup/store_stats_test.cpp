// The task store's reads across versions, protection locks and statistics through a
// real PostgreSQL.
#include <gtest/gtest.h>

#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/store_testing.h"

namespace tavix::m365backup {
namespace {

using testing::StoreTest;
using namespace std::chrono;

// Midnight UTC on 10 March 2027, in microseconds, the finest step a PostgreSQL timestamp keeps.
// Times written as offsets from it read back equal, and the statistics test can place a snapshot
// exactly on a range limit.
const Time kDay = time_point_cast<microseconds>(sys_days{year{2027} / 3 / 10});

class StatsStoreTest : public StoreTest {
 protected:
  // Writes the snapshot row directly, so a test picks the version and creation time itself. A
  // failed ASSERT here only leaves this helper; the calling test runs on with the failure
  // recorded.
  static void Snap(const BackupState& s, std::uint64_t version, Time at) {
    auto conn = Db()->Acquire(Ctx());
    ASSERT_TRUE(conn);
    Snapshot snap{.backup_state_id = s.id, .version = version, .created_at = at};
    auto st = tvorm::Insert(*conn, SnapshotTable(), snap);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Inserts one backup state whose status, error and queue columns the test chooses. The checks
  // are EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns a BackupState. With the defaults the state is enabled, not queued, not
  // being deleted, and has no backup time.
  static BackupState State(const Uuid& task, std::string user, M365Service svc, Status status,
                           std::int64_t errors = 0, BackupErrorCode code = {}, std::int32_t priority = 0,
                           bool deleting = false, bool enabled = true, std::optional<Time> last = std::nullopt) {
    BackupState s;
    s.task_id = task;
    s.entity_id = std::move(user);
    s.service = svc;
    s.enabled = enabled;
    s.status = status;
    s.error_count = errors;
    s.last_error = std::move(code);
    s.trigger_priority = priority;
    s.data_deleting = deleting;
    s.last_backup_time = last;
    auto conn = Db()->Acquire(Ctx());
    EXPECT_TRUE(conn);
    auto st = tvorm::Insert(*conn, BackupStateTable(), s);
    EXPECT_TRUE(st) << st.error().message();
    return s;
  }
};

TEST_F(StatsStoreTest, VersionsOfAUserAcrossTasks) {
  auto a = MakeTask("t1", "A");
  auto b = MakeTask("t1", "B");
  auto sa = InsertState(a.id, "u1", M365Service::kDrive);
  auto sb = InsertState(b.id, "u1", M365Service::kDrive);
  auto mail = InsertState(a.id, "u1", M365Service::kMailbox);
  // The creation times interleave the two tasks: A at 1h, B at 2h, A at 3h. Sorting by task or by
  // version number would therefore give another list than sorting by time.
  Snap(sa, 1, kDay + hours(1));
  Snap(sa, 2, kDay + hours(3));
  Snap(sb, 1, kDay + hours(2));
  Snap(mail, 7, kDay + hours(4));

  auto has = Store().HasUserSnapshot(a.id, "u1", M365Service::kDrive, 2);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  // Version 7 does exist for this task and user, but under the mailbox service, so the lookup has
  // to compare the service as well.
  has = Store().HasUserSnapshot(a.id, "u1", M365Service::kDrive, 7);
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);

  auto versions = Store().ListUserVersions("u1", M365Service::kDrive);
  ASSERT_TRUE(versions);
  std::vector<std::string> got;
  for (const auto& v : *versions) got.push_back(v.task_name + "#" + std::to_string(v.version));
  // Newest first across both tasks: 3h is A#2, 2h is B#1, 1h is A#1. The mailbox snapshot at 4h is
  // the newest of all and would lead the list if the service were ignored.
  EXPECT_EQ(got, (std::vector<std::string>{"A#2", "B#1", "A#1"}));
  EXPECT_EQ(versions->front().storage_pool_id, "pool-1");
  EXPECT_EQ(versions->front().created_at, kDay + hours(3));
}

TEST_F(StatsStoreTest, TasksOfAUserIncludeLocallyDeletedOnesWithTheirCloudCopy) {
  auto live = MakeTask("t1", "Live");
  auto deleted = MakeTask("t1", "Deleted");
  InsertState(live.id, "u1", M365Service::kDrive);
  // The second task gets no local state, only this cloud-copy row, so the cloud table alone links
  // the user to it.
  Exec("INSERT INTO m365_task_service_cloud_backup_states (task_id, entity_type, entity_id, service) "
       "VALUES ($1::uuid, 1, 'u1', 1)",
       tvorm::ToString(deleted.id));
  // With false only the local deletion mark is set. The cloud copy is not marked for deletion,
  // which is what keeps the task in the list below.
  ASSERT_TRUE(Store().MarkTaskLocalDeleted(tvorm::ToString(deleted.id), false));

  // Runs the query anew on each call, so the same check works before and after the update. The
  // names are sorted because the order of the tasks is not what is tested, and a failed read gives
  // an empty list instead of a dereferenced error.
  auto names = [&] {
    auto refs = Store().ListUserTasks("u1", M365Service::kDrive);
    EXPECT_TRUE(refs);
    std::vector<std::string> out;
    for (const auto& r : refs ? *refs : std::vector<UserTaskRef>{}) out.push_back(r.task_name);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Deleted", "Live"}));
  // Once the cloud data is marked as being deleted, the locally deleted task has nothing left to
  // offer and drops out, although its cloud state row is still there.
  Exec("UPDATE m365_backup_tasks SET xqs_data_deleting_at = now() WHERE id = $1::uuid", tvorm::ToString(deleted.id));
  EXPECT_EQ(names(), (std::vector<std::string>{"Live"}));
}

TEST_F(StatsStoreTest, ProtectionLocksAndTheUsersTheyProtect) {
  auto task = MakeTask("t1");
  auto other = MakeTask("t1");
  const std::string id = tvorm::ToString(task.id);
  auto u1 = InsertState(task.id, "u1", M365Service::kDrive);
  auto u1m = InsertState(task.id, "u1", M365Service::kMailbox);
  auto u2 = InsertState(task.id, "u2", M365Service::kDrive);
  // User u1 has snapshots of two services at the same hour, which must still count as one
  // protected user. User u2 follows only at 5h.
  Snap(u1, 1, kDay + hours(1));
  Snap(u1m, 1, kDay + hours(1));
  Snap(u2, 1, kDay + hours(5));

  // The locks are created out of time order, so the ascending list expected below can only come
  // from sorting.
  ASSERT_TRUE(Store().CreateProtectionLock(id, kDay + hours(6)));
  ASSERT_TRUE(Store().CreateProtectionLock(id, kDay));
  ASSERT_TRUE(Store().CreateProtectionLock(id, kDay + hours(2)));
  ASSERT_TRUE(Store().CreateProtectionLock(tvorm::ToString(other.id), kDay));
  // An id that is not a UUID is reported as invalid input.
  auto bad = Store().CreateProtectionLock("nope", kDay);
  ASSERT_FALSE(bad);
  EXPECT_EQ(pellix::KindOf(bad.error()), pellix::Kind::kInvalid);

  auto with = Store().GetProtectionLocksWithUserCounts(id);
  ASSERT_TRUE(with);
  std::vector<std::pair<Time, std::int32_t>> got;
  for (const auto& l : *with) got.emplace_back(l.time, l.protected_user_count);
  // A lock protects the users who have a snapshot up to its time: none at 0h, u1 at 2h, u1 and u2
  // at 6h. The lock of the other task, also at 0h, does not show up.
  EXPECT_EQ(got, (std::vector<std::pair<Time, std::int32_t>>{
                     {kDay, 0}, {kDay + hours(2), 1}, {kDay + hours(6), 2}}));
  // The lock time equals the creation time of u1's snapshots, so the limit is inclusive.
  auto n = Store().GetProtectedUserCount(id, kDay + hours(1));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);

  // Another task's lock id never deletes a lock of this task, nor the other way round.
  auto others = Store().ListProtectionLocks(tvorm::ToString(other.id));
  ASSERT_TRUE(others && others->size() == 1);
  ASSERT_TRUE(Store().DeleteProtectionLocks(id, {others->front().id}));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_task_protection_locks"), 4);
  auto mine = Store().ListProtectionLocks(id);
  ASSERT_TRUE(mine && mine->size() == 3);
  ASSERT_TRUE(Store().DeleteProtectionLocks(id, {mine->front().id}));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_task_protection_locks"), 3);
  // An empty id list means all locks of the task, not none: the two left on this task go, and the
  // one of the other task stays. A caller that filters ids must not pass on an empty result by
  // accident.
  ASSERT_TRUE(Store().DeleteProtectionLocks(id, {}));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_task_protection_locks"), 1);
}

TEST_F(StatsStoreTest, BackupsPerBucketStartAtLocalMidnight) {
  auto task = MakeTask("t1");
  auto s = InsertState(task.id, "u1", M365Service::kDrive);
  auto other = InsertState(MakeTask("t1").id, "u1", M365Service::kDrive);
  // At two hours ahead of UTC these are 23:30, 00:10 and 00:50 local time, so a day boundary falls
  // between the first and the second snapshot.
  Snap(s, 1, kDay + hours(21) + minutes(30));
  Snap(s, 2, kDay + hours(22) + minutes(10));
  Snap(s, 3, kDay + hours(22) + minutes(50));
  // A snapshot of another task at the same moment as version 1; counting it would turn the first
  // bucket from 1 into 2.
  Snap(other, 1, kDay + hours(21) + minutes(30));
  const std::int64_t plus2h = 7200;
  // The end of the range is exactly the time of version 3, which tests whether the end is
  // included.
  const Time from = kDay, to = kDay + hours(22) + minutes(50);

  auto hourly = Store().GetBackupStatistics(tvorm::ToString(task.id), 3600, from, to, plus2h);
  ASSERT_TRUE(hourly) << hourly.error().message();
  // Buckets are named by their start in UTC: 21:30 falls into 21:00, while 22:10 and 22:50 share
  // 22:00. The two-hour offset is a whole number of hours, so it does not move hourly limits.
  EXPECT_EQ(*hourly, (std::vector<BackupStatistic>{{kDay + hours(21), 1}, {kDay + hours(22), 2}}));

  // 21:30 UTC is 23:30 local: its day began at 22:00 UTC the day before; 22:10 UTC is
  // already the next local day.
  auto daily = Store().GetBackupStatistics(tvorm::ToString(task.id), 86400, from, to, plus2h);
  ASSERT_TRUE(daily);
  // The first bucket starts two hours before the requested range, because a bucket carries the
  // start of its local day even when the range cuts into it.
  EXPECT_EQ(*daily, (std::vector<BackupStatistic>{{kDay - hours(2), 1}, {kDay + hours(22), 2}}));

  // One microsecond less leaves out version 3, so the second day falls from 2 to 1. With the
  // result above this shows that the end is inclusive.
  auto before_to = Store().GetBackupStatistics(tvorm::ToString(task.id), 86400, from, to - microseconds(1), plus2h);
  ASSERT_TRUE(before_to);
  EXPECT_EQ(*before_to, (std::vector<BackupStatistic>{{kDay - hours(2), 1}, {kDay + hours(22), 1}}));

  // A bucket length of zero comes back as an error.
  EXPECT_FALSE(Store().GetBackupStatistics(tvorm::ToString(task.id), 0, from, to, plus2h));
}

TEST_F(StatsStoreTest, LastSuccessfulBackupPerTask) {
  auto a = MakeTask("t1");
  auto b = MakeTask("t1");
  auto c = MakeTask("t1");
  // Task a has successes at 1h and 3h and a failure at 9h. The answer must be 3h, neither the
  // latest time overall nor the first success found.
  State(a.id, "u1", M365Service::kDrive, Status::kSucceeded, 0, {}, 0, false, true, kDay + hours(1));
  State(a.id, "u2", M365Service::kDrive, Status::kSucceeded, 0, {}, 0, false, true, kDay + hours(3));
  State(a.id, "u3", M365Service::kDrive, Status::kFailed, 0, {}, 0, false, true, kDay + hours(9));
  State(b.id, "u1", M365Service::kDrive, Status::kSucceeded, 0, {}, 0, false, true, kDay + hours(2));
  State(c.id, "u1", M365Service::kDrive, Status::kFailed, 0, {}, 0, false, true, kDay + hours(2));

  // Task c has only a failed state, so it is absent from the map and does not appear with an empty
  // time.
  auto only_a = Store().GetLastBackupTime({a.id, c.id});
  ASSERT_TRUE(only_a);
  EXPECT_EQ(*only_a, (std::map<std::string, Time>{{tvorm::ToString(a.id), kDay + hours(3)}}));
  // An empty list asks for all tasks. Two entries come back, for a and b, since c still has no
  // success.
  auto all = Store().GetLastBackupTime({});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(StatsStoreTest, UsersCountedByTheirCombinedStatus) {
  auto task = MakeTask("t1");
  auto disabled_only = MakeTask("t1");
  const Uuid t = task.id;
  State(t, "ok-and-failed", M365Service::kDrive, Status::kSucceeded, 0, {}, 0, false, true, kDay);
  State(t, "ok-and-failed", M365Service::kMailbox, Status::kFailed, 0, kErrCodeThrottled, 0, false, true,
        kDay + hours(1));
  State(t, "partial", M365Service::kDrive, Status::kSucceeded, 3);
  State(t, "cancelled", M365Service::kDrive, Status::kSucceeded, 0, kErrCodeCancelled);
  State(t, "idle", M365Service::kDrive, Status::kIdle);
  State(t, "failed-empty", M365Service::kDrive, Status::kFailed);
  State(t, "running", M365Service::kDrive, Status::kSucceeded, 0, {}, 0, false, true, kDay);
  // This waiting state has a trigger priority too, yet the user counts as in progress and not as
  // queued, and the success of the other service does not hide it.
  State(t, "running", M365Service::kMailbox, Status::kWaitingResume, 0, {}, 100, false, true, kDay + hours(1));
  // The last run succeeded, but a pending trigger priority moves the user from success to queued.
  State(t, "queued", M365Service::kDrive, Status::kSucceeded, 0, {}, 10);
  State(t, "deleting", M365Service::kDrive, Status::kSucceeded, 0, {}, 0, true);
  State(t, "clean", M365Service::kDrive, Status::kSucceeded);
  // Disabled states are ignored: no "forbidden" entry may appear among the failures, and the task
  // whose only state is disabled gets no entry in the map.
  State(t, "off", M365Service::kDrive, Status::kFailed, 0, kErrCodeForbidden, 0, false, /*enabled=*/false);
  State(disabled_only.id, "u1", M365Service::kDrive, Status::kSucceeded, 0, {}, 0, false, false);

  auto counts = Store().GetUserStatusCount({});
  ASSERT_TRUE(counts) << counts.error().message();
  UserStatusCount want;
  want.success = 1;
  want.partial_success = 2;
  want.no_backup_yet = 1;
  want.in_progress = 1;
  want.queued = 1;
  want.data_deleting = 1;
  // The nine users with an enabled state match the total of nine wanted here, so each lands in one
  // group. "throttled" can only come from ok-and-failed, whose success does not outweigh the
  // failure, and "internal" from failed-empty, which failed without an error code.
  want.failed = {{"throttled", 1}, {"internal", 1}};
  EXPECT_EQ(*counts, (std::map<std::string, UserStatusCount>{{tvorm::ToString(t), want}}));
}

TEST_F(StatsStoreTest, CloudCopyReads) {
  auto task = MakeTask("t1");
  // The same user id exists in two tenants under different principal names, so a lookup by user id
  // alone could return the wrong one.
  InsertUser(MakeUser("t1", "u1", "u1@x"));
  InsertUser(MakeUser("t2", "u1", "elsewhere@x"));
  InsertState(task.id, "u1", M365Service::kDrive, /*enabled=*/false);
  InsertState(task.id, "u2", M365Service::kDrive, /*enabled=*/true);
  // The numbers are the stored enum values: entity type 1 is a user, service 1 the drive, and
  // status 3 reads back as kSucceeded below.
  Exec("INSERT INTO m365_task_service_cloud_backup_states (task_id, entity_type, entity_id, service, status) "
       "VALUES ($1::uuid, 1, 'u1', 1, 3)",
       tvorm::ToString(task.id));

  auto disabled = Store().ListDisabledBackupStatesWithEntities(Ctx(), task.id);
  ASSERT_TRUE(disabled) << disabled.error().message();
  ASSERT_EQ(disabled->states.size(), 1u);
  EXPECT_EQ(disabled->states[0].entity_id, "u1");
  ASSERT_EQ(disabled->users.size(), 1u);
  // The name has to come from the tenant of the task, t1, not from the user with the same id in
  // t2.
  EXPECT_EQ(disabled->users.at("u1").user_principal_name, "u1@x");
  ASSERT_EQ(disabled->cloud_states.size(), 1u);
  EXPECT_EQ(disabled->cloud_states.begin()->second.status, Status::kSucceeded);

  auto state = Store().GetBackupState(Ctx(), task.id, EntityType::kUser, "u2", M365Service::kDrive);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->enabled);
  auto missing = Store().GetBackupState(Ctx(), task.id, EntityType::kUser, "u2", M365Service::kMailbox);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), tvorm::kRecordNotFound));
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the wrapped text after it open. The enum values appear in the message as numbers.
  EXPECT_EQ(missing.error().message().rfind(
                "get backup state (task=" + tvorm::ToString(task.id) + " entity=1/u2 service=2): ", 0),
            0u);
  auto user = Store().GetUser(Ctx(), "t2", "u1");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->user_principal_name, "elsewhere@x");
  auto nobody = Store().GetUser(Ctx(), "t2", "u9");
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(pellix::Is(nobody.error(), tvorm::kRecordNotFound));
}

}  // namespace
}  // namespace tavix::m365backup
