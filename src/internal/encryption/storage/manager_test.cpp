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

namespace tavix::encryption::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using State = multipool::ProvisionState;

// Pools in the fixture's temporary folder, with provision states the test sets.
class FakePools final : public Pools {
 public:
  explicit FakePools(ServiceDirFunc dirs) : dirs_(std::move(dirs)) {}

  void Set(const std::string& id, State s) {
    std::lock_guard lock(mu_);
    if (!states_.contains(id)) order_.push_back(id);
    states_[id] = s;
  }
  void SetFound(const std::string& id) {
    std::lock_guard lock(mu_);
    found_.insert(id);
  }

  State GetProvisionState(const std::string& id) const override {
    std::lock_guard lock(mu_);
    auto it = states_.find(id);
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
  struct UnlockCall {
    std::string password;
    system::UnlockConfig config;
  };

  std::mutex mu;
  std::vector<system::LockConfig> locks;
  std::vector<UnlockCall> unlocks;
  std::map<std::string, bool> locked;  // drive or snapshot path -> locked
  std::vector<system::Encryption> encryptions;
  std::vector<std::string> encrypted_paths;
  int pool_drives = 0;
  std::set<int> failing;
  std::string right_password;  // a pool unlock with another password fails on every drive
  bool lock_fails = false;
  int v2_locked_checks = 0;  // how many V2 checks after an unlock still read locked
  std::atomic<int> v2_checks{0};
  // While set, a pool unlock waits until `release` is called.
  bool hold = false;
  std::condition_variable cv;

  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }

  pellix::Status Lock(const pellix::Context&, const std::vector<system::LockOption>& opts) override {
    system::LockConfig c;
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
      std::unique_lock lock(mu);
      unlocks.push_back({password, c});
      cv.wait(lock, [this] { return !hold; });
      drives = pool_drives;
      fail = failing;
      if (!right_password.empty() && password != right_password) {
        for (int i = 0; i < drives; ++i) fail.insert(i);
      }
      for (const auto& p : c.drive_paths) locked[p] = false;
      for (const auto& p : c.snapshot_paths) locked[p] = false;
    }
    if (!c.storage_pool_id) return pellix::Ok();
    std::int64_t done = 0;
    if (c.progress) (void)c.progress->Push(pellix::Context::Background(), {.total = drives, .unlocked = 0});
    for (int i = 0; i < drives; ++i) {
      if (fail.contains(i)) continue;
      ++done;
      if (c.progress) (void)c.progress->Push(pellix::Context::Background(), {.total = drives, .unlocked = done});
    }
    if (c.progress) c.progress->Close();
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
    const std::string key = drive.SnapshotID().empty() ? drive.String() : drive.SnapshotPath();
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
  bool protected_drives = false;
  bool with_err = false;
  std::vector<std::string> decrypt_passwords;
  std::vector<std::string> encrypt_passwords;
  std::vector<Call> calls;
  int clears = 0;
  std::optional<pellix::Error> refusal;  // the next encrypt, decrypt or clear request fails with it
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
    ASSERT_TRUE(batch->TryPush(std::move(r)));
  }
  // Ends the last batch without a result (the task manager stopped).
  void Abandon() {
    std::lock_guard lock(mu);
    batch->Close();
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  bool protected_fails = false;  // the protected-drive check fails
  int protected_checks = 0;
  pellix::Result<bool> HasProtectedDrives(const pellix::Context&, const std::string&) override {
    std::lock_guard lock(mu);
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
    return DecryptionStart{.personal_profiles = {"profile-1"}, .shared_drives = {"drive-1"}, .result = NewBatch()};
  }
  pellix::Result<BatchWait> EncryptDrives(const pellix::Context&, const std::string& pool, const std::string& password,
                                          const std::vector<std::string>& profiles,
                                          const std::vector<std::string>& shared) override {
    std::lock_guard lock(mu);
    calls.push_back({.op = "encrypt", .pool = pool, .password = password, .profiles = profiles, .shared = shared});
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
    with_err = false;
    return pellix::Ok();
  }
  std::string GetDriveEncryptionErrListPath(const std::string& pool, const std::string& id) override {
    return "/errors/" + pool + "/" + id + ".log";
  }
  pellix::Status ClearAllDriveErrors(const pellix::Context&) override {
    std::lock_guard lock(mu);
    ++clears;
    return pellix::Ok();
  }

 private:
  BatchWait NewBatch() {
    batch = std::make_shared<pellix::queue::Bounded<BatchResult>>(1);
    return [ch = batch](const pellix::Context& ctx) -> std::optional<BatchResult> {
      auto got = ch->Pop(ctx);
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
  std::vector<bool> flushes;

  pellix::Result<std::vector<model::PersonalDrive>> PersonalDrives(const pellix::Context&, bool flush) override {
    flushes.push_back(flush);
    return personal;
  }
  pellix::Result<std::vector<model::SharedDrive>> SharedDrives(const pellix::Context&, bool) override { return shared; }
  pellix::Status MergeIdentity(const pellix::Context&, model::User& user) override {
    auto it = identity_first_names.find(tvorm::ToString(user.id));
    if (it == identity_first_names.end()) return pellix::Fail(pellix::Error("identity service away"));
    user.first_name = it->second;
    return pellix::Ok();
  }
};

// The notices and events as lines, in the order they were sent.
class Recorder final : public Notices, public Events, public DriveEvents {
 public:
  void KeyUpdated(const model::TavosUser&, const std::string& pool, const pellix::Status& outcome) override {
    Add(fmt::format("key-updated {} {}", pool, outcome ? "ok" : outcome.error().message()));
  }
  void AllResourcesDecrypted(const model::TavosUser&, const std::string& pool, const pellix::Status& outcome) override {
    Add(fmt::format("decrypted {} {}", pool, outcome ? "ok" : outcome.error().message()));
  }
  void UnlockProgress(const std::string& pool, std::int64_t total, std::int64_t unlocked) override {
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
    const char* names[] = {"encryptionKeyUpdated", "allDrivesDecrypted", "allEncryptedDrivesUnlocked",
                           "allEncryptedDrivesLocked"};
    Add(fmt::format("event {} {} by {}", names[static_cast<int>(e)], pool, user.username));
  }
  void Completed(const pellix::Context&, const model::TavosUser& user, const std::string& action,
                 std::vector<BatchDrive> drives) override {
    if (drives.empty()) return;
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
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class RecordingSamba final : public SambaSwitch {
 public:
  std::vector<std::string> calls;
  void SetPersonalDrive(const std::string& user, bool on) override { calls.push_back(user + (on ? " on" : " off")); }
  void SetSharedDrive(const std::string& name, bool on) override { calls.push_back(name + (on ? " on" : " off")); }
};

class ManagerTest : public PoolsFixture {
 protected:
  static void SetUpTestSuite() {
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
    mgr_ = Build(true);
    ASSERT_NE(mgr_, nullptr);
    owner_.username = "owner";
    owner_.password = "owner-login-secret";
  }
  void TearDown() override {
    if (mgr_) mgr_->Stop();
  }

  Settings Config(bool cache) const {
    return Settings{.token = {.expiration = std::chrono::minutes(10),
                              .private_key = (keys_->path() / "private.pem").string(),
                              .public_key = (keys_->path() / "public.pem").string()},
                    .password_dir = std::string(kPasswordDir),
                    .kvstore_dir = KvDir(),
                    .cache_enable = cache};
  }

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
    EXPECT_TRUE(mgr) << mgr.error().message();
    return mgr ? std::move(*mgr) : nullptr;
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

  void ExpectNoSecretsLogged() const {
    const std::string logs = Logs();
    for (std::string_view secret : {kPassword, kNewPassword, std::string_view("owner-login-secret")}) {
      EXPECT_THAT(logs, ::testing::Not(HasSubstr(std::string(secret))));
    }
  }

  static pellix::testing::TempDir* keys_;
  std::shared_ptr<FakePools> pools_;
  std::shared_ptr<FakeEncryptor> encryptor_ = std::make_shared<FakeEncryptor>();
  std::shared_ptr<FakeDriveTasks> tasks_ = std::make_shared<FakeDriveTasks>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeDrives> drives_ = std::make_shared<FakeDrives>();
  std::shared_ptr<RecordingSamba> samba_ = std::make_shared<RecordingSamba>();
  std::shared_ptr<pellix::logger::MemoryWriter> log_writer_;
  pellix::clock::FakeClock clock_;
  std::unique_ptr<Manager> mgr_;
  model::TavosUser owner_;
  pellix::Context ctx_ = pellix::Context::Background();
};
pellix::testing::TempDir* ManagerTest::keys_ = nullptr;

// ---- Construction, start-up and shutdown ----

TEST_F(ManagerTest, NewFailsOnUnreadableTokenKeys) {
  Settings bad = Config(true);
  bad.token.private_key = (dir_.path() / "missing.pem").string();
  auto mgr = New(bad, Deps{.pools = pools_,
                           .encryptor = encryptor_,
                           .notices = recorder_,
                           .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_writer_)});
  EXPECT_FALSE(mgr);
  EXPECT_THAT(Logs(), HasSubstr("failed to create encryption auth service: "));

  Settings no_lifetime = Config(true);
  no_lifetime.token.expiration = std::chrono::seconds(0);
  EXPECT_FALSE(New(no_lifetime, Deps{.pools = pools_, .encryptor = encryptor_, .notices = recorder_}));
}

TEST_F(ManagerTest, UnlockAfterRestartFromTheSavedCache) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  mgr_->OnShutdown();
  EXPECT_THAT(Logs(), HasSubstr("cache stored to system"));
  mgr_->Stop();

  mgr_ = Build(true);
  mgr_->Init();
  EXPECT_THAT(Logs(), HasSubstr("storage pool cache loaded, temporarily set to unlocked, pools: p1"));
  EXPECT_TRUE(mgr_->IsStoragePoolUnlocked("p1"));
  // The restored password mounts the drives.
  ASSERT_THAT(mgr_->UnlockStoragePool(owner_, "p1"), IsOk());
  ASSERT_TRUE(pellix::testing::Eventually([&] { return recorder_->Size() >= 3; }));
  {
    std::lock_guard lock(encryptor_->mu);
    ASSERT_EQ(encryptor_->unlocks.size(), 1u);
    EXPECT_EQ(encryptor_->unlocks[0].password, kPassword);
  }
  ExpectNoSecretsLogged();
}

TEST_F(ManagerTest, NothingIsSavedOrRestoredWithTheCacheOff) {
  mgr_->Stop();
  mgr_ = Build(false);
  mgr_->Init();
  EXPECT_THAT(Logs(), HasSubstr("cache store not allowed or need migration"));
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  mgr_->OnShutdown();
  EXPECT_THAT(Logs(), HasSubstr("cache store not allowed, skip OnShutdown"));
  mgr_->Stop();

  // Even a manager with the cache on finds nothing saved.
  mgr_ = Build(true);
  mgr_->Init();
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_THAT(mgr_->UnlockStoragePool(owner_, "p1"), ErrorIs(kErrAuthRequired));
}

TEST_F(ManagerTest, PartlyValidCacheComesBackButMarksNoPoolUnlocked) {
  for (const char* pool : {"p1", "p2"}) {
    ASSERT_THAT(mgr_->SetupPassword(ctx_, pool, std::string(kPassword)), IsOk());
    ASSERT_THAT(mgr_->AuthByPassword(pool, std::string(kPassword)), IsOk());
  }
  mgr_->OnShutdown();
  mgr_->Stop();
  // p2's password was replaced while the daemon was down: its saved entry no longer proves.
  {
    auto other = NewManager();
    ASSERT_THAT(other->UpdatePassword("p2", kPassword, kNewPassword), IsOk());
  }

  mgr_ = Build(true);
  mgr_->Init();
  EXPECT_THAT(Logs(), HasSubstr("unable to load all cache from system: "));
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p2"));
  // p1's password is cached again: its recovery key can be read.
  EXPECT_THAT(mgr_->GetEncryptionKey("p1"), IsOk());
  EXPECT_THAT(mgr_->GetEncryptionKey("p2"), ErrorIs(kErrAuthRequired));
}

TEST_F(ManagerTest, LongOperationsRefuseWhileOneRuns) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->hold = true;
  }
  ASSERT_THAT(mgr_->UnlockStoragePool(owner_, "p1"), IsOk());

  const std::vector<std::pair<std::string, std::function<pellix::Status()>>> refused = {
      {"unlock", [&] { return mgr_->UnlockStoragePool(owner_, "p1"); }},
      {"setup", [&] { return mgr_->SetupPassword(ctx_, "p2", std::string(kPassword)); }},
      {"change", [&] { return mgr_->UpdatePassword(ctx_, owner_, "p1", std::string(kNewPassword)); }},
      {"removal", [&] { return mgr_->DeletePassword(ctx_, owner_, "p1"); }},
      {"lock", [&] { return mgr_->LockStoragePoolDrives("p1"); }},
  };
  for (const auto& [name, op] : refused) EXPECT_THAT(op(), ErrorIs(kErrSystemBusy)) << name;
  mgr_->OnShutdown();
  EXPECT_THAT(Logs(), HasSubstr("mgr is busy, skip OnShutdown"));

  encryptor_->Release();
  ASSERT_TRUE(Idle());
  EXPECT_THAT(mgr_->SetupPassword(ctx_, "p2", std::string(kPassword)), IsOk());
  {
    std::lock_guard lock(tasks_->mu);
    EXPECT_THAT(tasks_->decrypt_passwords, IsEmpty());
  }
}

