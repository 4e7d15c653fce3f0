/*
 * Runs the storage manager through drive requests, shared-drive deletion events, pool readiness
 * and removal callbacks and migration starts, and checks which of them lock a pool, remove its
 * password or change nothing. A test sets up the fakes behind the manager, makes a call, then
 * reads recorded calls, reported lines, log text or the password file. Batches, unlocks and drive
 * migrations end after the call that started them, so tests wait with LinesReach, Idle or
 * Eventually before reading. HoldBusy and Release enclose a stretch in which the manager counts as
 * busy, and their place relative to a request decides what the test proves.
 */
#include "internal/encryption/storage/manager_fixture_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavix::encryption::storage {
namespace {

using namespace managertest;  // NOLINT(google-build-using-namespace)

// ---- Drive encryption and decryption requests ----

TEST_F(RequestsTest, EncryptionIsHandedOverAndReportedWhenTheBatchEnds) {
  // Returns once the task manager has accepted the batch. Nothing ends the batch until Finish is
  // called below.
  ASSERT_THAT(mgr_->EncryptDrives(ctx_, owner_, "p1", {"prof-a"}, {"drive-b"}), IsOk());
  auto calls = tasks_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "encrypt");
  EXPECT_EQ(calls[0].pool, "p1");
  EXPECT_EQ(calls[0].password, kPassword);
  EXPECT_THAT(calls[0].profiles, ElementsAre("prof-a"));
  EXPECT_THAT(calls[0].shared, ElementsAre("drive-b"));
  // The flag covers the hand-over only: another long operation may start while the batch runs.
  EXPECT_THAT(mgr_->SetupPassword(ctx_, "p2", std::string(kPassword)), IsOk());
  // Checked before Finish, so a report made at hand-over would show up here.
  EXPECT_THAT(recorder_->Lines(), IsEmpty());

  // One drive succeeds and one fails, which gives the summary "1/1" followed by a line for the
  // successes and a line for the failures: three lines in all.
  tasks_->Finish({.succeeded = {{"prof-a"}}, .failed = {Failed("drive-b", "E_INSUFFICIENT_SPACE")}});
  ASSERT_TRUE(LinesReach(3));
  EXPECT_THAT(recorder_->Lines(), ElementsAre("encrypt p1 1/1", "encrypted [prof-a] by owner", "encrypt failed [drive-b] by owner"));
  // The password was handed to the task manager in plain text above, so the logs are worth
  // checking after this path.
  ExpectNoSecretsLogged();
}

// A task manager whose batches end only once their drive runs, queued on the engine's
// pool, have run. Runs are queued when the test launches them.
class EngineDriveTasks final : public DriveTasks {
 public:
  // The runs go to the pool that SetUp also gives to the manager, so both compete for the same
  // workers.
  explicit EngineDriveTasks(pellix::executor::Pool& engine) : runs_(engine) {}

  // Queues the run of every batch started so far.
  void Launch() {
    // Held until pending_ is cleared, so a batch added meanwhile is neither lost nor launched
    // twice.
    std::lock_guard lock(mu_);
    for (auto& [id, ch] : pending_) {
      // The lambda keeps its own reference to the channel, which therefore outlives the clear
      // below. One push into a channel with room for one result has no need to wait, so a run
      // cannot hold up a worker.
      ASSERT_THAT(runs_.Go([id, ch](const pellix::Context&) { (void)ch->TryPush(BatchResult{.succeeded = {{.id = id}}}); }),
                  IsOk());
    }
    pending_.clear();
  }
  void Stop() { runs_.Stop(); }

  // The tests on this fake only encrypt. The other overrides give empty or negative answers, and
  // the two decryption calls fail so that an unexpected use shows.
  pellix::Result<DriveEncryptionRecords> GetDriveEncryptions(const pellix::Context&) override { return DriveEncryptionRecords{}; }
  pellix::Result<bool> HasProtectedDrives(const pellix::Context&, const std::string&) override { return false; }
  pellix::Result<bool> HasUnencryptedWithErrDrives(const pellix::Context&, const std::string&) override { return false; }
  pellix::Result<DecryptionStart> DecryptAllDrives(const pellix::Context&, const std::string&, const std::string&) override {
    return pellix::Fail(pellix::Error("not used"));
  }
  // Starts nothing by itself: it files the batch for Launch and returns a wait function, which the
  // manager calls later to get the result.
  pellix::Result<BatchWait> EncryptDrives(const pellix::Context&, const std::string&, const std::string&,
                                          const std::vector<std::string>& profiles, const std::vector<std::string>&) override {
    auto ch = std::make_shared<pellix::queue::Bounded<BatchResult>>(1);
    {
      std::lock_guard lock(mu_);
      // The first profile names the batch in its result. A request without profiles would make
      // at() throw, so callers must pass at least one.
      pending_.emplace_back(profiles.at(0), ch);
    }
    // Holds the channel by value, because pending_ may drop its reference before the result is
    // read. When Pop yields nothing, the caller gets nullopt, meaning a batch that ended without a
    // result.
    return [ch](const pellix::Context& ctx) -> std::optional<BatchResult> {
      auto got = ch->Pop(ctx);
      if (!got) return std::nullopt;
      return std::move(*got);
    };
  }
  pellix::Result<BatchWait> DecryptDrives(const pellix::Context&, const std::string&, const std::string&,
                                          const std::vector<std::string>&, const std::vector<std::string>&) override {
    return pellix::Fail(pellix::Error("not used"));
  }
  pellix::Status ClearDriveErrors(const pellix::Context&, const std::vector<std::string>&,
                                  const std::vector<std::string>&) override {
    return pellix::Ok();
  }
  pellix::Status ClearAllDriveErrors(const pellix::Context&) override { return pellix::Ok(); }
  std::string GetDriveEncryptionErrListPath(const std::string&, const std::string&) override { return {}; }

