/*
 * Runs encryption migrations of backup tasks through the task manager: packs are stored, the
 * repository is converted to encrypted or back, and the data is read again. The fixture's shared
 * state steers the cases: the key provider, the migration slot, the recorded reports and the
 * watched log. A trigger hands back a channel that delivers the outcome, while the slot and the
 * reports are settled a little later by callbacks, so the cases poll for those before asserting on
 * them. The last two cases need no fixture and check the one-value channel and the mapping of
 * stored migration state to API fields.
 */
#include <gtest/gtest.h>

#include <thread>

#include "pellix/testing/eventually.h"
#include "pkg/protect/m365backup/task/encryption_fixture_test.h"
#include "pkg/protect/m365backup/task/testing/quiet_options.h"

namespace tavix::m365backup::enctest {
namespace {

namespace v2 = repository::v2;

// Adds nothing to the fixture; it gives these cases a suite name of their own.
class TaskEncryptionTest : public EncryptionTest {};

// A full round trip on one task: plaintext to encrypted, a reopen, then back to plaintext. The
// exhaustive disk check after each direction asserts that no pack was left in the other form.
TEST_F(TaskEncryptionTest, SwitchToEncryptedAndBackKeepsEveryObject) {
  auto rec = NewTask();
  auto task = manager_->OpenTask(Id(rec));
  ASSERT_TRUE(task) << task.error().message();
  StorePacks(**task, 3, 1);
  EXPECT_EQ((*task)->EncryptionDiskState().value(), v2::DiskEncryptionState::kPlaintext);

  // OpenTask copies the record's flag into the task's options, so the record has to say encrypted
  // before the close and reopen further down.
  SetFlag(rec, true);
  auto done = manager_->TriggerEncryptionMigration(Bg(), Id(rec), true);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(slot_.CurrentTaskID(), Id(rec)) << "the slot is held while the migration runs";
  auto outcome = (*done)->Wait(Bg());
  EXPECT_TRUE(outcome) << outcome.error().message();
  // Wait returns as soon as the channel has its value, which can be before the completion callback
  // has run. Asserting an empty slot without polling would be a race.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return slot_.CurrentTaskID().empty(); }))
      << "the completion callback gives the slot back";

  EXPECT_TRUE((*task)->Encryption().Enabled());
  EXPECT_NE((*task)->Encryption().GetEncryptor(), nullptr);
  EXPECT_EQ((*task)->EncryptionDiskStateExhaustive().value(), v2::DiskEncryptionState::kEncrypted);
  EXPECT_TRUE((*task)->HasEncryptedChunksOnDisk().value());
  auto api = (*task)->GetMigrationStateForAPI();
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->status, "completed");
  EXPECT_EQ(api->target_state, "encrypt");
  EXPECT_DOUBLE_EQ(api->progress, 100.0);
  // A finished migration carries a completion time and no ETA. The JSON leaves absent optional
  // fields out altogether, so the keys are tested for presence and not for null.
  EXPECT_TRUE(api->completed_at.has_value());
  EXPECT_FALSE(api->eta.has_value());
  const auto json = ToJson(*api);
  EXPECT_TRUE(json.contains("completedAt"));
  EXPECT_FALSE(json.contains("eta"));
  EXPECT_FALSE(json.contains("lastError"));
  // The reports are written from outside the test's thread, so each look at them takes their
  // mutex, also inside the polling lambda.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    std::lock_guard lock(reports_.mu);
    return !reports_.completed.empty();
  }));
  {
    std::lock_guard lock(reports_.mu);
    // Comparing the whole vector also proves that completion was reported once and not repeated.
    EXPECT_EQ(reports_.completed, std::vector<std::string>{"encrypt"});
    ASSERT_FALSE(reports_.progress.empty());
    EXPECT_EQ(reports_.progress.back().task_id, Id(rec));
    EXPECT_EQ(reports_.progress.back().target_state, "encrypt");
  }
  ExpectReadsBack(**task);

  // A reopen finds the state persisted and opens with the pool's key.
  ASSERT_TRUE(manager_->CloseTask(Id(rec)));
  // Without the close before it, OpenTask would hand back the instance still in its map, and
  // nothing would be read again from disk.
  task = manager_->OpenTask(Id(rec));
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ((*task)->GetMigrationStatus().value()->status, v2::kMigrationCompleted);
  ExpectReadsBack(**task);
  StorePacks(**task, 1, 2);  // new writes are encrypted

  SetFlag(rec, false);
  // The second direction starts from a task that was opened as encrypted, so it also covers a
  // migration whose encryptor came from the open and not from an earlier migration.
  done = manager_->TriggerEncryptionMigration(Bg(), Id(rec), false);
  ASSERT_TRUE(done) << done.error().message();
  outcome = (*done)->Wait(Bg());
  EXPECT_TRUE(outcome) << outcome.error().message();
  EXPECT_FALSE((*task)->Encryption().Enabled());
  EXPECT_EQ((*task)->Encryption().GetEncryptor(), nullptr);
  EXPECT_EQ((*task)->EncryptionDiskStateExhaustive().value(), v2::DiskEncryptionState::kPlaintext);
  EXPECT_FALSE((*task)->HasEncryptedChunksOnDisk().value());
  // The stored state describes the latest migration: the target now reads decrypt, and the earlier
  // encrypt run is no longer visible.
  EXPECT_EQ((*task)->GetMigrationStateForAPI()->target_state, "decrypt");
  ExpectReadsBack(**task);
  // Polling until the slot is empty keeps the completion callback from still running when the
  // fixture is torn down.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return slot_.CurrentTaskID().empty(); }));
}

