/*
 * Runs the controller against a migrated database through a real Manager, and checks refusals, run
 * records, paging, updates, schedule validation and the closing of shares before a restore. The
 * fixture inserts one shared drive and one user for the test. A test then builds a Manager with
 * New, gets the drive's controller from Shared, and reads the outcome from the returned status,
 * the callback or SQL. Drive kind and pool are fixed when the Manager is made, while pool usage
 * lives in an object the fixture shares with it and can change later.
 */
#include "internal/snapshot/testing/quiet_deps.h"
#include "internal/snapshot/controller.h"


#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/gate_test.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/facts_test.h"
#include "internal/snapshot/manager.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot {
namespace {
using namespace std::chrono_literals;

using testing::SetUpSystem;

class Pools final : public PoolSource {
 public:
  // Reported next to a fixed 1000. At the default 10 a take gets past the storage check; at 950 it
  // is refused with ErrSnapshotStorageLow.
  std::int64_t usage = 10;
  pellix::Result<PoolUsage> GetStoragePool(const std::string& id) const override { return PoolUsage{id, 1000, usage}; }
  pellix::Result<std::vector<PoolUsage>> GetAllStoragePools() const override { return std::vector<PoolUsage>{}; }
  int ProvisionState(const std::string&) const override { return kProvisioned; }
  pellix::Result<std::vector<std::string>> ServicePoolIDs() const override { return std::vector<std::string>{}; }
  // Refusal hangs on the pool's id alone, so a test picks a read-only pool by passing "found" to
  // New.
  pellix::Status CheckPoolNotStorageFound(const std::string& id) const override {
    if (id == "found") return pellix::Fail(pellix::Error(pellix::Kind::kPermission, "pool found: read-only"));
    return pellix::Ok();
  }
};

// Holds the drive's take slot until released.
class BusyTake final : public task::Task {
 public:
  // Blocks in the gate until the test opens it, so the scheduler still has this task running when
  // the next take arrives.
  pellix::Status Run() override {
    gate.Enter();
    return pellix::Ok();
  }
  // Reported as a take so that it collides with the controller's own take under the same drive id.
  task::TaskType Type() const override { return task::TaskType::kSnapshotTake; }
  testing::Gate gate;
};

class DriveControllerTest : public model::modeltest::MigratedTest {
 protected:
  // The base goes first because the inserts need its database. Names carry the first eight
  // characters of a fresh id, for example "ctl3f2a91c0", which keeps them apart from other rows in
  // the same tables.
  void SetUp() override {
    MigratedTest::SetUp();
    name_ = "ctl" + tvorm::ToString(drive_).substr(0, 8);
    Exec("INSERT INTO shared_drives (id, created_at, updated_at, quota, name) VALUES ($1::uuid, now(), now(), 0, $2)",
         tvorm::ToString(drive_), name_);
    user_name_ = "u" + tvorm::ToString(user_).substr(0, 8);
    Exec("INSERT INTO users (id, created_at, updated_at, username) VALUES ($1::uuid, now(), now(), $2)",
         tvorm::ToString(user_), user_name_);
  }
  // Rows that carry the drive's id are deleted before the drive, so that no reference to it
  // remains when its own row goes.
  void TearDown() override {
    Exec("DELETE FROM shared_drive_snapshot_runs WHERE shared_drive_id = $1::uuid", tvorm::ToString(drive_));
    Exec("DELETE FROM shared_drive_snapshots WHERE shared_drive_id = $1::uuid", tvorm::ToString(drive_));
    Exec("DELETE FROM shared_drive_snapshot_settings WHERE shared_drive_id = $1::uuid", tvorm::ToString(drive_));
    Exec("DELETE FROM shared_drives WHERE id = $1::uuid", tvorm::ToString(drive_));
    Exec("DELETE FROM users WHERE id = $1::uuid", tvorm::ToString(user_));
  }
  std::unique_ptr<Manager> New(std::string kind = "btrfs", std::string pool = "p1",
                               const std::function<void(ManagerDeps&)>& tweak = {}) {
    ManagerDeps d{.db = Db(),
                  .logger = pellix::logger::Discard(),
                  .cron = cron::New(pellix::logger::Discard()),
                  .system = std::make_shared<SetUpSystem>(),
                  .pools = pools_,
                  .cleaner = cleaner::NewResourceCleaner(Db(), nullptr, pellix::logger::Discard()),
                  .storage_kind = std::move(kind)};
    // Every drive, personal or shared, resolves to the pool named in the call. The name is
    // captured by copy because the manager uses this function after New has returned.
    d.pool_of = [pool](bool, const std::string&) -> pellix::Result<std::string> { return pool; };
    // Runs once the defaults are in place, so a test can replace any of them, and before the deps
    // are moved into the manager.
    if (tweak) tweak(d);
    ::tavix::snapshot::snapshottest::QuietCollaborators(d);
    return std::make_unique<Manager>(std::move(d));
  }
  // The helper has to be a snapshot path, as a live path gets no controller. Its snapshot id is
  // made up and needs no row, but the drive's name must be in shared_drives.
  std::unique_ptr<DriveController> Shared(Manager& m) {
    auto ph = drivepath::NewPathHelperFromSharedDriveSnapshot(name_, tvorm::ToString(tvorm::NewUuid()), "");
    EXPECT_TRUE(ph) << ph.error().message();
    auto c = m.DriveController(*ph);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  // A plain insert that does not look for an earlier setting, so a test that wants another one
  // deletes the first. The schedule is off; without any setting a take is refused.
  void Setting(bool paused) {
    Exec("INSERT INTO shared_drive_snapshot_settings (id, created_at, updated_at, schedule_interval, schedule_weekdays, "
         "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, max_snapshots, "
         "shared_drive_id) VALUES (gen_random_uuid(), now(), now(), 60, '*', '', '00:00', '23:59', false, $1, 3, $2::uuid)",
         paused, tvorm::ToString(drive_));
  }
  // Snapshot i is dated i minutes back, so names follow the newest-first order: s0 is the newest,
  // and s5 is the first one at offset 5.
  void Snaps(int n) {
    for (int i = 0; i < n; ++i) {
      Exec("INSERT INTO shared_drive_snapshots (id, created_at, updated_at, name, description, locked, shared_drive_id) "
           "VALUES (gen_random_uuid(), now() - make_interval(mins => $1), now(), $2, '', false, $3::uuid)",
           i, "s" + std::to_string(i), tvorm::ToString(drive_));
    }
  }
  // One string per run: status, error codes, and whether it started. The coalesce matters because
  // in SQL a null operand would turn the whole concatenation into null. Rows come in no set order,
  // so compare at most one run.
  std::vector<std::string> Runs() {
    return Strings("SELECT status || '|' || coalesce(error_codes, '') || '|' || (started_at IS NOT NULL)::text FROM "
                   "shared_drive_snapshot_runs WHERE shared_drive_id = '" +
                   tvorm::ToString(drive_) + "'");
  }

  std::shared_ptr<Pools> pools_ = std::make_shared<Pools>();
  model::Uuid drive_ = tvorm::NewUuid(), user_ = tvorm::NewUuid();
  std::string name_, user_name_;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(DriveControllerTest, ControllerForHelper) {
  auto m = New();
  auto live = drivepath::NewPathHelperFromSharedDrive(name_, "/", {});
  ASSERT_TRUE(live);
  EXPECT_EQ(m->DriveController(*live).error().message(), "invalid drive path");
  auto gone = drivepath::NewPathHelperFromSharedDriveSnapshot("nosuchdrive", tvorm::ToString(tvorm::NewUuid()), "");
  EXPECT_EQ(m->DriveController(*gone).error().message(), "shared drive: not found");
  auto pd = drivepath::NewPathHelperFromMyDriveSnapshot(user_name_, tvorm::ToString(tvorm::NewUuid()), "");
  auto c = m->DriveController(*pd);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Personal());
  EXPECT_EQ((*c)->DriveID(), user_);
  auto sd = drivepath::NewPathHelperFromSharedDriveSnapshot(name_, tvorm::ToString(tvorm::NewUuid()), "");
  EXPECT_EQ(m->DriveSummaryController(*sd).error().message(), "invalid drive path");
}

TEST_F(DriveControllerTest, TakeRefusals) {
  struct Case {
    const char* name;
    std::string kind = "btrfs";
    std::string pool = "p1";
    bool locked = false;
    // Three states: empty leaves the drive without a setting row, false adds one that allows
    // takes, true adds a paused one.
    std::optional<bool> setting_paused;  // none: no setting
    std::int64_t usage = 10;
    std::string error;
    // Whether the callback must be told. In these cases only the two pause refusals reach it; the
    // others show in the returned status alone.
    bool callback = false;
    bool worm = false;
  };
  // The first case has no setting either, yet reports the lock, which pins the lock check ahead of
  // the setting's lookup.
  const std::vector<Case> cases = {
      {.name = "locked on ZFS fails before anything", .kind = "ZFS", .locked = true,
       .error = "snapshot standard lock is not supported on ZFS"},
      {.name = "read-only found pool", .pool = "found", .setting_paused = false, .error = "pool found: read-only"},
      {.name = "no setting", .error = "get snapshot setting: snapshot setting: not found"},
      {.name = "storage low: callback told, no record", .setting_paused = false, .usage = 950,
       .error = "snapshot paused: ErrSnapshotStorageLow", .callback = true},
      {.name = "paused setting", .setting_paused = true, .error = "snapshot paused: ErrSnapshotReorganizing",
       .callback = true},
      {.name = "locked on a WORM drive", .locked = true, .setting_paused = false, .error = "drive is not WORM-enabled",
       .worm = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same drive, so the setting and the worm column left by the previous case
    // are reset first.
    Exec("DELETE FROM shared_drive_snapshot_settings WHERE shared_drive_id = $1::uuid", tvorm::ToString(drive_));
    if (c.setting_paused) Setting(*c.setting_paused);
    Exec(c.worm ? "UPDATE shared_drives SET worm = '{\"mode\":\"enterprise\"}'::jsonb WHERE id = $1::uuid"
                : "UPDATE shared_drives SET worm = NULL WHERE id = $1::uuid",
         tvorm::ToString(drive_));
    pools_->usage = c.usage;
    auto m = New(c.kind, c.pool);
    auto ctl = Shared(*m);
    model::Snapshot s;
    s.id = tvorm::NewUuid();
    s.locked = c.locked;
    int calls = 0;
    std::string told;
    auto st = ctl->TakeSnapshot(ctx_, "manual", s,
                                {WithCallback([&](const pellix::Status& r, const std::vector<model::Snapshot>& snaps) {
                                  ++calls;
                                  told = r ? "" : r.error().message();
                                  EXPECT_TRUE(snaps.empty());
                                })});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(calls, c.callback ? 1 : 0);
    if (c.callback) {
      EXPECT_EQ(told, c.error);
    }
    // A refusal at this stage comes before the run record is written, unlike the busy drive in the
    // next test.
    EXPECT_TRUE(Runs().empty());
  }
}

// Here the checks pass and the run record is written before the scheduler turns the task away. The
// record must then end as failed and never started, and the caller learns of it from the status,
// not the callback.
TEST_F(DriveControllerTest, BusyDriveLeavesItsOwnRunFailed) {
  Setting(false);
  auto m = New();
  auto busy = std::make_shared<BusyTake>();
  ASSERT_TRUE(m->TaskScheduler().Execute(tvorm::ToString(drive_), busy));
  // Without this wait the take could arrive before the busy task has begun to run.
  busy->gate.WaitEntered();
  model::Snapshot s;
  s.id = tvorm::NewUuid();
  bool called = false;
  auto st = Shared(*m)->TakeSnapshot(ctx_, "schedule", s,
                                     {WithCallback([&](const pellix::Status&, const std::vector<model::Snapshot>&) {
                                       called = true;
                                     })});
  // Opened ahead of the first ASSERT, which leaves the test when it fails and would otherwise
  // strand the task in its gate.
  busy->gate.Open();
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), errors::kErrConcurrent));
  EXPECT_FALSE(called);
  EXPECT_EQ(Runs(), std::vector<std::string>{"failed|E_CONCURRENT_SNAPSHOT|false"});
}

