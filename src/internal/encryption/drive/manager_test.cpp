/*
 * Runs the drive encryption manager against the test database, with fakes in place of the
 * encryptor, the quota source and the notifier. Most tests set a pool up through Ready, script
 * what the encryptor will report, send a request and wait in Await for its Result; they then
 * compare the stored records, the client events, the encryptor's calls and the log. Runs happen on
 * the manager's own worker, so tests that look at a half-done state hold a run at a Gate and wait
 * for a log line before they go on. The last tests cover the time estimate and the refusal to
 * build a manager or a task without a collaborator.
 */
#include "internal/encryption/drive/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "internal/encryption/drive/fakes_test.h"
#include "internal/encryption/drive/precheck.h"
#include "internal/encryption/drive/task.h"
#include "pkg/tvorm/orm.h"

namespace tavix::encryption::drive {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::EncryptionDBTest;
using testing::FakeEncryptor;
using testing::FakeQuota;
using testing::Gate;
using testing::RecordingHook;
using testing::RecordingNotifier;
using testing::S;
using system::Progress;
// 2^30 in 64 bits, so that products such as 1000 * kGiB do not overflow a 32-bit int.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// An intermediate report of a scripted run: neither complete nor failed, so the run goes on.
// Clients get it as a progress event, for example "encrypt 40 30s" for Step(40, 30s).
Progress Step(double percent, std::chrono::seconds eta) {
  Progress p;
  p.progress = percent;
  p.eta = eta;
  return p;
}
// The report that ends a scripted run well. It carries 100, yet the end-to-end test expects no
// progress event for it, only the finished one.
Progress Done() {
  Progress p;
  p.progress = 100;
  p.is_complete = true;
  return p;
}
// A report carrying an error. A script may hold several of them in a row; the failure the manager
// logs is then the last.
Progress Failed(std::string text) {
  Progress p;
  p.err = pellix::Error(std::move(text));
  return p;
}

// Turns drives into comparable strings: "ann" for a drive without a code, "ann E_INTERNAL" for one
// with it. A set is used because personal drives run in map order, which the test cannot foresee;
// equal strings would collapse into one, so tests check the vector's size where the count matters.
std::set<std::string> Names(const std::vector<EncryptionDrive>& drives) {
  std::set<std::string> out;
  for (const auto& d : drives) out.insert(d.name + (d.error.code.empty() ? "" : " " + d.error.code));
  return out;
}

// Gives each test a manager of its own, wired to fakes the test can script before or during a
// request. No pool is ready at the start; a test that wants its requests accepted must call Ready
// or Reset first.
class EncryptionManagerTest : public EncryptionDBTest {
 protected:
  void SetUp() override {
    EncryptionDBTest::SetUp();
    // With 2 of 100 GiB used, every drive passes the pre-check unless a test changes its entry. An
    // entry left alone also gives a start estimate of 60 s (2 GiB at 30 s each).
    for (const auto& d : {AnnDir(), BobDir(), TeamDir(), FarDir()}) {
      quota_->drives[d] = {.avail = 0, .limit = 100 * kGiB, .usage = 2 * kGiB};
    }
    // Pool figures are keyed by the pool's service directory, not by its id.
    quota_->pools[srv_] = {.avail = 1000 * kGiB, .limit = 0, .usage = 0};
    quota_->pools[other_srv_] = {.avail = 1000 * kGiB, .limit = 0, .usage = 0};
    mgr_ = New({.db = Db(),
                .logger = log_.logger,
                .encryptor = enc_,
                .provision_state = [this](const std::string& pool) {
                  // Locked because tests change the map while the manager is alive. A pool nobody
                  // entered is reported as kUnknown.
                  std::lock_guard lock(states_mu_);
                  return states_.contains(pool) ? states_.at(pool) : multipool::ProvisionState::kUnknown;
                },
                .quota = quota_,
                .notifier = notifier_,
                .user_name = [this](const Uuid& user) -> pellix::Result<std::string> {
                  // The full name differs from the user name "ann" that a Result shows, so a
                  // mix-up of the two would be visible. Any other user id makes the lookup fail.
                  if (user == ann_user_) return std::string("Ann Lee");
                  if (user == bob_user_) return std::string("Bob");
                  return pellix::Fail(pellix::Error("no such user"));
                }});
  }
  void TearDown() override {
    // Stopped before the base fixture is torn down, so that no task is still running on the worker
    // by then. Some tests have stopped the manager already, so Stop has to bear a second call.
    mgr_->Stop();
    EncryptionDBTest::TearDown();
  }

  // Calls the pool-ready callback directly. It hands back no outcome: a failed set-up shows only
  // in the log and in the refusal of later requests.
  void Ready(std::string_view pool) { mgr_->OnStoragePoolReady()(ctx_, {.id = std::string(pool)}); }