// Encrypts under one key, swaps the key and then asks for decryption. The failure has to reach the
// channel, the stored state, the API view and the report callback, and leave the packs as they
// were.
TEST_F(TaskEncryptionTest, DecryptWithTheWrongKeyFailsAndReportsIt) {
  auto rec = NewTask();
  auto task = manager_->OpenTask(Id(rec));
  ASSERT_TRUE(task);
  StorePacks(**task, 2, 3);
  auto done = manager_->TriggerEncryptionMigration(Bg(), Id(rec), true);
  ASSERT_TRUE(done);
  ASSERT_TRUE((*done)->Wait(Bg()));
  // The slot has to be free again before the second trigger, or that trigger could meet the tail
  // of the first migration.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return slot_.CurrentTaskID().empty(); }));

  keys_->fill = 9;  // the pool's key is not the one the packs were sealed with
  // The start itself succeeds, since the pool is unlocked and a key is available. That the key is
  // wrong shows up when the worker opens sealed data, so the error arrives through the channel.
  done = manager_->TriggerEncryptionMigration(Bg(), Id(rec), false);
  ASSERT_TRUE(done) << done.error().message();
  auto outcome = (*done)->Wait(Bg());
  ASSERT_FALSE(outcome) << "a wrong key must not decrypt";
  auto state = (*task)->GetMigrationStatus().value();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, v2::kMigrationFailed);
  EXPECT_EQ(outcome.error().message(), state->last_error) << "the channel carries the worker's message";
  auto api = (*task)->GetMigrationStateForAPI();
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->last_error, state->last_error);
  // The channel is told first; the feature's failure report follows on the migration task.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    std::lock_guard lock(reports_.mu);
    return !reports_.failed.empty();
  }));
  {
    std::lock_guard lock(reports_.mu);
    ASSERT_EQ(reports_.failed.size(), 1u);
    // rfind with position 0 can match at the start alone, so a result of 0 is a prefix test: the
    // report begins with the direction, and the error text follows.
    EXPECT_EQ(reports_.failed[0].rfind("decrypt: ", 0), 0u);
  }
  ASSERT_TRUE(pellix::testing::Eventually([&] { return slot_.CurrentTaskID().empty(); }))
      << "the failure callback gives the slot back";
  // The failed run converted nothing: the exhaustive check finds encrypted packs and no plaintext
  // among them.
  EXPECT_EQ((*task)->EncryptionDiskStateExhaustive().value(), v2::DiskEncryptionState::kEncrypted);

  // With the right key again everything is readable.
  keys_->fill = 7;
  ASSERT_TRUE(manager_->CloseTask(Id(rec)));
  // This case never set the record's flag when it encrypted. The disk still holds sealed packs, so
  // the flag must be true before the reopen for the task to get an encryptor that can read them.
  SetFlag(rec, true);
  task = manager_->OpenTask(Id(rec));
  ASSERT_TRUE(task) << task.error().message();
  ExpectReadsBack(**task);
}

