/*
 * Tests the adapter against a fake task manager that stores each request's arguments and returns a
 * channel owned by the test. A test starts a batch through the pool side, then pushes a result,
 * closes the channel or cancels the context, and checks what the returned wait reports. The fake
 * starts no work of its own, so a wait ends only through what the test does.
 */
#include "internal/encryption/drive/pool_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/tvorm/codec.h"

namespace tavix::encryption::drive {
namespace {

// Records what the pool side asked for; answers with a channel the test fills.
class RecordingTasks final : public Manager {
 public:
  // Overwritten by each request that names drives, so they show the latest one; hooks, in
  // contrast, grows by one entry per batch.
  std::vector<Uuid> profiles, shared;
  std::string password, pool, update_op;
  // Counts encryptions only; a decryption leaves it unchanged.
  int encrypt_calls = 0;
  std::vector<HookPtr> hooks;  // the hook each encryption or decryption request carried (null: none)
  void Record(const std::vector<Option>& opts) {
    EncryptionConfig config;
    // Options are functions that edit a config, so applying them to a fresh one reveals the hook
    // they carry.
    for (const auto& o : opts) o(config);
    hooks.push_back(config.hook);
  }
  // Room for one result lets a test push it before anybody waits, without a second thread. Every
  // batch started on this fake shares this channel.
  ResultChannel channel = std::make_shared<pellix::queue::Bounded<Result>>(1);
  // What DecryptAllDrives reports as chosen; a test fills it before the call, because the call
  // copies it into its answer.
  AffectedDrives affected;

  pellix::Result<DriveEncryptionSummary> GetDriveEncryptionSummary(const pellix::Context&) override { return {}; }
  pellix::Result<DriveEncryptions> GetDriveEncryptions(const pellix::Context&,
                                                       const std::vector<GetDriveEncryptionsOption>&) override {
    DriveEncryptions all;
    // Different sizes, two and one, make a swap of personal and shared records visible.
    all.personal.resize(2);
    all.shared.resize(1);
    return all;
  }
  pellix::Result<std::vector<model::PersonalDriveEncryption>> GetPersonalDriveEncryptions(const pellix::Context&) override {
    return std::vector<model::PersonalDriveEncryption>{};
  }
  pellix::Result<model::SharedDriveEncryption> GetSharedDriveEncryption(const pellix::Context&, const Uuid&) override {
    return model::SharedDriveEncryption{};
  }
  pellix::Result<std::vector<model::SharedDriveEncryption>> GetSharedDriveEncryptions(const pellix::Context&) override {
    return std::vector<model::SharedDriveEncryption>{};
  }
  void AddPostTerminalSuccessFns(std::vector<PostTerminalSuccessFn>) override {}
  pellix::Result<std::pair<ResultChannel, AffectedDrives>> DecryptAllDrives(const pellix::Context&, const std::string& p,
                                                                            const std::string& pw,
                                                                            const std::vector<Option>& opts) override {
    Record(opts);
    pool = p;
    password = pw;
    return std::make_pair(channel, affected);
  }
  // Pool and password are not stored here, so after this call those fields still hold what an
  // earlier request left.
  pellix::Result<ResultChannel> DecryptDrives(const pellix::Context&, const std::string&, const std::string&,
                                              const std::vector<Uuid>& sp, const std::vector<Uuid>& sd,
                                              const std::vector<Option>& opts) override {
    Record(opts);
    profiles = sp;
    shared = sd;
    return channel;
  }
  pellix::Result<ResultChannel> EncryptDrives(const pellix::Context&, const std::string& p, const std::string& pw,
                                              const std::vector<Uuid>& sp, const std::vector<Uuid>& sd,
                                              const std::vector<Option>& opts) override {
    Record(opts);
    ++encrypt_calls;
    pool = p;
    password = pw;
    profiles = sp;
    shared = sd;
    return channel;
  }
  std::string GetDriveEncryptionErrListPath(const std::string& p, const Uuid& id) override {
    return p + "/" + tvorm::ToString(id);
  }
  // The two queries say yes to different pools, so a call forwarded to the wrong one gives the
  // wrong answer: "pool-b" is false here and true in the next.
  pellix::Result<bool> HasProtectedDrives(const pellix::Context&, const std::string& p) override { return p == "pool-a"; }
  pellix::Result<bool> HasUnencryptedWithErrDrives(const pellix::Context&, const std::string& p) override {
    return p == "pool-b";
  }
  multipool::OnStoragePoolNotReadyFn OnStoragePoolNotReady() override { return {}; }
  multipool::OnStoragePoolReadyFn OnStoragePoolReady() override { return {}; }
  pellix::Status Reset() override { return pellix::Ok(); }
  // Stores only the operation; profiles and shared keep their earlier values, since this request
  // names no drives.
  pellix::Status UpdateAllDrives(const pellix::Context&, const UpdateOp& op) override {
    update_op = op;
    return pellix::Ok();
  }
  pellix::Status UpdateDrives(const pellix::Context&, const std::vector<Uuid>& sp, const std::vector<Uuid>& sd,
                              const UpdateOp& op) override {
    profiles = sp;
    shared = sd;
    update_op = op;
    return pellix::Ok();
  }
  void Stop() override {}
};

// Written in the form that tvorm::ToString prints, because the tests compare printed ids with
// these texts directly.
const char* const kAnn = "0b5c7a52-8d6f-4d0e-9a3c-1f2e3d4c5b6a";
const char* const kTeam = "7f1e2d3c-4b5a-4968-8776-655443322110";

class PoolDriveTasksTest : public ::testing::Test {
 protected:
  // Must stay declared before pool_, whose initializer uses it; members are initialized in the
  // order of their declaration.
  std::shared_ptr<RecordingTasks> tasks_ = std::make_shared<RecordingTasks>();
  // Built without a factory, so batches carry no hook unless a test replaces this object.
  std::shared_ptr<storage::DriveTasks> pool_ = NewPoolDriveTasks(tasks_);
  pellix::Context ctx_ = pellix::Context::Background();

