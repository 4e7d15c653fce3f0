/*
 * Exercises the snapshot manager against a migrated test database, a fake clock and in-memory
 * collaborators. The fixture keeps shared pointers to the fakes it hands over, so a test can
 * change an answer or read a record while the manager is in use. Deps fills the dependency struct
 * and New builds a manager from it and attaches the job getters; the tests then raise an event and
 * judge the outcome by log lines, table rows and schedule lookups. The log writer and the fake
 * system are replaced whenever Deps runs, while the clock, pools, restore answer and job records
 * last for the whole test.
 */
#include "internal/snapshot/testing/quiet_deps.h"
#include "internal/snapshot/manager.h"

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/gate_test.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot {
namespace {
using namespace std::chrono_literals;

// A console that becomes set up once the clock has advanced by `after`.
class FakeSystem final : public SystemFacts {
 public:
  // The ready time is counted from construction, so a manager built later in a test waits its full
  // delay even though earlier cases have already moved the shared clock.
  FakeSystem(pellix::clock::FakeClock& clock, std::chrono::seconds after) : clock_(clock), ready_at_(clock.Now() + after) {}
  // The bound is inclusive: with a delay of 9s the system counts as set up at exactly 9 seconds.
  bool IsSetup() const override { return clock_.Now() >= ready_at_; }
  std::string Timezone() const override {
    // Reader and writer take the same mutex and the zone is returned by value, so a test may
    // change it while another thread asks.
    std::lock_guard lock(mu_);
    return zone;
  }
  void SetZone(std::string z) {
    std::lock_guard lock(mu_);
    zone = std::move(z);
  }

 private:
  // Held by reference, so the clock has to outlive this object; the fixture declares clock_ before
  // system_ for that reason.
  pellix::clock::FakeClock& clock_;
  pellix::clock::TimePoint ready_at_;
  mutable std::mutex mu_;
  std::string zone = "UTC";
};

class FakePools final : public PoolSource {
 public:
  // The default lets a ready pool through; PoolReadyGates sets another value to have the pool
  // refused.
  int state = kProvisioned;
  pellix::Result<PoolUsage> GetStoragePool(const std::string& id) const override { return PoolUsage{id, 100, 10}; }
  pellix::Result<std::vector<PoolUsage>> GetAllStoragePools() const override { return std::vector<PoolUsage>{}; }
  int ProvisionState(const std::string&) const override { return state; }
  pellix::Result<std::vector<std::string>> ServicePoolIDs() const override { return std::vector<std::string>{}; }
  pellix::Status CheckPoolNotStorageFound(const std::string&) const override { return pellix::Ok(); }
};

class FixedRestore final : public RestoreChecker {
 public:
  // Starts as the failure for a missing restore record, which does not hold back a ready pool:
  // PoolReadyWaitsAboutNineSecondsForSetUp recovers with this default.
  pellix::Result<bool> answer = pellix::Fail(kErrNoRestoreRecord);
  pellix::Result<bool> IsLastRestoreSuccess() const override { return answer; }
};

class CountingJobs final : public ScheduleJobGetter {
 public:
  // Ids are appended without removing duplicates, so the size counts requests, not distinct
  // drives.
  std::vector<model::Uuid> asked;
  std::function<void()> GetScheduleJobFn(const model::Uuid& id) override {
    asked.push_back(id);
    return [] {};
  }
};

// A restore that deletes 3 newer snapshots and then waits until released.
class BlockingRestoreCore final : public core::SnapshotRestoreCore {
 public:
  pellix::Status CleanupDriveSnapshots() override { return pellix::Ok(); }
  pellix::Result<int> DeleteMoreRecentSnapshots(core::CountChannel& count) override {
    // The number goes out through the channel as well as the return value, because the test reads
    // it while the restore is still held in RestoreSnapshot.
    count.Send(3);
    return 3;
  }
  std::string DriveName() const override { return "drive"; }
  pellix::Result<std::string> DrivePath() const override { return std::string("/x"); }
  pellix::Status ReportDeleteRestoreFinalProgress(int) override { return pellix::Ok(); }
  pellix::Status RestoreSnapshot() override {
    // Keeps the task running in the scheduler while the test asks who is being restored. The gate
    // has to be opened before the running thread is joined, or the join would wait for good.
    gate.Enter();
    return pellix::Ok();
  }
  std::optional<model::Snapshot> Snapshot() const override { return model::Snapshot{}; }
  testing::Gate gate;
};

class SnapshotManagerTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Reset walks over the stored settings and the tests compare exact numbers of job requests, so
    // rows left by another test would upset those counts.
    ExecScript("DELETE FROM personal_drive_snapshot_settings; DELETE FROM shared_drive_snapshot_settings;");
  }
  std::unique_ptr<Manager> New(std::string kind = "btrfs", std::chrono::seconds setup_after = 0s) {
    auto m = std::make_unique<Manager>(Deps(std::move(kind), setup_after));
    // The job getters are not part of ManagerDeps and have to be attached after construction.
    m->SetJobGetters(pd_jobs_, sd_jobs_);
    return m;
  }
  // What New builds the manager from.
  ManagerDeps Deps(std::string kind = "btrfs", std::chrono::seconds setup_after = 0s) {
    // A new writer for this manager, so that Logged can prove a line absent even when an earlier
    // manager in the same test wrote it.
    logs_ = std::make_shared<pellix::logger::MemoryWriter>();
    system_ = std::make_shared<FakeSystem>(clock_, setup_after);
    ManagerDeps d{.db = Db(),
                  .logger = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_),
                  .cron = cron::New(pellix::logger::Discard()),
                  .system = system_,
                  .pools = pools_,
                  .restore_checker = restore_,
                  .cleaner = cleaner::NewResourceCleaner(Db(), nullptr, pellix::logger::Discard()),
                  .storage_kind = std::move(kind),
                  .clock = &clock_};
    ::tavix::snapshot::snapshottest::QuietCollaborators(d);
    return d;
  }
  // Matches a part of a line, so a short text such as "failed" rules out a whole family of
  // messages when the result is expected to be false.
  bool Logged(std::string_view text) const {
    for (const auto& l : logs_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void SharedSetting(const model::Uuid& drive, bool enable, bool paused) {
    // The drive row comes first because the setting refers to it, and a drive that already exists
    // is kept. Its name is "sd-" plus the first 8 characters of the id, which
    // SharedDriveStatusFollowsIntoSchedule builds again to name the same drive.
    Exec("INSERT INTO shared_drives (id, created_at, updated_at, quota, name) VALUES ($1::uuid, now(), now(), 0, $2) "
         "ON CONFLICT DO NOTHING",
         tvorm::ToString(drive), "sd-" + tvorm::ToString(drive).substr(0, 8));
    Exec("INSERT INTO shared_drive_snapshot_settings (id, created_at, updated_at, schedule_interval, schedule_weekdays, "
         "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, max_snapshots, "
         "shared_drive_id) VALUES (gen_random_uuid(), now(), now(), 1, '*', '', '00:00', '23:59', $1, $2, 3, $3::uuid)",
         enable, paused, tvorm::ToString(drive));
  }

  pellix::clock::FakeClock clock_;
  std::shared_ptr<pellix::logger::MemoryWriter> logs_;
  std::shared_ptr<FakeSystem> system_;
  std::shared_ptr<FakePools> pools_ = std::make_shared<FakePools>();
  std::shared_ptr<FixedRestore> restore_ = std::make_shared<FixedRestore>();
  std::shared_ptr<CountingJobs> pd_jobs_ = std::make_shared<CountingJobs>(), sd_jobs_ = std::make_shared<CountingJobs>();
};

// A wiring that leaves out a collaborator the manager needs fails where the manager is
// made, naming the struct and the member, instead of skipping its step later.
TEST_F(SnapshotManagerTest, EachRequiredCollaboratorLeftUnsetRefusesTheManager) {
  // The text is the member path expected in the exception message, dotted for nested members such
  // as shares.close_share. A new required collaborator needs a row here to be covered.
  const std::vector<std::pair<std::string, std::function<void(ManagerDeps&)>>> drops = {
      {"db", [](ManagerDeps& d) { d.db = nullptr; }},
      {"logger", [](ManagerDeps& d) { d.logger = nullptr; }},
      {"cron", [](ManagerDeps& d) { d.cron = nullptr; }},
      {"system", [](ManagerDeps& d) { d.system = nullptr; }},
      {"pools", [](ManagerDeps& d) { d.pools = nullptr; }},
      {"cleaner", [](ManagerDeps& d) { d.cleaner = nullptr; }},
      {"deletions", [](ManagerDeps& d) { d.deletions = nullptr; }},
      {"restore_checker", [](ManagerDeps& d) { d.restore_checker = nullptr; }},
      {"pd_data_svc", [](ManagerDeps& d) { d.pd_data_svc = nullptr; }},
      {"sd_data_svc", [](ManagerDeps& d) { d.sd_data_svc = nullptr; }},
      {"pool_of", [](ManagerDeps& d) { d.pool_of = nullptr; }},
      {"op_center", [](ManagerDeps& d) { d.op_center = nullptr; }},
      {"recycle", [](ManagerDeps& d) { d.recycle = nullptr; }},
      {"restore_notifier", [](ManagerDeps& d) { d.restore_notifier = nullptr; }},
      {"hold", [](ManagerDeps& d) { d.hold = nullptr; }},
      {"holds", [](ManagerDeps& d) { d.holds = nullptr; }},
      {"shares.close_share", [](ManagerDeps& d) { d.shares.close_share = nullptr; }},
      {"shares.close_user_share", [](ManagerDeps& d) { d.shares.close_user_share = nullptr; }},
      {"tvdc", [](ManagerDeps& d) { d.tvdc = nullptr; }},
      {"user_names", [](ManagerDeps& d) { d.user_names = nullptr; }},
  };
  for (const auto& [name, drop] : drops) {
    SCOPED_TRACE(name);
    // Built anew in this loop because the manager takes the struct by move and the previous pass
    // left one member unset.
    auto d = Deps();
    drop(d);
    try {
      Manager m(std::move(d));
      // Reached only when the constructor returned normally, which is the failure being looked
      // for.
      ADD_FAILURE() << "made without " << name;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("snapshot::ManagerDeps." + name + " is required"), std::string::npos) << e.what();
    }
  }
  // The optional ones may all be left out.
  auto d = Deps();
  // FillCoverage returns early when there is no coverage source, so its absence costs summaries
  // their coverage size and nothing else.
  d.coverage = nullptr;
  EXPECT_NO_THROW(Manager m(std::move(d)));
}