// Three starts that are turned down: locked pool, cancelled wait for the slot, and unknown task.
// After the first two the slot must be exactly as it was before the call.
TEST_F(TaskEncryptionTest, StartRefusalsGiveTheSlotBack) {
  auto rec = NewTask();
  // The returned pointer is dropped, but the manager keeps the task open. GetTask below depends on
  // that, since it finds open tasks and does not open any.
  ASSERT_TRUE(manager_->OpenTask(Id(rec)));

  keys_->unlocked = false;
  auto done = manager_->TriggerEncryptionMigration(Bg(), Id(rec), true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "start encryption migration: storage pool is locked");
  // The message has been given a prefix on the way up; Is still finds the original error
  // underneath, which is what callers should test for.
  EXPECT_TRUE(pellix::Is(done.error(), kErrStoragePoolIsLocked));
  EXPECT_EQ(slot_.CurrentTaskID(), "");
  // The outer value is the result of the query, the inner optional is the state. A refused start
  // leaves no stored state, so there is nothing to resume later.
  EXPECT_FALSE(manager_->GetTask(Id(rec)).value()->GetMigrationStatus().value().has_value());

  // Another task holds the slot: a caller whose context ends gives up.
  keys_->unlocked = true;
  ASSERT_TRUE(slot_.AcquireMigrationSlotBlocking("other-task", Bg()));
  auto [ctx, cancel] = pellix::WithCancel(Bg());
  // The context is cancelled before the call, so the case does not depend on timing: the wait for
  // the slot ends at once.
  cancel();
  done = manager_->TriggerEncryptionMigration(ctx, Id(rec), true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "acquire migration slot: migration cancelled");
  // A caller that gave up must not release a slot it never got.
  EXPECT_EQ(slot_.CurrentTaskID(), "other-task");
  slot_.ReleaseMigrationSlot("other-task");

  // This id is well formed, so it is not turned down as an invalid UUID; what fails is finding a
  // task for it.
  done = manager_->TriggerEncryptionMigration(Bg(), "00000000-0000-0000-0000-000000000001", true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message().rfind("open task: ", 0), 0u) << done.error().message();
}