// ---- Password set-up, change and removal ----

TEST_F(ManagerTest, SetupTokenChangeAndRemoval) {
  pools_->Set("p3", State::kProvisioning);
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  EXPECT_TRUE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_THAT(mgr_->IsPasswordSet(ctx_, "p1"), IsOkAndHolds(true));
  EXPECT_THAT(mgr_->IsPasswordSet(ctx_, "p2"), IsOkAndHolds(false));
  EXPECT_THAT(mgr_->IsPasswordSet(ctx_, "p3"), ErrorIs(kErrStoragePoolNotReady));
  auto infos = mgr_->GetAllPasswordInfo(ctx_);
  ASSERT_THAT(infos, IsOk());
  ASSERT_EQ(infos->size(), 2u);  // the provisioning pool is left out
  EXPECT_EQ((*infos)[0].storage_pool_id, "p1");
  EXPECT_TRUE((*infos)[0].set);
  EXPECT_EQ((*infos)[1].storage_pool_id, "p2");
  EXPECT_FALSE((*infos)[1].set);
  // Set-up does not cache the password: a change needs an authorisation first.
  EXPECT_THAT(mgr_->UpdatePassword(ctx_, owner_, "p1", std::string(kNewPassword)), ErrorIs(kErrAuthRequired));

  auto token = mgr_->AuthByPassword("p1", std::string(kPassword));
  ASSERT_THAT(token, IsOk());
  EXPECT_THAT(mgr_->VerifyAuth("p1", *token), IsOk());

  ASSERT_THAT(mgr_->UpdatePassword(ctx_, owner_, "p1", std::string(kNewPassword)), IsOk());
  EXPECT_THAT(mgr_->SetupPassword(ctx_, "p2", std::string(kPassword)), ErrorIs(kErrSystemBusy));
  {
    std::lock_guard lock(tasks_->mu);
    EXPECT_THAT(tasks_->decrypt_passwords, ElementsAre(std::string(kPassword)));
  }
  now_ += 5;
  tasks_->Finish({.succeeded = {{"a"}, {"b"}}});
  ASSERT_TRUE(pellix::testing::Eventually([&] { return recorder_->Size() >= 2; }));
  ASSERT_TRUE(Idle());
  EXPECT_THAT(recorder_->Lines(), ElementsAre("key-updated p1 ok", "event encryptionKeyUpdated p1 by owner"));
  {
    std::lock_guard lock(tasks_->mu);
    EXPECT_THAT(tasks_->encrypt_passwords, ElementsAre(std::string(kNewPassword)));
  }
  EXPECT_THAT(mgr_->VerifyAuth("p1", *token), ErrorIs(kErrTokenRevoked));
  EXPECT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), ErrorIs(kErrInvalidPassword));
  auto new_token = mgr_->AuthByPassword("p1", std::string(kNewPassword));
  ASSERT_THAT(new_token, IsOk());

  ASSERT_THAT(mgr_->DeletePassword(ctx_, owner_, "p1"), IsOk());
  {
    std::lock_guard lock(tasks_->mu);
    EXPECT_THAT(tasks_->decrypt_passwords, ElementsAre(std::string(kPassword), std::string(kNewPassword)));
    EXPECT_EQ(tasks_->clears, 1);
  }
  tasks_->Finish({.succeeded = {{"a"}, {"b"}}});
  ASSERT_TRUE(pellix::testing::Eventually([&] { return recorder_->Size() >= 4; }));
  ASSERT_TRUE(Idle());
  EXPECT_THAT(recorder_->Lines(), ElementsAre("key-updated p1 ok", "event encryptionKeyUpdated p1 by owner", "decrypted p1 ok",
                                              "event allDrivesDecrypted p1 by owner"));
  EXPECT_THAT(mgr_->IsPasswordSet(ctx_, "p1"), IsOkAndHolds(false));
  EXPECT_FALSE(Exists(PasswordDir("p1")));
  EXPECT_THAT(mgr_->VerifyAuth("p1", *new_token), ErrorIs(kErrPasswordNotSet));
  ExpectNoSecretsLogged();
}