 private:
  // Guards pending_, which EncryptDrives fills and Launch empties.
  std::mutex mu_;
  // Batches whose run is not queued yet: the first profile and the channel its wait function
  // reads.
  std::vector<std::pair<std::string, std::shared_ptr<pellix::queue::Bounded<BatchResult>>>> pending_;
  pellix::executor::TaskGroup runs_;
};

// Puts the manager's own work and the drive runs on one small pool, the arrangement in which
// waiting batches could starve the runs they wait for.
class SharedEngineTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    mgr_->Stop();
    // Passes the shared pool and the task manager that queues on it. The third argument, which
    // other tests use for a clock, stays null.
    mgr_ = Build(true, &engine_, nullptr, engine_tasks_);
    // A failed assertion leaves SetUp with mgr_ null, which is why TearDown tests the pointer.
    ASSERT_NE(mgr_, nullptr);
    ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
    // Encryption requests answer "auth required" for a pool whose password is not cached, so the
    // pool is authorised here once for all batches.
    ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  }
  void TearDown() override {
    // The manager and the runs go before the pool they run on.
    if (mgr_) mgr_->Stop();
    // mgr_ is inherited, so without this reset it would be destroyed after engine_, which belongs
    // to the derived class.
    mgr_.reset();
    engine_tasks_->Stop();
  }
  pellix::executor::Pool engine_{{.name = "engine", .workers = 2}};
  // Must stay below engine_: members are built in order of declaration, and this initialiser
  // passes engine_ on.
  std::shared_ptr<EngineDriveTasks> engine_tasks_ = std::make_shared<EngineDriveTasks>(engine_);
};

// Four batches wait on two workers. If each wait occupied a worker until its batch ended, two
// waits would fill the pool, no run would start and no batch would end.
TEST_F(SharedEngineTest, MoreWaitingBatchesThanEngineWorkersStillRun) {
  const std::vector<std::string> profiles{"prof-a", "prof-b", "prof-c", "prof-d"};
  // One request per profile, all made before Launch, so the four batches are waiting before the
  // first run is queued.
  for (const auto& p : profiles) ASSERT_THAT(mgr_->EncryptDrives(ctx_, owner_, "p1", {p}, {}), IsOk()) << p;
  engine_tasks_->Launch();
  // Batches may end in any order and their lines may interleave, so the summaries are counted
  // rather than compared as a list. Each batch has one success and no failure, hence four times
  // "1/0". The time limit turns a starved pool into a failure instead of a hang.
  EXPECT_TRUE(pellix::testing::Eventually(
      [this] {
        const auto lines = recorder_->Lines();
        return std::count(lines.begin(), lines.end(), "encrypt p1 1/0") == 4;
      },
      std::chrono::seconds(5)))
      << ::testing::PrintToString(recorder_->Lines());
}

// Sends each refusal through both encryption and decryption, which must give the same error text.
TEST_F(RequestsTest, RefusedRequestsReachNothingAndLeaveTheFlagClear) {
  pools_->Set("p3", State::kProvisioning);
  pools_->Set("p4", State::kProvisioned);
  pools_->SetFound("p4");
  pools_->Set("p5", State::kProvisioned);  // no password cached
  struct Case {
    std::string name, pool;
    // Makes the fake task manager refuse, so the request has to pass the manager's own checks
    // first.
    bool refuse_in_tasks;
    std::string error;
    // Tells whether the call count should grow: only a refusal by the task manager itself leaves a
    // recorded call.
    bool reaches_tasks;
  };
  const std::vector<Case> cases = {
      {"not provisioned", "p3", false, "storage pool not ready", false},
      {"no pool", "", false, "storage pool not ready", false},
      {"found storage", "p4", false, "storage pool is found storage", false},
      {"not authorised", "p5", false, "auth required", false},
      {"task manager refuses", "p1", true, "encrypted already", true},
  };
  for (bool encrypt : {true, false}) {
    for (const auto& c : cases) {
      // Calls pile up over both rounds, so each row compares with the count just before it. The
      // four rows refused by the manager add nothing and the last adds one: 0 to 1 when
      // encrypting, 1 to 2 when decrypting.
      const std::size_t before = tasks_->Calls().size();
      if (c.refuse_in_tasks) {
        std::lock_guard lock(tasks_->mu);
        tasks_->refusal = pellix::Error(kErrRefusedByTasks);
      }
      auto st = encrypt ? mgr_->EncryptDrives(ctx_, owner_, c.pool, {"prof-a"}, {})
                        : mgr_->DecryptDrives(ctx_, owner_, c.pool, {"prof-a"}, {});
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      if (c.refuse_in_tasks) {
        EXPECT_TRUE(pellix::Is(st.error(), kErrRefusedByTasks)) << "compared by identity";
      }
      EXPECT_EQ(tasks_->Calls().size(), before + (c.reaches_tasks ? 1 : 0)) << c.name;
    }
  }
  // Setting up a password needs the busy flag itself, so a single one of the ten refusals leaving
  // it set would make this fail.
  EXPECT_THAT(mgr_->SetupPassword(ctx_, "p2", std::string(kPassword)), IsOk()) << "flag clear";
  EXPECT_THAT(recorder_->Lines(), IsEmpty());
}