  // Takes the Result of one request and checks that nothing follows it. Both pops share one 60 s
  // deadline, so a request that never ends fails the test instead of hanging it. If no Result
  // came, an empty one is returned and the caller's own checks can still run.
  static Result Await(const ResultChannel& ch) {
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), 60s);
    auto got = ch->Pop(ctx);
    EXPECT_TRUE(got) << got.error().message();
    auto closed = ch->Pop(ctx);
    EXPECT_FALSE(closed);  // exactly one Result
    return got ? *got : Result{};
  }

  // Picks the encryption and decryption runs out of the encryptor's calls, in call order, as
  // "encrypt <drive directory>". Recoveries and unlocks are left out, so an empty list means that
  // no drive was rewritten.
  std::vector<std::string> Runs() {
    std::vector<std::string> out;
    for (const auto& c : enc_->Calls()) {
      if (c.starts_with("encrypt ") || c.starts_with("decrypt ")) out.push_back(c);
    }
    return out;
  }

  testing::LogLines log_;
  std::shared_ptr<FakeEncryptor> enc_ = std::make_shared<FakeEncryptor>();
  std::shared_ptr<FakeQuota> quota_ = std::make_shared<FakeQuota>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::mutex states_mu_;
  std::map<std::string, multipool::ProvisionState> states_;
  // Declared last and so destroyed first: its callbacks reach the map and the mutex above through
  // the fixture's pointer.
  ManagerPtr mgr_;
};

// Follows one personal drive through a whole successful run: record, events, unlock, post-success
// functions and summary.
TEST_F(EncryptionManagerTest, EncryptingADriveEndToEnd) {
  Ready(kPool);
  EXPECT_TRUE(fs::is_directory(srv_ + "/.encryption_error_list"));
  // 0770 before the umask: never open to others.
  EXPECT_EQ(fs::status(srv_ + "/.encryption_error_list").permissions() & fs::perms::others_all, fs::perms::none);
  // The gate holds the run open; without it the drive might be encrypted before the test reads the
  // "encrypting" record and the in-progress summary.
  auto gate = std::make_shared<Gate>();
  enc_->gates[AnnDir()] = gate;
  enc_->records[AnnDir()] = {Step(40, 30s), Step(80, 10s), Done()};
  // Sets the estimate in the started event: 10 GiB at 30 s per GiB gives the "300s" expected
  // below.
  quota_->drives[AnnDir()].usage = 10 * kGiB;
  std::vector<std::string> post;
  // The first function fails on purpose. Its error must only be logged: the second function still
  // runs and the drive still counts as succeeded. The vector needs no lock, because the test reads
  // it after the Result, which comes after both calls.
  mgr_->AddPostTerminalSuccessFns({[&](const EncryptionAction& a, const Uuid& id, const drivepath::PathHelper&) {
                                     post.push_back("first " + a + " " + S(id));
                                     return pellix::Status(pellix::Fail(pellix::Error("share rewrite failed")));
                                   },
                                   [&](const EncryptionAction& a, const Uuid& id, const drivepath::PathHelper&) {
                                     post.push_back("second " + a + " " + S(id));
                                     return pellix::Ok();
                                   }});

  auto ch = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {ann_}, {});
  ASSERT_TRUE(ch) << ch.error().message();
  // Recorded before the run ends.
  EXPECT_EQ(Personal(), (std::set<std::string>{Row(ann_, "encrypting")}));
  auto summary = mgr_->GetDriveEncryptionSummary(ctx_);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->HasDriveEncryptionInProgress());
  gate->Open();
  auto result = Await(*ch);

  EXPECT_EQ(Names(result.succeeded_drives), (std::set<std::string>{"ann"}));
  EXPECT_TRUE(result.failed_drives.empty());
  EXPECT_EQ(Personal(), (std::set<std::string>{Row(ann_, "encrypted")}));
  EXPECT_EQ(notifier_->Events(), (std::vector<std::string>{
                                     "started pd " + S(ann_) + " encrypt 300s",
                                     "progress pd " + S(ann_) + " encrypt 40 30s",
                                     "progress pd " + S(ann_) + " encrypt 80 10s",
                                     "finished pd " + S(ann_) + " encrypt ok null",
                                 }));
  // Unlocking is the last thing asked of the encryptor, after the encryption itself, so that users
  // can reach the drive again.
  EXPECT_EQ(enc_->Calls().back(), "unlock " + AnnDir());
  EXPECT_FALSE(fs::exists(mgr_->GetDriveEncryptionErrListPath(std::string(kPool), ann_)));
  EXPECT_EQ(post, (std::vector<std::string>{"first encrypt " + S(ann_), "second encrypt " + S(ann_)}));
  EXPECT_TRUE(log_.Contains("post terminal success fn for drive " + S(ann_) + " (action=encrypt) err: share rewrite failed"));
  // The run asked for the usage with uncommitted writes.
  EXPECT_NE(std::find(quota_->asked.begin(), quota_->asked.end(), AnnDir() + " true"), quota_->asked.end());
  // The summary is read again because it is a snapshot; the one taken during the run does not
  // change.
  summary = mgr_->GetDriveEncryptionSummary(ctx_);
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->HasDriveEncryptionInProgress());
}