  // The task manager chooses one personal and one shared drive.
  pellix::Result<storage::DecryptionStart> StartDecryptingAnnAndTeam() {
    tasks_->affected = AffectedDrives{{tvorm::ParseUuid(kAnn).value()}, {tvorm::ParseUuid(kTeam).value()}};
    return pool_->DecryptAllDrives(ctx_, "pool-a", "secret");
  }
};

// One drive per list, with different ids, shows that personal and shared drives are not mixed up
// on the way to the manager.
TEST_F(PoolDriveTasksTest, EncryptHandsTheParsedDrivesOn) {
  ASSERT_TRUE(pool_->EncryptDrives(ctx_, "pool-a", "secret", {kAnn}, {kTeam}));
  EXPECT_EQ(tasks_->pool, "pool-a");
  EXPECT_EQ(tasks_->password, "secret");
  ASSERT_EQ(tasks_->profiles.size(), 1u);
  EXPECT_EQ(tvorm::ToString(tasks_->profiles[0]), kAnn);
  ASSERT_EQ(tasks_->shared.size(), 1u);
  EXPECT_EQ(tvorm::ToString(tasks_->shared[0]), kTeam);
}

TEST_F(PoolDriveTasksTest, MalformedDriveIdStartsNothing) {
  // The first list is valid and only the second is bad, so this also proves that nothing starts
  // between parsing the two.
  EXPECT_FALSE(pool_->EncryptDrives(ctx_, "pool-a", "secret", {kAnn}, {"not-an-id"}));
  EXPECT_FALSE(pool_->EncryptDrives(ctx_, "pool-a", "secret", {"../x"}, {}));
  EXPECT_EQ(tasks_->encrypt_calls, 0);
}

// Follows a whole batch: the chosen drives are known at once, and the outcome arrives later
// through the wait.
TEST_F(PoolDriveTasksTest, DecryptAllReportsChosenDrivesAndTheBatch) {
  auto started = StartDecryptingAnnAndTeam();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->personal_profiles, std::vector<std::string>{kAnn});
  EXPECT_EQ(started->shared_drives, std::vector<std::string>{kTeam});
  EXPECT_EQ(tasks_->password, "secret");