TEST_F(ManagerTest, ChangeCachesTheNewPasswordForLaterUnlocks) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->UpdatePassword(ctx_, owner_, "p1", std::string(kNewPassword)), IsOk());
  tasks_->Finish({.succeeded = {{"a"}}});
  ASSERT_TRUE(pellix::testing::Eventually([&] { return recorder_->Size() >= 1; }));
  ASSERT_TRUE(Idle());
  ASSERT_THAT(mgr_->UnlockStoragePool(owner_, "p1"), IsOk());
  ASSERT_TRUE(Idle());
  std::lock_guard lock(encryptor_->mu);
  ASSERT_EQ(encryptor_->unlocks.size(), 1u);
  EXPECT_EQ(encryptor_->unlocks[0].password, kNewPassword);
}

TEST_F(ManagerTest, RefusedBackgroundTaskStartsNoDecryption) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  mgr_->Stop();
  mgr_.reset();
  // A pool that takes no more work, as during shutdown.
  pellix::executor::Pool refusing({.name = "refusing", .workers = 1, .max_queued = 1});
  refusing.Stop();
  mgr_ = Build(true, &refusing, nullptr, nullptr, &refusing);
  ASSERT_TRUE(mgr_);
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  EXPECT_THAT(mgr_->UpdatePassword(ctx_, owner_, "p1", std::string(kNewPassword)), ErrorIs(pellix::executor::kStopped));
  EXPECT_THAT(mgr_->DeletePassword(ctx_, owner_, "p1"), ErrorIs(pellix::executor::kStopped));
  {
    std::lock_guard lock(tasks_->mu);
    EXPECT_THAT(tasks_->decrypt_passwords, IsEmpty()) << "no decryption left running unobserved";
  }
  // Nothing half done: the password is still the old one.
  EXPECT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  mgr_.reset();
}

TEST_F(ManagerTest, SetupRefusals) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p2", std::string(kPassword)), IsOk());
  pools_->Set("p3", State::kProvisioning);
  pools_->Set("p4", State::kProvisioned);
  pools_->SetFound("p4");
  pools_->Set("p5", State::kProvisioned);
  struct Case {
    std::string pool;
    bool protected_drives;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"p1", true, "some drives in protected state"},
      {"p3", false, "storage pool not ready"},
      {"p4", false, "storage pool is found storage"},
      {"p2", false, "password already set up"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(tasks_->mu);
      tasks_->protected_drives = c.protected_drives;
    }
    auto st = mgr_->SetupPassword(ctx_, c.pool, std::string(kPassword));
    ASSERT_FALSE(st) << c.pool;
    EXPECT_EQ(st.error().message(), c.error) << c.pool;
    // Each refusal leaves the flag clear.
    std::lock_guard lock(tasks_->mu);
    tasks_->protected_drives = false;
  }
  EXPECT_THAT(mgr_->SetupPassword(ctx_, "p5", std::string(kPassword)), IsOk());
  EXPECT_FALSE(Exists(PasswdPath("p1")));
}

TEST_F(ManagerTest, SetupWithoutDriveTasksAsksTheDisk) {
  mgr_->Stop();
  tasks_ = nullptr;
  mgr_ = Build(true);
  {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->encryptions = {{.drive_path = "/a", .status = "unencrypted"}, {.drive_path = "/b", .status = "decrypting"}};
  }
  EXPECT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), ErrorIs(kErrProtectedDrives));
  {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->encryptions.pop_back();
  }
  EXPECT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
}

TEST_F(ManagerTest, PartialDecryptionKeepsTheOldPassword) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  const std::string before = Read(PasswdPath("p1"));
  ASSERT_THAT(mgr_->UpdatePassword(ctx_, owner_, "p1", std::string(kNewPassword)), IsOk());
  tasks_->Finish({.succeeded = {{"a"}, {"b"}}, .failed = {{"c"}}});
  ASSERT_TRUE(pellix::testing::Eventually([&] { return recorder_->Size() >= 1; }));
  ASSERT_TRUE(Idle());
  EXPECT_THAT(recorder_->Lines(), ElementsAre("key-updated p1 partial decryption failed"));
  EXPECT_THAT(Logs(), HasSubstr("failed to decrypt all drives of storage pool p1: 1 of 3 drives have failed"));
  EXPECT_EQ(Read(PasswdPath("p1")), before);
  EXPECT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  std::lock_guard lock(tasks_->mu);
  EXPECT_THAT(tasks_->encrypt_passwords, IsEmpty());
}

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

TEST_F(ManagerTest, RemovalKeepsThePasswordWhileSomethingEncryptedIsLeft) {
  auto m365 = std::make_shared<FakeM365>();
  mgr_->SetM365EncryptionHandler(m365);
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());

  // The backup's own decryption fails: nothing is removed and nobody is told.
  ASSERT_THAT(mgr_->DeletePassword(ctx_, owner_, "p1"), IsOk());
  tasks_->Finish({.succeeded = {{"a"}}});
  ASSERT_TRUE(m365->done->TryPush(pellix::Fail(pellix::Error("backup decryption failed"))));
  ASSERT_TRUE(Idle());
  EXPECT_THAT(Logs(), HasSubstr("aborting password deletion for storage pool p1: backup decryption failed"));
  EXPECT_THAT(recorder_->Lines(), IsEmpty());
  EXPECT_TRUE(Exists(PasswdPath("p1")));

  // A drive was encrypted again meanwhile: the password stays.
  m365->done = std::make_shared<pellix::queue::Bounded<pellix::Status>>(1);
  ASSERT_TRUE(m365->done->TryPush(pellix::Ok()));
  ASSERT_THAT(mgr_->DeletePassword(ctx_, owner_, "p1"), IsOk());
  {
    std::lock_guard lock(tasks_->mu);
    tasks_->protected_drives = true;
  }
  tasks_->Finish({.succeeded = {{"a"}}});
  ASSERT_TRUE(Idle());
  EXPECT_THAT(Logs(), HasSubstr("password of storage pool p1 not deleted: encrypted resources still exist"));
  EXPECT_THAT(recorder_->Lines(), IsEmpty());
  EXPECT_THAT(mgr_->IsPasswordSet(ctx_, "p1"), IsOkAndHolds(true));

  // The backup's decryption ends without an outcome: its data is unaccounted for, the password stays.
  {
    std::lock_guard lock(tasks_->mu);
    tasks_->protected_drives = false;
  }
  m365->done = std::make_shared<pellix::queue::Bounded<pellix::Status>>(1);
  m365->done->Close();
  ASSERT_THAT(mgr_->DeletePassword(ctx_, owner_, "p1"), IsOk());
  tasks_->Finish({.succeeded = {{"a"}}});
  ASSERT_TRUE(Idle());
  EXPECT_THAT(Logs(), HasSubstr("aborting password deletion for storage pool p1: queue closed"));
  EXPECT_THAT(mgr_->IsPasswordSet(ctx_, "p1"), IsOkAndHolds(true));
  EXPECT_THAT(recorder_->Lines(), IsEmpty());
}

