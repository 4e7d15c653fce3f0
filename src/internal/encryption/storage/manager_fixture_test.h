// The pool encryption manager's test doubles and fixtures: pools in a temporary folder,
// an encryptor, drive tasks and a recorder of notices and events, shared by the
// manager's test files.
#pragma once

#include "internal/encryption/storage/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/encryption/storage/errors.h"
#include "internal/encryption/storage/fixture_test.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/join_guard.h"
#include "pellix/testing/matchers.h"
#include "pellix/queue/bounded.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::storage::managertest {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using State = multipool::ProvisionState;

// Pools in the fixture's temporary folder, with provision states the test sets.
class FakePools final : public Pools {
 public:
  // `dirs` maps a pool id to its service directory. PoolOfPath calls it while it holds mu_, so it
  // must not call back into this object.
  explicit FakePools(ServiceDirFunc dirs) : dirs_(std::move(dirs)) {}

  // A pool enters order_ the first time it is set, and a later call only replaces its state. With
  // p1 and p2 set, setting p1 again leaves AllPoolIDs at p1, p2, without a duplicate.
  void Set(const std::string& id, State s) {
    std::lock_guard lock(mu_);
    if (!states_.contains(id)) order_.push_back(id);
    states_[id] = s;
  }
  // Affects CheckPoolNotStorageFound alone. The id gets no provision state and does not appear in
  // AllPoolIDs unless Set names it too.
  void SetFound(const std::string& id) {
    std::lock_guard lock(mu_);
    found_.insert(id);
  }

  State GetProvisionState(const std::string& id) const override {
    std::lock_guard lock(mu_);
    auto it = states_.find(id);
    // A pool never set reads as kUnknown rather than failing, and the lookup does not add it to
    // states_.
    return it == states_.end() ? State::kUnknown : it->second;
  }
  pellix::Status CheckPoolNotStorageFound(const std::string& id) const override {
    std::lock_guard lock(mu_);
    if (found_.contains(id)) return pellix::Fail(pellix::Error(pellix::Kind::kPermission, "storage pool is found storage"));
    return pellix::Ok();
  }
  pellix::Result<std::vector<std::string>> AllPoolIDs() const override {
    std::lock_guard lock(mu_);
    return order_;
  }
  // Paths below `prefix` belong to the pool (besides the pools' own service directories).
  void AddPrefix(const std::string& prefix, const std::string& id) {
    std::lock_guard lock(mu_);
    prefixes_.emplace_back(prefix, id);
  }
  // Added prefixes are tried before the service directories, each group in insertion order, and
  // the first match wins. The appended slash keeps "/x/p1" from claiming "/x/p10/file"; it also
  // means that the directory itself, without anything below it, belongs to no pool.
  pellix::Result<std::string> PoolOfPath(std::string_view full) const override {
    std::lock_guard lock(mu_);
    for (const auto& [prefix, id] : prefixes_) {
      if (full.starts_with(prefix + "/")) return id;
    }
    for (const auto& id : order_) {
      if (full.starts_with(dirs_(id) + "/")) return id;
    }
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "path under no pool"));
  }

 private:
  ServiceDirFunc dirs_;
  // Mutable so that the const queries can lock it: the test may change states while the manager's
  // background tasks read them.
  mutable std::mutex mu_;
  std::map<std::string, State> states_;
  std::vector<std::string> order_;
  std::set<std::string> found_;
  std::vector<std::pair<std::string, std::string>> prefixes_;
};

// An encryptor that records its lock and unlock calls. A pool unlock walks `pool_drives`
// drives and fails the ones listed in `failing`, reporting progress on the channel.
class FakeEncryptor final : public system::Encryptor {
 public:
  // One Unlock call as received, with its options already applied to the config, so a test can
  // tell a pool unlock from one that names drive or snapshot paths.
  struct UnlockCall {
    std::string password;
    system::UnlockConfig config;
  };