TEST_F(RequestsTest, RequestsWhileALongOperationRunsAreBusy) {
  HoldBusy();
  EXPECT_THAT(mgr_->EncryptDrives(ctx_, owner_, "p1", {"prof-a"}, {}), ErrorIs(kErrSystemBusy));
  EXPECT_THAT(mgr_->DecryptDrives(ctx_, owner_, "p1", {"prof-a"}, {}), ErrorIs(kErrSystemBusy));
  EXPECT_THAT(mgr_->ClearDriveEncryptionErrors(ctx_, owner_, "p1", {"prof-a"}, {}), ErrorIs(kErrSystemBusy));
  Release();
  // Being busy is noticed before the task manager is asked, for all three kinds of request.
  EXPECT_THAT(tasks_->Calls(), IsEmpty());
}

// When the removal check takes the password away, its two lines stand in for the batch summary and
// the per-drive lines.
TEST_F(RequestsTest, DecryptingTheLastDrivesRemovesThePasswordInsteadOfTheBatchReports) {
  ASSERT_THAT(mgr_->DecryptDrives(ctx_, owner_, "p1", {"prof-a"}, {"drive-b"}), IsOk());
  EXPECT_EQ(tasks_->Calls()[0].op, "decrypt");
  // Both drives are decrypted and the fake reports no protected drive, so nothing needs the
  // password any more.
  tasks_->Finish({.succeeded = {{"prof-a"}, {"drive-b"}}});
  ASSERT_TRUE(LinesReach(2));
  // The lines alone do not show that the operation is over, so the test also waits for the manager
  // to be idle before asking about the password.
  ASSERT_TRUE(Idle());
  EXPECT_THAT(recorder_->Lines(), ElementsAre("decrypted p1 ok", "event allDrivesDecrypted p1 by owner"));
  EXPECT_THAT(mgr_->IsPasswordSet(ctx_, "p1"), IsOkAndHolds(false));
}

TEST_F(RequestsTest, FailedDecryptionStillChecksAndReportsWhenThePasswordStays) {
  {
    std::lock_guard lock(tasks_->mu);
    tasks_->protected_drives = true;  // the drive stays encrypted
  }
  ASSERT_THAT(mgr_->DecryptDrives(ctx_, owner_, "p1", {"prof-a"}, {}), IsOk());
  // No success and one failure give "0/1". As no password is removed, the batch reports its own
  // lines, unlike in the test above.
  tasks_->Finish({.failed = {Failed("prof-a", "E_INTERNAL")}});
  ASSERT_TRUE(LinesReach(2));
  ASSERT_TRUE(Idle());
  EXPECT_THAT(recorder_->Lines(), ElementsAre("decrypt p1 0/1", "decrypt failed [prof-a] by owner"));
  EXPECT_THAT(mgr_->IsPasswordSet(ctx_, "p1"), IsOkAndHolds(true));
  // The counter is also written from the manager's side, so it is read under the fake's mutex.
  std::lock_guard lock(tasks_->mu);
  EXPECT_GE(tasks_->protected_checks, 1) << "the removal check ran";
}

TEST_F(RequestsTest, DecryptionEndingWhileBusyIsReportedWithoutTheRemovalCheck) {
  ASSERT_THAT(mgr_->DecryptDrives(ctx_, owner_, "p1", {"prof-a"}, {}), IsOk());
  // Comes after the request on purpose: a request made while busy would be refused, whereas this
  // batch is already running and ends during another operation.
  HoldBusy();
  tasks_->Finish({.succeeded = {{"prof-a"}}});
  ASSERT_TRUE(LinesReach(2));
  EXPECT_THAT(recorder_->Lines(), ElementsAre("decrypt p1 1/0", "decrypted [prof-a] by owner"));
  Release();
  // No protected drive is left, yet the password stays, because the check that would remove it was
  // skipped while busy.
  EXPECT_THAT(mgr_->IsPasswordSet(ctx_, "p1"), IsOkAndHolds(true));
}