// Covers the two things a start depends on, one at a time: first a task with no repository, then a
// task with a repository but no key provider.
TEST_F(TaskEncryptionTest, WithoutKeyProviderOrRepositoryTheStartFails) {
  TaskOptions opts;
  opts.base_path = root_.path() / "nowhere";
  opts.main_db = Db();
  opts.store = store_;
  // The callbacks fail on purpose. The case does not need a record or a graph client to reach the
  // errors it checks.
  opts.get_task = [] { return pellix::Result<M365BackupTask>(pellix::Failf("task record not available")); };
  opts.get_graph_client = [] { return pellix::Result<GraphClientRef>(pellix::Failf("graph client not available")); };
  opts.on_backup_failed = [](const std::string&, const std::string&, const std::string&, const std::string&,
                             const BackupErrorCode&) {};
  // Initialize is never called on this task, and that is what leaves it without a repository.
  Task bare(std::move(opts));
  auto done = bare.StartEncryptionMigration(true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "repository not initialized");
  // The disk queries report the missing repository as an error and not as an empty disk, so a
  // caller cannot mistake the one for the other.
  for (auto r : {bare.EncryptionDiskState(), bare.EncryptionDiskStateExhaustive()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "repository not initialized");
  }
  // These two have no error to return: without a repository they answer not running and no state.
  EXPECT_FALSE(bare.IsMigrationRunning());
  EXPECT_FALSE(bare.GetMigrationStateForAPI().has_value());

  // No storage_enc_mgr is set, so OpenTask passes a null key provider on to the task. A plaintext
  // task opens normally that way, and the lack shows when encryption is requested.
  TaskManager keyless(tasktest::Quiet(TaskManagerOptions{
      .store = store_,
      .resolve_pool_path = [this](std::string_view pool) { return PoolPath(pool); },
      .console_backup = backup_,
  }));
  auto rec = MakeTask("tenant-a", "Keyless");
  ASSERT_TRUE(keyless.InitTask(rec));
  auto task = keyless.OpenTask(Id(rec));
  ASSERT_TRUE(task) << task.error().message();
  // Called on the task itself and not through the manager's trigger, so the message comes without
  // the prefix seen in the refusal case above.
  done = (*task)->StartEncryptionMigration(true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "storage encryption manager not available");
}

// The worker is held inside its first progress report, so the migration is surely
// still running while the test starts again.
TEST_F(TaskEncryptionTest, SameDirectionJoinsAndOppositeDirectionReverses) {
  auto rec = NewTask();
  auto task = manager_->OpenTask(Id(rec));
  ASSERT_TRUE(task);
  StorePacks(**task, 4, 4);
  // The watch and the hold are both set up before the trigger; set later, the worker could already
  // be past its first pack. The hold ends when the reversal logs this text, so nothing in the test
  // body has to release the worker.
  auto stopping = log_->Watch("stopping migration worker");  // the reversal lets it go
  pellix::testing::Gate in_progress;
  HoldAtFirstPack(in_progress, *stopping);
  auto first = manager_->TriggerEncryptionMigration(Bg(), Id(rec), true);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(in_progress.Wait());
  ASSERT_TRUE((*task)->IsMigrationRunning());

  auto again = manager_->TriggerEncryptionMigration(Bg(), Id(rec), true);
  ASSERT_TRUE(again);
  // The pointers are compared: joining returns the same channel object, not a second one that
  // would receive its own value.
  EXPECT_EQ(again->get(), first->get()) << "the running migration's channel";
  // The join must not have completed the first caller's channel.
  EXPECT_FALSE((*first)->TryGet().has_value());

  auto reversed = manager_->TriggerEncryptionMigration(Bg(), Id(rec), false);
  ASSERT_TRUE(reversed) << reversed.error().message();
  EXPECT_NE(reversed->get(), first->get());
  // The reversal ends the first channel with an error of its own, so its waiter can tell a
  // reversal from a success or a failure of the migration.
  auto old = (*first)->Wait(Bg());
  ASSERT_FALSE(old);
  EXPECT_TRUE(pellix::Is(old.error(), kErrMigrationReversed));
  EXPECT_TRUE(log_->Contains("reversing migration direction: true -> false"));
  auto outcome = (*reversed)->Wait(Bg());
  EXPECT_TRUE(outcome) << outcome.error().message();
  // What the first worker had already encrypted has been turned back, and the rest was never
  // touched, so the disk is plaintext throughout.
  EXPECT_EQ((*task)->EncryptionDiskStateExhaustive().value(), v2::DiskEncryptionState::kPlaintext);
  EXPECT_FALSE((*task)->Encryption().Enabled());
  ExpectReadsBack(**task);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return slot_.CurrentTaskID().empty(); }));
}