  Result batch;
  batch.succeeded_drives.resize(1);
  batch.failed_drives.resize(1);
  batch.succeeded_drives[0].id = tvorm::ParseUuid(kAnn).value();
  batch.succeeded_drives[0].name = "ann";
  batch.failed_drives[0].id = tvorm::ParseUuid(kTeam).value();
  batch.failed_drives[0].error.code = "E_INSUFFICIENT_SPACE";
  // Pushed before the wait runs, so the Pop inside returns at once and the test needs no other
  // thread.
  ASSERT_TRUE(tasks_->channel->TryPush(batch));
  auto got = started->result(ctx_);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->succeeded.size(), 1u);
  EXPECT_EQ(got->succeeded[0].id, kAnn);
  EXPECT_EQ(got->succeeded[0].name, "ann");
  ASSERT_EQ(got->failed.size(), 1u);
  EXPECT_EQ(got->failed[0].id, kTeam);
  EXPECT_EQ(got->failed[0].error.code, "E_INSUFFICIENT_SPACE");
}

// The background context is not done, so the empty Pop can only mean a closed channel, and the
// wait must answer with failures, not with nullopt.
TEST_F(PoolDriveTasksTest, ChannelClosedWithoutResultFailsEveryChosenDrive) {
  auto started = StartDecryptingAnnAndTeam();
  ASSERT_TRUE(started);
  tasks_->channel->Close();
  auto got = started->result(ctx_);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->succeeded.empty());
  ASSERT_EQ(got->failed.size(), 2u);
  // Personal drives come before shared ones, the order in which the adapter joins the two lists.
  EXPECT_EQ(got->failed[0].id, kAnn);
  EXPECT_EQ(got->failed[1].id, kTeam);
}

TEST_F(PoolDriveTasksTest, QueriesAndErrorClearingPassThrough) {
  EXPECT_EQ(pool_->HasProtectedDrives(ctx_, "pool-a").value(), true);
  EXPECT_EQ(pool_->HasProtectedDrives(ctx_, "pool-b").value(), false);
  EXPECT_EQ(pool_->HasUnencryptedWithErrDrives(ctx_, "pool-b").value(), true);
  auto records = pool_->GetDriveEncryptions(ctx_);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->personal.size(), 2u);
  EXPECT_EQ(records->shared.size(), 1u);
  ASSERT_TRUE(pool_->ClearAllDriveErrors(ctx_));
  // Spelled out instead of using the constant, so a change of the operation's text fails here.
  EXPECT_EQ(tasks_->update_op, "clearErr");
  EXPECT_EQ(pool_->GetDriveEncryptionErrListPath("pool-a", kTeam), std::string("pool-a/") + kTeam);
}

// Remembers the flag its factory was called with, which lets a test tell whether a recorded hook
// belongs to an encryption or a decryption.
class MarkedHook final : public Hook {
 public:
  explicit MarkedHook(bool e) : encrypt(e) {}
  void PostRun(const Uuid&, const drivepath::PathHelper&) override {}
  void PreQueue(const Uuid&, const drivepath::PathHelper&) override {}
  void PreRun(const Uuid&, const drivepath::PathHelper&) override {}
  const bool encrypt;
};

// Runs each of the three ways to start a batch once and compares the flags given to the factory
// with the hooks that reached the manager.
TEST_F(PoolDriveTasksTest, EveryBatchCarriesANewHookOfItsKind) {
  std::vector<bool> asked;
  // The lambda refers to the local list, so the replaced pool_ must not start a batch after this
  // test body ends.
  pool_ = NewPoolDriveTasks(tasks_, [&](bool encrypt) -> HookPtr {
    asked.push_back(encrypt);
    return std::make_shared<MarkedHook>(encrypt);
  });
  ASSERT_TRUE(pool_->EncryptDrives(ctx_, "pool-a", "secret", {kAnn}, {}));
  ASSERT_TRUE(pool_->DecryptDrives(ctx_, "pool-a", "secret", {}, {kTeam}));
  ASSERT_TRUE(pool_->DecryptAllDrives(ctx_, "pool-a", "secret"));  // a password change or removal
  EXPECT_EQ(asked, (std::vector<bool>{true, false, false}));
  ASSERT_EQ(tasks_->hooks.size(), 3u);
  std::vector<bool> kinds;
  for (const auto& h : tasks_->hooks) {
    auto marked = std::dynamic_pointer_cast<MarkedHook>(h);
    // Stops the test on a null or foreign hook, which the next line would otherwise dereference.
    ASSERT_NE(marked, nullptr);
    kinds.push_back(marked->encrypt);
  }
  EXPECT_EQ(kinds, (std::vector<bool>{true, false, false}));
  // Both are decryption hooks, so equal flags cannot tell them apart. The fake still holds both,
  // so different addresses mean different objects.
  EXPECT_NE(tasks_->hooks[1], tasks_->hooks[2]) << "one object per batch";
}

