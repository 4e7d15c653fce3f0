// Hard retention end to end: the real controllers and manager over PostgreSQL, the
// simulator's configuration service taking and deferring snapshots, and the real
// deferred-deletion cleaner committing them and telling the manager.
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/snapshot/testing/quiet_deps.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/cleaner_queue.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/facts_test.h"
#include "internal/snapshot/manager.h"
#include "internal/snapshot/path/path.h"
#include "internal/snapshot/simdrive_test.h"
#include "internal/subvol/cleaner.h"
#include "internal/tvdc/snapshot/snapshot.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/codec.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::snapshot {
namespace {
namespace dc = drive_config::client;
using namespace std::chrono_literals;
using pellix::testing::Eventually;

const pellix::Context kCtx = pellix::Context::Background();

using testing::SetUpSystem;

class OnePool final : public PoolSource {
 public:
  pellix::Result<PoolUsage> GetStoragePool(const std::string& id) const override { return PoolUsage{id, 1000, 10}; }
  pellix::Result<std::vector<PoolUsage>> GetAllStoragePools() const override { return std::vector<PoolUsage>{{"p1", 1000, 10}}; }
  int ProvisionState(const std::string&) const override { return kProvisioned; }
  pellix::Result<std::vector<std::string>> ServicePoolIDs() const override { return std::vector<std::string>{"p1"}; }
  pellix::Status CheckPoolNotStorageFound(const std::string&) const override { return pellix::Ok(); }
};

// What the callback of one take was told.
struct Outcome {
  std::mutex mu;
  int calls = 0;
  std::string error;
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class HardRetentionTest : public model::modeltest::MigratedTest {
 protected:
  static void SetUpTestSuite() {
    MigratedTest::SetUpTestSuite();
    testing::SuiteSim::Start({{"pools", boost::json::array{boost::json::object{{"id", "p1"}}}}});
  }
  static void TearDownTestSuite() {
    testing::SuiteSim::Stop();
    MigratedTest::TearDownTestSuite();
  }
  static std::unique_ptr<tavsim::testing::Sim>& Sim() { return testing::SuiteSim::Get(); }

  void SetUp() override {
    MigratedTest::SetUp();
    ASSERT_TRUE(Sim());
    ExecScript(
        "DELETE FROM shared_drive_snapshot_runs; DELETE FROM shared_drive_snapshots; "
        "DELETE FROM shared_drive_snapshot_settings; DELETE FROM shared_drive_snapshot_removals; "
        "DELETE FROM shared_drives; DELETE FROM personal_drive_snapshot_runs; DELETE FROM personal_drive_snapshots; "
        "DELETE FROM personal_drive_snapshot_settings; DELETE FROM personal_drive_snapshot_removals; "
        "DELETE FROM users; DELETE FROM policies;");
    auto [client, st] = dc::NewClient("unix", Sim()->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    client_ = client;
    srv_ = Sim()->sandbox() + "/volume/p1/.srv/.tavix-drive";
    dir_ = "team_" + tvorm::ToString(drive_).substr(0, 8);
    ASSERT_NO_FATAL_FAILURE(testing::PrepareTeamDrive(*client_, *Sim(), "p1", srv_, dir_, user_));
    path::SetMetadataDir(".snapmeta");
    Exec("INSERT INTO shared_drives (id, quota, name, on_disk_name, storage_pool_id) VALUES ($1::uuid, 0, 'Team', $2, 'p1')",
         tvorm::ToString(drive_), dir_);
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable) VALUES ($1::uuid, 'profile', 100, 'p1', true)",
         tvorm::ToString(policy_));
    Exec(
        "INSERT INTO users (id, created_at, updated_at, username, applied_policy_id) VALUES ($1::uuid, now(), now(), $2, "
        "$3::uuid)",
        tvorm::ToString(user_id_), user_, tvorm::ToString(policy_));
  }
  void TearDown() override {
    if (cleaner_) cleaner_->Stop();
    manager_.reset();
    path::SetMetadataDir("");
    tvpath::SetHostRoot("/");
  }