TEST_F(EncryptionManagerTest, ARunFailingMidwayEndsWithTheLastErrorAfterTheChannelCloses) {
  Ready(kPool);
  // Two errors in one script: the manager must keep reading after the first until the reports end,
  // and it is "second" that reaches the log.
  enc_->records[TeamDir()] = {Step(10, 50s), Failed("first"), Failed("second")};
  auto ch = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {}, {team_});
  ASSERT_TRUE(ch) << ch.error().message();
  auto result = Await(*ch);
  EXPECT_EQ(Names(result.failed_drives), (std::set<std::string>{"Team E_INTERNAL"}));
  // A failed encryption puts the drive back to "unencrypted" and keeps the code in the record,
  // which is what HasUnencryptedWithErrDrives looks for.
  EXPECT_EQ(Shared(), (std::set<std::string>{Row(team_, "unencrypted", "E_INTERNAL")}));
  EXPECT_TRUE(log_.Contains("execute task encrypt-" + S(team_) + " err: second"));
  EXPECT_EQ(notifier_->Events().back(), "finished sd " + S(team_) + " encrypt E_INTERNAL null");
  // No unlock after a failed run.
  for (const auto& c : enc_->Calls()) EXPECT_FALSE(c.starts_with("unlock")) << c;

  // A copy that ran out of room is the console's capacity.
  enc_->records[BobDir()] = {
      {.encryption = {}, .progress = 0, .eta = {}, .is_complete = false,
       .err = system::CopyError(BobDir() + "/.data", BobDir() + "/.encrypted", "No space left on device",
                                pellix::Error("exit status 1"))}};
  ch = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {bob_}, {});
  ASSERT_TRUE(ch) << ch.error().message();
  result = Await(*ch);
  // The code follows from the kind of error: a CopyError whose text says "No space left on device"
  // gives the capacity code, while the plain errors above ended as E_INTERNAL.
  // E_INSUFFICIENT_SPACE is a different case, given when the drive's own quota is full.
  EXPECT_EQ(Names(result.failed_drives), (std::set<std::string>{"bob E_INSUFFICIENT_CONSOLE_CAPACITY"}));
  EXPECT_TRUE(Personal().contains(Row(bob_, "unencrypted", "E_INSUFFICIENT_CONSOLE_CAPACITY")));
}

// Two drives fail the pre-check for different reasons and one passes. The request is still
// accepted: such failures belong to a drive and arrive in the Result, not as a refusal of the
// whole.
TEST_F(EncryptionManagerTest, PreCheckFailuresNeverReachTheQueueButAreRecordedAndAnnounced) {
  Ready(kPool);
  quota_->drives[AnnDir()].usage = quota_->drives[AnnDir()].limit;  // drive full
  fs::create_directories(BobDir() + "/.data/x");
  // The file system takes this 150-character name, but the check refuses it for an encrypted
  // drive. It is one file, hence the count of 1 in errFileCnt.
  std::ofstream(BobDir() + "/.data/x/" + std::string(150, 'n')) << "x";
  auto hook = std::make_shared<RecordingHook>();
  auto ch = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {ann_, bob_}, {team_}, {WithHook(hook)});
  ASSERT_TRUE(ch) << ch.error().message();
  auto result = Await(*ch);
  EXPECT_EQ(Names(result.failed_drives), (std::set<std::string>{"ann E_INSUFFICIENT_SPACE", "bob E_FILENAME_TOO_LONG"}));
  EXPECT_EQ(Names(result.succeeded_drives), (std::set<std::string>{"Team"}));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"encrypt " + TeamDir()}));
  EXPECT_TRUE(Personal().contains(Row(ann_, "unencrypted", "E_INSUFFICIENT_SPACE")));
  // The database writes the metadata with a blank after the colon, the notification without one,
  // so each is compared in its own spelling.
  EXPECT_TRUE(Personal().contains(Row(bob_, "unencrypted", "E_FILENAME_TOO_LONG", R"({"errFileCnt": 1})")));
  const auto events = notifier_->Events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "finished pd " + S(bob_) + " encrypt E_FILENAME_TOO_LONG {\"errFileCnt\":1}"),
            events.end());
  // The list names the user's full name and stays for download.
  std::ifstream list(mgr_->GetDriveEncryptionErrListPath(std::string(kPool), bob_));
  std::string line;
  ASSERT_TRUE(std::getline(list, line));
  // The listed path starts with the drive's display name in place of the directory on disk:
  // BobDir()/.data/x/... becomes "Bob's Drive/x/...".
  EXPECT_EQ(line, "Bob's Drive/x/" + std::string(150, 'n'));
  // The hook hears only of the queued drive.
  EXPECT_EQ(hook->Calls(), (std::vector<std::string>{"preQueue " + S(team_), "preRun " + S(team_), "postRun " + S(team_)}));

  // Without the check the same drive is queued.
  ch = mgr_->DecryptDrives(ctx_, std::string(kPool), "pw", {}, {team_});
  ASSERT_TRUE(ch);
  // Waits for the decryption to end. While the shared drive is still "decrypting", the encryption
  // asked for next would be refused.
  Await(*ch);
  // Ann's usage still equals her limit of 100 GiB, so only the skipped check explains why this
  // request succeeds where the first one failed.
  ch = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {ann_}, {}, {WithSkipCheck()});
  ASSERT_TRUE(ch) << ch.error().message();
  EXPECT_EQ(Names(Await(*ch).succeeded_drives), (std::set<std::string>{"ann"}));
}