// The first progress report stops the worker as a shutdown would; closing the task then
// wakes the waiter, and the migration resumes after a reopen.
TEST_F(TaskEncryptionTest, InterruptedMigrationResumesAfterReopen) {
  auto rec = NewTask();
  auto task = manager_->OpenTask(Id(rec));
  ASSERT_TRUE(task);
  StorePacks(**task, 4, 5);
  // The raw pointer stays usable while the manager's map holds the task. It must not be used after
  // CloseTask below, since the test gives up its own reference first.
  Task* raw = task->get();
  StopAtFirstPack(raw);
  SetFlag(rec, true);
  auto done = manager_->TriggerEncryptionMigration(Bg(), Id(rec), true);
  ASSERT_TRUE(done);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !raw->IsMigrationRunning(); }));
  raw->Repo()->StopEncryptionMigration();  // joins the ended worker
  // An interrupted worker sends nothing, so at this point the waiter would still be blocked.
  EXPECT_FALSE((*done)->TryGet().has_value());

  task->reset();
  ASSERT_TRUE(manager_->CloseTask(Id(rec)));
  auto woken = (*done)->Wait(Bg());
  // Waking without an error does not prove that the migration finished. After a close, the stored
  // state is what tells.
  EXPECT_TRUE(woken) << "a closed task wakes its waiter with no error";
  EXPECT_EQ(slot_.CurrentTaskID(), "") << "closing gives back the slot of a migration that ended without callback";
  {
    std::lock_guard lock(reports_.mu);
    EXPECT_TRUE(reports_.completed.empty());
    EXPECT_TRUE(reports_.failed.empty());
  }

  // Not open: the audit sees the pending migration and says nothing about the disk.
  auto audit = manager_->AuditTaskReconcileState(Record(rec));
  ASSERT_TRUE(audit) << audit.error().message();
  EXPECT_TRUE(audit->migration_pending);
  // With migration_pending set, kEmpty means that the disk was not judged. It must not be read as
  // a repository without packs.
  EXPECT_EQ(audit->state, v2::DiskEncryptionState::kEmpty);

  task = manager_->OpenTask(Id(rec));
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_FALSE((*task)->IsMigrationRunning()) << "an open does not resume by itself";
  auto state = (*task)->GetMigrationStatus().value();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, v2::kMigrationInProgress);
  // The worker was stopped in its first progress report, so one of the four packs is counted. The
  // API shows 1 / 4 * 100 = 25.
  EXPECT_EQ(state->processed_packs, 1);
  auto api = (*task)->GetMigrationStateForAPI();
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->status, "inProgress");
  EXPECT_DOUBLE_EQ(api->progress, 25.0);
  EXPECT_FALSE(api->completed_at.has_value());

  // Triggering the same direction picks the stored migration up again, and the disk check below
  // covers the packs of both runs.
  done = manager_->TriggerEncryptionMigration(Bg(), Id(rec), true);
  ASSERT_TRUE(done) << done.error().message();
  auto outcome = (*done)->Wait(Bg());
  EXPECT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ((*task)->EncryptionDiskStateExhaustive().value(), v2::DiskEncryptionState::kEncrypted);
  ExpectReadsBack(**task);
}