TEST_F(ManagerTest, RemovalLeavesAPasswordChangedMeanwhile) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->DeletePassword(ctx_, owner_, "p1"), IsOk());
  // The password is changed behind the removal's back: a new revision.
  now_ += 10;
  ASSERT_THAT(NewManager()->UpdatePassword("p1", kPassword, kNewPassword), IsOk());
  tasks_->Finish({.succeeded = {{"a"}}});
  ASSERT_TRUE(Idle());
  EXPECT_THAT(Logs(), HasSubstr("skip delete trigger"));
  EXPECT_THAT(mgr_->IsPasswordSet(ctx_, "p1"), IsOkAndHolds(true));
  EXPECT_THAT(recorder_->Lines(), IsEmpty());
}

TEST_F(ManagerTest, RemovalWhosePasswordFileWentMeanwhile) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->DeletePassword(ctx_, owner_, "p1"), IsOk());
  std::filesystem::remove_all(PasswordDir("p1"));
  tasks_->Finish({.succeeded = {{"a"}}});
  ASSERT_TRUE(Idle());
  EXPECT_THAT(Logs(), HasSubstr("password of storage pool p1 not deleted"));
  EXPECT_THAT(recorder_->Lines(), IsEmpty());
}

TEST_F(ManagerTest, AutomaticRemovalOnceNothingEncryptedIsLeft) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  mgr_->TryDeleteEncryptionKey("p1");
  // The removal is logged just after the file goes: wait for both.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    return !Exists(PasswdPath("p1")) &&
           Logs().find("password of storage pool p1 has been removed successfully at password delete trigger") !=
               std::string::npos;
  }));
}

// ---- Pool lock and unlock ----

TEST_F(ManagerTest, LockThenUnlockWithRightAndWrongPassword) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->LockStoragePoolDrives("p1"), IsOk());
  {
    std::lock_guard lock(encryptor_->mu);
    ASSERT_EQ(encryptor_->locks.size(), 1u);
    EXPECT_EQ(encryptor_->locks[0].storage_pool_id, "p1");
    encryptor_->pool_drives = 3;
    encryptor_->failing = {1};
  }
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_TRUE(mgr_->IsStoragePoolUnlocked("p2"));  // no password: counts as unlocked
  auto locks = mgr_->GetAllLockInfo(ctx_);
  ASSERT_THAT(locks, IsOk());
  ASSERT_EQ(locks->size(), 2u);
  EXPECT_TRUE((*locks)[0].locked);
  EXPECT_FALSE((*locks)[1].locked);

  EXPECT_THAT(mgr_->AuthByPassword("p1", "not the password"), ::testing::Not(IsOk()));
  EXPECT_THAT(mgr_->UnlockStoragePool(owner_, "p1"), ErrorIs(kErrAuthRequired));
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->UnlockStoragePool(owner_, "p1"), IsOk());
  ASSERT_TRUE(pellix::testing::Eventually([&] { return recorder_->Size() >= 5; }));
  ASSERT_TRUE(Idle());
  EXPECT_THAT(recorder_->Lines(), ElementsAre("progress p1 0/3", "progress p1 1/3", "progress p1 2/3", "unlocked p1 ok",
                                              "event allEncryptedDrivesUnlocked p1 by owner"));
  EXPECT_TRUE(mgr_->IsStoragePoolUnlocked("p1"));
  locks = mgr_->GetAllLockInfo(ctx_);
  ASSERT_THAT(locks, IsOk());
  EXPECT_FALSE((*locks)[0].locked);
  ExpectNoSecretsLogged();
}

TEST_F(ManagerTest, UnlockWhereEveryDriveFails) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->LockStoragePoolDrives("p1"), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->pool_drives = 3;
    encryptor_->right_password = "what the drives were encrypted with";
  }
  ASSERT_THAT(mgr_->UnlockStoragePool(owner_, "p1"), IsOk());
  ASSERT_TRUE(pellix::testing::Eventually([&] { return recorder_->Size() >= 2; }));
  ASSERT_TRUE(Idle());
  EXPECT_THAT(recorder_->Lines(), ElementsAre("progress p1 0/3", "unlocked p1 failed"));
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_THAT(Logs(), HasSubstr("failed to unlock all encrypted drives of storage pool p1"));
}

TEST_F(ManagerTest, UnlockOfAPoolWithoutDrives) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->UnlockStoragePool(owner_, "p1"), IsOk());
  ASSERT_TRUE(pellix::testing::Eventually([&] { return recorder_->Size() >= 3; }));
  EXPECT_THAT(recorder_->Lines(),
              ElementsAre("progress p1 0/0", "unlocked p1 ok", "event allEncryptedDrivesUnlocked p1 by owner"));
}

TEST_F(ManagerTest, ErrorListPathComesFromTheTaskManager) {
  EXPECT_EQ(mgr_->GetDriveEncryptionErrListPath("p1", "d1"), "/errors/p1/d1.log");
}

TEST_F(ManagerTest, UnlockOfAPoolThatIsNotReady) {
  pools_->Set("p3", State::kProvisioning);
  EXPECT_THAT(mgr_->UnlockStoragePool(owner_, "p3"), ErrorIs(kErrStoragePoolNotReady));
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p3"));
  EXPECT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());  // flag clear
}

TEST_F(ManagerTest, LockWithoutPasswordTouchesNothing) {
  EXPECT_THAT(mgr_->LockStoragePoolDrives("p1"), IsOk());
  EXPECT_THAT(Logs(), HasSubstr("password not set, no need to lock drives"));
  std::lock_guard lock(encryptor_->mu);
  EXPECT_THAT(encryptor_->locks, IsEmpty());
}

TEST_F(ManagerTest, FailedLockLeavesThePoolLocked) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->lock_fails = true;
  }
  EXPECT_FALSE(mgr_->LockStoragePoolDrives("p1"));
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_THAT(Logs(), HasSubstr("failed to lock encrypted drives of storage pool p1: lock failed"));
  EXPECT_THAT(mgr_->SetupPassword(ctx_, "p2", std::string(kPassword)), IsOk());  // flag clear
}

// ---- Drives on access ----

class DriveLockerTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    auto drive = drivepath::NewPathHelperFromMyDrive("ann", "docs", {.storage_pool_id = "p1"});
    ASSERT_TRUE(drive) << drive.error().message();
    drive_ = *drive;
    auto snap = drive_->ToSnapshotPath("snap-1");
    ASSERT_TRUE(snap) << snap.error().message();
    snap_ = *snap;
    pools_->AddPrefix(drive_->ServicePath(), "p1");
    ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
    ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  }
  void SetLocked(const std::string& path, bool locked) {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->locked[path] = locked;
  }
  std::size_t Unlocks() {
    std::lock_guard lock(encryptor_->mu);
    return encryptor_->unlocks.size();
  }
  std::optional<drivepath::PathHelper> drive_, snap_;
};

TEST_F(DriveLockerTest, UnlockedDrivePassesEvenOnALockedPool) {
  ASSERT_THAT(mgr_->LockStoragePoolDrives("p1"), IsOk());
  SetLocked(drive_->DriveFullPath(), false);
  EXPECT_THAT(mgr_->CheckAndUnlockDrive(ctx_, *drive_), IsOk());
  EXPECT_EQ(Unlocks(), 0u);
}

TEST_F(DriveLockerTest, LockedDriveOfALockedPoolIsRefused) {
  ASSERT_THAT(mgr_->LockStoragePoolDrives("p1"), IsOk());
  SetLocked(drive_->DriveFullPath(), true);
  EXPECT_THAT(mgr_->CheckAndUnlockDrive(ctx_, *drive_), ErrorIs(kErrStorageLocked));
  EXPECT_EQ(Unlocks(), 0u);
}