TEST_F(EncryptionManagerTest, DecryptingWithoutQuotaFallsBackToEncrypted) {
  Ready(kPool);
  // Writes the "encrypted" record directly, which makes the decryption a permitted transition
  // without having to run an encryption first.
  Exec("INSERT INTO personal_drive_encryptions (id, created_at, updated_at, status, error_code, error_metadata, "
       "policy_id) VALUES ($1::uuid, now(), now(), 'encrypted', '', 'null', $2)",
       S(tvorm::NewUuid()), S(ann_));
  // The check is skipped below, so this error meets the task itself, after the record already says
  // "decrypting".
  quota_->drive_error = pellix::Error("STATUS_CODE_UNAVAILABLE");
  auto ch = mgr_->DecryptDrives(ctx_, std::string(kPool), "pw", {ann_}, {}, {WithSkipCheck()});
  ASSERT_TRUE(ch) << ch.error().message();
  auto result = Await(*ch);
  EXPECT_EQ(Names(result.failed_drives), (std::set<std::string>{"ann E_INTERNAL"}));
  EXPECT_TRUE(log_.Contains("execute task decrypt-" + S(ann_) + " err: get quota: STATUS_CODE_UNAVAILABLE"));
  // The failed decryption returns the drive to the status it had before, "encrypted", not to
  // "unencrypted"; its data was never touched.
  EXPECT_EQ(Personal(), (std::set<std::string>{Row(ann_, "encrypted", "E_INTERNAL")}));
  EXPECT_TRUE(Runs().empty());  // the encryptor was not called, no start announced
  EXPECT_EQ(notifier_->Events(), (std::vector<std::string>{"finished pd " + S(ann_) + " decrypt E_INTERNAL null"}));
}

// Goes through the reasons for refusing a request outright. Each refusal must come before any
// record is written, because a stray "encrypting" row would block later decryptions in every pool.
TEST_F(EncryptionManagerTest, RequestsAreRefusedBeforeAnythingIsWritten) {
  auto refused = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {ann_}, {});
  ASSERT_FALSE(refused);  // the pool's set-up has not run
  EXPECT_TRUE(pellix::Is(refused.error(), kErrSystemNotReady));
  EXPECT_EQ(refused.error().message(), "system not ready for encryption");
  Ready(kPool);

  // A disabled profile without a user refuses the whole request.
  const Uuid removed = tvorm::NewUuid();
  Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES ($1::uuid, 'gone', 'personal', "
       "false, 1, $2)",
       S(removed), std::string(kPool));
  // Two valid drives travel with the removed one. Neither may get a record, which the two empty
  // tables below confirm.
  refused = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {ann_, removed}, {team_});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrEncryptRemovedPersonalDrive));
  EXPECT_TRUE(Personal().empty());
  EXPECT_TRUE(Shared().empty());

  // One drive of any pool decrypting blocks every encryption, and the reverse.
  Exec("INSERT INTO shared_drive_encryptions (id, created_at, updated_at, status, error_code, error_metadata, "
       "shared_drive_id) VALUES ($1::uuid, now(), now(), 'decrypting', '', 'null', $2)",
       S(tvorm::NewUuid()), S(far_));
  // The drive being decrypted belongs to the other pool, yet it blocks this one: the two kinds of
  // work exclude each other across all pools.
  refused = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {ann_}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrEncryptWhileDecrypting));
  Exec("UPDATE shared_drive_encryptions SET status = 'encrypting'");
  refused = mgr_->DecryptDrives(ctx_, std::string(kPool), "pw", {}, {team_});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrDecryptWhileEncrypting));
  // Back to a settled status, so the next refusal stems from ann's own status and not from another
  // drive's work.
  Exec("UPDATE shared_drive_encryptions SET status = 'encrypted'");

  // A refused transition: decrypting a plain personal drive.
  refused = mgr_->DecryptDrives(ctx_, std::string(kPool), "pw", {ann_}, {});
  // Ann has no record at all, and a missing record counts as unencrypted: hence "decrypted
  // already".
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrDecryptedAlready));
  EXPECT_TRUE(Personal().empty());

  // A pool that went away is refused again until it is set up anew.
  mgr_->OnStoragePoolNotReady()(ctx_, {.id = std::string(kPool)});
  refused = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {ann_}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrSystemNotReady));
  // None of the refusals above let a run through to the encryptor.
  EXPECT_TRUE(Runs().empty());
}

// A request without drives is valid. It still delivers one Result, so a caller can wait on the
// channel without a special case, and a stored error of another drive survives it.
TEST_F(EncryptionManagerTest, AnEmptyRequestRewritesTheStoredRecordsAndDeliversEmptyLists) {
  Ready(kPool);
  Exec("INSERT INTO shared_drive_encryptions (id, created_at, updated_at, status, error_code, error_metadata, "
       "shared_drive_id) VALUES ($1::uuid, now(), now(), 'unencrypted', 'E_INTERNAL', 'null', $2)",
       S(tvorm::NewUuid()), S(team_));
  auto ch = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {}, {});
  ASSERT_TRUE(ch) << ch.error().message();
  auto result = Await(*ch);
  EXPECT_TRUE(result.succeeded_drives.empty());
  EXPECT_TRUE(result.failed_drives.empty());
  EXPECT_EQ(Shared(), (std::set<std::string>{Row(team_, "unencrypted", "E_INTERNAL")}));
}