  // The manager with hard retention on, and the cleaner whose queue it reads.
  void Build(bool with_cleaner = true, bool hard_retention = true) {
    subvol::Deps cd;
    cd.commit = [c = client_](const pellix::Context& ctx, const std::string& id, const std::string& root) {
      return c->DriveCommitDeletion(ctx, id, {dc::WithRootPath(root)});
    };
    cd.pool_states = [] {
      return std::map<std::string, multipool::ProvisionState>{{"p1", multipool::ProvisionState::kProvisioned}};
    };
    cd.notify_busy = [](bool) {};  // nobody watches the cleaner turn busy
    auto made = subvol::NewCleaner(pellix::logger::Discard(), subvol::Settings{.queue_size = 100}, std::move(cd));
    ASSERT_TRUE(made) << made.error().message();
    cleaner_ = *made;
    ManagerDeps d{
        .db = Db(),
        .tvdc = client_,
        .logger = pellix::logger::Discard(),
        .cron = cron::New(pellix::logger::Discard()),
        .system = std::make_shared<SetUpSystem>(),
        .pools = std::make_shared<OnePool>(),
        .deletions = std::make_shared<CleanerQueue>([c = cleaner_]() -> std::shared_ptr<const subvol::Cleaner> { return c; }),
        .cleaner = cleaner::NewResourceCleaner(Db(), cleaner::NewClientDeleter(client_), pellix::logger::Discard()),
        .storage_kind = "btrfs",
        .config = {.hard_retention = hard_retention}};
    d.pool_of = [](bool, const std::string&) -> pellix::Result<std::string> { return std::string("p1"); };
    d.clock = &clock_;
    ::tavix::snapshot::snapshottest::QuietCollaborators(d);
    manager_ = std::make_unique<Manager>(std::move(d));
    cleaner_->SetOnChangeHook([this](const std::string& name, const std::vector<std::string>&) {
      std::lock_guard lock(mu_);
      if (std::find(queued_.begin(), queued_.end(), name) == queued_.end()) queued_.push_back(name);
    });
    cleaner_->SetOnCompleteHook(
        [m = manager_.get()](const std::string& name, bool succeeded) { m->OnSnapshotDeletionComplete(name, succeeded); });
    if (!with_cleaner) return;
    cleaner_->Start();
    cleaner_->OnStoragePoolReady()(kCtx, {.id = "p1"});
  }
  void Setting(bool personal, int max) {
    Exec(fmt::format("INSERT INTO {} (id, created_at, updated_at, schedule_interval, schedule_weekdays, schedule_monthdays, "
                     "schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, max_snapshots, {}) VALUES "
                     "(gen_random_uuid(), now(), now(), 0, '', '', '', '', false, false, $1, $2::uuid)",
                     personal ? "personal_drive_snapshot_settings" : "shared_drive_snapshot_settings",
                     personal ? "user_id" : "shared_drive_id"),
         max, tvorm::ToString(personal ? user_id_ : drive_));
  }
  bool Paused(bool personal) {
    return Strings(fmt::format("SELECT paused::text FROM {} WHERE {} = '{}'",
                               personal ? "personal_drive_snapshot_settings" : "shared_drive_snapshot_settings",
                               personal ? "user_id" : "shared_drive_id", tvorm::ToString(personal ? user_id_ : drive_))) ==
           std::vector<std::string>{"true"};
  }
  std::unique_ptr<DriveController> Controller(bool personal) {
    auto ph = personal ? drivepath::NewPathHelperFromMyDriveSnapshot(user_, tvorm::ToString(tvorm::NewUuid()), "")
                       : drivepath::NewPathHelperFromSharedDriveSnapshot("Team", tvorm::ToString(tvorm::NewUuid()), "");
    EXPECT_TRUE(ph) << ph.error().message();
    auto c = manager_->DriveController(*ph);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  // A take through the controller; the outcome is told to `out`.
  pellix::Status Take(bool personal, const std::shared_ptr<Outcome>& out) {
    model::Snapshot s;
    s.id = tvorm::NewUuid();
    return Controller(personal)->TakeSnapshot(kCtx, "schedule", s,
                                              {WithCallback([out](const pellix::Status& st, const std::vector<model::Snapshot>&) {
                                                std::lock_guard lock(out->mu);
                                                ++out->calls;
                                                out->error = st ? "" : st.error().message();
                                              })});
  }
  // A take that is expected to complete.
  void TakeDone() {
    auto out = std::make_shared<Outcome>();
    ASSERT_TRUE(Take(false, out));
    ASSERT_TRUE(Eventually([&] { return out->Calls() == 1; }));
    ASSERT_EQ(out->error, "");
  }
  // The shared drive at its maximum of two real snapshots and no cleaner committing: the
  // take makes room and waits for a deletion that does not end by itself.
  void TakeThatWaits(std::shared_ptr<Outcome>& out) {
    Setting(false, 2);
    Build(/*with_cleaner=*/false);
    ASSERT_NO_FATAL_FAILURE(TakeDone());
    ASSERT_NO_FATAL_FAILURE(TakeDone());
    out = std::make_shared<Outcome>();
    ASSERT_TRUE(Take(false, out));
  }
  // Snapshot rows of a drive without folders, oldest first, `locks` giving each one's
  // locked flag and WORM column.
  std::vector<std::string> Rows(bool personal, const std::vector<std::pair<bool, std::string>>& locks) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < locks.size(); ++i) {
      const auto id = tvorm::ToString(tvorm::NewUuid());
      if (personal) {
        Exec(
            "INSERT INTO personal_drive_snapshots (id, created_at, updated_at, name, description, locked, user_id) "
            "VALUES ($1::uuid, now() - make_interval(mins => $2), now(), $3, '', $4, $5::uuid)",
            id, static_cast<int>(locks.size() - i), "s" + std::to_string(i), locks[i].first, tvorm::ToString(user_id_));
      } else {
        Exec(
            "INSERT INTO shared_drive_snapshots (id, created_at, updated_at, name, description, locked, worm, "
            "shared_drive_id) VALUES ($1::uuid, now() - make_interval(mins => $2), now(), $3, '', $4, "
            "NULLIF($5, '')::jsonb, $6::uuid)",
            id, static_cast<int>(locks.size() - i), "s" + std::to_string(i), locks[i].first, locks[i].second,
            tvorm::ToString(drive_));
      }
      ids.push_back(id);
    }
    return ids;
  }
  std::vector<std::string> Ids(bool personal) {
    return Strings(fmt::format("SELECT id::text FROM {} WHERE {} = '{}' ORDER BY created_at",
                               personal ? "personal_drive_snapshots" : "shared_drive_snapshots",
                               personal ? "user_id" : "shared_drive_id", tvorm::ToString(personal ? user_id_ : drive_)));
  }
  std::vector<std::string> RunStates() {
    return Strings("SELECT status FROM shared_drive_snapshot_runs WHERE shared_drive_id = '" + tvorm::ToString(drive_) +
                   "' ORDER BY created_at");
  }
  std::vector<std::string> Deleted() { return testing::DeletedEntries(srv_); }
  std::vector<std::string> Queued() {
    std::lock_guard lock(mu_);
    return queued_;
  }
  std::string Future() { return R"({"lockKind":"immutable","expiresAt":"2999-01-01T00:00:00Z"})"; }
  std::string Past() { return R"({"lockKind":"immutable","expiresAt":"2001-01-01T00:00:00Z"})"; }