TEST_F(DriveLockerTest, LockedDriveOfAnUnlockedPoolIsMounted) {
  ASSERT_THAT(mgr_->LockDrive(ctx_, *drive_), IsOk());
  ASSERT_THAT(mgr_->LockDrive(ctx_, *snap_), IsOk());
  {
    std::lock_guard lock(encryptor_->mu);
    ASSERT_EQ(encryptor_->locks.size(), 2u);
    EXPECT_THAT(encryptor_->locks[0].drive_paths, ElementsAre(drive_->DriveFullPath()));
    EXPECT_THAT(encryptor_->locks[1].snapshot_paths, ElementsAre(snap_->DriveFullPath()));
    EXPECT_THAT(encryptor_->locks[1].drive_paths, IsEmpty());
  }
  ASSERT_THAT(mgr_->CheckAndUnlockDrive(ctx_, *drive_), IsOk());
  ASSERT_THAT(mgr_->CheckAndUnlockDrive(ctx_, *snap_), IsOk());
  std::lock_guard lock(encryptor_->mu);
  ASSERT_EQ(encryptor_->unlocks.size(), 2u);
  EXPECT_EQ(encryptor_->unlocks[0].password, kPassword);
  EXPECT_THAT(encryptor_->unlocks[0].config.drive_paths, ElementsAre(drive_->DriveFullPath()));
  EXPECT_THAT(encryptor_->unlocks[1].config.snapshot_paths, ElementsAre(snap_->DriveFullPath()));
  EXPECT_THAT(encryptor_->unlocks[1].config.drive_paths, IsEmpty());
}

TEST_F(DriveLockerTest, PoolLockSwitchesSambaOffAndOnAgain) {
  {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->encrypted_paths = {drive_->DriveFullPath(), "/not/a/drive"};
    encryptor_->lock_fails = true;
  }
  EXPECT_FALSE(mgr_->LockStoragePoolDrives("p1"));
  EXPECT_THAT(samba_->calls, ElementsAre("ann off", "ann on"));
  EXPECT_THAT(Logs(), HasSubstr("failed to get path helper from drive path (/not/a/drive)"));
}

TEST_F(DriveLockerTest, PoolNotReadyComesBeforeTheLockState) {
  pools_->Set("p1", State::kProvisioning);
  SetLocked(drive_->DriveFullPath(), false);
  EXPECT_THAT(mgr_->CheckAndUnlockDrive(ctx_, *drive_), ErrorIs(kErrStoragePoolNotReady));
  const tvpath::DrivePath v2(tvpath::ServicePath("/volume/p1/svc"), tvpath::DriveType::kPersonal, "ann");
  EXPECT_THAT(mgr_->CheckAndUnlockDriveV2(ctx_, v2), ErrorIs(kErrStoragePoolNotReady));
}

TEST_F(DriveLockerTest, SecondFormUnlocksOnlyTheSnapshotAndWaitsForTheMount) {
  const tvpath::DrivePath live(tvpath::ServicePath("/volume/p1/svc"), tvpath::DriveType::kPersonal, "ann");
  const tvpath::DrivePath snap(tvpath::ServicePath("/volume/p1/svc"), tvpath::DriveType::kPersonal, "ann", {}, "snap-1");
  SetLocked(live.String(), true);
  SetLocked(snap.SnapshotPath(), true);
  {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->v2_locked_checks = 3;  // the mount shows on the fourth look
  }
  ASSERT_THAT(mgr_->CheckAndUnlockDriveV2(ctx_, snap), IsOk());
  EXPECT_EQ(encryptor_->v2_checks.load(), 5);  // before, then four after the unlock
  {
    std::lock_guard lock(encryptor_->mu);
    ASSERT_EQ(encryptor_->unlocks.size(), 1u);
    EXPECT_THAT(encryptor_->unlocks[0].config.snapshot_paths, ElementsAre(snap.SnapshotPath()));
    EXPECT_THAT(encryptor_->unlocks[0].config.drive_paths, IsEmpty());
    EXPECT_TRUE(encryptor_->locked[live.String()]);
    // A drive that never reads unlocked still passes after the whole wait.
    encryptor_->v2_locked_checks = 1000;
  }
  encryptor_->v2_checks = 0;
  ASSERT_THAT(mgr_->CheckAndUnlockDriveV2(ctx_, live), IsOk());
  EXPECT_EQ(encryptor_->v2_checks.load(), 101);
  ASSERT_THAT(mgr_->LockStoragePoolDrives("p1"), IsOk());
  SetLocked(live.String(), true);
  EXPECT_THAT(mgr_->CheckAndUnlockDriveV2(ctx_, live), ErrorIs(kErrStorageLocked));
}

}  // namespace
}  // namespace tavix::encryption::storage

namespace tavix::encryption::storage {
namespace {

class QueriesTest : public ManagerTest {
 protected:
  static constexpr std::int64_t kGiB = 1LL << 30;

  // A personal drive of the user (empty: a removed user's drive) using `usage` bytes.
  model::PersonalDrive AddPersonal(const std::string& username, std::int64_t usage, const std::string& profile_name = "") {
    model::PersonalDrive d;
    d.storage_profile.id = tvorm::NewUuid();
    d.storage_profile.name = profile_name.empty() ? username + "-profile" : profile_name;
    d.storage_profile.storage_pool_id = "p1";
    if (!username.empty()) {
      d.user.id = tvorm::NewUuid();
      d.user.username = username;
    }
    d.usage = usage;
    drives_->personal.push_back(d);
    return d;
  }
  model::SharedDrive AddShared(const std::string& name, std::optional<std::int64_t> usage) {
    model::SharedDrive d;
    d.id = tvorm::NewUuid();
    d.name = name;
    d.usage = usage;
    drives_->shared.push_back(d);
    return d;
  }
  void Record(const model::PersonalDrive& d, const std::string& status, model::EncryptionError err = {}) {
    std::lock_guard lock(tasks_->mu);
    tasks_->records.personal.push_back({.status = status, .error = err, .policy_id = tvorm::ToString(d.storage_profile.id)});
  }
  void Record(const model::SharedDrive& d, const std::string& status) {
    std::lock_guard lock(tasks_->mu);
    tasks_->records.shared.push_back({.status = status, .shared_drive_id = tvorm::ToString(d.id)});
  }
  static std::string Id(const model::PersonalDrive& d) { return tvorm::ToString(d.storage_profile.id); }
  static std::string Id(const model::SharedDrive& d) { return tvorm::ToString(d.id); }
};

TEST_F(QueriesTest, EstimatesAreThirtySecondsPerGiB) {
  const std::string gib = Id(AddPersonal("ann", kGiB));
  const std::string small = Id(AddPersonal("bob", 100LL << 20));
  const std::string empty = Id(AddPersonal("cid", 0));
  const std::string team = Id(AddShared("Team", 2 * kGiB));
  const std::string unmeasured = Id(AddShared("Fresh", std::nullopt));
  using std::chrono::seconds;
  struct Case {
    std::vector<std::string> personal, shared;
    seconds want;
  };
  const std::vector<Case> cases = {
      {{gib}, {}, seconds(30)},      {{small}, {}, seconds(2)}, {{empty}, {}, seconds(0)},
      {{gib, gib}, {}, seconds(60)}, {{}, {}, seconds(0)},      {{gib, small}, {team, unmeasured}, seconds(92)},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(mgr_->GetEstimationTime(ctx_, c.personal, c.shared), IsOkAndHolds(c.want)) << c.want.count();
  }
  EXPECT_EQ(mgr_->GetEstimationTime(ctx_, {"no-such-profile"}, {}).error().message(), "personal drive not found");
  EXPECT_EQ(mgr_->GetEstimationTime(ctx_, {}, {gib}).error().message(), "shared drive not found");
}

TEST_F(QueriesTest, ListingHoldsDrivesThatTookPartInEncryption) {
  const auto ann = AddPersonal("ann", 5);
  const auto bob = AddPersonal("bob", 6);
  const auto cid = AddPersonal("cid", 7);
  AddPersonal("never", 8);
  const auto team = AddShared("Team", 9);
  drives_->identity_first_names[tvorm::ToString(ann.user.id)] = "Ann";
  Record(ann, "encrypted");
  Record(bob, "unencrypted");  // cleared: left out
  model::EncryptionError err{.code = "E_INSUFFICIENT_SPACE"};
  Record(cid, "unencrypted", err);  // kept while its error is recorded
  Record(team, "encrypting");

  auto all = mgr_->GetStorageEncryption(ctx_, true);
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->personal.size(), 2u);
  EXPECT_EQ(all->personal[0].user.username, "ann");
  EXPECT_EQ(all->personal[0].user.first_name, "Ann");
  EXPECT_EQ(all->personal[0].status, "encrypted");
  EXPECT_EQ(all->personal[0].storage_usage, 5);
  // The identity service does not know cid: listed as stored.
  EXPECT_EQ(all->personal[1].user.username, "cid");
  EXPECT_EQ(all->personal[1].user.first_name, "");
  EXPECT_EQ(all->personal[1].error.code, "E_INSUFFICIENT_SPACE");
  ASSERT_EQ(all->shared.size(), 1u);
  EXPECT_EQ(all->shared[0].shared_drive.name, "Team");
  EXPECT_EQ(all->shared[0].storage_usage, 9);
  EXPECT_THAT(drives_->flushes, ElementsAre(true));

