#include "internal/encryption/storage/manager_fixture_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavix::encryption::storage {
namespace {

using namespace managertest;  // NOLINT(google-build-using-namespace)

// ---- Construction, start-up and shutdown ----

TEST_F(ManagerTest, NewFailsOnUnreadableTokenKeys) {
  const auto deps = [this] {
    return Deps{.pools = pools_,
                .encryptor = encryptor_,
                .drive_tasks = tasks_,
                .drives = drives_,
                .notices = recorder_,
                .events = recorder_,
                .drive_events = recorder_,
                .samba = samba_,
                .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_writer_)};
  };
  Settings bad = Config(true);
  bad.token.private_key = (dir_.path() / "missing.pem").string();
  auto mgr = New(bad, deps());
  EXPECT_FALSE(mgr);
  EXPECT_THAT(Logs(), HasSubstr("failed to create encryption auth service: "));

  Settings no_lifetime = Config(true);
  no_lifetime.token.expiration = std::chrono::seconds(0);
  EXPECT_FALSE(New(no_lifetime, deps()));
}

// A manager without one of its collaborators is not made; the failure names the member,
// so a start wired without it fails.
TEST_F(ManagerTest, NewRefusesAMissingCollaboratorByName) {
  struct Case {
    std::string member;
    std::function<void(Deps&)> drop;
  };
  const std::vector<Case> cases = {
      {"pools", [](Deps& d) { d.pools.reset(); }},
      {"encryptor", [](Deps& d) { d.encryptor.reset(); }},
      {"drives", [](Deps& d) { d.drives.reset(); }},
      {"notices", [](Deps& d) { d.notices.reset(); }},
      {"events", [](Deps& d) { d.events.reset(); }},
      {"drive_events", [](Deps& d) { d.drive_events.reset(); }},
      {"samba", [](Deps& d) { d.samba.reset(); }},
  };
  for (const auto& c : cases) {
    Deps d{.pools = pools_,
           .encryptor = encryptor_,
           .drive_tasks = tasks_,
           .drives = drives_,
           .notices = recorder_,
           .events = recorder_,
           .drive_events = recorder_,
           .samba = samba_};
    c.drop(d);
    auto mgr = New(Config(false), std::move(d));
    ASSERT_FALSE(mgr) << c.member;
    EXPECT_THAT(mgr.error().message(), HasSubstr("encryption::storage::Deps." + c.member + " is required"));
  }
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

TEST_F(ManagerTest, ASavedCacheThatDoesNotOpenWithTheDeviceKeyLeavesThePoolLocked) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  mgr_->OnShutdown();
  mgr_->Stop();
  Write(DeviceKeyFile(), std::string(32, 'x'));  // the device key file was replaced

  mgr_ = Build(true);
  mgr_->Init();
  EXPECT_THAT(Logs(), HasSubstr("saved password cache discarded: it does not open with this device's key"));
  EXPECT_FALSE(mgr_->IsStoragePoolUnlocked("p1"));
  EXPECT_THAT(mgr_->UnlockStoragePool(owner_, "p1"), ErrorIs(kErrAuthRequired));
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
  FinishCall(2, {.succeeded = {{"profile-1"}, {"drive-1"}}});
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
  FinishCall(2, {.succeeded = {{"profile-1"}, {"drive-1"}}});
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

// A change is reported once its drives are encrypted again, with what really happened:
// a change stopped part-way leaves no drive plain that can be encrypted again with the
// unchanged password.
TEST_F(ManagerTest, ChangeReportsTheOutcomeOfTheEncryptionAgain) {
  struct Case {
    std::string name;
    BatchResult decryption;
    // The encryption that follows: its password, drives and outcome.
    std::string_view encrypt_password;
    std::vector<std::string> profiles, shared;
    BatchResult encryption;
    std::vector<std::string> lines;
    std::string_view password_after;
  };
  const BatchDrive profile{.id = "profile-1"}, drive{.id = "drive-1"}, other{.id = "drive-2"};
  const std::vector<Case> cases = {
      {"every drive encrypted again", {.succeeded = {profile, drive}}, kNewPassword, {"profile-1"}, {"drive-1"},
       {.succeeded = {profile, drive}}, {"key-updated {} ok", "event encryptionKeyUpdated {} by owner"}, kNewPassword},
      {"one drive not encrypted again", {.succeeded = {profile, drive}}, kNewPassword, {"profile-1"}, {"drive-1"},
       {.succeeded = {profile}, .failed = {drive}}, {"key-updated {} ok, 1 failed", "event encryptionKeyUpdated {} by owner"},
       kNewPassword},
      {"partial decryption put back", {.succeeded = {profile}, .failed = {drive}}, kPassword, {"profile-1"}, {},
       {.succeeded = {profile}}, {"key-updated {} partial decryption failed, 1 restored, 0 not"}, kPassword},
      {"partial decryption partly put back", {.succeeded = {profile, drive}, .failed = {other}}, kPassword, {"profile-1"},
       {"drive-1"}, {.succeeded = {profile}, .failed = {drive}},
       {"key-updated {} partial decryption failed, 1 restored, 1 not"}, kPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pool, drive tasks and recorder per case.
    const std::string pool = "case-" + std::to_string(&c - cases.data());
    pools_->Set(pool, State::kProvisioned);
    mgr_->Stop();
    tasks_ = std::make_shared<FakeDriveTasks>();
    recorder_ = std::make_shared<Recorder>();
    mgr_ = Build(true);
    ASSERT_THAT(mgr_->SetupPassword(ctx_, pool, std::string(kPassword)), IsOk());
    ASSERT_THAT(mgr_->AuthByPassword(pool, std::string(kPassword)), IsOk());
    const std::string before = Read(PasswdPath(pool));

    ASSERT_THAT(mgr_->UpdatePassword(ctx_, owner_, pool, std::string(kNewPassword)), IsOk());
    tasks_->Finish(c.decryption);
    ASSERT_TRUE(pellix::testing::Eventually([&] { return tasks_->Calls().size() >= 2; }));
    const auto encrypt = tasks_->Calls()[1];
    EXPECT_EQ(encrypt.op, "encrypt");
    EXPECT_EQ(encrypt.password, c.encrypt_password);
    EXPECT_THAT(encrypt.profiles, ::testing::ElementsAreArray(c.profiles));
    EXPECT_THAT(encrypt.shared, ::testing::ElementsAreArray(c.shared));
    // Nothing is told and the flag is kept while the drives are encrypted again.
    EXPECT_THAT(recorder_->Lines(), IsEmpty());
    EXPECT_THAT(mgr_->SetupPassword(ctx_, "p2", std::string(kPassword)), ErrorIs(kErrSystemBusy));

    tasks_->Finish(c.encryption);
    ASSERT_TRUE(pellix::testing::Eventually([&] { return recorder_->Size() >= c.lines.size(); }));
    ASSERT_TRUE(Idle());
    std::vector<std::string> lines;
    for (const auto& l : c.lines) lines.push_back(fmt::format(fmt::runtime(l), pool));
    EXPECT_THAT(recorder_->Lines(), ::testing::ElementsAreArray(lines));
    EXPECT_THAT(mgr_->AuthByPassword(pool, std::string(c.password_after)), IsOk());
    if (c.password_after == kPassword) {
      EXPECT_EQ(Read(PasswdPath(pool)), before);
    }
    ExpectNoSecretsLogged();
  }
}

TEST_F(ManagerTest, PartialDecryptionIsLogged) {
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->UpdatePassword(ctx_, owner_, "p1", std::string(kNewPassword)), IsOk());
  tasks_->Finish({.succeeded = {{"a"}, {"b"}}, .failed = {{"c"}}});
  FinishCall(2, {.succeeded = {{"a"}, {"b"}}});
  ASSERT_TRUE(pellix::testing::Eventually([&] { return recorder_->Size() >= 1; }));
  ASSERT_TRUE(Idle());
  EXPECT_THAT(Logs(), HasSubstr("failed to decrypt all drives of storage pool p1: 1 of 3 drives have failed"));
  EXPECT_THAT(Logs(), HasSubstr("2 decrypted drives of storage pool p1 have been encrypted again with the unchanged password"));
}

TEST_F(ManagerTest, RemovalKeepsThePasswordWhileSomethingEncryptedIsLeft) {
  auto m365 = std::make_shared<FakeM365>();
  mgr_->SetM365EncryptionHandler(m365);
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());

  // The backup's own decryption fails: nothing is removed and nobody is told.
  ASSERT_THAT(mgr_->DeletePassword(ctx_, owner_, "p1"), IsOk());
  ASSERT_TRUE(m365->done->TryPush(pellix::Fail(pellix::Error("backup decryption failed"))));
  tasks_->Finish({.succeeded = {{"a"}}});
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

// A removal holds the busy flag while it waits for the backup's decryption: a wait without
// end would answer "system is busy" to every request until the daemon stops.
TEST_F(ManagerTest, RemovalWaitsForMicrosoft365AtMostTheSetTime) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds setting;
    std::chrono::nanoseconds waited;
  };
  const std::vector<Case> cases = {
      {"the default", std::chrono::nanoseconds(0), std::chrono::minutes(10)},
      {"a set time", std::chrono::minutes(3), std::chrono::minutes(3)},
      {"a time that is not positive", -std::chrono::minutes(1), std::chrono::minutes(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pool = "case-" + std::to_string(&c - cases.data());
    pools_->Set(pool, State::kProvisioned);
    mgr_->Stop();
    m365_wait_ = c.setting;
    pellix::clock::FakeClock clock;  // its sleeps end at once: the deadline passes
    mgr_ = Build(true, nullptr, &clock);
    auto m365 = std::make_shared<FakeM365>();  // never ends its decryption
    mgr_->SetM365EncryptionHandler(m365);
    ASSERT_THAT(mgr_->SetupPassword(ctx_, pool, std::string(kPassword)), IsOk());
    ASSERT_THAT(mgr_->AuthByPassword(pool, std::string(kPassword)), IsOk());
    ASSERT_THAT(mgr_->DeletePassword(ctx_, owner_, pool), IsOk());
    tasks_->Finish({.succeeded = {{"a"}}});
    ASSERT_TRUE(Idle()) << "the busy flag goes at the deadline";
    EXPECT_THAT(clock.Sleeps(), ElementsAre(c.waited));
    EXPECT_THAT(Logs(), HasSubstr(fmt::format("M365 decryption of storage pool {} not completed in time", pool)));
    EXPECT_THAT(mgr_->IsPasswordSet(ctx_, pool), IsOkAndHolds(true)) << "left to the backup's completion";
    EXPECT_THAT(recorder_->Lines(), IsEmpty());
    mgr_->Stop();
  }

  // An outcome within the time is waited for and acted on.
  BlockingClock clock;
  clock.limit = std::chrono::minutes(10);
  mgr_ = Build(true, nullptr, &clock);
  auto m365 = std::make_shared<FakeM365>();
  mgr_->SetM365EncryptionHandler(m365);
  ASSERT_THAT(mgr_->SetupPassword(ctx_, "p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->AuthByPassword("p1", std::string(kPassword)), IsOk());
  ASSERT_THAT(mgr_->DeletePassword(ctx_, owner_, "p1"), IsOk());
  tasks_->Finish({.succeeded = {{"a"}}});
  ASSERT_TRUE(clock.Sleeping());
  EXPECT_THAT(mgr_->SetupPassword(ctx_, "p2", std::string(kPassword)), ErrorIs(kErrSystemBusy));
  ASSERT_TRUE(m365->done->TryPush(pellix::Ok()));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return recorder_->Size() >= 2; }));
  ASSERT_TRUE(Idle());
  EXPECT_THAT(recorder_->Lines(), ElementsAre("decrypted p1 ok", "event allDrivesDecrypted p1 by owner"));
  EXPECT_THAT(mgr_->IsPasswordSet(ctx_, "p1"), IsOkAndHolds(false));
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
  }
  ASSERT_THAT(mgr_->LockStoragePoolDrives("p1"), IsOk());
  SetLocked(live.String(), true);
  EXPECT_THAT(mgr_->CheckAndUnlockDriveV2(ctx_, live), ErrorIs(kErrStorageLocked));
}