TEST_F(EncryptionManagerTest, TasksOfAllRequestsRunOneAtATimeInQueueOrder) {
  Ready(kPool);
  Ready(kOtherPool);
  // One gate for both personal drives: their order depends on their ids, so the test cannot know
  // which of them to hold.
  auto gate = std::make_shared<Gate>();
  enc_->gates[AnnDir()] = gate;  // whichever personal drive runs first is held
  enc_->gates[BobDir()] = gate;
  auto first = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {ann_, bob_}, {team_});
  ASSERT_TRUE(first) << first.error().message();
  // While ann's run is held and the first request's drives are queued, a request on the
  // other pool queues behind them.
  const std::string queued = "add task encrypt-" + S(team_) + " successfully";
  // Queueing goes on after EncryptDrives has returned. Without this wait the other pool's drive
  // could enter the queue ahead of the shared drive, and the order checked below would not hold.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return log_.Contains(queued); }));
  auto second = mgr_->EncryptDrives(ctx_, std::string(kOtherPool), "pw", {}, {far_});
  ASSERT_TRUE(second) << second.error().message();
  // Leaves time for a second run to start if tasks were not kept strictly one after another; with
  // the gate closed exactly one may have begun.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Runs().size(), 1u);
  gate->Open();
  auto r1 = Await(*first);
  auto r2 = Await(*second);
  EXPECT_EQ(r1.succeeded_drives.size(), 3u);
  EXPECT_EQ(r1.succeeded_drives.back().name, "Team");  // personal drives first
  EXPECT_EQ(Names(r2.succeeded_drives), (std::set<std::string>{"Far"}));
  // The personal drives of the first request in map order, then its shared drive, then the second request.
  auto runs = Runs();
  // Stops the test if a run is missing, as the lines below index into the list. The first two
  // entries are the personal drives, whose order is not fixed and so not checked.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[2], "encrypt " + TeamDir());
  EXPECT_EQ(runs[3], "encrypt " + FarDir());
  EXPECT_EQ(Shared(), (std::set<std::string>{Row(team_, "encrypted"), Row(far_, "encrypted")}));
}

TEST_F(EncryptionManagerTest, HooksAreToldInOrderAroundEveryRun) {
  Ready(kPool);
  // The shared drive's run fails, which shows that PostRun is called after a failure as well.
  enc_->records[TeamDir()] = {Failed("broken")};
  auto hook = std::make_shared<RecordingHook>();
  auto ch = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {ann_}, {team_}, {WithHook(hook)});
  ASSERT_TRUE(ch) << ch.error().message();
  Await(*ch);
  const auto calls = hook->Calls();
  // Each drive is announced before it is queued and told before and after its run.
  for (const auto& id : {ann_, team_}) {
    auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c + " " + S(id)) - calls.begin(); };
    EXPECT_LT(at("preQueue"), at("preRun")) << S(id);
    EXPECT_LT(at("preRun"), at("postRun")) << S(id);
    // A call that was not found gets the index one past the end, here 6. Requiring postRun to lie
    // below that proves it is there, and the two comparisons above then prove the same for preRun
    // and preQueue.
    EXPECT_LT(at("postRun"), static_cast<long>(calls.size())) << S(id);
  }
  // Two drives with three calls each, so no call was made twice.
  EXPECT_EQ(calls.size(), 6u);
}

// A hook that throws when told of the second drive to be queued.
class ThrowingHook final : public Hook {
 public:
  void PostRun(const Uuid&, const drivepath::PathHelper&) override {}
  void PreQueue(const Uuid&, const drivepath::PathHelper&) override {
    // Counts calls rather than looking at an id, because the order of the personal drives is not
    // fixed.
    if (++queued_ == 2) throw std::runtime_error("hook broke");
  }
  void PreRun(const Uuid&, const drivepath::PathHelper&) override {}

 private:
  // Atomic because the drives are queued in the background, not necessarily on the thread that
  // made the request.
  std::atomic<int> queued_ = 0;
};

TEST_F(EncryptionManagerTest, AnExceptionWhileQueueingEndsEveryDriveAndTheRequest) {
  Ready(kPool);
  auto ch = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {ann_, bob_}, {team_},
                                {WithHook(std::make_shared<ThrowingHook>())});
  // The exception does not reach the caller: the request had already been accepted when queueing
  // broke, so the failure comes through the Result.
  ASSERT_TRUE(ch) << ch.error().message();
  auto result = Await(*ch);
  // The drive queued before the throw runs to its end; the one that threw and the one
  // never reached fail, and none is left "encrypting".
  ASSERT_EQ(result.succeeded_drives.size(), 1u);
  EXPECT_EQ(Names(result.failed_drives).size(), 2u);
  for (const auto& d : result.failed_drives) EXPECT_EQ(d.error.code, "E_INTERNAL") << d.name;
  for (const auto& row : Personal()) EXPECT_EQ(row.find("encrypting"), std::string::npos) << row;
  // The shared drive comes after both personal ones, so here it is the one never reached. Its
  // record must be settled too, or it would stay "encrypting" and block decryptions.
  EXPECT_EQ(Shared(), (std::set<std::string>{Row(team_, "unencrypted", "E_INTERNAL")}));
  EXPECT_TRUE(log_.Contains("encryption request stopped: queueing: hook broke"));
  // A request of the other kind is no longer refused, and stopping does not hang.
  ch = mgr_->DecryptDrives(ctx_, std::string(kPool), "pw", {result.succeeded_drives.front().id}, {});
  ASSERT_TRUE(ch) << ch.error().message();
  EXPECT_EQ(Await(*ch).succeeded_drives.size(), 1u);
  mgr_->Stop();
}