  model::Uuid drive_ = tvorm::NewUuid(), user_id_ = tvorm::NewUuid(), policy_ = tvorm::NewUuid();
  std::string user_ = "u" + tvorm::ToString(user_id_).substr(0, 8);
  std::string dir_, srv_;
  std::shared_ptr<dc::Client> client_;
  std::shared_ptr<subvol::Cleaner> cleaner_;
  std::unique_ptr<Manager> manager_;
  std::mutex mu_;
  std::vector<std::string> queued_;
  pellix::clock::FakeClock clock_;  // the hard retention's deadlines
};

// The drive at its maximum: the take pauses the drive, its oldest snapshot goes first to
// the deferred deletion with priority, and the take happens once that deletion is done.
TEST_F(HardRetentionTest, TakeAtTheMaximumMakesRoomFirstAndTakesOnceTheDeletionIsDone) {
  Setting(false, 2);
  Build();
  TakeDone();
  TakeDone();
  const auto before = Ids(false);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(RunStates(), (std::vector<std::string>{"succeeded", "succeeded"}));

  auto third = std::make_shared<Outcome>();
  ASSERT_TRUE(Take(false, third));
  // The take is accepted: no run record and no callback until the deletion is done. The
  // drive is paused meanwhile (or already resumed, when the cleaner was that quick).
  ASSERT_TRUE(Eventually([&] { return third->Calls() == 1; }));
  EXPECT_EQ(third->error, "");
  EXPECT_FALSE(Paused(false));
  EXPECT_FALSE(manager_->RetentionHooks().Has(tvorm::ToString(drive_)));
  const auto after = Ids(false);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[1]) << "the oldest went";
  EXPECT_NE(after[1], before[1]);
  EXPECT_EQ(RunStates(), (std::vector<std::string>{"succeeded", "succeeded", "succeeded"})) << "one run for the retake";
  // The oldest went to the cleaner under a prioritized name of the drive, and was committed.
  const auto queued = Queued();
  ASSERT_FALSE(queued.empty());
  EXPECT_TRUE(queued.front().starts_with("p_sd_" + tvorm::ToString(drive_) + "_")) << queued.front();
  EXPECT_TRUE(Eventually([&] { return Deleted().empty(); }));
  EXPECT_EQ(third->Calls(), 1) << "the callback is told once";
}