TEST_F(RequestsTest, ABatchEndingWithoutResultAfterStopReportsNothing) {
  ASSERT_THAT(mgr_->EncryptDrives(ctx_, owner_, "p1", {"prof-a"}, {}), IsOk());
  mgr_->Stop();  // the waiting task ends and is joined
  // The result arrives when nobody waits for it any more. Since Stop has already joined the task,
  // the empty list below can be read without waiting.
  tasks_->Finish({.succeeded = {{"prof-a"}}});
  EXPECT_THAT(recorder_->Lines(), IsEmpty());
}

TEST_F(RequestsTest, ClearingTheLastErrorsLetsThePasswordGo) {
  {
    std::lock_guard lock(tasks_->mu);
    tasks_->with_err = true;
  }
  ASSERT_THAT(mgr_->ClearDriveEncryptionErrors(ctx_, owner_, "p1", {"prof-a"}, {"drive-b"}), IsOk());
  // Clearing errors triggers the same removal check as the end of a decryption, and a removal
  // gives the same two lines.
  ASSERT_TRUE(LinesReach(2));
  EXPECT_THAT(recorder_->Lines(), ElementsAre("decrypted p1 ok", "event allDrivesDecrypted p1 by owner"));
  auto calls = tasks_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "clear");
  EXPECT_THAT(calls[0].profiles, ElementsAre("prof-a"));
  EXPECT_THAT(calls[0].shared, ElementsAre("drive-b"));
  EXPECT_FALSE(Exists(PasswdPath("p1")));
}

TEST_F(RequestsTest, ClearingNeedsNoPoolCheckButReturnsTheTaskManagersError) {
  {
    std::lock_guard lock(tasks_->mu);
    tasks_->refusal = pellix::Error(kErrRefusedByTasks);
  }
  // The error keeps its identity on the way through the manager, so callers can match on it.
  EXPECT_THAT(mgr_->ClearDriveEncryptionErrors(ctx_, owner_, "p1", {"prof-a"}, {}), ErrorIs(kErrRefusedByTasks));
  // A pool without a password: cleared, and the follow-up finds nothing to remove.
  pools_->Set("p3", State::kProvisioning);
  // The pool is still provisioning, a state in which encryption and decryption answer "storage
  // pool not ready".
  EXPECT_THAT(mgr_->ClearDriveEncryptionErrors(ctx_, owner_, "p3", {"prof-a"}, {}), IsOk());
  // The follow-up check runs after the call has returned, so the absence of lines and log text
  // means something only once it is over.
  ASSERT_TRUE(Idle());
  EXPECT_THAT(recorder_->Lines(), IsEmpty());
  // A missing password is an ordinary case here and must not be logged as a failure to read its
  // revision.
  EXPECT_THAT(Logs(), ::testing::Not(HasSubstr("failed to get password revision for pool p3")));
}

// ---- Shared-drive deletion ----

class SharedDriveDeletedTest : public RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    mgr_->OnSharedDriveDeleted(feed_);
  }
  // The subscriber runs inside Publish, on the caller's thread, so tests can read the outcome as
  // soon as this returns. With the defaults it is a deletion without a deactivation time.
  void Delete(const std::string& pool, tvorm::Time deactivated = tvorm::kZeroTime, std::string action = "delete") {
    shareddrive::event::Event e;
    e.action = std::move(action);
    e.shared_drive.id = tvorm::NewUuid();
    e.shared_drive.storage_pool_id = pool;
    e.shared_drive.deactivated_at = deactivated;
    feed_.Publish(e);
  }
  static tvorm::Time At(std::int64_t unix_seconds) { return tvorm::Time(std::chrono::seconds(unix_seconds)); }
  FakeFeed feed_;
};

TEST_F(SharedDriveDeletedTest, TheLastEncryptedDriveGoneRemovesThePassword) {
  // Deactivated after the password was set (the revision is the time of the set-up).
  Delete("p1", tvorm::Now() + std::chrono::hours(1));
  // Being deactivated an hour from now puts the drive after the password's revision, so the check
  // runs, finds no protected drive and removes the password file.
  EXPECT_FALSE(Exists(PasswdPath("p1")));
  EXPECT_THAT(recorder_->Lines(), IsEmpty()) << "an automatic removal tells nobody";
}

TEST_F(SharedDriveDeletedTest, WhatDoesNotCallForARemovalIsLeftAlone) {
  Delete("p1", tvorm::kZeroTime, "update");  // not a deletion
  Delete("p2");                              // a pool without a password
  EXPECT_TRUE(Exists(PasswdPath("p1")));
  EXPECT_THAT(Logs(), ::testing::Not(HasSubstr("p2")));
  // Deactivated before the password was set: it never held data encrypted with it.
  int checks = 0;
  {
    std::lock_guard lock(tasks_->mu);
    // Remembered so that the comparison at the end covers only the deletion published below.
    checks = tasks_->protected_checks;
  }
  // Second 1000 of Unix time lies long before the password was set, so the revision is the later
  // of the two and the event is skipped before the task manager is asked.
  Delete("p1", At(1000));
  EXPECT_TRUE(Exists(PasswdPath("p1")));
  EXPECT_THAT(Logs(), HasSubstr(">= drive deactivation time 1000 for pool p1, skip delete trigger"));
  std::lock_guard lock(tasks_->mu);
  EXPECT_EQ(tasks_->protected_checks, checks) << "no removal check";
}