// An encryption whose drive cannot be unlocked afterwards leaves an encrypted drive that
// its users cannot reach: the request reports it failed, its record says encrypted with
// the failure, and its file-name list stays.
TEST_F(EncryptionManagerTest, AnEncryptionWhoseUnlockFailsIsReportedFailed) {
  Ready(kPool);
  // Only the unlock fails; the encryption before it runs to its end, which is why the record below
  // reads "encrypted" while the request reports a failure.
  enc_->unlock_error = pellix::Error("mount failed");
  const std::string list = mgr_->GetDriveEncryptionErrListPath(std::string(kPool), team_);
  auto ch = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {}, {team_}, {WithSkipCheck()});
  ASSERT_TRUE(ch);
  std::ofstream(list) << "old\n";
  auto result = Await(*ch);
  EXPECT_TRUE(result.succeeded_drives.empty());
  EXPECT_EQ(Names(result.failed_drives), (std::set<std::string>{"Team E_INTERNAL"}));
  EXPECT_EQ(Shared(), (std::set<std::string>{Row(team_, "encrypted", "E_INTERNAL")}));
  EXPECT_TRUE(fs::exists(list));
  EXPECT_TRUE(log_.Contains("failed to unlock drive " + TeamDir() + " after its encryption: mount failed"));
}

TEST_F(EncryptionManagerTest, ARestartDuringAnEncryptionIsSettledByThePoolSetUpAndNotRunAgain) {
  // The records as the last process left them: ann mid-encryption with an older error.
  Exec("INSERT INTO personal_drive_encryptions (id, created_at, updated_at, status, error_code, error_metadata, "
       "policy_id) VALUES ($1::uuid, now(), now(), 'encrypting', 'E_INTERNAL', 'null', $2)",
       S(tvorm::NewUuid()), S(ann_));
  // Two views of the disk: this one before the recovery and the next one after it. The records
  // must follow the second, so the set-up has to recover first and sync afterwards; the other
  // order would leave ann "encrypting".
  enc_->view[std::string(kPool)] = {{AnnDir(), "encrypting"}, {TeamDir(), "encrypted"}};
  enc_->after_recover[std::string(kPool)] = {{AnnDir(), "unencrypted"}, {TeamDir(), "encrypted"},
                                             {srv_ + "/lost-dir", "encrypted"}};
  Ready(kPool);
  EXPECT_EQ(enc_->Calls(), (std::vector<std::string>{"recover " + std::string(kPool)}));
  // The status is corrected to what the disk shows, but the older error code stays until someone
  // clears it.
  EXPECT_EQ(Personal(), (std::set<std::string>{Row(ann_, "unencrypted", "E_INTERNAL")}));
  // The shared drive had no record before; the sync creates one from the encryptor's view.
  EXPECT_EQ(Shared(), (std::set<std::string>{Row(team_, "encrypted")}));
  EXPECT_TRUE(log_.Contains("there is a drive " + srv_ + "/lost-dir in storage but not record in db"));
  EXPECT_TRUE(log_.Contains("drive manager for storage pool " + std::string(kPool) + " set up successfully"));
  // A second ready call does not set the pool up again.
  Ready(kPool);
  // Still just the first recovery: a pool that is already set up is left alone.
  EXPECT_EQ(enc_->Calls().size(), 1u);
  // Leaves time for a run to appear in case the interrupted encryption had been queued again.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Runs().empty());

  // The shared drive is the protected one here; ann's is back to unencrypted and supplies the
  // error asked for next.
  auto protected_ = mgr_->HasProtectedDrives(ctx_, std::string(kPool));
  ASSERT_TRUE(protected_);
  EXPECT_TRUE(*protected_);
  auto with_err = mgr_->HasUnencryptedWithErrDrives(ctx_, std::string(kPool));
  ASSERT_TRUE(with_err);
  EXPECT_TRUE(*with_err);
  // Operation names are compared exactly, so a different capital is refused and ann's error is
  // still there for the next call to clear.
  ASSERT_FALSE(mgr_->UpdateAllDrives(ctx_, "ClearErr"));
  ASSERT_TRUE(mgr_->UpdateDrives(ctx_, {ann_}, {}, "clearErr"));
  with_err = mgr_->HasUnencryptedWithErrDrives(ctx_, std::string(kPool));
  ASSERT_TRUE(with_err);
  EXPECT_FALSE(*with_err);
}

TEST_F(EncryptionManagerTest, AFailedSetUpLeavesThePoolRefusedAndResetSetsUpEveryProvisionedPool) {
  // Makes the recovery fail for this pool only; the other pool can still be set up.
  enc_->recover_errors.insert_or_assign(std::string(kPool), pellix::Error("disk gone"));
  Ready(kPool);
  EXPECT_TRUE(log_.Contains("faield to setup drive manager for storage pool " + std::string(kPool) +
                            ": encryptor recover: disk gone"));
  EXPECT_FALSE(mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {ann_}, {}));

  fs::create_directories(srv_);
  fs::create_directories(other_srv_);
  {
    // The block ends before Reset is called, because Reset asks for the provision states and the
    // callback takes this same mutex; holding it here would deadlock.
    std::lock_guard lock(states_mu_);
    states_[std::string(kPool)] = multipool::ProvisionState::kProvisioned;
    states_[std::string(kOtherPool)] = multipool::ProvisionState::kProvisioned;
  }
  auto st = mgr_->Reset();
  // Reset returns the failing pool's error but does not stop there: the other pool is set up and
  // takes a request just below.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "encryptor recover: disk gone");
  EXPECT_FALSE(mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {ann_}, {}));
  auto ch = mgr_->EncryptDrives(ctx_, std::string(kOtherPool), "pw", {}, {far_});
  ASSERT_TRUE(ch) << ch.error().message();
  Await(*ch);

  // A pool that is not provisioned is skipped and stays refused.
  enc_->recover_errors.clear();
  {
    std::lock_guard lock(states_mu_);
    states_[std::string(kOtherPool)] = multipool::ProvisionState::kProvisioning;
  }
  ASSERT_TRUE(mgr_->Reset());
  EXPECT_TRUE(log_.Contains("storage pool " + std::string(kOtherPool) + " is not ready, current is 1, skip setup"));
  // This pool was ready before the Reset, which withdrew that. Its drive was encrypted above, so
  // the refusal is due to the pool and not to the drive's status.
  EXPECT_FALSE(mgr_->DecryptDrives(ctx_, std::string(kOtherPool), "pw", {}, {far_}));
}