TEST_F(SnapshotManagerTest, StorageKindPicksRunConfiguration) {
  struct Case {
    const char* kind;
    bool zfs;
  };
  // The kind is compared exactly: lower case or a trailing space already gives the configuration
  // used for other storage.
  for (const auto& c : {Case{"ZFS", true}, Case{"zfs", false}, Case{"ZFS ", false}, Case{"btrfs", false}}) {
    auto m = New(c.kind);
    EXPECT_EQ(m->Zfs(), c.zfs) << c.kind;
    EXPECT_EQ(m->TaskScheduler().config().snapshot_restore.global_exclusive, c.zfs) << c.kind;
    EXPECT_EQ(m->TaskScheduler().config().snapshot_restore.async_run, c.zfs) << c.kind;
    // Takes run asynchronously for all four kinds tried, whereas restores do so only with "ZFS".
    EXPECT_TRUE(m->TaskScheduler().config().snapshot_take.async_run) << c.kind;
  }
}

TEST_F(SnapshotManagerTest, PoolReadyWaitsAboutNineSecondsForSetUp) {
  struct Case {
    std::chrono::seconds setup_after;
    bool recovers;
  };
  // The delays probe both sides of the limit: 0s needs no wait, 5s and 9s are reached while
  // waiting, and 12s is not. Waiting must move the fake clock, since nothing else in the loop
  // advances it.
  for (const auto& c : {Case{0s, true}, Case{5s, true}, Case{9s, true}, Case{12s, false}}) {
    SCOPED_TRACE(c.setup_after.count());
    auto m = New("btrfs", c.setup_after);
    m->OnStoragePoolReady()("pool-a");
    // The two messages exclude each other, so this pair also proves that giving up on set-up stops
    // the handler before recovery.
    EXPECT_EQ(Logged("system not setup, skip storage pool pool-a ready handle"), !c.recovers);
    EXPECT_EQ(Logged("recover snapshots of storage pool pool-a"), c.recovers);
  }
  // The clock is shared by the four cases and its sleeps add up, hence 3 for a case and 12 in
  // total.
  EXPECT_LE(clock_.Sleeps().size(), 3u * 4);
}