  // A record whose drive is gone fails the whole listing.
  drives_->shared.clear();
  EXPECT_EQ(mgr_->GetStorageEncryption(ctx_, false).error().message(), "shared drive not found");
}

TEST_F(QueriesTest, QueryByWebPath) {
  const auto ann = AddPersonal("ann", 5);
  AddPersonal("bob", 6);
  Record(ann, "encrypted");
  auto ann_path = drivepath::NewPathHelperFromMyDrive("ann", "", {.storage_pool_id = "p1"});
  auto bob_path = drivepath::NewPathHelperFromMyDrive("bob", "", {.storage_pool_id = "p1"});
  ASSERT_TRUE(ann_path && bob_path);
  std::map<std::string, drivepath::PathHelper> paths{{"/mydrive/ann", *ann_path}, {"/mydrive/bob", *bob_path}};
  auto got = mgr_->QueryStorageEncryption(ctx_, paths);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->personal.size(), 2u);
  ASSERT_TRUE(got->personal["/mydrive/ann"].has_value());
  EXPECT_EQ(got->personal["/mydrive/ann"]->status, "encrypted");
  EXPECT_FALSE(got->personal["/mydrive/bob"].has_value());  // no record: null

  auto trash = drivepath::NewPathHelperFromMyDriveTrash("ann", "", {.storage_pool_id = "p1"});
  ASSERT_TRUE(trash) << trash.error().message();
  paths.emplace("/trash/ann", *trash);
  EXPECT_EQ(mgr_->QueryStorageEncryption(ctx_, paths).error().message(), "invalid path");
}

}  // namespace
}  // namespace tavix::encryption::storage

namespace tavix::encryption::storage {
namespace {

const pellix::Sentinel kErrRefusedByTasks{"encrypted already", pellix::Kind::kConflict};

// A shared-drive change feed the test publishes on.
// A clock whose sleeps really wait, until ctx ends or `limit` has passed; a sleep ended
// by its context lingers a little before it returns, as a busy thread would.
class BlockingClock final : public pellix::clock::Clock {
 public:
  pellix::clock::TimePoint Now() const override { return pellix::clock::TimePoint{}; }
  bool Sleep(const pellix::Context& ctx, pellix::clock::Duration) override {
    sleeping = true;
    const bool slept = ctx.SleepFor(limit);
    if (!slept) {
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

class FakeFeed final : public pellix::observer::subject::Observable<shareddrive::event::Event> {
 public:
  void Register(pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> s) override { subs.push_back(s); }
  void Unregister(const pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>& s) override {
    std::erase_if(subs, [&](const auto& x) { return x->ID() == s->ID(); });
  }
  void Publish(const shareddrive::event::Event& e) {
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
  std::optional<pellix::Error> failure;
  pellix::Result<bool> IsMigrationCompleted(const std::string& pool) override {
    std::lock_guard lock(mu);
    auto it = completed.find(pool);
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
    runs.push_back("snapshot " + snapshot.DriveFullPath() + " " + password);
    if (failure) return pellix::Fail(*failure);
    return pellix::Ok();
  }
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu);
    return runs;
  }
};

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
    ASSERT_TRUE(Idle());
  }
  bool LinesReach(std::size_t n) {
    return pellix::testing::Eventually([&] { return recorder_->Size() >= n; });
  }
  static BatchDrive Failed(std::string id, std::string code) {
    return BatchDrive{.id = std::move(id), .error = {.code = std::move(code)}};
  }
};

// ---- Drive encryption and decryption requests ----

TEST_F(RequestsTest, EncryptionIsHandedOverAndReportedWhenTheBatchEnds) {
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
  EXPECT_THAT(recorder_->Lines(), IsEmpty());

  tasks_->Finish({.succeeded = {{"prof-a"}}, .failed = {Failed("drive-b", "E_INSUFFICIENT_SPACE")}});
  ASSERT_TRUE(LinesReach(3));
  EXPECT_THAT(recorder_->Lines(), ElementsAre("encrypt p1 1/1", "encrypted [prof-a] by owner", "encrypt failed [drive-b] by owner"));
  ExpectNoSecretsLogged();
}

// A task manager whose batches end only once their drive runs, queued on the engine's
// pool, have run. Runs are queued when the test launches them.
class EngineDriveTasks final : public DriveTasks {
 public:
  explicit EngineDriveTasks(pellix::executor::Pool& engine) : runs_(engine) {}

  // Queues the run of every batch started so far.
  void Launch() {
    std::lock_guard lock(mu_);
    for (auto& [id, ch] : pending_) {
      ASSERT_THAT(runs_.Go([id, ch](const pellix::Context&) { (void)ch->TryPush(BatchResult{.succeeded = {{.id = id}}}); }),
                  IsOk());
    }
    pending_.clear();
  }
  void Stop() { runs_.Stop(); }