TEST_F(EncryptionManagerTest, DecryptAllDrivesChoosesTheProtectedDrivesOfThePool) {
  // Set before Ready, since the set-up copies this view into the records; bob's drive gets its
  // "encrypted" record that way.
  enc_->view[std::string(kPool)] = {{BobDir(), "encrypted"}, {AnnDir(), "unencrypted"}};
  Ready(kPool);  // the set-up records what the encryptor sees
  Exec("INSERT INTO shared_drive_encryptions (id, created_at, updated_at, status, error_code, error_metadata, "
       "shared_drive_id) VALUES ($1::uuid, now(), now(), 'encrypted', '', 'null', $2)",
       S(tvorm::NewUuid()), S(team_));
  auto got = mgr_->DecryptAllDrives(ctx_, std::string(kPool), "pw");
  ASSERT_TRUE(got) << got.error().message();
  // Ann has a record too, but an unencrypted one, so she is not chosen.
  EXPECT_EQ(got->second.storage_profile_ids, (std::vector<Uuid>{bob_}));
  EXPECT_EQ(got->second.shared_drive_ids, (std::vector<Uuid>{team_}));
  auto result = Await(got->first);
  EXPECT_EQ(Names(result.succeeded_drives), (std::set<std::string>{"bob", "Team"}));
  EXPECT_EQ(Personal(), (std::set<std::string>{Row(ann_, "unencrypted"), Row(bob_, "unencrypted")}));
  for (const auto& c : enc_->Calls()) EXPECT_FALSE(c.starts_with("unlock")) << c;  // a decryption does not unlock

  // A drive still decrypting counts as protected and cannot be asked to decrypt again.
  enc_->view[std::string(kPool)] = {{BobDir(), "unencrypted"}, {AnnDir(), "unencrypted"}};
  Exec("UPDATE shared_drive_encryptions SET status = 'decrypting'");
  auto refused = mgr_->DecryptAllDrives(ctx_, std::string(kPool), "pw");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrInvalidStatusTransition));
  // The outer text names the operation and wraps the inner error, which Is can still recognise.
  EXPECT_TRUE(refused.error().message().starts_with("decrypt all drives err: invalid status transition: decrypting to "
                                                    "decrypting"))
      << refused.error().message();
}

// No pool is set up in this test: reading records and clearing errors work without it, unlike
// requests to encrypt or decrypt.
TEST_F(EncryptionManagerTest, QueriesAndErrorClearing) {
  Exec("INSERT INTO shared_drive_encryptions (id, created_at, updated_at, status, error_code, error_metadata, "
       "shared_drive_id) VALUES ($1::uuid, now(), now(), 'unencrypted', 'E_FILENAME_TOO_LONG', "
       "'{\"errFileCnt\": 1}', $2)",
       S(tvorm::NewUuid()), S(team_));
  auto one = mgr_->GetSharedDriveEncryption(ctx_, team_);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->error.code, "E_FILENAME_TOO_LONG");
  auto missing = mgr_->GetSharedDriveEncryption(ctx_, far_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), tvorm::kRecordNotFound));
  auto err = mgr_->HasUnencryptedWithErrDrives(ctx_, std::string(kPool));
  ASSERT_TRUE(err);
  EXPECT_TRUE(*err);
  // Wrong capitals, an empty string and a trailing blank: the operation is neither trimmed nor
  // folded in case before it is compared.
  for (const auto* op : {"ClearErr", "clearerr", "", "clearErr "}) {
    auto st = mgr_->UpdateDrives(ctx_, {}, {team_}, op);
    ASSERT_FALSE(st) << op;
    EXPECT_EQ(st.error().message(), "invalid update operation");
  }
  ASSERT_TRUE(mgr_->UpdateAllDrives(ctx_, "clearErr"));
  EXPECT_EQ(Shared(), (std::set<std::string>{Row(team_, "unencrypted")}));
  err = mgr_->HasUnencryptedWithErrDrives(ctx_, std::string(kPool));
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err);
  auto all = mgr_->GetSharedDriveEncryptions(ctx_);
  ASSERT_TRUE(all);
  // Clearing an error keeps the record itself; only its error goes.
  EXPECT_EQ(all->size(), 1u);
  auto filtered = mgr_->GetDriveEncryptions(ctx_, {WithProtected()});
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(filtered->shared.empty());
}