TEST_F(SharedDriveDeletedTest, AFailingCheckIsRetriedWithBackOffThenLogged) {
  {
    std::lock_guard lock(tasks_->mu);
    tasks_->protected_fails = true;
    tasks_->protected_checks = 0;
  }
  // Carries no deactivation time. The zero time is not treated as earlier than the password, so
  // the check does run here.
  Delete("p1");
  {
    std::lock_guard lock(tasks_->mu);
    EXPECT_EQ(tasks_->protected_checks, 11) << "one attempt and ten retries";
  }
  auto sleeps = clock_.Sleeps();
  // Sleeps lie between attempts: eleven attempts leave ten gaps.
  ASSERT_EQ(sleeps.size(), 10u);
  // The first delay may fall anywhere within half of 500 ms either way, so only its range can be
  // tested.
  EXPECT_GE(sleeps[0], std::chrono::milliseconds(250));
  EXPECT_LE(sleeps[0], std::chrono::milliseconds(750));
  // However far the delays grow, none may exceed a minute.
  for (const auto& d : sleeps) EXPECT_LE(d, std::chrono::seconds(60));
  EXPECT_THAT(Logs(), HasSubstr("execute post function of delete shared drive: "));
  EXPECT_THAT(Logs(), HasSubstr("failed: check and delete pool p1 password failed: check protected drives failed: records unreadable"));
  // As long as the check cannot be answered, the password is kept, since encrypted drives may
  // still depend on it.
  EXPECT_TRUE(Exists(PasswdPath("p1")));
}

TEST_F(SharedDriveDeletedTest, StopWaitsForARetryInProgressAndLaterCallsDoNothing) {
  BlockingClock clock;
  mgr_->Stop();
  mgr_ = Build(true, nullptr, &clock);
  mgr_->OnSharedDriveDeleted(feed_);
  // The manager stopped above has left the feed, so the one subscriber is the new manager's. The
  // copy taken next keeps it callable after it has left the feed too.
  ASSERT_EQ(feed_.subs.size(), 1u);
  auto subscriber = feed_.subs[0];
  {
    std::lock_guard lock(tasks_->mu);
    tasks_->protected_fails = true;
    tasks_->protected_checks = 0;
  }
  // Needs its own thread, because the publishing call stays blocked in the back-off sleep until
  // the manager stops.
  std::thread publisher([this] { Delete("p1"); });
  // If an assertion ends the test early, stopping the manager ends the sleep, so the thread can be
  // joined. The null check matters because mgr_ is reset further down.
  pellix::testing::JoinGuard join(publisher, [this] { if (mgr_) mgr_->Stop(); });
  // Waits until the first attempt has failed and the retry is asleep, so that Stop meets a call in
  // progress.
  ASSERT_TRUE(clock.Sleeping());
  mgr_->Stop();
  EXPECT_TRUE(clock.cancelled);
  EXPECT_THAT(Logs(), HasSubstr("execute post function of delete shared drive: ")) << "the call ended before Stop returned";
  // Possible before the join because Stop has already waited for the call to leave the manager.
  mgr_.reset();
  publisher.join();

  // A call that reaches the subscriber after the manager is gone returns at once.
  shareddrive::event::Event e;
  e.action = shareddrive::event::kDelete;
  e.shared_drive.storage_pool_id = "p1";
  subscriber->Invoke(e);
  std::lock_guard lock(tasks_->mu);
  // Only the first attempt counts: Stop cancelled the retry, and the late call never reached the
  // check.
  EXPECT_EQ(tasks_->protected_checks, 1);
}

TEST_F(SharedDriveDeletedTest, AStoppedManagerLeavesTheFeed) {
  ASSERT_EQ(feed_.subs.size(), 1u);
  mgr_->Stop();
  EXPECT_TRUE(feed_.subs.empty());
}

// ---- Pool readiness and personal-drive removal ----


TEST_F(PoolLifeTest, ReadyWithoutPasswordOnlyLeavesTheUnlockedSet) {
  Ready("p2");
  EXPECT_THAT(Logs(), HasSubstr("storage pool p2's password is not set, skip ready event handle"));
  // Without a password there is nothing to lock, so the encryptor is not called.
  EXPECT_EQ(Locks(), 0u);
  EXPECT_THAT(recorder_->Lines(), IsEmpty());
}

TEST_F(PoolLifeTest, ReadyWithTheCachedPasswordStaysUnlocked) {
  // Locking ends the unlocked state but keeps the cached password, which is what lets the ready
  // event unlock the pool again.
  ASSERT_THAT(mgr_->LockStoragePoolDrives("p1"), IsOk());
  ASSERT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  Ready("p1");
  EXPECT_TRUE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_THAT(Logs(), HasSubstr("storage pool p1 is unlocked"));
  EXPECT_EQ(Locks(), 1u) << "only the lock made above";
}