TEST_F(DriveControllerTest, ListingPages) {
  Snaps(300);
  auto m = New();
  auto ctl = Shared(*m);
  struct Case {
    std::vector<Option> options;
    std::size_t count;
    int offset, limit;
    std::string first;
  };
  // With 300 rows the default page stops at 256. WithPagination(-1, 0) sets neither value, so the
  // defaults stand. Offset 290 with limit 20 finds only 10 rows left, yet the reply repeats the
  // requested limit, and the total stays 300 on every page.
  const std::vector<Case> cases = {
      {{}, 256, 0, 256, "s0"},
      {{WithPagination(-1, 0)}, 256, 0, 256, "s0"},
      {{WithPagination(290, 20)}, 10, 290, 20, "s290"},
      {{WithPagination(5, 2)}, 2, 5, 2, "s5"},
  };
  for (const auto& c : cases) {
    auto got = ctl->GetSnapshots(ctx_, c.options);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.size(), c.count);
    EXPECT_EQ(got->second.total, 300);
    EXPECT_EQ(got->second.offset, c.offset);
    EXPECT_EQ(got->second.limit, c.limit);
    EXPECT_EQ(got->first.front().name, c.first);  // newest first
  }
}

TEST_F(DriveControllerTest, UpdatesAndLocks) {
  Snaps(1);
  auto m = New("ZFS");
  auto ctl = Shared(*m);
  // The id is copied out, since the result it comes from is gone at the end of this statement.
  const auto id = ctl->GetSnapshots(ctx_)->first.front().id;
  EXPECT_TRUE(ctl->UpdateSnapshot(ctx_, id, {}));  // nothing to change
  EXPECT_EQ(ctl->UpdateSnapshot(ctx_, id, {.locked = true}).error().message(),
            "snapshot standard lock is not supported on ZFS");
  EXPECT_TRUE(ctl->UpdateSnapshot(ctx_, id, {.locked = false}));  // unlocking is fine on ZFS
  ASSERT_TRUE(ctl->UpdateSnapshot(ctx_, id, {.name = "renamed", .description = "d"}));
  EXPECT_EQ(ctl->GetSnapshots(ctx_)->first.front().name, "renamed");
  // An id that names no snapshot of the drive changes nothing and says so.
  EXPECT_TRUE(pellix::Is(ctl->UpdateSnapshot(ctx_, tvorm::NewUuid(), {.name = "x"}).error(), errors::kErrNotFound));
  EXPECT_TRUE(pellix::Is(ctl->UpdateSnapshot(ctx_, tvorm::NewUuid(), {.locked = false}).error(), errors::kErrNotFound));
  EXPECT_EQ(ctl->GetSnapshots(ctx_)->first.front().name, "renamed");

  // A WORM drive's lock changes only through the WORM lock operation.
  Exec("UPDATE shared_drives SET worm = '{\"mode\":\"enterprise\"}'::jsonb WHERE id = $1::uuid", tvorm::ToString(drive_));
  // The same controller accepted this very update above. It fails now, so the worm column is read
  // at the call and not kept from when the controller was made.
  EXPECT_TRUE(pellix::Is(ctl->UpdateSnapshot(ctx_, id, {.locked = false}).error(), kErrDriveNotWorm));

  // Personal drives have no WORM locks, whatever their pool.
  auto pm = New("btrfs", "found");
  auto pd = drivepath::NewPathHelperFromMyDriveSnapshot(user_name_, tvorm::ToString(tvorm::NewUuid()), "");
  auto pctl = pm->DriveController(*pd);
  ASSERT_TRUE(pctl);
  // The pool is the read-only one, yet the error is about WORM: for a personal drive this check
  // comes before the pool's.
  EXPECT_TRUE(pellix::Is((*pctl)->UpdateSnapshotWormLock(ctx_, id, {.lock_kind = "standard"}).error(), kErrDriveNotWorm));
}