  std::mutex mu;
  std::vector<system::LockConfig> locks;
  std::vector<UnlockCall> unlocks;
  // Read with operator[], so a path nobody locked reads as unlocked and gets an entry on its first
  // check.
  std::map<std::string, bool> locked;  // drive or snapshot path -> locked
  std::vector<system::Encryption> encryptions;
  std::vector<std::string> encrypted_paths;
  int pool_drives = 0;
  // Indexes into the drives of a pool unlock, from 0 to pool_drives - 1; an index outside that
  // range has no effect.
  std::set<int> failing;
  std::string right_password;  // a pool unlock with another password fails on every drive
  // A failing Lock is still recorded in `locks`, but leaves `locked` as it was, so retries can be
  // counted.
  bool lock_fails = false;
  int v2_locked_checks = 0;  // how many V2 checks after an unlock still read locked
  std::set<std::string> stuck;  // drives an unlock leaves locked (and reports no failure for)
  // Atomic because CheckIfResourceDriveLockedV2 counts before it takes mu; a test may read it
  // without the lock.
  std::atomic<int> v2_checks{0};
  // While set, a pool unlock waits until `release` is called.
  bool hold = false;
  std::condition_variable cv;

  // `hold` changes under mu, the mutex the waiting Unlock checks it with; otherwise the wake-up
  // could fall between that check and the wait and be lost.
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }

  pellix::Status Lock(const pellix::Context&, const std::vector<system::LockOption>& opts) override {
    system::LockConfig c;
    // The options are functions that each fill in part of the config, so they must all run before
    // the call is recorded.
    for (const auto& o : opts) o(c);
    std::lock_guard lock(mu);
    locks.push_back(c);
    if (lock_fails) return pellix::Fail(pellix::Error("lock failed"));
    for (const auto& p : c.drive_paths) locked[p] = true;
    for (const auto& p : c.snapshot_paths) locked[p] = true;
    return pellix::Ok();
  }

  pellix::Status Unlock(const pellix::Context&, const std::string& password,
                        const std::vector<system::UnlockOption>& opts) override {
    system::UnlockConfig c;
    for (const auto& o : opts) o(c);
    int drives = 0;
    std::set<int> fail;
    {
      // A unique_lock because the wait has to let mu go: while an unlock is held, the other calls
      // on this fake still work and Release can get in.
      std::unique_lock lock(mu);
      // Recorded before the wait, so a test can see an unlock that has arrived and is still being
      // held.
      unlocks.push_back({password, c});
      cv.wait(lock, [this] { return !hold; });
      // The drive count and the failures are copied under the lock, after the wait. Changes made
      // while the unlock was held still count, and the progress loop below runs without mu.
      drives = pool_drives;
      fail = failing;
      // A wrong password marks every index as failing. With pool_drives at 3, `fail` becomes {0,
      // 1, 2}, no drive is counted as done and the unlock ends in an error.
      if (!right_password.empty() && password != right_password) {
        for (int i = 0; i < drives; ++i) fail.insert(i);
      }
      // The named paths become unlocked unless they are in `stuck`. A stuck path stays locked
      // while the call still returns Ok, so a caller learns of it only by checking the drive.
      for (const auto& p : c.drive_paths) locked[p] = stuck.contains(p);
      for (const auto& p : c.snapshot_paths) locked[p] = stuck.contains(p);
    }
    // An unlock of named drives or snapshots ends here. The walk, the progress reports and the
    // closing of the channel belong to a pool unlock.
    if (!c.storage_pool_id) return pellix::Ok();
    std::int64_t done = 0;
    // The opening report gives the total before any drive is done. With pool_drives at 3 and
    // failing {1}, the reports are 0/3, 1/3 and 2/3: a failed drive sends none, and the last count
    // stays below the total.
    if (c.progress) (void)c.progress->Push(pellix::Context::Background(), {.total = drives, .unlocked = 0});
    for (int i = 0; i < drives; ++i) {
      if (fail.contains(i)) continue;
      ++done;
      if (c.progress) (void)c.progress->Push(pellix::Context::Background(), {.total = drives, .unlocked = done});
    }
    // Closed on success and failure alike, before the result is returned, since a reader draining
    // the channel would otherwise wait for an end that never comes.
    if (c.progress) c.progress->Close();
    // Only a total failure is an error. One drive out of three unlocked is Ok, and so is a pool
    // without drives.
    if (drives > 0 && done == 0) return pellix::Fail(pellix::Error("every drive failed to unlock"));
    return pellix::Ok();
  }

  pellix::Result<bool> CheckIfResourceDriveLocked(const std::string& path, const std::vector<system::CheckOption>&) override {
    std::lock_guard lock(mu);
    return locked[path];
  }
  pellix::Result<bool> CheckIfResourceDriveLockedV2(const tvpath::DrivePath& drive) override {
    ++v2_checks;
    std::lock_guard lock(mu);
    // The key has to be the same text that Lock and Unlock stored: the snapshot's path when the
    // drive names a snapshot, else the drive path.
    const std::string key = drive.SnapshotID().empty() ? drive.String() : drive.SnapshotPath();
    // The countdown is used up only by drives already unlocked in `locked`. With v2_locked_checks
    // at 2, the two checks after an unlock read locked and the third reads unlocked, like a mount
    // that shows late. A drive that is really locked leaves the count alone.
    if (!locked[key] && v2_locked_checks > 0) {
      --v2_locked_checks;
      return true;
    }
    return locked[key];
  }
  pellix::Result<std::vector<system::Encryption>> GetStoragePoolEncryptions(const std::string&) override {
    std::lock_guard lock(mu);
    return encryptions;
  }
  pellix::Result<std::vector<std::string>> GetStoragePoolEncryptedDrivePaths(const std::vector<std::string>&) override {
    std::lock_guard lock(mu);
    return encrypted_paths;
  }

  // Not used by the manager.
  pellix::Status EnsureEncryptedSystemDir(const pellix::Context&, const std::string&, const std::string&,
                                          const std::string&) override {
    return pellix::Ok();
  }
  pellix::Status LockEncryptedSystemDir(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Status AddDecryptionLock(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Status AddEncryptionLock(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Result<bool> CheckDriveDataFolderLocked(const std::string&) override { return false; }
  pellix::Status CleanupDeletedResource(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Result<system::ProgressChannel> DecryptDrive(const pellix::Context&, const std::string&, const std::string&) override {
    return pellix::Fail(pellix::Error("not used"));
  }
  pellix::Result<system::ProgressChannel> EncryptDrive(const pellix::Context&, const std::string&, const std::string&) override {
    return pellix::Fail(pellix::Error("not used"));
  }
  std::optional<std::vector<std::string>> encrypted_pools = std::vector<std::string>{};  // nullopt: the listing fails
  pellix::Result<std::vector<std::string>> GetEncryptedStoragePoolIDs() override {
    std::lock_guard lock(mu);
    if (!encrypted_pools) return pellix::Fail(pellix::Error("listing failed"));
    return *encrypted_pools;
  }
  pellix::Result<std::vector<system::Encryption>> GetEncryptions() override { return std::vector<system::Encryption>{}; }
  int MaxFilenameLength(const tvpath::DrivePath&) override { return 255; }
  void OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>&) override {}
  multipool::OnStoragePoolReadyFn OnStoragePoolReady() override { return {}; }
  system::PersonalDriveHook PostPersonalDriveTransferFn() override { return {}; }
  system::PersonalDriveHook PostPersonalDriveUpdateFn() override { return {}; }
  system::UserDeleteHook PostUserDeleteFn() override { return {}; }
  system::SnapshotResourceDeleteHook SnapshotResourceDeleteFn() override { return {}; }
  pellix::Result<std::map<std::string, std::string>> Recover(const pellix::Context&, const std::string&) override {
    return std::map<std::string, std::string>{};
  }
  void SetRecycleMgr(std::shared_ptr<recycle::Manager>) override {}
};

// Drive tasks whose batches end when the test says so.
class FakeDriveTasks final : public DriveTasks {
 public:
  // A request the fake received: "encrypt", "decrypt", "decrypt-all" or "clear".
  struct Call {
    std::string op, pool, password;
    std::vector<std::string> profiles, shared;
  };
  std::mutex mu;
  // Set by the test alone: finishing a decryption batch does not clear it, so a test that wants
  // the pool to end up without protected drives has to change it itself.
  bool protected_drives = false;
  bool with_err = false;
  // Filled by DecryptAllDrives; the passwords of DecryptDrives requests are found in `calls`.
  std::vector<std::string> decrypt_passwords;
  // Holds the passwords of accepted encryptions. A refused request appears in `calls` but not
  // here.
  std::vector<std::string> encrypt_passwords;
  std::vector<Call> calls;
  int clears = 0;
  std::optional<pellix::Error> refusal;  // the next encrypt, decrypt or clear request fails with it
  // Each accepted request replaces it, so Finish and Abandon can no longer reach an earlier batch
  // that is still open.
  std::shared_ptr<pellix::queue::Bounded<BatchResult>> batch;  // the last batch started
  DriveEncryptionRecords records;

  pellix::Result<DriveEncryptionRecords> GetDriveEncryptions(const pellix::Context&) override {
    std::lock_guard lock(mu);
    return records;
  }

  // Ends the last batch started with this result.
  void Finish(BatchResult r) {
    std::lock_guard lock(mu);
    ASSERT_TRUE(batch);
    // The queue holds one result, so a second Finish for the same batch fails the test if the
    // first result has not been taken yet.
    ASSERT_TRUE(batch->TryPush(std::move(r)));
  }
  // Ends the last batch without a result (the task manager stopped).
  void Abandon() {
    std::lock_guard lock(mu);
    // Closing the queue makes the batch's wait return nothing, as an ended context does. A batch
    // must have been started before this is called.
    batch->Close();
  }
  // Returns a copy, so the test can go through it while background tasks add further calls.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  bool protected_fails = false;  // the protected-drive check fails
  int protected_checks = 0;
  pellix::Result<bool> HasProtectedDrives(const pellix::Context&, const std::string&) override {
    std::lock_guard lock(mu);
    // Counted before the failure is decided, so failed checks count as well and a test can follow
    // the retries.
    ++protected_checks;
    if (protected_fails) return pellix::Fail(pellix::Error("records unreadable"));
    return protected_drives;
  }
  pellix::Result<bool> HasUnencryptedWithErrDrives(const pellix::Context&, const std::string&) override {
    std::lock_guard lock(mu);
    return with_err;
  }
  pellix::Result<DecryptionStart> DecryptAllDrives(const pellix::Context&, const std::string& pool,
                                                   const std::string& password) override {
    std::lock_guard lock(mu);
    decrypt_passwords.push_back(password);
    calls.push_back({.op = "decrypt-all", .pool = pool, .password = password});
    // The drives are fixed, one personal and one shared, whatever the pool. A test can recognise
    // the same ids when the manager asks for these drives to be encrypted again.
    return DecryptionStart{.personal_profiles = {"profile-1"}, .shared_drives = {"drive-1"}, .result = NewBatch()};
  }
  pellix::Result<BatchWait> EncryptDrives(const pellix::Context&, const std::string& pool, const std::string& password,
                                          const std::vector<std::string>& profiles,
                                          const std::vector<std::string>& shared) override {
    std::lock_guard lock(mu);
    calls.push_back({.op = "encrypt", .pool = pool, .password = password, .profiles = profiles, .shared = shared});
    // The exchange takes the error and clears it in one step, so one refusal fails one request and
    // the next goes through. No batch is made here, and `batch` still points to the previous one.
    if (refusal) return pellix::Fail(*std::exchange(refusal, std::nullopt));
    encrypt_passwords.push_back(password);
    return NewBatch();
  }
  pellix::Result<BatchWait> DecryptDrives(const pellix::Context&, const std::string& pool, const std::string& password,
                                          const std::vector<std::string>& profiles,
                                          const std::vector<std::string>& shared) override {
    std::lock_guard lock(mu);
    calls.push_back({.op = "decrypt", .pool = pool, .password = password, .profiles = profiles, .shared = shared});
    if (refusal) return pellix::Fail(*std::exchange(refusal, std::nullopt));
    return NewBatch();
  }
  pellix::Status ClearDriveErrors(const pellix::Context&, const std::vector<std::string>& profiles,
                                  const std::vector<std::string>& shared) override {
    std::lock_guard lock(mu);
    calls.push_back({.op = "clear", .profiles = profiles, .shared = shared});
    if (refusal) return pellix::Fail(*std::exchange(refusal, std::nullopt));
    // A successful clear also ends the recorded-error state, so HasUnencryptedWithErrDrives
    // answers false from then on. A refused clear returns before this and leaves it set.
    with_err = false;
    return pellix::Ok();
  }
  std::string GetDriveEncryptionErrListPath(const std::string& pool, const std::string& id) override {
    return "/errors/" + pool + "/" + id + ".log";
  }
  pellix::Status ClearAllDriveErrors(const pellix::Context&) override {
    std::lock_guard lock(mu);
    // Kept as a count apart from `calls`, so it does not shift the request numbers that FinishCall
    // waits for.
    ++clears;
    return pellix::Ok();
  }

 private:
  // The caller must hold mu, since this replaces `batch`.
  BatchWait NewBatch() {
    batch = std::make_shared<pellix::queue::Bounded<BatchResult>>(1);
    // The wait keeps its own reference to the queue. A later batch that replaces `batch` neither
    // destroys this queue nor redirects a wait already running.
    return [ch = batch](const pellix::Context& ctx) -> std::optional<BatchResult> {
      auto got = ch->Pop(ctx);
      // Reached when the context ends as well as when Abandon closed the queue; the caller cannot
      // tell the two apart from the result.
      if (!got) return std::nullopt;
      return std::move(*got);
    };
  }
};

// Drives the test lists; owners the identity service knows by id.
class FakeDrives final : public DriveDirectory {
 public:
  std::vector<model::PersonalDrive> personal;
  std::vector<model::SharedDrive> shared;
  std::map<std::string, std::string> identity_first_names;  // user id -> first name
  // The flush argument of each PersonalDrives call, in order; SharedDrives ignores its own.
  std::vector<bool> flushes;

  pellix::Result<std::vector<model::PersonalDrive>> PersonalDrives(const pellix::Context&, bool flush) override {
    flushes.push_back(flush);
    return personal;
  }
  pellix::Result<std::vector<model::SharedDrive>> SharedDrives(const pellix::Context&, bool) override { return shared; }
  pellix::Status MergeIdentity(const pellix::Context&, model::User& user) override {
    // The map's keys must be in the text form tvorm::ToString gives the id. A user without an
    // entry makes the call fail and stays unchanged, which stands for an unreachable identity
    // service.
    auto it = identity_first_names.find(tvorm::ToString(user.id));
    if (it == identity_first_names.end()) return pellix::Fail(pellix::Error("identity service away"));
    user.first_name = it->second;
    return pellix::Ok();
  }
};

// The notices and events as lines, in the order they were sent.
class Recorder final : public Notices, public Events, public DriveEvents {
 public:
  // The line shows just the counts that fit the outcome, and leaves them out when they are zero. A
  // change with two plain drives left reads "key-updated p1 ok, 2 failed"; a failed change with
  // one drive put back and one not ends in ", 1 restored, 1 not".
  void KeyUpdated(const model::TavosUser&, const std::string& pool, const pellix::Status& outcome,
                  const KeyUpdateCounts& counts) override {
    if (outcome) {
      Add(fmt::format("key-updated {} ok{}", pool, counts.failed == 0 ? "" : fmt::format(", {} failed", counts.failed)));
    } else {
      Add(fmt::format("key-updated {} {}{}", pool, outcome.error().message(),
                      counts.restored + counts.not_restored == 0
                          ? ""
                          : fmt::format(", {} restored, {} not", counts.restored, counts.not_restored)));
    }
  }
  void AllResourcesDecrypted(const model::TavosUser&, const std::string& pool, const pellix::Status& outcome) override {
    Add(fmt::format("decrypted {} {}", pool, outcome ? "ok" : outcome.error().message()));
  }
  void UnlockProgress(const std::string& pool, std::int64_t total, std::int64_t unlocked) override {
    // The unlocked count comes first although the total is the first argument: total 3 with 1
    // unlocked reads "progress p1 1/3".
    Add(fmt::format("progress {} {}/{}", pool, unlocked, total));
  }
  void UnlockCompleted(const std::string& pool, bool ok) override {
    Add(fmt::format("unlocked {} {}", pool, ok ? "ok" : "failed"));
  }
  void EncryptionCompleted(const model::TavosUser&, const std::string& pool, const std::string& action, std::int64_t ok,
                           std::int64_t failed) override {
    Add(fmt::format("{} {} {}/{}", action, pool, ok, failed));
  }
  void StoragePoolLocked(const std::string& pool) override { Add(fmt::format("locked {}", pool)); }
  void Report(const pellix::Context&, PoolEvent e, const model::TavosUser& user, const std::string& pool) override {
    // Indexed by the enumerator's value, so the order must match PoolEvent. A new event needs its
    // name at the same position, or the lookup picks a wrong name or runs past the end.
    const char* names[] = {"encryptionKeyUpdated", "allDrivesDecrypted", "allEncryptedDrivesUnlocked",
                           "allEncryptedDrivesLocked"};
    Add(fmt::format("event {} {} by {}", names[static_cast<int>(e)], pool, user.username));
  }
  void Completed(const pellix::Context&, const model::TavosUser& user, const std::string& action,
                 std::vector<BatchDrive> drives) override {
    // An empty list leaves no line, so a batch that succeeded entirely adds nothing for its
    // failures and the line counts in tests stay predictable.
    if (drives.empty()) return;
    // The action gets "ed" appended: "encrypt" with two drives gives "encrypted
    // [profile-1,drive-1] by owner".
    Add(fmt::format("{}ed {} by {}", action, Ids(drives), user.username));
  }
  void Failed(const pellix::Context&, const model::TavosUser& user, const std::string& action,
              std::vector<BatchDrive> drives) override {
    if (drives.empty()) return;
    Add(fmt::format("{} failed {} by {}", action, Ids(drives), user.username));
  }
  static std::string Ids(const std::vector<BatchDrive>& drives) {
    std::vector<std::string> ids;
    for (const auto& d : drives) ids.push_back(d.id);
    return fmt::format("[{}]", fmt::join(ids, ","));
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t Size() const { return Lines().size(); }

 private:
  // Every notice and event ends up here under one lock. Because a single object serves all three
  // interfaces, the list also shows the order between notices and events, whichever thread sent
  // them.
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Keeps the switches of personal and shared drives in one list, as "owner off" or "owner on", so
// their order relative to each other can be checked.
class RecordingSamba final : public SambaSwitch {
 public:
  std::vector<std::string> calls;
  void SetPersonalDrive(const std::string& user, bool on) override { calls.push_back(user + (on ? " on" : " off")); }
  void SetSharedDrive(const std::string& name, bool on) override { calls.push_back(name + (on ? " on" : " off")); }
};

// Runs a real manager, made by New, on the fakes below. One recorder takes the notices, events and
// drive events, and the provisioned pools p1 and p2 start without a password. Tests steer the work
// through the fakes and read its result from the recorder, the encryptor's calls and the log.
class ManagerTest : public PoolsFixture {
 protected:
  static void SetUpTestSuite() {
    // The RSA key pair is made once for the whole suite, because generating one for each test
    // would be slow. The tests share it through Config.
    keys_ = new pellix::testing::TempDir("poolmgr-rsa");
    auto made = auth::rs256::EnsureKeyPair((keys_->path() / "public.pem").string(), (keys_->path() / "private.pem").string());
    ASSERT_TRUE(made) << made.error().message();
  }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    pools_ = std::make_shared<FakePools>(Dirs());
    pools_->Set("p1", State::kProvisioned);
    pools_->Set("p2", State::kProvisioned);
    log_writer_ = std::make_shared<pellix::logger::MemoryWriter>();
    // The pools and the log writer must exist by now, as Build hands them to the manager. The
    // cache is on, but Init is not called, so nothing is restored unless a test asks for it.
    mgr_ = Build(true);
    ASSERT_NE(mgr_, nullptr);
    owner_.username = "owner";
    owner_.password = "owner-login-secret";
  }
  void TearDown() override {
    // Ends the background tasks while the fakes and the fixture's folders still exist. The pointer
    // is null when Build failed or a test gave the manager away.
    if (mgr_) mgr_->Stop();
  }

  // Reads m365_wait_ at the time of the call. A test that changes it has to build another manager,
  // since SetUp already made mgr_ with the value 0.
  Settings Config(bool cache) const {
    return Settings{.token = {.expiration = std::chrono::minutes(10),
                              .private_key = (keys_->path() / "private.pem").string(),
                              .public_key = (keys_->path() / "public.pem").string()},
                    .password_dir = std::string(kPasswordDir),
                    .kvstore_dir = KvDir(),
                    .cache_enable = cache,
                    .device_key_file = DeviceKeyFile(),
                    .m365_wait_timeout = m365_wait_};
  }

  // A null argument selects a default: the fixture's own clock and drive tasks, or the shared
  // executors. Managers built in one test share the same fakes, so a second one can play the
  // process after a restart.
  std::unique_ptr<Manager> Build(bool cache, pellix::executor::Pool* executor = nullptr, pellix::clock::Clock* clock = nullptr,
                                 std::shared_ptr<DriveTasks> drive_tasks = nullptr,
                                 pellix::executor::Pool* wait_executor = nullptr) {
    auto mgr = New(Config(cache), Deps{.pools = pools_,
                                       .encryptor = encryptor_,
                                       .drive_tasks = drive_tasks ? std::move(drive_tasks) : tasks_,
                                       .drives = drives_,
                                       .notices = recorder_,
                                       .events = recorder_,
                                       .drive_events = recorder_,
                                       .samba = samba_,
                                       .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_writer_),
                                       .service_dir = Dirs(),
                                       .executor = executor,
                                       .wait_executor = wait_executor,
                                       .mount_poll = std::chrono::milliseconds(1),
                                       .clock = clock != nullptr ? clock : &clock_});
    // The message is read only when the expectation fails, as a successful result has no error.
    // The caller gets null then and has to check for it.
    EXPECT_TRUE(mgr) << mgr.error().message();
    return mgr ? std::move(*mgr) : nullptr;
  }

  // Waits until the drive tasks got their n-th request, then ends the batch it started.
  void FinishCall(std::size_t n, BatchResult r) {
    ASSERT_TRUE(pellix::testing::Eventually([&] { return tasks_->Calls().size() >= n; })) << "request " << n;
    tasks_->Finish(std::move(r));
  }

  // The manager is idle again: a busy-flag operation goes through.
  bool Idle() {
    return pellix::testing::Eventually([this] { return mgr_->LockStoragePoolDrives("no-password-pool").has_value(); });
  }

  std::string Logs() const {
    std::string all;
    for (const auto& l : log_writer_->Lines()) all += l + "\n";
    return all;
  }

  // Searches the whole log as one text, debug lines included, since Build logs at that level. It
  // covers the two pool passwords and the owner's login password.
  void ExpectNoSecretsLogged() const {
    const std::string logs = Logs();
    for (std::string_view secret : {kPassword, kNewPassword, std::string_view("owner-login-secret")}) {
      EXPECT_THAT(logs, ::testing::Not(HasSubstr(std::string(secret))));
    }
  }

  inline static pellix::testing::TempDir* keys_ = nullptr;
  std::chrono::nanoseconds m365_wait_{0};  // the removal's wait for Microsoft 365; 0: the default
  std::shared_ptr<FakePools> pools_;
  std::shared_ptr<FakeEncryptor> encryptor_ = std::make_shared<FakeEncryptor>();
  std::shared_ptr<FakeDriveTasks> tasks_ = std::make_shared<FakeDriveTasks>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeDrives> drives_ = std::make_shared<FakeDrives>();
  std::shared_ptr<RecordingSamba> samba_ = std::make_shared<RecordingSamba>();
  std::shared_ptr<pellix::logger::MemoryWriter> log_writer_;
  // Declared before mgr_, which keeps a plain pointer to it: members are destroyed in reverse
  // order, so the manager goes first.
  pellix::clock::FakeClock clock_;
  std::unique_ptr<Manager> mgr_;
  model::TavosUser owner_;
  pellix::Context ctx_ = pellix::Context::Background();
};

// Reports a decryption in progress for any pool that is disabled. A password removal then waits
// until the test pushes the final status into `done`, or until its wait times out.
class FakeM365 final : public M365EncryptionHandler {
 public:
  std::shared_ptr<pellix::queue::Bounded<pellix::Status>> done = std::make_shared<pellix::queue::Bounded<pellix::Status>>(1);
  bool pending = false;
  pellix::Result<Disable> DisableEncryptionForPool(const pellix::Context&, const std::string&) override {
    return Disable{.in_progress = true, .done = done};
  }
  pellix::Result<bool> HasPendingEncryptedData(const pellix::Context&, const std::string&) override { return pending; }
  void ResumePendingMigrationsForPool(const std::string&) override {}
};

const pellix::Sentinel kErrRefusedByTasks{"encrypted already", pellix::Kind::kConflict};

// A shared-drive change feed the test publishes on.
// A clock whose sleeps really wait, until ctx ends or `limit` has passed; a sleep ended
// by its context lingers a little before it returns, as a busy thread would.
class BlockingClock final : public pellix::clock::Clock {
 public:
  // Time stands still here, so only the context or `limit` ends a wait, never the reading of the
  // clock.
  pellix::clock::TimePoint Now() const override { return pellix::clock::TimePoint{}; }
  bool Sleep(const pellix::Context& ctx, pellix::clock::Duration) override {
    // Set before blocking and never reset: once Sleeping returns true, a task has entered its
    // sleep and the test can stop the manager in the middle of it.
    sleeping = true;
    const bool slept = ctx.SleepFor(limit);
    if (!slept) {
      // Set before the pause, so it is already true while the thread lingers. It stays false when
      // the sleep ran to `limit`. The 200 ms make a difference visible between a Stop that waits
      // for its tasks and one that returns early.
      cancelled = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return slept;
  }
  bool Sleeping() {
    return pellix::testing::Eventually([this] { return sleeping.load(); });
  }
  std::chrono::milliseconds limit{2000};
  std::atomic<bool> sleeping{false};
  std::atomic<bool> cancelled{false};
};

// Delivers events synchronously: Publish calls the subscribers one after another on the test's
// thread and returns when the last is done.
class FakeFeed final : public pellix::observer::subject::Observable<shareddrive::event::Event> {
 public:
  void Register(pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> s) override { subs.push_back(s); }
  void Unregister(const pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>& s) override {
    // Compares ids rather than pointers, so another handle to the same subscriber removes it too.
    std::erase_if(subs, [&](const auto& x) { return x->ID() == s->ID(); });
  }
  void Publish(const shareddrive::event::Event& e) {
    // Walks the live list, so a subscriber must not register or unregister from within Invoke.
    for (const auto& s : subs) s->Invoke(e);
  }
  std::vector<pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>> subs;
};

// The migrator as the manager sees it: records its runs.
class FakeMigrations final : public Migrations {
 public:
  std::mutex mu;
  std::map<std::string, bool> completed;  // pool -> migrated; absent: migrated
  std::vector<std::string> runs;           // "all <pool> <password>", "snapshot <path> <password>"
  // Fails snapshot migrations for as long as it is set; MigrateAllDrives does not look at it.
  std::optional<pellix::Error> failure;
  pellix::Result<bool> IsMigrationCompleted(const std::string& pool) override {
    std::lock_guard lock(mu);
    auto it = completed.find(pool);
    // With completed = {p1: false}, p1 still needs the migration, while p2 without an entry counts
    // as migrated. Tests that do not care about migrations can leave the map empty.
    return it == completed.end() || it->second;
  }
  pellix::Status MigrateAllDrives(const pellix::Context&, const std::string& pool, const std::string& password) override {
    std::lock_guard lock(mu);
    runs.push_back("all " + pool + " " + password);
    return pellix::Ok();
  }
  pellix::Status MigrateSnapshot(const pellix::Context&, const std::string& password,
                                 const drivepath::PathHelper& snapshot) override {
    std::lock_guard lock(mu);
    // Recorded before the failure is returned, so a failed run shows up in Runs as well.
    runs.push_back("snapshot " + snapshot.DriveFullPath() + " " + password);
    if (failure) return pellix::Fail(*failure);
    return pellix::Ok();
  }
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu);
    return runs;
  }
};

// Starts with a password on p1, which therefore counts as unlocked with its password cached; p2
// has none. Requests on p1 can be made at once.
class RequestsTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
    ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  }
  // Holds the busy flag (a pool unlock whose encryptor waits) until Release.
  void HoldBusy() {
    {
      std::lock_guard lock(encryptor_->mu);
      encryptor_->hold = true;
    }
    ASSERT_THAT(mgr_->UnlockStoragePool(owner_, "p1"), IsOk());
  }
  void Release() {
    encryptor_->Release();
    // Letting the encryptor go does not free the flag at once; the background task has to end
    // first. Without this wait the next request could still be refused as busy.
    ASSERT_TRUE(Idle());
  }
  // True for n lines or more, so it shows that the expected lines had time to arrive, not that no
  // others did.
  bool LinesReach(std::size_t n) {
    return pellix::testing::Eventually([&] { return recorder_->Size() >= n; });
  }
  static BatchDrive Failed(std::string id, std::string code) {
    return BatchDrive{.id = std::move(id), .error = {.code = std::move(code)}};
  }
};