TEST_F(PoolLifeTest, ReadyWithoutCachedPasswordIsLockedAndReported) {
  // The getter returns the callback, which is invoked here directly. It drops the cached password,
  // while the password file stays.
  mgr_->OnStoragePoolNotReady()(ctx_, {.id = "p1"});
  EXPECT_THAT(Logs(), HasSubstr("storage pool p1 is not ready now, set state to locked"));
  EXPECT_THAT(mgr_->GetEncryptionKey("p1"), ErrorIs(kErrAuthRequired)) << "cache entry dropped";
  Ready("p1");
  EXPECT_EQ(Locks(), 1u);
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  // The event names no user after "by", as no user's request caused the lock.
  EXPECT_THAT(recorder_->Lines(), ElementsAre("locked p1", "event allEncryptedDrivesLocked p1 by "));
  EXPECT_THAT(Logs(), HasSubstr("storage pool p1 has been locked successfully"));
  EXPECT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk()) << "no longer locking";
}

TEST_F(PoolLifeTest, ReadyWithDrivesAwaitingMigrationIsLockedDespiteTheCache) {
  auto migrations = std::make_shared<FakeMigrations>();
  // Marks p1 as still having drives to migrate. The cached password alone would otherwise leave
  // the pool unlocked.
  migrations->completed["p1"] = false;
  mgr_->SetMigrations(migrations);
  Ready("p1");
  EXPECT_THAT(Logs(), HasSubstr("encrypted drive(s) need migration, lock storage pool p1"));
  EXPECT_EQ(Locks(), 1u);
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_THAT(mgr_->GetEncryptionKey("p1"), ErrorIs(kErrAuthRequired));
}


TEST_F(PoolLifeTest, StopEndsTheLockRetryAtOnce) {
  BlockingClock clock;
  mgr_->Stop();
  mgr_ = Build(true, nullptr, &clock);  // nothing cached: the pool must lock
  {
    std::lock_guard lock(encryptor_->mu);
    // Makes the first attempt fail, which sends the ready handler into its back-off sleep.
    encryptor_->lock_fails = true;
  }
  std::thread ready([this] { Ready("p1"); });  // the readiness manager's context never ends
  // Stopping the manager is what ends the handler, so an early exit from the test must do that
  // before joining.
  pellix::testing::JoinGuard join(ready, [this] { mgr_->Stop(); });
  ASSERT_TRUE(clock.Sleeping());
  mgr_->Stop();
  ready.join();
  EXPECT_TRUE(clock.cancelled) << "the back-off sleep ends with the manager";
  // The cancelled sleep is not followed by a second attempt.
  EXPECT_EQ(Locks(), 1u);
}

TEST_F(PoolLifeTest, ReadyWhileBusyRetriesTheLockUntilTheFlagClears) {
  SteppingClock clock;
  mgr_->Stop();
  mgr_ = Build(true, nullptr, &clock);
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  mgr_->OnStoragePoolNotReady()(ctx_, {.id = "p1"});  // nothing cached: the pool must lock
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p2", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p2", std::string(kPassword)), IsOk());
  {
    std::lock_guard lock(encryptor_->mu);
    // Keeps the unlock of p2 from finishing, so the busy flag stays taken until Release.
    encryptor_->hold = true;
  }
  ASSERT_THAT(mgr_->UnlockStoragePool(owner_, "p2"), IsOk());  // holds the flag
  std::vector<std::string> auth_while_locking;
  // Runs in place of each sleep. While p1 is being locked, authorising it answers busy. The third
  // sleep lets p2 finish and waits until the manager is idle, so the next attempt finds the flag
  // clear.
  clock.on_sleep = [&](int n) {
    auto token = mgr_->AuthByPassword("p1", std::string(kPassword));
    auth_while_locking.push_back(token ? "ok" : token.error().message());
    if (n == 3) {
      encryptor_->Release();
      ASSERT_TRUE(Idle());
    }
  };
  // Returns only when the lock has succeeded: three attempts meet the flag, each followed by a
  // sleep, and the fourth gets through.
  Ready("p1");
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_THAT(auth_while_locking, ElementsAre("system is busy", "system is busy", "system is busy"));
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_THAT(Logs(), HasSubstr("storage pool p1 has been locked successfully"));
}

// A lock whose retries run out must not leave every authorisation answering busy: the
// pool counts as locked, so its owner can authorise and unlock it.
TEST_F(PoolLifeTest, ALockThatKeepsFailingLeavesThePoolLockedAndUnlockable) {
  {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->lock_fails = true;
  }
  mgr_->OnStoragePoolNotReady()(ctx_, {.id = "p1"});
  Ready("p1");
  // One attempt and ten retries, with a sleep before each retry.
  EXPECT_EQ(Locks(), 11u);
  EXPECT_EQ(clock_.Sleeps().size(), 10u);
  EXPECT_THAT(Logs(), HasSubstr("failed to lock storage pool p1 at pool ready: lock failed"));
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  // The "allEncryptedDrivesLocked" event that follows a successful lock is absent.
  EXPECT_THAT(recorder_->Lines(), ElementsAre("locked p1"));
  auto infos = mgr_->GetAllLockInfo(ctx_);
  ASSERT_THAT(infos, IsOk());
  ASSERT_FALSE(infos->empty());
  EXPECT_TRUE((*infos)[0].locked);

  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->UnlockStoragePool(owner_, "p1"), IsOk());
  // The unlock ends after the request has returned, so its effect has to be waited for.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return mgr_->IsStoragePoolUnlocked("p1"); }));
  ASSERT_TRUE(Idle());
}