TEST_F(SnapshotManagerTest, PoolReadyGates) {
  {
    // The blocks share restore_ and pools_, so their order matters: a block sets the answer it
    // needs, and the last one must restore a successful answer to get as far as the pool state
    // check.
    restore_->answer = false;
    auto m = New();
    m->HandlePoolReady("p");
    EXPECT_TRUE(Logged("last restore was failed, skip storage pool p ready handle"));
    EXPECT_FALSE(Logged("recover snapshots"));
  }
  {
    // An error other than the missing record stops the handler, because the outcome of the last
    // restore is then unknown.
    restore_->answer = pellix::Fail(pellix::Error("restore store down"));
    auto m = New();
    m->HandlePoolReady("p");
    EXPECT_TRUE(Logged("get restore record failed, skip storage pool p ready handle"));
  }
  {
    restore_->answer = true;
    pools_->state = 1;
    auto m = New();
    m->HandlePoolReady("p");
    EXPECT_TRUE(Logged("pool provision state is not success, skip storage pool p ready handle"));
    EXPECT_FALSE(Logged("recover snapshots"));
  }
}

TEST_F(SnapshotManagerTest, ResetAppliesSchedulesAndClearsPaused) {
  auto m = New();
  m->Reset();  // no settings: nothing applied, nothing fails
  EXPECT_TRUE(sd_jobs_->asked.empty());
  EXPECT_FALSE(Logged("failed"));

  // Both settings start paused and differ only in the enable flag, which separates clearing the
  // pause from applying the schedule.
  const auto on = tvorm::NewUuid(), off = tvorm::NewUuid();
  SharedSetting(on, true, true);
  SharedSetting(off, false, true);
  m->Reset();
  EXPECT_EQ(Strings("SELECT count(*)::text FROM shared_drive_snapshot_settings WHERE paused"),
            std::vector<std::string>{"0"});
  // The job getter is asked for the disabled drive too, so two settings give two requests.
  EXPECT_EQ(sd_jobs_->asked.size(), 2u);
  model::SnapshotSchedule every_minute{.interval = 1, .weekdays = "*", .first_run_time = "00:00", .last_run_time = "23:59",
                                       .enable = true};
  EXPECT_TRUE(m->Schedules().GetNextScheduledTime(every_minute, on));
  // The same enabled schedule is passed for both drives, so "not found" comes from the drive
  // having no registered schedule and not from the flag in the argument.
  EXPECT_EQ(m->Schedules().GetNextScheduledTime(every_minute, off).error().message(), "not found");
}