TEST_F(EncryptionManagerTest, StoppingTheQueueStillDeliversEveryRequestsResult) {
  Ready(kPool);
  auto gate = std::make_shared<Gate>();
  // Ann's personal drive runs before the shared one, so holding it leaves one task running and one
  // waiting when the stop comes.
  enc_->gates[AnnDir()] = gate;
  auto ch = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {ann_}, {team_});
  ASSERT_TRUE(ch) << ch.error().message();
  // The shared drive must already be in the queue; otherwise the stop would be met while queueing,
  // not by a waiting task.
  const std::string queued = "add task encrypt-" + S(team_) + " successfully";
  ASSERT_TRUE(pellix::testing::Eventually([&] { return log_.Contains(queued); }));
  // The first task is under way (its encryption waits at the gate) before the stop begins.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !Runs().empty(); }));
  // The stop waits for the running task; the waiting one never runs.
  std::jthread stop([&] { mgr_->Stop(); });
  // Gives Stop time to take hold while the gate is still closed. If the gate opened first, the
  // worker could move on to the shared drive before the queue is stopped.
  std::this_thread::sleep_for(100ms);
  gate->Open();
  stop.join();
  // The Result arrives even though the queue is gone: the waiting drive is given a failure instead
  // of being dropped, so the caller does not wait for ever.
  auto result = Await(*ch);
  EXPECT_EQ(Names(result.succeeded_drives), (std::set<std::string>{"ann"}));
  EXPECT_EQ(Names(result.failed_drives), (std::set<std::string>{"Team E_INTERNAL"}));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"encrypt " + AnnDir()}));
  EXPECT_TRUE(Shared().contains(Row(team_, "unencrypted", "E_INTERNAL")));
  auto refused = mgr_->EncryptDrives(ctx_, std::string(kPool), "pw", {bob_}, {});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(Personal().contains(Row(bob_, "encrypting")));  // nothing written
}

// The estimate cuts fractions off. One second stands for 2^30 / 30, about 35,791,394.1 bytes:
// 35,791,393 bytes give just under a second and so 0, while 35,791,395 give just over and so 1.
TEST(EncryptionEstimateTest, ThirtySecondsPerGiBInWholeSeconds) {
  EXPECT_EQ(EstimateDuration(0), 0s);
  EXPECT_EQ(EstimateDuration(kGiB / 30 - 1), 0s);
  EXPECT_EQ(EstimateDuration(kGiB / 30 + 1), 1s);
  EXPECT_EQ(EstimateDuration(10 * kGiB), 300s);
}

// A manager made without one of the collaborators a run goes through is refused, naming
// the member; without a logger it is made (it logs nothing).
TEST_F(EncryptionManagerTest, ManagerWithoutACollaboratorIsRefusedByName) {
  // Builds a complete set of collaborators with the logger left out, so the last lines of the test
  // also show that the logger may be absent.
  const auto full = [this] {
    return ManagerDeps{.db = Db(),
                       .encryptor = enc_,
                       .provision_state = [](const std::string&) { return multipool::ProvisionState::kProvisioned; },
                       .quota = quota_,
                       .notifier = notifier_,
                       .user_name = [](const Uuid&) -> pellix::Result<std::string> { return std::string("Ann Lee"); }};
  };
  struct Case {
    std::string member;
    std::function<void(ManagerDeps&)> drop;
  };
  const std::vector<Case> cases = {
      {"db", [](ManagerDeps& d) { d.db.reset(); }},
      {"encryptor", [](ManagerDeps& d) { d.encryptor.reset(); }},
      {"provision_state", [](ManagerDeps& d) { d.provision_state = nullptr; }},
      {"quota", [](ManagerDeps& d) { d.quota.reset(); }},
      {"notifier", [](ManagerDeps& d) { d.notifier.reset(); }},
      {"user_name", [](ManagerDeps& d) { d.user_name = nullptr; }},
  };
  for (const auto& c : cases) {
    // A new set for each case, so exactly one member is missing and the message can name only that
    // one.
    auto d = full();
    c.drop(d);
    try {
      auto m = New(std::move(d));
      m->Stop();
      // Reached only if New did not throw; the manager made by mistake is stopped first, since its
      // worker starts at once.
      ADD_FAILURE() << c.member << ": manager made";
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("encryption::drive::ManagerDeps." + c.member + " is required"), std::string::npos)
          << e.what();
    }
  }
  auto m = New(full());
  ASSERT_NE(m, nullptr);
  m->Stop();
}

// A drive's run without the encryptor, the quota source or the notifier could neither
// measure, rewrite nor announce the drive: such a task is refused when made.
TEST_F(EncryptionManagerTest, TaskWithoutACollaboratorIsRefusedByName) {
  struct Case {
    std::string member;
    TaskDeps deps;
  };
  // Each entry leaves out the one member it names. The logger is given in none of them, so it must
  // not be the member complained about.
  const std::vector<Case> cases = {
      {"encryptor", {.quota = quota_, .notifier = notifier_}},
      {"quota", {.encryptor = enc_, .notifier = notifier_}},
      {"notifier", {.encryptor = enc_, .quota = quota_}},
  };
  for (const auto& c : cases) {
    try {
      // The empty path helper is enough here, as the constructor is expected to throw over the
      // missing collaborator and no run takes place.
      EncryptionTask task(c.deps, "encrypt", "pw", tvorm::NewUuid(), drivepath::PathHelper{}, nullptr);
      ADD_FAILURE() << c.member << ": task made";
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("encryption::drive::TaskDeps." + c.member + " is required"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace tavix::encryption::drive