TEST_F(PoolLifeTest, RemovedPoolForgetsItsPasswordUnlessBusy) {
  HoldBusy();
  // A removal that arrives while busy is dropped rather than queued: the key is still there after
  // Release, and it takes a second event to clear it.
  mgr_->OnStoragePoolRemoved()(ctx_, {.id = "p1"});
  Release();
  EXPECT_THAT(mgr_->GetEncryptionKey("p1"), IsOk()) << "kept while another operation ran";
  EXPECT_THAT(Logs(), ::testing::Not(HasSubstr("handle storage pool p1 removed event successfully")));
  mgr_->OnStoragePoolRemoved()(ctx_, {.id = "p1"});
  EXPECT_THAT(mgr_->GetEncryptionKey("p1"), ErrorIs(kErrAuthRequired));
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_THAT(Logs(), HasSubstr("handle storage pool p1 removed event successfully"));
}

TEST_F(PoolLifeTest, PersonalDriveRemoval) {
  // The one callback serves all the calls below, which build on each other's state.
  auto removed = mgr_->OnPersonalDriveRemoved();
  model::Policy profile;
  profile.storage_pool_id = "p1";
  const pellix::Error failed("deletion failed");
  // A failed deletion or a drive without user changes nothing.
  EXPECT_THAT(removed("ann", profile, false, &failed), IsOk());
  // An empty user ends the handling before the password is looked at, even without an error.
  EXPECT_THAT(removed("", profile, true, nullptr), IsOk());
  EXPECT_TRUE(Exists(PasswdPath("p1")));
  // A pool without a password.
  model::Policy other;
  other.storage_pool_id = "p2";
  EXPECT_THAT(removed("bob", other, false, nullptr), IsOk());
  // A check that keeps failing.
  {
    std::lock_guard lock(tasks_->mu);
    tasks_->protected_fails = true;
  }
  // The failure goes back to the caller after the retries, whereas a shared-drive deletion only
  // logs it.
  auto st = removed("ann", profile, false, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "check and delete pool p1 password failed: check protected drives failed: records unreadable");
  // All ten sleeps belong to this call, so the three earlier ones ended without a retry.
  EXPECT_EQ(clock_.Sleeps().size(), 10u);
  // The last encrypted drive gone: the password goes.
  {
    std::lock_guard lock(tasks_->mu);
    tasks_->protected_fails = false;
  }
  EXPECT_THAT(removed("ann", profile, false, nullptr), IsOk());
  EXPECT_FALSE(Exists(PasswdPath("p1")));
}

// ---- Migration starts ----

class MigrationStartTest : public RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    mgr_->SetMigrations(migrations_);
    // Lets the fake resolve a service path to its pool. Snapshot migration starts from a path, not
    // from a pool ID.
    pools_->AddPrefix("/volume/p1/svc", "p1");
    auto snap = drivepath::NewPathHelperFromMyDrive("ann", "", {.storage_pool_id = "p1"});
    ASSERT_TRUE(snap) << snap.error().message();
    auto s = snap->ToSnapshotPath("snap-1");
    ASSERT_TRUE(s) << s.error().message();
    snapshot_ = *s;
    pools_->AddPrefix(snapshot_->ServicePath(), "p1");
  }
  std::shared_ptr<FakeMigrations> migrations_ = std::make_shared<FakeMigrations>();
  // Filled in by SetUp once both path conversions have succeeded, so tests may dereference it.
  std::optional<drivepath::PathHelper> snapshot_;
};

TEST_F(MigrationStartTest, WithoutTheMigratorBothStartsRefuse) {
  mgr_->SetMigrations(nullptr);
  EXPECT_EQ(mgr_->StartDriveMigration().error().message(), "migration is not available");
  EXPECT_EQ(mgr_->StartDriveSnapshotMigration(*snapshot_).error().message(), "migration is not available");
}