TEST_F(SnapshotManagerTest, TimezoneChangeResetsOnlyOnAChange) {
  auto m = New();
  const auto drive = tvorm::NewUuid();
  SharedSetting(drive, true, false);
  system_->SetZone("Asia/Taipei");
  m->OnTimezoneChanged();
  EXPECT_TRUE(Logged("all tasks have been updated to follow the schedule of the new timezone: Asia/Taipei"));
  // One stored setting gives one request, so this count tells how many resets have run.
  EXPECT_EQ(sd_jobs_->asked.size(), 1u);
  m->OnTimezoneChanged();
  EXPECT_TRUE(Logged("timezone has already been set to Asia/Taipei"));
  // Still 1: the repeated zone was recognised and no second reset took place.
  EXPECT_EQ(sd_jobs_->asked.size(), 1u);
  // An empty name is reported as invalid instead of being applied as a change.
  system_->SetZone("");
  m->OnTimezoneChanged();
  EXPECT_TRUE(Logged("failed to get valid timezone"));
}

TEST_F(SnapshotManagerTest, WhoIsBeingRestored) {
  // No policy row is created; the policy id exists only in the user's applied_policy_id, so the
  // expected answer has to come from there.
  const auto user = tvorm::NewUuid(), policy = tvorm::NewUuid(), shared = tvorm::NewUuid();
  Exec("INSERT INTO users (id, created_at, updated_at, username, applied_policy_id) VALUES ($1::uuid, now(), now(), $3, $2::uuid)",
       tvorm::ToString(user), tvorm::ToString(policy), "u" + tvorm::ToString(user).substr(0, 8));
  struct Case {
    const char* kind;
    model::Uuid key;
    model::Uuid want;
  };
  // With ZFS a user's key is answered with the applied policy and an unknown user id is taken as a
  // shared drive's own. With btrfs the answer stays the zero id even while a restore runs.
  for (const auto& c : {Case{"ZFS", user, policy}, Case{"ZFS", shared, shared}, Case{"btrfs", user, model::Uuid{}}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + tvorm::ToString(c.key));
    auto m = New(c.kind);
    EXPECT_EQ(*m->WhoIsBeingRestored(), model::Uuid{});  // nothing running
    auto core = std::make_shared<BlockingRestoreCore>();
    auto t = std::make_shared<task::SnapshotRestoreTask>(task::Base{.logger = pellix::logger::Discard()}, core, nullptr,
                                                         nullptr, nullptr, m->Zfs());
    // Execute needs its own thread because the restore blocks at the gate while this one asks the
    // questions. The task key is the id as text, from which the manager works out the drive.
    std::jthread runner([&] { (void)m->TaskScheduler().Execute(tvorm::ToString(c.key), t); });
    // Without this wait the question could be asked before the restore has started, and the zero
    // id would come back.
    core->gate.WaitEntered();
    auto who = m->WhoIsBeingRestored();
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ(*who, c.want);
    if (m->Zfs()) {
      auto info = GetDeleteRestoreSnapshotInfo(m->TaskScheduler());
      ASSERT_TRUE(info);
      // The 3 that BlockingRestoreCore sent, visible before the restore has ended.
      EXPECT_EQ(info->deletion_count, 3);
    }
    core->gate.Open();
    // The thread uses m, t and c by reference, so it has to finish before this pass of the loop
    // ends.
    runner.join();
  }
  // SetUp clears only the settings tables, so the user row is removed here.
  Exec("DELETE FROM users WHERE id = $1::uuid", tvorm::ToString(user));
}