// Covers both ways to have no hook: the fixture's empty factory first, then a factory that returns
// null. Each batch still starts and is recorded with a null hook.
TEST_F(PoolDriveTasksTest, WithoutAFactoryOrAHookNoHookIsPassed) {
  ASSERT_TRUE(pool_->EncryptDrives(ctx_, "pool-a", "secret", {kAnn}, {}));
  pool_ = NewPoolDriveTasks(tasks_, [](bool) -> HookPtr { return nullptr; });
  ASSERT_TRUE(pool_->DecryptDrives(ctx_, "pool-a", "secret", {kAnn}, {}));
  ASSERT_EQ(tasks_->hooks.size(), 2u);
  EXPECT_EQ(tasks_->hooks[0], nullptr);
  EXPECT_EQ(tasks_->hooks[1], nullptr);
}

TEST_F(PoolDriveTasksTest, RequestedBatchesAreWaitedForOnTheirChannel) {
  auto wait = pool_->DecryptDrives(ctx_, "pool-a", "secret", {kAnn}, {kTeam});
  ASSERT_TRUE(wait);
  ASSERT_EQ(tasks_->profiles.size(), 1u);
  EXPECT_EQ(tvorm::ToString(tasks_->profiles[0]), kAnn);
  Result batch;
  // The entries stay at their defaults, as only their number is checked.
  batch.succeeded_drives.resize(2);
  ASSERT_TRUE(tasks_->channel->TryPush(batch));
  auto got = (*wait)(ctx_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->succeeded.size(), 2u);
  EXPECT_FALSE(pool_->DecryptDrives(ctx_, "pool-a", "secret", {"nope"}, {}));
}

// Nothing is pushed and the channel stays open, so the cancelled context is the only thing that
// can end this wait.
TEST_F(PoolDriveTasksTest, AWaitEndsWithItsContext) {
  auto wait = pool_->EncryptDrives(ctx_, "pool-a", "secret", {kAnn}, {});
  ASSERT_TRUE(wait);
  auto [ctx, cancel] = pellix::WithCancel(ctx_);
  // Cancels from a second thread because the wait blocks this one; the short sleep makes it likely
  // that the wait has already begun.
  std::thread stopper([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  // An EXPECT lets the test go on after a failure and reach the join; destroying a std::thread
  // that was not joined would end the program.
  EXPECT_FALSE((*wait)(ctx).has_value()) << "nothing when the waiter stops first";
  stopper.join();
  // The push succeeds only if the abandoned wait neither closed the channel nor left anything in
  // its single slot.
  EXPECT_TRUE(tasks_->channel->TryPush(Result{})) << "the result is still there for nobody";
}

TEST_F(PoolDriveTasksTest, ErrorClearingOfNamedDrives) {
  ASSERT_TRUE(pool_->ClearDriveErrors(ctx_, {kAnn}, {kTeam}));
  EXPECT_EQ(tasks_->update_op, "clearErr");
  ASSERT_EQ(tasks_->shared.size(), 1u);
  EXPECT_EQ(tvorm::ToString(tasks_->shared[0]), kTeam);
  // The malformed id is refused while parsing, before the fake sees an update.
  EXPECT_FALSE(pool_->ClearDriveErrors(ctx_, {"nope"}, {}));
}

}  // namespace
}  // namespace tavix::encryption::drive