TEST_F(MigrationStartTest, EveryEncryptedPoolThatIsUsableIsMigrated) {
  pools_->Set("p3", State::kProvisioning);
  pools_->Set("p4", State::kProvisioned);
  // Has a password that is never authorised, so the migration finds nothing cached for p2.
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p2", std::string(kNewPassword)), IsOk());  // not authorised
  pools_->Set("p5", State::kProvisioned);
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p5", std::string(kNewPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p5", std::string(kNewPassword)), IsOk());
  ASSERT_THAT(mgr_->LockStoragePoolDrives("p5"), IsOk());  // authorised, still locked
  {
    std::lock_guard lock(encryptor_->mu);
    // p1, the only usable pool, comes last. The test waits for its completion line and then
    // expects the skip lines of the other three to be there as well.
    encryptor_->encrypted_pools = std::vector<std::string>{"p3", "p2", "p5", "p1"};
  }
  ASSERT_THAT(mgr_->StartDriveMigration(), IsOk());
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Logs().find("drive migrations of storage pool p1 is completed") != std::string::npos; }));
  // Exactly one run, started with the cached password of p1.
  EXPECT_THAT(migrations_->Runs(), ElementsAre("all p1 " + std::string(kPassword)));
  const std::string logs = Logs();
  EXPECT_THAT(logs, HasSubstr("storage pool p3 not ready, skip migration"));
  EXPECT_THAT(logs, HasSubstr("failed to get password of storage pool p2, err: auth required"));
  EXPECT_THAT(logs, HasSubstr("unable to migrate drives of locked storage pool p5"));
  EXPECT_THAT(logs, HasSubstr("start to migrate drives in storage pool p1"));
  ASSERT_TRUE(Idle());
}

TEST_F(MigrationStartTest, ListingFailureAndBusyPools) {
  {
    std::lock_guard lock(encryptor_->mu);
    // An unset list makes the fake's listing fail, whereas the empty list further down is a valid
    // answer with nothing to do.
    encryptor_->encrypted_pools = std::nullopt;
  }
  EXPECT_EQ(mgr_->StartDriveMigration().error().message(), "get encrypted storage pool IDs: listing failed");
  {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->encrypted_pools = std::vector<std::string>{};
  }
  EXPECT_THAT(mgr_->StartDriveMigration(), IsOk()) << "nothing to migrate";
  {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->encrypted_pools = std::vector<std::string>{"p1"};
  }
  HoldBusy();
  // A snapshot start reports busy to its caller. The drive migration below is accepted and only
  // logs that it could not get the flag.
  EXPECT_THAT(mgr_->StartDriveSnapshotMigration(*snapshot_), ErrorIs(kErrSystemBusy));
  ASSERT_THAT(mgr_->StartDriveMigration(), IsOk());
  // Must be seen before Release: with the flag clear too early, the migration would run and the
  // last check would fail.
  ASSERT_TRUE(pellix::testing::Eventually(
      [&] { return Logs().find("failed to set busy while migrating storage pool p1") != std::string::npos; }));
  Release();
  EXPECT_THAT(migrations_->Runs(), IsEmpty());
}

TEST_F(MigrationStartTest, SnapshotMigration) {
  ASSERT_THAT(mgr_->StartDriveSnapshotMigration(*snapshot_), IsOk());
  // Read without waiting, because the snapshot migration has finished when the call returns.
  EXPECT_THAT(migrations_->Runs(), ElementsAre("snapshot " + snapshot_->DriveFullPath() + " " + std::string(kPassword)));
  EXPECT_THAT(Logs(), HasSubstr(fmt::format("snapshot {} migration is completed", snapshot_->DriveFullPath())));

  migrations_->failure = pellix::Error(kErrRefusedByTasks);
  EXPECT_THAT(mgr_->StartDriveSnapshotMigration(*snapshot_), ErrorIs(kErrRefusedByTasks));
  EXPECT_THAT(Logs(), HasSubstr(fmt::format("failed to migrate drive snapshot: {}: encrypted already", snapshot_->DriveFullPath())));
  // Cleared so that the refusals below can only come from the manager's own checks.
  migrations_->failure.reset();

  // Authorised but locked.
  ASSERT_THAT(mgr_->LockStoragePoolDrives("p1"), IsOk());
  auto st = mgr_->StartDriveSnapshotMigration(*snapshot_);
  ASSERT_THAT(st, ErrorIs(kErrStorageLocked));
  // The added prefix does not hide the underlying error, which the line above still matches by
  // identity.
  EXPECT_EQ(st.error().message(), "migration: storage locked");
  // Nothing cached.
  mgr_->OnStoragePoolNotReady()(ctx_, {.id = "p1"});
  EXPECT_THAT(mgr_->StartDriveSnapshotMigration(*snapshot_), ErrorIs(kErrAuthRequired));
  // A path under no pool, and a read-only pool found on the installed disks.
  auto elsewhere = drivepath::NewPathHelperFromFullPath("/nowhere/at/all");
  // The path helper may reject such a path itself. The manager's answer is tested only when it
  // does not.
  if (elsewhere) {
    auto bad = mgr_->StartDriveSnapshotMigration(*elsewhere);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), StartsWith("parse service path: "));
  }
  pools_->SetFound("p1");
  // Nothing is cached for p1 at this point, yet the answer is not "auth required", so the
  // found-storage check comes first.
  EXPECT_EQ(mgr_->StartDriveSnapshotMigration(*snapshot_).error().message(), "storage pool is found storage");
  // The successful run and the one that failed in the migrator. The refused starts never got that
  // far.
  EXPECT_EQ(migrations_->Runs().size(), 2u);
}

}  // namespace
}  // namespace tavix::encryption::storage