// For the callbacks of a pool's life. It inherits p1 with its password set and cached, the case in
// which a pool that becomes ready may stay unlocked.
class PoolLifeTest : public RequestsTest {
 protected:
  // Fetches the callback and runs it on the test's thread with just the pool's id filled in.
  void Ready(const std::string& pool) { mgr_->OnStoragePoolReady()(ctx_, {.id = pool}); }
  // Counts Lock calls, failed ones included, so retries add to it.
  std::size_t Locks() {
    std::lock_guard lock(encryptor_->mu);
    return encryptor_->locks.size();
  }
};

// A clock whose sleeps return at once and run a step the test gives.
class SteppingClock final : public pellix::clock::Clock {
 public:
  pellix::clock::TimePoint Now() const override { return now; }
  // Never blocks: it moves `now` on by the requested time, so sleeps of 1 s and 2 s leave it 3 s
  // later at once. The context is ignored and the answer is always true, so a retry loop cannot
  // learn from this sleep that it was cancelled.
  bool Sleep(const pellix::Context&, pellix::clock::Duration d) override {
    now += d;
    ++sleeps;
    // Receives the number of the sleep, starting at 1, on the sleeping thread. A test can use it
    // to change something between two attempts, such as freeing the busy flag at the second sleep.
    if (on_sleep) on_sleep(sleeps);
    return true;
  }
  pellix::clock::TimePoint now{};
  int sleeps = 0;
  std::function<void(int)> on_sleep;
};

}  // namespace tavix::encryption::storage::managertest
