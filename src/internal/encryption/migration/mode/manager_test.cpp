/*
 * Checks the mode registry against real list files in the service directories of pools "p1" and
 * "p2". The fixture builds one manager per test, and InitP1 gives it a known starting record. From
 * there a test changes state through the manager, then compares two views: the mode answered from
 * memory and the list parsed from disk. Init loads the modes while Start opens the pool for
 * operations, and the tests use the two separately to reach each refusal. Where a snapshot take,
 * restore or other operation is involved, GetOp shows whether the drive is held.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/migration/mode/testenv_test.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::migration::mode {
namespace {

namespace fs = std::filesystem;

// Relative to a pool's service directory. NewManager and ListFile both use it, so the tests read
// the very file the manager writes.
constexpr std::string_view kListPath = ".encryption/mode_list.json";

// A snapshot names its user, not a drive. Init needs the user-to-profile map to file it: snap_ of
// alice_ with {alice_, pa_} ends up under personal[pa_].
model::PersonalDriveSnapshot PersonalSnapshot(const Uuid& id, const Uuid& user) {
  model::PersonalDriveSnapshot s;
  s.id = id;
  s.user_id = user;
  return s;
}

// After Init of "p1", alice's drive and "Team" are hybrid, and so is alice's snapshot snap_.
class ModeManagerTest : public testing::SeededTest {
 protected:
  // The base goes first because NewManager calls its Db().
  void SetUp() override {
    SeededTest::SetUp();
    snap_ = tvorm::NewUuid();
    mgr_ = NewManager();
  }
  // Reverse order of SetUp: the manager is dropped before the base takes down what it was built
  // on.
  void TearDown() override {
    mgr_.reset();
    SeededTest::TearDown();
  }

  // Each call also makes a fresh operation center, so neither loaded lists, started pools nor
  // holds carry over from an earlier manager. A failed New marks the test failed and yields null.
  ManagerPtr NewManager() {
    auto m = New(NewOperationCenter(nullptr), Db(), std::string(kListPath), nullptr);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : nullptr;
  }

  // Also serves as a reload: once the list file exists, these ids are ignored and the file
  // decides.
  pellix::Status InitP1(Manager& m) {
    return m.Init("p1", {pa_}, {team_}, {PersonalSnapshot(snap_, alice_)}, {{alice_, pa_}}, {});
  }

  std::string Srv(const std::string& pool = "p1") const { return root_->Srv(pool); }
  std::string ListFile(const std::string& pool = "p1") const { return Srv(pool) + "/" + std::string(kListPath); }
  std::string Home(const std::string& user, const std::string& pool = "p1") const {
    return Srv(pool) + "/homes/" + user;
  }
  // Shared drives sit directly below the service directory, personal ones below homes/.
  std::string Shared(const std::string& name) const { return Srv() + "/" + name; }
  std::string PersonalSnapshotPath(const std::string& user, const Uuid& id) const {
    return Srv() + "/.snapshot/homes/" + user + "/" + S(id);
  }
  // Goes past the manager to the disk, so it shows what was persisted rather than what is in
  // memory. A failed read marks the test failed and returns an empty list.
  ModeList FileList(const std::string& pool = "p1") const {
    auto l = ReadModeList(ListFile(pool));
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : ModeList{};
  }
  // The mode and the error text ("" none).
  std::pair<std::string, std::string> ModeOf(const std::string& path) {
    // A mode comes back even with an error, so both are compared: "passphrase" alone means a
    // migrated or unlisted drive, with "not init yet" a pool that was not set up.
    auto [mode, err] = mgr_->GetDriveEncryptionMode(path);
    return {mode, err ? err->message() : ""};
  }

  Uuid snap_;
  ManagerPtr mgr_;
};

using Answer = std::pair<std::string, std::string>;

TEST_F(ModeManagerTest, FirstInitRecordsTheGivenDrivesAsHybrid) {
  ASSERT_TRUE(InitP1(*mgr_));
  ModeList want;
  want.hybrid_mode_drives.personal = {pa_};
  want.hybrid_mode_drives.shared = {team_};
  // Only the personal part gets a key. Init was given no shared snapshots, so team_ has no entry,
  // not even an empty one.
  want.hybrid_mode_snapshots.personal[pa_] = {snap_};
  EXPECT_EQ(FileList(), want);
  EXPECT_EQ(ModeOf(Home("alice")), Answer("hybrid", ""));
  EXPECT_EQ(ModeOf(Home("bob")), Answer("passphrase", ""));
  EXPECT_EQ(ModeOf(Shared("Team")), Answer("hybrid", ""));
  EXPECT_EQ(ModeOf(Shared("Other")), Answer("passphrase", ""));
  EXPECT_EQ(ModeOf(PersonalSnapshotPath("alice", snap_)), Answer("hybrid", ""));
  // A snapshot is judged by its own id: one that is not listed is "passphrase" although its drive
  // is hybrid.
  EXPECT_EQ(ModeOf(PersonalSnapshotPath("alice", tvorm::NewUuid())), Answer("passphrase", ""));
  // A pool never set up answers "passphrase" with "not init yet".
  EXPECT_EQ(ModeOf(Home("carol", "p2")), Answer("passphrase", "not init yet"));
  auto drives = mgr_->GetStoragePoolHybridModeDrives("p1");
  ASSERT_TRUE(drives);
  EXPECT_EQ(*drives, want.hybrid_mode_drives);
  EXPECT_TRUE(pellix::Is(mgr_->GetStoragePoolHybridModeDrives("p2").error(), kErrNotInit));
}

// A later Init, also of a new manager, loads the file and ignores the given ids.
TEST_F(ModeManagerTest, LaterInitKeepsTheFile) {
  ASSERT_TRUE(InitP1(*mgr_));
  const auto before = FileList();
  // The new manager starts with nothing in memory, so its answers must come from the file. Had the
  // ids pb_ and other_ been used, bob would turn hybrid and alice would not.
  mgr_ = NewManager();
  ASSERT_TRUE(mgr_->Init("p1", {pb_}, {other_}, {}, {}, {}));
  EXPECT_EQ(FileList(), before);
  EXPECT_EQ(ModeOf(Home("alice")), Answer("hybrid", ""));
  EXPECT_EQ(ModeOf(Home("bob")), Answer("passphrase", ""));
}

// A file that is no mode list counts as missing: Init writes one from the given ids.
TEST_F(ModeManagerTest, MalformedFileIsReplaced) {
  fs::create_directories(fs::path(ListFile()).parent_path());
  // JSON cut off inside the array: the key is there, but the text does not parse.
  std::ofstream(ListFile()) << "{\"HybridModeDrives\": [";
  ASSERT_TRUE(mgr_->Init("p1", {pb_}, {}, {}, {}, {}));
  ModeList want;
  want.hybrid_mode_drives.personal = {pb_};
  EXPECT_EQ(FileList(), want);
  EXPECT_EQ(ModeOf(Home("bob")), Answer("hybrid", ""));
}

// A list that cannot be created leaves the pool "unset": its drives answer "hybrid" with
// "migration list not set yet", and a snapshot take is refused without a hold.
TEST_F(ModeManagerTest, UnwritablePoolIsUnset) {
  fs::create_directories(fs::path(Srv()).parent_path());
  // With a regular file at this path, no directory can be made below it, so creating the list
  // fails at its first step.
  std::ofstream(Srv()) << "a file where the service directory should be";
  auto st = InitP1(*mgr_);
  ASSERT_FALSE(st);
  // The error carries two things: Is finds the sentinel, while the text begins with the failed
  // write step.
  EXPECT_TRUE(pellix::Is(st.error(), kErrMigrationListNotSet));
  EXPECT_TRUE(st.error().message().starts_with("create mode list dir: ")) << st.error().message();
  EXPECT_EQ(ModeOf(Home("alice")), Answer("hybrid", "migration list not set yet"));
  // bob was not among the given ids. Without a list, no drive of the pool can be told to be
  // migrated, so he gets the same answer as alice.
  EXPECT_EQ(ModeOf(Home("bob")), Answer("hybrid", "migration list not set yet"));
  // Without Start the take would be refused by the operation center, and the test would not reach
  // the missing list.
  mgr_->Start("p1");
  auto take = mgr_->RegisterTakeDriveSnapshot(Home("alice"), S(tvorm::NewUuid()));
  ASSERT_FALSE(take);
  EXPECT_TRUE(pellix::Is(take.error(), kErrMigrationListNotSet));
  EXPECT_TRUE(pellix::Is(mgr_->GetOp(Home("alice")).error(), kErrDriveNotFound));
  // A restore is allowed: both answers are "hybrid".
  auto restore = mgr_->RegisterRestoreFromSnapshot(Home("alice"), S(snap_));
  ASSERT_TRUE(restore) << restore.error().message();
  (*restore)();
}

TEST_F(ModeManagerTest, UnsetByPathIsPersisted) {
  ASSERT_TRUE(InitP1(*mgr_));
  ASSERT_TRUE(mgr_->UnsetHybridMode(Home("alice")));
  ASSERT_TRUE(mgr_->UnsetHybridMode(PersonalSnapshotPath("alice", snap_)));
  ASSERT_TRUE(mgr_->UnsetHybridMode(Shared("Team")));
  EXPECT_EQ(ModeOf(Home("alice")), Answer("passphrase", ""));
  ModeList want;
  want.hybrid_mode_snapshots.personal[pa_] = {};  // an emptied set stays
  EXPECT_EQ(FileList(), want);
  // What a restarted daemon loads.
  mgr_ = NewManager();
  // pa_, team_ and snap_ are handed in again, yet stay "passphrase": a migrated drive must not
  // return to hybrid on restart.
  ASSERT_TRUE(InitP1(*mgr_));
  EXPECT_EQ(ModeOf(Home("alice")), Answer("passphrase", ""));
  EXPECT_EQ(ModeOf(Shared("Team")), Answer("passphrase", ""));
  EXPECT_EQ(ModeOf(PersonalSnapshotPath("alice", snap_)), Answer("passphrase", ""));

  auto bad = mgr_->UnsetHybridMode("/nowhere/homes/alice");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("get entity: ")) << bad.error().message();
}

// A removal whose write fails keeps memory as the file is: the drive stays hybrid.
TEST_F(ModeManagerTest, FailedUnsetKeepsTheEntry) {
  ASSERT_TRUE(InitP1(*mgr_));
  // The regular file has to go first, since a directory cannot be created over it. The new
  // directory is not empty, so a file cannot be renamed onto it.
  fs::remove(ListFile());
  fs::create_directories(ListFile() + "/blocked");  // the rename over it fails
  auto st = mgr_->UnsetHybridModeForPersonalDrive("p1", pa_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename: ")) << st.error().message();
  EXPECT_EQ(ModeOf(Home("alice")), Answer("hybrid", ""));
  st = mgr_->UnsetHybridModeForPersonalDriveSnapshot("p1", pa_, snap_);
  ASSERT_FALSE(st);
  EXPECT_EQ(ModeOf(PersonalSnapshotPath("alice", snap_)), Answer("hybrid", ""));
  // This variant finds the pool by itself. It must report the failed write too, and pa_ must
  // remain listed.
  ASSERT_FALSE(mgr_->UnsetHybridModeForDelPersonalDrive(pa_));
  auto drives = mgr_->GetHybridModeDrives();
  ASSERT_TRUE(drives);
  EXPECT_EQ(drives->personal, IDSet{pa_});
}

TEST_F(ModeManagerTest, UnsetOperationsOfAPoolNotSetUp) {
  EXPECT_TRUE(pellix::Is(mgr_->UnsetHybridModeForPersonalDrive("p1", pa_).error(), kErrNotInit));
  EXPECT_TRUE(pellix::Is(mgr_->UnsetHybridModeForSharedDriveSnapshot("p1", team_, snap_).error(), kErrNotInit));
  // A deleted drive that no loaded pool lists: nothing to do, nothing written.
  EXPECT_TRUE(mgr_->UnsetHybridModeForDelPersonalDrive(pa_));
  EXPECT_FALSE(fs::exists(ListFile()));
}

TEST_F(ModeManagerTest, DeletedPersonalDriveIsUnsetOnItsPool) {
  ASSERT_TRUE(InitP1(*mgr_));
  ASSERT_TRUE(mgr_->Init("p2", {pc_}, {}, {}, {}, {}));
  // No pool id is passed: the manager finds p2 because its loaded list holds pc_, and p1's list is
  // left alone.
  ASSERT_TRUE(mgr_->UnsetHybridModeForDelPersonalDrive(pc_));
  EXPECT_TRUE(FileList("p2").hybrid_mode_drives.personal.empty());
  EXPECT_EQ(FileList("p1").hybrid_mode_drives.personal, IDSet{pa_});
}

TEST_F(ModeManagerTest, MigrationCompletedReadsTheDriveSets) {
  // The answer is read from the file, so a pool without one gives kErrMigrationListNotSet, where
  // the unset calls give kErrNotInit.
  auto none = mgr_->IsMigrationCompleted("p1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(pellix::Is(none.error(), kErrMigrationListNotSet));
  ASSERT_TRUE(InitP1(*mgr_));
  // The fallback is the opposite of the expected value, so an error cannot pass for the right
  // answer. The check below uses false for the same reason.
  EXPECT_EQ(mgr_->IsMigrationCompleted("p1").value_or(true), false);
  ASSERT_TRUE(mgr_->UnsetHybridModeForPersonalDrive("p1", pa_));
  ASSERT_TRUE(mgr_->UnsetHybridModeForSharedDrive("p1", team_));
  EXPECT_EQ(mgr_->IsMigrationCompleted("p1").value_or(false), true);  // the snapshot is still listed
}

TEST_F(ModeManagerTest, TakeOfAHybridDriveRecordsTheSnapshot) {
  ASSERT_TRUE(InitP1(*mgr_));
  mgr_->Start("p1");
  const auto s1 = tvorm::NewUuid();
  auto release = mgr_->RegisterTakeDriveSnapshot(Home("alice"), S(s1));
  ASSERT_TRUE(release) << release.error().message();
  // The release has not been called yet: the snapshot is on record as hybrid while the take is
  // still running.
  EXPECT_EQ(FileList().hybrid_mode_snapshots.personal[pa_], (IDSet{snap_, s1}));
  auto held = mgr_->GetOp(Home("alice"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->GetOperation(), kOpSnapshotTaking);
  // While the take runs, an unlock is refused with the taking-snapshot error.
  auto unlock = mgr_->RegisterOp(Home("alice"), kOpUnlock);
  ASSERT_FALSE(unlock);
  EXPECT_TRUE(pellix::Is(unlock.error(), kErrTakingSnapshot));
  (*release)();
  ASSERT_TRUE(mgr_->RegisterOp(Home("alice"), kOpUnlock));
  // A second call of the spent release does not free the unlock's hold.
  (*release)();
  EXPECT_EQ(mgr_->GetOp(Home("alice"))->GetOperation(), kOpUnlock);
  mgr_->UnregisterOp(Home("alice"));

  // A passphrase drive: nothing written.
  const auto before = pellix::testing::ReadFile(ListFile());
  auto bob = mgr_->RegisterTakeDriveSnapshot(Home("bob"), S(tvorm::NewUuid()));
  ASSERT_TRUE(bob) << bob.error().message();
  EXPECT_EQ(pellix::testing::ReadFile(ListFile()), before);
  (*bob)();
  // The release is needed for passphrase drives as well. They take a hold like hybrid ones and
  // only skip the record.
  EXPECT_TRUE(pellix::Is(mgr_->GetOp(Home("bob")).error(), kErrDriveNotFound));
}

TEST_F(ModeManagerTest, TakeRefusalsLeaveNoHold) {
  // Not started: the center refuses.
  ASSERT_TRUE(InitP1(*mgr_));
  auto take = mgr_->RegisterTakeDriveSnapshot(Home("alice"), S(tvorm::NewUuid()));
  ASSERT_FALSE(take);
  EXPECT_TRUE(pellix::Is(take.error(), kErrOperationCenterNotStarted));
  // Started but not set up (p2): "not init yet", and the hold is given back.
  mgr_->Start("p2");
  take = mgr_->RegisterTakeDriveSnapshot(Home("carol", "p2"), S(tvorm::NewUuid()));
  ASSERT_FALSE(take);
  EXPECT_TRUE(pellix::Is(take.error(), kErrNotInit));
  EXPECT_TRUE(pellix::Is(mgr_->GetOp(Home("carol", "p2")).error(), kErrDriveNotFound));
  // Busy drive.
  mgr_->Start("p1");
  ASSERT_TRUE(mgr_->RegisterOp(Home("alice"), kOpEncryption));
  take = mgr_->RegisterTakeDriveSnapshot(Home("alice"), S(tvorm::NewUuid()));
  ASSERT_FALSE(take);
  EXPECT_TRUE(pellix::Is(take.error(), kErrDriveBusy));
  // The refused take must leave the hold of the operation that was there first.
  EXPECT_EQ(mgr_->GetOp(Home("alice"))->GetOperation(), kOpEncryption);
}

TEST_F(ModeManagerTest, RestoreOfAHybridSnapshotOntoAPassphraseDrive) {
  ASSERT_TRUE(InitP1(*mgr_));
  mgr_->Start("p1");
  // The snapshot is hybrid; once the drive is migrated the restore is refused.
  ASSERT_TRUE(mgr_->UnsetHybridModeForPersonalDrive("p1", pa_));
  auto refused = mgr_->RegisterRestoreFromSnapshot(Home("alice"), S(snap_));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrHybridSnapshotToPassphraseDrive));
  EXPECT_EQ(refused.error().message(), "can't restore hybrid mode snapshot to passphrase drive");
  EXPECT_TRUE(pellix::Is(mgr_->GetOp(Home("alice")).error(), kErrDriveNotFound));
  // A passphrase snapshot onto a hybrid drive is allowed, and held while it runs.
  ASSERT_TRUE(mgr_->Init("p1", {}, {}, {}, {}, {}));
  // Only team_ is left in the list now. The new id used below is not listed, which makes it a
  // passphrase snapshot going onto a hybrid drive.
  ASSERT_TRUE(mgr_->UnsetHybridModeForPersonalDriveSnapshot("p1", pa_, snap_));
  ASSERT_TRUE(mgr_->RegisterOp(Home("bob"), kOpUnlock));
  mgr_->UnregisterOp(Home("bob"));
  auto shared = mgr_->RegisterRestoreFromSnapshot(Shared("Team"), S(tvorm::NewUuid()));
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(mgr_->GetOp(Shared("Team"))->GetOperation(), kOpSnapshotRestoring);
  (*shared)();
  EXPECT_TRUE(pellix::Is(mgr_->GetOp(Shared("Team")).error(), kErrDriveNotFound));
}

TEST_F(ModeManagerTest, RemovedPoolIsForgottenButItsFileStays) {
  ASSERT_TRUE(InitP1(*mgr_));
  mgr_->Start("p1");
  mgr_->OnStoragePoolRemoved("p1");
  EXPECT_EQ(ModeOf(Home("alice")), Answer("passphrase", "not init yet"));
  // Removal undoes Start as well as Init, so the operation center refuses before any mode is
  // looked up.
  EXPECT_TRUE(pellix::Is(mgr_->RegisterOp(Home("alice"), kOpUnlock).error(), kErrOperationCenterNotStarted));
  EXPECT_TRUE(fs::exists(ListFile()));
  ASSERT_TRUE(InitP1(*mgr_));
  EXPECT_EQ(ModeOf(Home("alice")), Answer("hybrid", ""));
}

TEST_F(ModeManagerTest, QueriesGatherEveryLoadedPool) {
  ASSERT_TRUE(InitP1(*mgr_));
  const auto s2 = tvorm::NewUuid();
  ASSERT_TRUE(mgr_->Init("p2", {pc_}, {}, {PersonalSnapshot(s2, carol_)}, {{carol_, pc_}}, {}));
  auto drives = mgr_->GetHybridModeDrives();
  ASSERT_TRUE(drives);
  EXPECT_EQ(drives->personal, (IDSet{pa_, pc_}));
  EXPECT_EQ(drives->shared, IDSet{team_});
  auto snaps = mgr_->GetHybridModeSnapshots();
  ASSERT_TRUE(snaps);
  // The result is keyed by drive id and does not say which pool an entry came from.
  EXPECT_EQ(snaps->personal, (std::map<Uuid, IDSet>{{pa_, {snap_}}, {pc_, {s2}}}));
}

TEST_F(ModeManagerTest, ListPathMustStayInTheServiceDirectory) {
  // Empty, absolute, climbing out at once, climbing out after a step down ("a/../../mode.json"
  // reduces to "../mode.json"), and a folder with no file name.
  for (const std::string bad : {"", "/etc/mode.json", "../mode.json", "a/../../mode.json", "dir/"}) {
    SCOPED_TRACE(bad);
    auto m = New(NewOperationCenter(nullptr), Db(), bad, nullptr);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message().find("encryption.migration.listPath"), std::string::npos);
  }
}

// Two threads taking snapshots of one drive: exactly one gets the hold.
TEST_F(ModeManagerTest, RacingTakesOneWinner) {
  ASSERT_TRUE(InitP1(*mgr_));
  mgr_->Start("p1");
  // One round may run the threads one after the other, so the race is repeated.
  for (int round = 0; round < 20; ++round) {
    // Both threads spin on this flag, so thread start-up time does not decide the winner.
    std::atomic<bool> go{false};
    std::atomic<int> wins{0}, busy{0};
    // Sized up front, and each thread writes only its own slot, so no lock is needed. The slots
    // are read after the joins.
    std::vector<snapshot::task::ReleaseFn> releases(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto r = mgr_->RegisterTakeDriveSnapshot(Home("alice"), S(tvorm::NewUuid()));
        if (r) {
          ++wins;
          releases[i] = *r;
        } else if (pellix::Is(r.error(), kErrDriveBusy)) {
          // Any other error raises neither counter, and the checks after the joins then fail.
          ++busy;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(wins.load(), 1) << "round " << round;
    ASSERT_EQ(busy.load(), 1) << "round " << round;
    // The loser's slot is still empty and is skipped. The winner's must be called, or the next
    // round would find the drive busy for both threads.
    for (auto& r : releases) {
      if (r) r();
    }
    ASSERT_TRUE(pellix::Is(mgr_->GetOp(Home("alice")).error(), kErrDriveNotFound));
  }
}

}  // namespace
}  // namespace tavix::encryption::migration::mode