// Until a deletion of the drive completes, the drive waits paused with its hook; further
// takes are refused by the throttle.
TEST_F(HardRetentionTest, TheDriveWaitsPausedUntilADeletionOfItCompletes) {
  std::shared_ptr<Outcome> out;
  ASSERT_NO_FATAL_FAILURE(TakeThatWaits(out));  // nothing commits: the entry stays in `.deleted`
  EXPECT_TRUE(Paused(false));
  EXPECT_TRUE(manager_->RetentionHooks().Has(tvorm::ToString(drive_)));
  EXPECT_EQ(Ids(false).size(), 1u);
  EXPECT_EQ(RunStates().size(), 2u);
  EXPECT_EQ(out->Calls(), 0);

  auto refused = std::make_shared<Outcome>();
  auto st = Take(false, refused);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "snapshot paused: ErrSnapshotReorganizing");

  // Another drive's deletion, a name of another form, an older deletion of the drive
  // without priority and a failed run of the prioritized one change nothing.
  manager_->OnSnapshotDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, false, tvorm::NewUuid()), true);
  manager_->OnSnapshotDeletionComplete("trash-1", true);
  manager_->OnSnapshotDeletionComplete(tvdc::snapshot::DeferredDeletionName(false, false, drive_), true);
  manager_->OnSnapshotDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, false, drive_), false);
  EXPECT_TRUE(Paused(false));
  EXPECT_EQ(out->Calls(), 0);
  manager_->OnSnapshotDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, false, drive_), true);
  EXPECT_FALSE(Paused(false));
  EXPECT_FALSE(manager_->RetentionHooks().Has(tvorm::ToString(drive_)));
  ASSERT_TRUE(Eventually([&] { return out->Calls() == 1; }));
  EXPECT_EQ(out->error, "");
  EXPECT_EQ(RunStates(), (std::vector<std::string>{"succeeded", "succeeded", "succeeded"}));
}

// The oldest snapshot's folder is gone already: its delete queues no deferred deletion, so
// the take goes ahead at once instead of leaving the drive paused for good.
TEST_F(HardRetentionTest, AGoneFolderTakesAtOnce) {
  Setting(false, 2);
  Build(/*with_cleaner=*/false);
  const auto ids = Rows(false, {{false, ""}, {false, ""}});  // rows without folders
  auto out = std::make_shared<Outcome>();
  ASSERT_TRUE(Take(false, out));
  ASSERT_TRUE(Eventually([&] { return out->Calls() == 1; }));
  EXPECT_EQ(out->error, "");
  EXPECT_FALSE(Paused(false));
  EXPECT_FALSE(manager_->RetentionHooks().Has(tvorm::ToString(drive_)));
  EXPECT_EQ(RunStates(), std::vector<std::string>{"succeeded"});
  const auto left = Ids(false);
  EXPECT_TRUE(std::find(left.begin(), left.end(), ids[0]) == left.end()) << "the oldest went";
  EXPECT_TRUE(std::find(left.begin(), left.end(), ids[1]) != left.end());
  // The drive is not left reorganizing: the next take is not refused.
  auto next = std::make_shared<Outcome>();
  EXPECT_TRUE(Take(false, next));
}