// Follows the encryptor of an encrypted task through pool not ready, a failed restore, a restore
// and a switch to plaintext, with a plaintext task beside it as the control.
TEST_F(TaskEncryptionTest, PoolNotReadyDropsEncryptorsAndReadyRestoresThem) {
  auto enc = NewTask(true, "Encrypted");
  auto plain = NewTask(false, "Plain");
  auto a = manager_->OpenTask(Id(enc));
  auto b = manager_->OpenTask(Id(plain));
  ASSERT_TRUE(a && b);
  ASSERT_NE((*a)->Encryption().GetEncryptor(), nullptr);

  manager_->InvalidateEncryptorsForPool("pool-2");
  EXPECT_NE((*a)->Encryption().GetEncryptor(), nullptr) << "other pools are left alone";
  manager_->InvalidateEncryptorsForPool("pool-1");
  // The task's own encryptor is gone while Enabled stays true: together they mark an encrypted
  // task whose key is away. The repository meanwhile gets an encryptor that refuses.
  EXPECT_EQ((*a)->Encryption().GetEncryptor(), nullptr);
  EXPECT_TRUE((*a)->Encryption().Enabled()) << "the task stays encrypted";
  // Meanwhile the repository refuses new chunks instead of storing them in plaintext.
  auto probe = (*a)->Repo()->Bucket(pellix::Context::Background(), "probe");
  ASSERT_TRUE(probe);
  v2::BytesReader bytes("not to be stored in plaintext");
  auto stored = probe->Store(pellix::Context::Background(), "probe", "", &bytes);
  ASSERT_FALSE(stored);
  // The refusal has its own error kind, so a backup can tell a locked pool from a disk failure.
  EXPECT_TRUE(pellix::Is(stored.error(), v2::kErrStoragePoolLocked)) << stored.error().message();
  EXPECT_EQ((*b)->Repo()->GetEncryptor(), nullptr) << "a plain task writes plaintext as before";
  EXPECT_TRUE(log_->Contains("invalidated encryptor for task " + Id(enc) + " on pool pool-1 (pool not-ready)"));

  // Locked pool: nothing to build the encryptor from yet.
  keys_->unlocked = false;
  // Restoring against a locked pool changes nothing and leaves the task ready for a later attempt.
  manager_->RestoreEncryptorsForPool("pool-1");
  EXPECT_EQ((*a)->Encryption().GetEncryptor(), nullptr);
  keys_->unlocked = true;
  manager_->RestoreEncryptorsForPool("pool-1");
  EXPECT_NE((*a)->Encryption().GetEncryptor(), nullptr);
  EXPECT_TRUE((*a)->Encryption().Enabled());
  // Both holders are checked, because the task and its repository each keep an encryptor and a
  // restore has to set the two.
  EXPECT_NE((*a)->Repo()->GetEncryptor(), nullptr);
  EXPECT_EQ((*b)->Encryption().GetEncryptor(), nullptr) << "a plain task stays plain";
  StorePacks(**a, 1, 6);
  // The probe was refused, so these are the first packs on disk; the state therefore shows how
  // writes go after the restore.
  EXPECT_EQ((*a)->EncryptionDiskState().value(), v2::DiskEncryptionState::kEncrypted);

  // Switched to plaintext on request while its key is away: the flag and the refusing
  // encryptor both go, so its writes are plaintext as asked.
  manager_->InvalidateEncryptorsForPool("pool-1");
  (*a)->DisableEncryption();
  EXPECT_FALSE((*a)->Encryption().Enabled());
  EXPECT_EQ((*a)->Repo()->GetEncryptor(), nullptr);
}

// Audits look at tasks that are not open: one without a repository directory, one opened once but
// never written to, and one with sealed packs.
TEST_F(TaskEncryptionTest, AuditsOfClosedTasks) {
  auto missing = NewTask(false, "NoRepo");
  // Takes the directory away if it is there. The audit must report this as empty and not as an
  // error.
  fs::remove_all(TaskDir(missing) / "repository");
  auto audit = manager_->AuditTaskReconcileState(missing);
  ASSERT_TRUE(audit);
  EXPECT_FALSE(audit->migration_pending);
  EXPECT_EQ(audit->state, v2::DiskEncryptionState::kEmpty);
  EXPECT_FALSE(manager_->AuditTaskHasEncryptedChunks(missing).value());

  auto empty = NewTask(false, "Empty");
  // Opening once is what creates the repository; closing right after leaves it without packs.
  ASSERT_TRUE(manager_->OpenTask(Id(empty)));
  ASSERT_TRUE(manager_->CloseTask(Id(empty)));
  EXPECT_FALSE(manager_->AuditTaskHasEncryptedChunks(empty).value());
  EXPECT_EQ(manager_->AuditTaskReconcileState(empty).value().state, v2::DiskEncryptionState::kEmpty);

  auto enc = NewTask(true, "Sealed");
  auto task = manager_->OpenTask(Id(enc));
  ASSERT_TRUE(task);
  StorePacks(**task, 2, 7);
  // The test's reference goes before the close, so the audit does not run beside an instance the
  // test still holds.
  task->reset();
  ASSERT_TRUE(manager_->CloseTask(Id(enc)));
  EXPECT_TRUE(manager_->AuditTaskHasEncryptedChunks(enc).value());
  audit = manager_->AuditTaskReconcileState(enc);
  ASSERT_TRUE(audit);
  EXPECT_FALSE(audit->migration_pending);
  EXPECT_EQ(audit->state, v2::DiskEncryptionState::kEncrypted);
}