TEST_F(DriveControllerTest, BadScheduleRefusedBeforeAnyChange) {
  auto m = New();
  model::SnapshotSetting s;
  s.max_snapshots = 3;
  // The weekday list names 2 twice. The count below must be 0, as validation has to fail before
  // the setting is stored.
  s.schedule = {.interval = 60, .weekdays = "2,2", .first_run_time = "00:00", .last_run_time = "23:59", .enable = true};
  auto st = Shared(*m)->UpsertSnapshotSetting(ctx_, s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), model::kInvalidSchedule));
  EXPECT_EQ(Strings("SELECT count(*)::text FROM shared_drive_snapshot_settings WHERE shared_drive_id = '" +
                    tvorm::ToString(drive_) + "'"),
            std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace tavix::snapshot

namespace tavix::snapshot {
namespace {

TEST_F(DriveControllerTest, RestoreClosesSharesOnBtrfsOnly) {
  struct Call {
    std::string share;
    std::vector<std::string> users;
    bool all;
  };
  for (const std::string kind : {"btrfs", "ZFS"}) {
    SCOPED_TRACE(kind);
    // Declared before the manager so that it outlives it: the closers write to it by reference.
    std::vector<Call> calls;
    auto m = New(kind, "p1", [&](ManagerDeps& d) {
      d.shares.close_share = [&](const pellix::Context&, const std::string& share) {
        calls.push_back({share, {}, true});
        return pellix::Status(pellix::Fail(pellix::Error("smbcontrol away")));  // logged, the restore goes on
      };
      d.shares.close_user_share = [&](const pellix::Context&, const std::string& share,
                                      const std::vector<std::string>& u) {
        calls.push_back({share, u, false});
        return pellix::Status(pellix::Ok());
      };
    });
    // The snapshot does not exist: the restore itself fails after the shares were closed.
    (void)Shared(*m)->RestoreSnapshot(ctx_, tvorm::NewUuid());
    auto pd = drivepath::NewPathHelperFromMyDriveSnapshot(user_name_, tvorm::ToString(tvorm::NewUuid()), "");
    auto pctl = m->DriveController(*pd);
    ASSERT_TRUE(pctl);
    (void)(*pctl)->RestoreSnapshot(ctx_, tvorm::NewUuid());
    m->TaskScheduler().Stop();
    if (kind == "ZFS") {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    // Two entries, in the order of the restores. The shared drive closes its whole share, named
    // after the drive. The personal drive closes only its owner's connections on the common share,
    // under both the username and the shadow username, so other users stay connected. The size is
    // asserted first because the lines below index into the list.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].all);
    EXPECT_EQ(calls[0].share, name_);
    EXPECT_FALSE(calls[1].all);
    EXPECT_EQ(calls[1].share, "Personal-Drive");
    EXPECT_EQ(calls[1].users, (std::vector<std::string>{user_name_, model::GenShadowUsername(user_)}));
  }
}

}  // namespace
}  // namespace tavix::snapshot