// The deletion never completes: at the deadline the schedule is resumed and the caller
// is told, and later takes are no longer refused as reorganizing.
TEST_F(HardRetentionTest, TheDeadlineResumesADriveWhoseDeletionNeverCompletes) {
  std::shared_ptr<Outcome> out;
  ASSERT_NO_FATAL_FAILURE(TakeThatWaits(out));
  ASSERT_TRUE(Paused(false));
  clock_.Advance(subvol::kHardRetentionTimeout - std::chrono::seconds(1));
  manager_->RetentionHooks().Expire();
  EXPECT_TRUE(Paused(false));
  clock_.Advance(std::chrono::seconds(1));
  manager_->RetentionHooks().Expire();
  EXPECT_FALSE(Paused(false));
  EXPECT_FALSE(manager_->RetentionHooks().Has(tvorm::ToString(drive_)));
  ASSERT_EQ(out->Calls(), 1);
  EXPECT_EQ(out->error, "hard retention timed out");
  EXPECT_EQ(RunStates().size(), 2u) << "no retake";
}

// The configuration service refuses to move the oldest snapshot away: no deferred deletion
// will come, so the schedule is resumed and the caller told at once, not at the deadline.
TEST_F(HardRetentionTest, ARefusedMoveResumesAtOnceAndTellsTheCaller) {
  Setting(false, 2);
  Build(/*with_cleaner=*/false);
  ASSERT_NO_FATAL_FAILURE(TakeDone());
  ASSERT_NO_FATAL_FAILURE(TakeDone());
  ASSERT_TRUE(Sim()->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_SNAPSHOT_DELETE"}, {"status", 500}, {"count", 1}}));
  auto out = std::make_shared<Outcome>();
  ASSERT_TRUE(Take(false, out));
  ASSERT_TRUE(Eventually([&] { return out->Calls() == 1; }));
  EXPECT_TRUE(out->error.starts_with("delete snapshot resources: ")) << out->error;
  EXPECT_FALSE(Paused(false));
  EXPECT_FALSE(manager_->RetentionHooks().Has(tvorm::ToString(drive_)));
  EXPECT_EQ(RunStates().size(), 2u) << "no retake";
  // The drive is not left reorganizing: the next take makes room as usual.
  auto next = std::make_shared<Outcome>();
  EXPECT_TRUE(Take(false, next));
}

// Pausing stores the flag alone: what an administrator changed in the setting stays.
TEST_F(HardRetentionTest, PausingKeepsTheRestOfTheSetting) {
  Setting(false, 2);
  Build(false);
  auto c = Controller(false);
  Exec("UPDATE shared_drive_snapshot_settings SET max_snapshots = 7 WHERE shared_drive_id = $1::uuid",
       tvorm::ToString(drive_));
  ASSERT_TRUE(c->SetSnapshotPaused(kCtx, true));
  EXPECT_TRUE(Paused(false));
  EXPECT_EQ(Strings("SELECT max_snapshots::text FROM shared_drive_snapshot_settings WHERE shared_drive_id = '" +
                    tvorm::ToString(drive_) + "'"),
            std::vector<std::string>{"7"});
  ASSERT_TRUE(c->SetSnapshotPaused(kCtx, false));
  EXPECT_FALSE(Paused(false));
  auto none = Controller(true)->SetSnapshotPaused(kCtx, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "snapshot setting: not found");
}

// The take was accepted when it made room; a retake that cannot happen is still told to
// the caller, once.
TEST_F(HardRetentionTest, ARetakeThatCannotHappenIsToldToTheCaller) {
  std::shared_ptr<Outcome> out;
  ASSERT_NO_FATAL_FAILURE(TakeThatWaits(out));
  // The setting goes while the drive waits.
  Exec("DELETE FROM shared_drive_snapshot_settings WHERE shared_drive_id = $1::uuid", tvorm::ToString(drive_));
  manager_->OnSnapshotDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, false, drive_), true);
  EXPECT_FALSE(manager_->RetentionHooks().Has(tvorm::ToString(drive_)));
  ASSERT_EQ(out->Calls(), 1);
  EXPECT_EQ(out->error, "restart snapshot: snapshot setting: not found");
  EXPECT_EQ(RunStates().size(), 2u) << "no retake";
}