// The channel holds one value. A second send is refused and not queued, so the first outcome is
// the one the waiter sees.
TEST(MigrationDoneTest, OneValueThenDropsAndCloseWakesWithNoError) {
  MigrationDone done;
  EXPECT_FALSE(done.TryGet().has_value());
  EXPECT_TRUE(done.TrySend(pellix::Fail(kErrMigrationReversed)));
  EXPECT_FALSE(done.TrySend({})) << "a full channel drops the value";
  auto v = done.Wait(Bg());
  ASSERT_FALSE(v);
  EXPECT_TRUE(pellix::Is(v.error(), kErrMigrationReversed));

  MigrationDone closed;
  // Both orders are fine: the waiter may block first and be woken by Close, or arrive after it and
  // return at once.
  std::thread waiter([&] { EXPECT_TRUE(closed.Wait(Bg())); });
  closed.Close();
  waiter.join();
  EXPECT_FALSE(closed.TrySend(pellix::Failf("late"))) << "nothing is sent after closing";
}

// Table test of the conversion from stored state to the API response, followed by one check of the
// JSON names and time format.
TEST(MigrationStateResponseTest, FieldsFollowTheStoredState) {
  using S = v2::MigrationState;
  // 10:00 on 1 March 2026; the JSON check below expects this same instant in UTC.
  const auto t0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(10);
  struct Case {
    S state;
    double progress;
    std::optional<std::int64_t> eta;
    bool started, completed;
  };
  // Progress is processed over total: 2 of 8 gives 25, 4 of 4 gives 100. With a total of 0 there
  // is nothing to divide by and the result is 100, even while in progress. The ETA of 5 is passed
  // on; 0 turns into no ETA, and the cached 9 is dropped because that migration is completed.
  const Case cases[] = {
      {S{.target_encrypted = true, .status = "inProgress", .total_packs = 0, .started_at = t0, .cached_eta_seconds = 5},
       100, 5, true, false},
      {S{.target_encrypted = true, .status = "inProgress", .total_packs = 8, .processed_packs = 2, .cached_eta_seconds = 0},
       25, std::nullopt, false, false},
      {S{.target_encrypted = false, .status = "completed", .total_packs = 4, .processed_packs = 4, .started_at = t0,
         .completed_at = t0 + std::chrono::minutes(1), .cached_eta_seconds = 9},
       100, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    auto r = ToMigrationStateResponse(c.state);
    EXPECT_DOUBLE_EQ(r.progress, c.progress);
    EXPECT_EQ(r.eta, c.eta);
    EXPECT_EQ(r.started_at.has_value(), c.started);
    EXPECT_EQ(r.completed_at.has_value(), c.completed);
    EXPECT_EQ(r.target_state, c.state.target_encrypted ? "encrypt" : "decrypt");
  }
  // The third case is used because it has both times set; one minute lies between them.
  auto json = ToJson(ToMigrationStateResponse(cases[2].state));
  EXPECT_EQ(json.at("startedAt").as_string(), "2026-03-01T10:00:00Z");
  EXPECT_EQ(json.at("completedAt").as_string(), "2026-03-01T10:01:00Z");
  EXPECT_EQ(json.at("targetState").as_string(), "decrypt");
  EXPECT_EQ(json.at("status").as_string(), "completed");
}

}  // namespace
}  // namespace tavix::m365backup::enctest