  pellix::Result<DriveEncryptionRecords> GetDriveEncryptions(const pellix::Context&) override { return DriveEncryptionRecords{}; }
  pellix::Result<bool> HasProtectedDrives(const pellix::Context&, const std::string&) override { return false; }
  pellix::Result<bool> HasUnencryptedWithErrDrives(const pellix::Context&, const std::string&) override { return false; }
  pellix::Result<DecryptionStart> DecryptAllDrives(const pellix::Context&, const std::string&, const std::string&) override {
    return pellix::Fail(pellix::Error("not used"));
  }
  pellix::Result<BatchWait> EncryptDrives(const pellix::Context&, const std::string&, const std::string&,
                                          const std::vector<std::string>& profiles, const std::vector<std::string>&) override {
    auto ch = std::make_shared<pellix::queue::Bounded<BatchResult>>(1);
    {
      std::lock_guard lock(mu_);
      pending_.emplace_back(profiles.at(0), ch);
    }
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
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<pellix::queue::Bounded<BatchResult>>>> pending_;
  pellix::executor::TaskGroup runs_;
};

class SharedEngineTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    mgr_->Stop();
    mgr_ = Build(true, &engine_, nullptr, engine_tasks_);
    ASSERT_NE(mgr_, nullptr);
    ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
    ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  }
  void TearDown() override {
    // The manager and the runs go before the pool they run on.
    if (mgr_) mgr_->Stop();
    mgr_.reset();
    engine_tasks_->Stop();
  }
  pellix::executor::Pool engine_{{.name = "engine", .workers = 2}};
  std::shared_ptr<EngineDriveTasks> engine_tasks_ = std::make_shared<EngineDriveTasks>(engine_);
};

TEST_F(SharedEngineTest, MoreWaitingBatchesThanEngineWorkersStillRun) {
  const std::vector<std::string> profiles{"prof-a", "prof-b", "prof-c", "prof-d"};
  for (const auto& p : profiles) ASSERT_THAT(mgr_->EncryptDrives(ctx_, owner_, "p1", {p}, {}), IsOk()) << p;
  engine_tasks_->Launch();
  EXPECT_TRUE(pellix::testing::Eventually(
      [this] {
        const auto lines = recorder_->Lines();
        return std::count(lines.begin(), lines.end(), "encrypt p1 1/0") == 4;
      },
      std::chrono::seconds(5)))
      << ::testing::PrintToString(recorder_->Lines());
}

TEST_F(RequestsTest, RefusedRequestsReachNothingAndLeaveTheFlagClear) {
  pools_->Set("p3", State::kProvisioning);
  pools_->Set("p4", State::kProvisioned);
  pools_->SetFound("p4");
  pools_->Set("p5", State::kProvisioned);  // no password cached
  struct Case {
    std::string name, pool;
    bool refuse_in_tasks;
    std::string error;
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
  EXPECT_THAT(mgr_->SetupPassword(ctx_, "p2", std::string(kPassword)), IsOk()) << "flag clear";
  EXPECT_THAT(recorder_->Lines(), IsEmpty());
}

TEST_F(RequestsTest, RequestsWhileALongOperationRunsAreBusy) {
  HoldBusy();
  EXPECT_THAT(mgr_->EncryptDrives(ctx_, owner_, "p1", {"prof-a"}, {}), ErrorIs(kErrSystemBusy));
  EXPECT_THAT(mgr_->DecryptDrives(ctx_, owner_, "p1", {"prof-a"}, {}), ErrorIs(kErrSystemBusy));
  EXPECT_THAT(mgr_->ClearDriveEncryptionErrors(ctx_, owner_, "p1", {"prof-a"}, {}), ErrorIs(kErrSystemBusy));
  Release();
  EXPECT_THAT(tasks_->Calls(), IsEmpty());
}

TEST_F(RequestsTest, DecryptingTheLastDrivesRemovesThePasswordInsteadOfTheBatchReports) {
  ASSERT_THAT(mgr_->DecryptDrives(ctx_, owner_, "p1", {"prof-a"}, {"drive-b"}), IsOk());
  EXPECT_EQ(tasks_->Calls()[0].op, "decrypt");
  tasks_->Finish({.succeeded = {{"prof-a"}, {"drive-b"}}});
  ASSERT_TRUE(LinesReach(2));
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
  tasks_->Finish({.failed = {Failed("prof-a", "E_INTERNAL")}});
  ASSERT_TRUE(LinesReach(2));
  ASSERT_TRUE(Idle());
  EXPECT_THAT(recorder_->Lines(), ElementsAre("decrypt p1 0/1", "decrypt failed [prof-a] by owner"));
  EXPECT_THAT(mgr_->IsPasswordSet(ctx_, "p1"), IsOkAndHolds(true));
  std::lock_guard lock(tasks_->mu);
  EXPECT_GE(tasks_->protected_checks, 1) << "the removal check ran";
}

TEST_F(RequestsTest, DecryptionEndingWhileBusyIsReportedWithoutTheRemovalCheck) {
  ASSERT_THAT(mgr_->DecryptDrives(ctx_, owner_, "p1", {"prof-a"}, {}), IsOk());
  HoldBusy();
  tasks_->Finish({.succeeded = {{"prof-a"}}});
  ASSERT_TRUE(LinesReach(2));
  EXPECT_THAT(recorder_->Lines(), ElementsAre("decrypt p1 1/0", "decrypted [prof-a] by owner"));
  Release();
  EXPECT_THAT(mgr_->IsPasswordSet(ctx_, "p1"), IsOkAndHolds(true));
}

TEST_F(RequestsTest, ABatchEndingWithoutResultAfterStopReportsNothing) {
  ASSERT_THAT(mgr_->EncryptDrives(ctx_, owner_, "p1", {"prof-a"}, {}), IsOk());
  mgr_->Stop();  // the waiting task ends and is joined
  tasks_->Finish({.succeeded = {{"prof-a"}}});
  EXPECT_THAT(recorder_->Lines(), IsEmpty());
}

TEST_F(RequestsTest, ClearingTheLastErrorsLetsThePasswordGo) {
  {
    std::lock_guard lock(tasks_->mu);
    tasks_->with_err = true;
  }
  ASSERT_THAT(mgr_->ClearDriveEncryptionErrors(ctx_, owner_, "p1", {"prof-a"}, {"drive-b"}), IsOk());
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
  EXPECT_THAT(mgr_->ClearDriveEncryptionErrors(ctx_, owner_, "p1", {"prof-a"}, {}), ErrorIs(kErrRefusedByTasks));
  // A pool without a password: cleared, and the follow-up finds nothing to remove.
  pools_->Set("p3", State::kProvisioning);
  EXPECT_THAT(mgr_->ClearDriveEncryptionErrors(ctx_, owner_, "p3", {"prof-a"}, {}), IsOk());
  ASSERT_TRUE(Idle());
  EXPECT_THAT(recorder_->Lines(), IsEmpty());
  EXPECT_THAT(Logs(), ::testing::Not(HasSubstr("failed to get password revision for pool p3")));
}

// ---- Shared-drive deletion ----

class SharedDriveDeletedTest : public RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    mgr_->OnSharedDriveDeleted(feed_);
  }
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
    checks = tasks_->protected_checks;
  }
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
  Delete("p1");
  {
    std::lock_guard lock(tasks_->mu);
    EXPECT_EQ(tasks_->protected_checks, 11) << "one attempt and ten retries";
  }
  auto sleeps = clock_.Sleeps();
  ASSERT_EQ(sleeps.size(), 10u);
  EXPECT_GE(sleeps[0], std::chrono::milliseconds(250));
  EXPECT_LE(sleeps[0], std::chrono::milliseconds(750));
  for (const auto& d : sleeps) EXPECT_LE(d, std::chrono::seconds(60));
  EXPECT_THAT(Logs(), HasSubstr("execute post function of delete shared drive: "));
  EXPECT_THAT(Logs(), HasSubstr("failed: check and delete pool p1 password failed: check protected drives failed: records unreadable"));
  EXPECT_TRUE(Exists(PasswdPath("p1")));
}

TEST_F(SharedDriveDeletedTest, StopWaitsForARetryInProgressAndLaterCallsDoNothing) {
  BlockingClock clock;
  mgr_->Stop();
  mgr_ = Build(true, nullptr, &clock);
  mgr_->OnSharedDriveDeleted(feed_);
  ASSERT_EQ(feed_.subs.size(), 1u);
  auto subscriber = feed_.subs[0];
  {
    std::lock_guard lock(tasks_->mu);
    tasks_->protected_fails = true;
    tasks_->protected_checks = 0;
  }
  std::thread publisher([this] { Delete("p1"); });
  pellix::testing::JoinGuard join(publisher, [this] { if (mgr_) mgr_->Stop(); });
  ASSERT_TRUE(clock.Sleeping());
  mgr_->Stop();
  EXPECT_TRUE(clock.cancelled);
  EXPECT_THAT(Logs(), HasSubstr("execute post function of delete shared drive: ")) << "the call ended before Stop returned";
  mgr_.reset();
  publisher.join();

  // A call that reaches the subscriber after the manager is gone returns at once.
  shareddrive::event::Event e;
  e.action = shareddrive::event::kDelete;
  e.shared_drive.storage_pool_id = "p1";
  subscriber->Invoke(e);
  std::lock_guard lock(tasks_->mu);
  EXPECT_EQ(tasks_->protected_checks, 1);
}

TEST_F(SharedDriveDeletedTest, AStoppedManagerLeavesTheFeed) {
  ASSERT_EQ(feed_.subs.size(), 1u);
  mgr_->Stop();
  EXPECT_TRUE(feed_.subs.empty());
}

// ---- Pool readiness and personal-drive removal ----

class PoolLifeTest : public RequestsTest {
 protected:
  void Ready(const std::string& pool) { mgr_->OnStoragePoolReady()(ctx_, {.id = pool}); }
  std::size_t Locks() {
    std::lock_guard lock(encryptor_->mu);
    return encryptor_->locks.size();
  }
};

TEST_F(PoolLifeTest, ReadyWithoutPasswordOnlyLeavesTheUnlockedSet) {
  Ready("p2");
  EXPECT_THAT(Logs(), HasSubstr("storage pool p2's password is not set, skip ready event handle"));
  EXPECT_EQ(Locks(), 0u);
  EXPECT_THAT(recorder_->Lines(), IsEmpty());
}

TEST_F(PoolLifeTest, ReadyWithTheCachedPasswordStaysUnlocked) {
  ASSERT_THAT(mgr_->LockStoragePoolDrives("p1"), IsOk());
  ASSERT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  Ready("p1");
  EXPECT_TRUE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_THAT(Logs(), HasSubstr("storage pool p1 is unlocked"));
  EXPECT_EQ(Locks(), 1u) << "only the lock made above";
}