TEST_F(HardRetentionTest, WhichSnapshotGoesAndWhenNoneCan) {
  struct Case {
    std::string name;
    bool personal;
    int max;
    std::vector<std::pair<bool, std::string>> rows;  // oldest first: locked, WORM column
    std::string error;                               // empty: accepted
    int deleted = -1;                                // index of the row that goes
  };
  const std::vector<Case> cases = {
      {.name = "personal drive whose snapshots are all locked",
       .personal = true,
       .max = 2,
       .rows = {{true, ""}, {true, ""}},
       .error = "snapshot retention can't be performed"},
      {.name = "personal drive: the oldest unlocked goes",
       .personal = true,
       .max = 3,
       .rows = {{true, ""}, {false, ""}, {false, ""}},
       .deleted = 1},
      {.name = "shared drive: immutable until later and standard-locked stay, the unlocked goes",
       .personal = false,
       .max = 3,
       .rows = {{true, Future()}, {true, ""}, {false, ""}},
       .deleted = 2},
      {.name = "shared drive: nothing may go",
       .personal = false,
       .max = 2,
       .rows = {{true, Future()}, {true, ""}},
       .error = "snapshot retention can't be performed"},
      // The oldest's immutable lock has expired, so it is chosen; the drive is no WORM
      // drive any more, so nothing clears its lock and the delete is refused: the hook
      // this attempt registered goes with the pause.
      {.name = "shared drive: the prioritized delete fails",
       .personal = false,
       .max = 2,
       .rows = {{true, Past()}, {false, ""}},
       .error = "delete oldest reapable snapshot: snapshot with cond: not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecScript(
        "DELETE FROM shared_drive_snapshots; DELETE FROM shared_drive_snapshot_settings; "
        "DELETE FROM personal_drive_snapshots; DELETE FROM personal_drive_snapshot_settings;");
    Setting(c.personal, c.max);
    Build(false);
    const auto ids = Rows(c.personal, c.rows);
    auto out = std::make_shared<Outcome>();
    auto st = Take(c.personal, out);
    const auto id = tvorm::ToString(c.personal ? user_id_ : drive_);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_FALSE(Paused(c.personal)) << "the schedule is resumed";
      EXPECT_FALSE(manager_->RetentionHooks().Has(id));
      EXPECT_EQ(Ids(c.personal), ids);
      EXPECT_EQ(out->Calls(), 0);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    // The rows have no folders: nothing is left to wait for, and the retake follows at once.
    ASSERT_TRUE(Eventually([&] { return out->Calls() == 1; }));
    EXPECT_FALSE(Paused(c.personal));
    EXPECT_FALSE(manager_->RetentionHooks().Has(id));
    const auto now = Ids(c.personal);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const bool kept = std::find(now.begin(), now.end(), ids[i]) != now.end();
      EXPECT_EQ(kept, static_cast<int>(i) != c.deleted) << i;
    }
  }
}

// A failed attempt leaves no hook behind: once the snapshot may go, the next take makes
// room as usual instead of stopping at "paused already".
TEST_F(HardRetentionTest, AFailedDeleteDoesNotBlockTheNextAttempt) {
  Setting(false, 2);
  Build(false);
  const auto ids = Rows(false, {{true, Past()}, {false, ""}});
  auto out = std::make_shared<Outcome>();
  ASSERT_FALSE(Take(false, out));
  Exec("UPDATE shared_drive_snapshots SET locked = false, worm = NULL WHERE id = $1::uuid", ids[0]);
  ASSERT_TRUE(Take(false, out));
  const auto now = Ids(false);
  EXPECT_TRUE(std::find(now.begin(), now.end(), ids[0]) == now.end()) << "the oldest went";
  EXPECT_TRUE(std::find(now.begin(), now.end(), ids[1]) != now.end());
}

TEST_F(HardRetentionTest, OffTakesPastTheMaximumWithoutPausing) {
  Setting(false, 1);
  Build(true, /*hard_retention=*/false);
  TakeDone();
  TakeDone();
  EXPECT_FALSE(Paused(false));
  EXPECT_EQ(Ids(false).size(), 1u) << "the take's own retention keeps the maximum";
  EXPECT_EQ(RunStates(), (std::vector<std::string>{"succeeded", "succeeded"}));
}

}  // namespace
}  // namespace tavix::snapshot