// Callers that went on with a drive still locked would read its empty cover.
TEST_F(DriveLockerTest, SecondFormFailsWhileTheDriveStillReadsLocked) {
  const tvpath::DrivePath live(tvpath::ServicePath("/volume/p1/svc"), tvpath::DriveType::kPersonal, "ann");
  SetLocked(live.String(), true);
  {
    std::lock_guard lock(encryptor_->mu);
    encryptor_->v2_locked_checks = 1000;  // the mount never shows
  }
  auto st = mgr_->CheckAndUnlockDriveV2(ctx_, live);
  EXPECT_THAT(st, ErrorIs(kErrDriveStillLocked));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "drive still locked after unlock");
  EXPECT_EQ(encryptor_->v2_checks.load(), 101) << "one look before the unlock, then the whole wait";
  EXPECT_EQ(Unlocks(), 1u);
}

// The first form too: an unlock that reports no failure (a snapshot's is only logged)
// while the drive or snapshot still reads locked is an error, not its empty cover.
TEST_F(DriveLockerTest, FirstFormFailsWhileTheDriveOrSnapshotStillReadsLocked) {
  for (auto* path : {&*drive_, &*snap_}) {
    SCOPED_TRACE(path->DriveFullPath());
    ASSERT_THAT(mgr_->LockDrive(ctx_, *path), IsOk());
    SetLocked(path->DriveFullPath(), true);
    {
      std::lock_guard lock(encryptor_->mu);
      encryptor_->stuck = {path->DriveFullPath()};
    }
    auto st = mgr_->CheckAndUnlockDrive(ctx_, *path);
    EXPECT_THAT(st, ErrorIs(kErrDriveStillLocked));
  }
  EXPECT_EQ(Unlocks(), 2u);
}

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