TEST_F(PoolLifeTest, ReadyWithoutCachedPasswordIsLockedAndReported) {
  mgr_->OnStoragePoolNotReady()(ctx_, {.id = "p1"});
  EXPECT_THAT(Logs(), HasSubstr("storage pool p1 is not ready now, set state to locked"));
  EXPECT_THAT(mgr_->GetEncryptionKey("p1"), ErrorIs(kErrAuthRequired)) << "cache entry dropped";
  Ready("p1");
  EXPECT_EQ(Locks(), 1u);
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_THAT(recorder_->Lines(), ElementsAre("locked p1", "event allEncryptedDrivesLocked p1 by "));
  EXPECT_THAT(Logs(), HasSubstr("storage pool p1 has been locked successfully"));
  EXPECT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk()) << "no longer locking";
}

TEST_F(PoolLifeTest, ReadyWithDrivesAwaitingMigrationIsLockedDespiteTheCache) {
  auto migrations = std::make_shared<FakeMigrations>();
  migrations->completed["p1"] = false;
  mgr_->SetMigrations(migrations);
  Ready("p1");
  EXPECT_THAT(Logs(), HasSubstr("encrypted drive(s) need migration, lock storage pool p1"));
  EXPECT_EQ(Locks(), 1u);
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_THAT(mgr_->GetEncryptionKey("p1"), ErrorIs(kErrAuthRequired));
}

// A clock whose sleeps return at once and run a step the test gives.
class SteppingClock final : public pellix::clock::Clock {
 public:
  pellix::clock::TimePoint Now() const override { return now; }
  bool Sleep(const pellix::Context&, pellix::clock::Duration d) override {
    now += d;
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
    return true;
  }
  pellix::clock::TimePoint now{};
  int sleeps = 0;
  std::function<void(int)> on_sleep;
};

TEST_F(PoolLifeTest, StopEndsTheLockRetryAtOnce) {
  BlockingClock clock;
  mgr_->Stop();
  mgr_ = Build(true, nullptr, &clock);  // nothing cached: the pool must lock
  {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->lock_fails = true;
  }
  std::thread ready([this] { Ready("p1"); });  // the readiness manager's context never ends
  pellix::testing::JoinGuard join(ready, [this] { mgr_->Stop(); });
  ASSERT_TRUE(clock.Sleeping());
  mgr_->Stop();
  ready.join();
  EXPECT_TRUE(clock.cancelled) << "the back-off sleep ends with the manager";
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
    encryptor_->hold = true;
  }
  ASSERT_THAT(mgr_->UnlockStoragePool(owner_, "p2"), IsOk());  // holds the flag
  std::vector<std::string> auth_while_locking;
  clock.on_sleep = [&](int n) {
    auto token = mgr_->AuthByPassword("p1", std::string(kPassword));
    auth_while_locking.push_back(token ? "ok" : token.error().message());
    if (n == 3) {
      encryptor_->Release();
      ASSERT_TRUE(Idle());
    }
  };
  Ready("p1");
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_THAT(auth_while_locking, ElementsAre("system is busy", "system is busy", "system is busy"));
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_THAT(Logs(), HasSubstr("storage pool p1 has been locked successfully"));
}

TEST_F(PoolLifeTest, ALockThatKeepsFailingLeavesThePoolLocking) {
  {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->lock_fails = true;
  }
  mgr_->OnStoragePoolNotReady()(ctx_, {.id = "p1"});
  Ready("p1");
  EXPECT_EQ(Locks(), 11u);
  EXPECT_EQ(clock_.Sleeps().size(), 10u);
  EXPECT_THAT(Logs(), HasSubstr("failed to lock storage pool p1 at pool ready: lock failed"));
  EXPECT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), ErrorIs(kErrSystemBusy));
  EXPECT_THAT(recorder_->Lines(), IsEmpty());
}

TEST_F(PoolLifeTest, RemovedPoolForgetsItsPasswordUnlessBusy) {
  HoldBusy();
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
  auto removed = mgr_->OnPersonalDriveRemoved();
  model::Policy profile;
  profile.storage_pool_id = "p1";
  const pellix::Error failed("deletion failed");
  // A failed deletion or a drive without user changes nothing.
  EXPECT_THAT(removed("ann", profile, false, &failed), IsOk());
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
  auto st = removed("ann", profile, false, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "check and delete pool p1 password failed: check protected drives failed: records unreadable");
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
    pools_->AddPrefix("/volume/p1/svc", "p1");
    auto snap = drivepath::NewPathHelperFromMyDrive("ann", "", {.storage_pool_id = "p1"});
    ASSERT_TRUE(snap) << snap.error().message();
    auto s = snap->ToSnapshotPath("snap-1");
    ASSERT_TRUE(s) << s.error().message();
    snapshot_ = *s;
    pools_->AddPrefix(snapshot_->ServicePath(), "p1");
  }
  std::shared_ptr<FakeMigrations> migrations_ = std::make_shared<FakeMigrations>();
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
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p2", std::string(kNewPassword)), IsOk());  // not authorised
  pools_->Set("p5", State::kProvisioned);
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p5", std::string(kNewPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p5", std::string(kNewPassword)), IsOk());
  ASSERT_THAT(mgr_->LockStoragePoolDrives("p5"), IsOk());  // authorised, still locked
  {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->encrypted_pools = std::vector<std::string>{"p3", "p2", "p5", "p1"};
  }
  ASSERT_THAT(mgr_->StartDriveMigration(), IsOk());
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Logs().find("drive migrations of storage pool p1 is completed") != std::string::npos; }));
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
  EXPECT_THAT(mgr_->StartDriveSnapshotMigration(*snapshot_), ErrorIs(kErrSystemBusy));
  ASSERT_THAT(mgr_->StartDriveMigration(), IsOk());
  ASSERT_TRUE(pellix::testing::Eventually(
      [&] { return Logs().find("failed to set busy while migrating storage pool p1") != std::string::npos; }));
  Release();
  EXPECT_THAT(migrations_->Runs(), IsEmpty());
}

TEST_F(MigrationStartTest, SnapshotMigration) {
  ASSERT_THAT(mgr_->StartDriveSnapshotMigration(*snapshot_), IsOk());
  EXPECT_THAT(migrations_->Runs(), ElementsAre("snapshot " + snapshot_->DriveFullPath() + " " + std::string(kPassword)));
  EXPECT_THAT(Logs(), HasSubstr(fmt::format("snapshot {} migration is completed", snapshot_->DriveFullPath())));

  migrations_->failure = pellix::Error(kErrRefusedByTasks);
  EXPECT_THAT(mgr_->StartDriveSnapshotMigration(*snapshot_), ErrorIs(kErrRefusedByTasks));
  EXPECT_THAT(Logs(), HasSubstr(fmt::format("failed to migrate drive snapshot: {}: encrypted already", snapshot_->DriveFullPath())));
  migrations_->failure.reset();

  // Authorised but locked.
  ASSERT_THAT(mgr_->LockStoragePoolDrives("p1"), IsOk());
  auto st = mgr_->StartDriveSnapshotMigration(*snapshot_);
  ASSERT_THAT(st, ErrorIs(kErrStorageLocked));
  EXPECT_EQ(st.error().message(), "migration: storage locked");
  // Nothing cached.
  mgr_->OnStoragePoolNotReady()(ctx_, {.id = "p1"});
  EXPECT_THAT(mgr_->StartDriveSnapshotMigration(*snapshot_), ErrorIs(kErrAuthRequired));
  // A path under no pool, and a read-only pool found on the installed disks.
  auto elsewhere = drivepath::NewPathHelperFromFullPath("/nowhere/at/all");
  if (elsewhere) {
    auto bad = mgr_->StartDriveSnapshotMigration(*elsewhere);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), StartsWith("parse service path: "));
  }
  pools_->SetFound("p1");
  EXPECT_EQ(mgr_->StartDriveSnapshotMigration(*snapshot_).error().message(), "storage pool is found storage");
  EXPECT_EQ(migrations_->Runs().size(), 2u);
}

}  // namespace
}  // namespace tavix::encryption::storage