TEST_F(SnapshotManagerTest, QueriesAndMismatches) {
  auto m = New();
  auto none = m->GetPersonalDriveSnapshots(pellix::Context::Background(), {});
  ASSERT_TRUE(none);
  // Finding no snapshots is a success with an empty list, not an error.
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(m->DismissMismatches(), 0u);
  EXPECT_TRUE(m->GetMismatches().empty());
}

}  // namespace
}  // namespace tavix::snapshot

namespace tavix::snapshot {
namespace {

TEST_F(SnapshotManagerTest, SharedDriveStatusFollowsIntoSchedule) {
  auto m = New();
  const auto drive = tvorm::NewUuid();
  SharedSetting(drive, true, false);
  const auto name = "sd-" + tvorm::ToString(drive).substr(0, 8);
  // Queries the table anew at each call; comparing with a one-element list also proves that the
  // drive still has exactly one setting.
  auto enabled = [&] {
    return Strings("SELECT schedule_enable::text FROM shared_drive_snapshot_settings WHERE shared_drive_id = '" +
                   tvorm::ToString(drive) + "'");
  };
  ASSERT_TRUE(m->OnSharedDriveStatusChanged(drive, name, "renamed"));  // neither status: nothing changes
  EXPECT_EQ(enabled(), std::vector<std::string>{"true"});
  ASSERT_TRUE(m->OnSharedDriveStatusChanged(drive, name, "deactivated"));
  EXPECT_EQ(enabled(), std::vector<std::string>{"false"});
  ASSERT_TRUE(m->OnSharedDriveStatusChanged(drive, name, "active"));
  EXPECT_EQ(enabled(), std::vector<std::string>{"true"});
  model::SnapshotSchedule s{.interval = 1, .weekdays = "*", .first_run_time = "00:00", .last_run_time = "23:59", .enable = true};
  // Activation has to reach the schedule manager as well as the row, or the drive would look
  // enabled and never be planned.
  EXPECT_TRUE(m->Schedules().GetNextScheduledTime(s, drive));
}

TEST_F(SnapshotManagerTest, PersonalDriveUpdate) {
  auto m = New();
  const auto user = tvorm::NewUuid();
  const auto name = "pu" + tvorm::ToString(user).substr(0, 8);
  Exec("INSERT INTO users (id, created_at, updated_at, username) VALUES ($1::uuid, now(), now(), $2)", tvorm::ToString(user),
       name);
  EXPECT_TRUE(m->PostPersonalDriveUpdate(name, 0, false));  // no setting: nothing to do
  Exec("INSERT INTO personal_drive_snapshot_settings (id, created_at, updated_at, schedule_interval, schedule_weekdays, "
       "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, max_snapshots, "
       "user_id) VALUES (gen_random_uuid(), now(), now(), 60, '*', '', '00:00', '23:59', true, false, 3, $1::uuid)",
       tvorm::ToString(user));
  // Selects by user, so an empty result later means that the setting itself is gone.
  const std::string q = "SELECT schedule_enable::text FROM personal_drive_snapshot_settings WHERE user_id = '" +
                        tvorm::ToString(user) + "'";
  // With a nonzero amount the last argument decides the enable flag: false turns the schedule off
  // and true turns it on again, with the row kept.
  ASSERT_TRUE(m->PostPersonalDriveUpdate(name, 100, false));
  EXPECT_EQ(Strings(q), std::vector<std::string>{"false"});
  ASSERT_TRUE(m->PostPersonalDriveUpdate(name, 100, true));
  EXPECT_EQ(Strings(q), std::vector<std::string>{"true"});
  // Zero outweighs the true flag: the setting is deleted, not merely disabled.
  ASSERT_TRUE(m->PostPersonalDriveUpdate(name, 0, true));
  EXPECT_TRUE(Strings(q).empty());
  Exec("DELETE FROM users WHERE id = $1::uuid", tvorm::ToString(user));
}

}  // namespace
}  // namespace tavix::snapshot
