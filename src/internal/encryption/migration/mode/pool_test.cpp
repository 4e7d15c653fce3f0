/*
 * Runs the pool setup against a seeded database and real folders, and judges it from outside: by
 * the folders and mode list on disk, and by what RegisterOp then answers. The three setup tests
 * cover a full start, no start, and a start with the migration barred. The seed rows include near
 * misses in status and in pool, so a query that loses one of its conditions returns too much and
 * fails.
 */
#include "internal/encryption/migration/mode/pool.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>

#include "internal/encryption/migration/mode/testenv_test.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::migration::mode {
namespace {

namespace fs = std::filesystem;

// Pool "p1": alice's drive (profile A) and "Team" are encrypted, bob's drive (profile B)
// is being encrypted, "Other" is not encrypted; each has one snapshot. Pool "p2": carol's
// encrypted drive.
class PreparePoolTest : public testing::SeededTest {
 protected:
  void SetUp() override {
    SeededTest::SetUp();
    // The snapshot ids are made here rather than by the database, because the tests compare
    // against them.
    for (auto* id : {&sa_, &sb_, &st_, &so_}) *id = tvorm::NewUuid();
    Exec("INSERT INTO personal_drive_encryptions (id, status, error_code, error_metadata, policy_id) VALUES "
         "(gen_random_uuid(), 'encrypted', '', '{}', $1), (gen_random_uuid(), 'encrypting', '', '{}', $2), "
         "(gen_random_uuid(), 'encrypted', '', '{}', $3)",
         S(pa_), S(pb_), S(pc_));
    Exec("INSERT INTO shared_drive_encryptions (id, status, error_code, error_metadata, shared_drive_id) VALUES "
         "(gen_random_uuid(), 'encrypted', '', '{}', $1), (gen_random_uuid(), 'unencrypted', '', '{}', $2)",
         S(team_), S(other_));
    Exec("INSERT INTO personal_drive_snapshots (id, name, description, locked, user_id) VALUES "
         "($1::uuid, 'a', '', false, $2::uuid), ($3::uuid, 'b', '', false, $4::uuid)",
         S(sa_), S(alice_), S(sb_), S(bob_));
    Exec("INSERT INTO shared_drive_snapshots (id, name, description, locked, shared_drive_id) VALUES "
         "($1::uuid, 't', '', false, $2::uuid), ($3::uuid, 'o', '', false, $4::uuid)",
         S(st_), S(team_), S(so_), S(other_));
    // Gets a fresh operation center for each test, so no pool is started until the test prepares
    // it.
    auto m = New(NewOperationCenter(nullptr), Db(), "mode/list.json", nullptr);
    ASSERT_TRUE(m);
    mgr_ = *m;
  }
  void TearDown() override {
    // The manager was built on Db(), so it is let go before the base fixture's teardown, not after
    // it.
    mgr_.reset();
    SeededTest::TearDown();
  }

  Uuid sa_, sb_, st_, so_;
  ManagerPtr mgr_;
  pellix::logger::LoggerPtr log_ = pellix::logger::Discard();
};

TEST_F(PreparePoolTest, EncryptedDrivesOfThePool) {
  auto d = GetEncryptedDrives(pellix::Context::Background(), *Db(), "p1");
  ASSERT_TRUE(d) << d.error().message();
  // Three personal encryptions were seeded: pb_ drops out by its status "encrypting" and pc_ by
  // its pool, which leaves pa_.
  EXPECT_EQ(d->personal, std::vector<Uuid>{pa_});
  EXPECT_EQ(d->shared, std::vector<Uuid>{team_});
  // Bob is absent because his profile is not among the encrypted ones, and for the same reason his
  // snapshot sb_ is not counted below.
  EXPECT_EQ(d->user_to_profile, (std::map<Uuid, Uuid>{{alice_, pa_}}));
  ASSERT_EQ(d->personal_snapshots.size(), 1u);
  EXPECT_EQ(d->personal_snapshots[0].id, sa_);
  EXPECT_EQ(d->personal_snapshots[0].user_id, alice_);
  ASSERT_EQ(d->shared_snapshots.size(), 1u);
  EXPECT_EQ(d->shared_snapshots[0].id, st_);
  EXPECT_EQ(d->shared_snapshots[0].shared_drive_id, team_);
}

TEST_F(PreparePoolTest, ReadyPoolIsSetUpAndStarted) {
  const std::string srv = root_->Srv("p1");
  ASSERT_TRUE(PreparePool(pellix::Context::Background(), *Db(), *mgr_, "p1", *log_));
  EXPECT_TRUE(fs::is_directory(srv + "/.migration_snapshot_tmp/validation"));
  EXPECT_TRUE(fs::is_directory(srv + "/.migration_snapshot_tmp/recovery"));
  auto list = ReadModeList(srv + "/mode/list.json");
  ASSERT_TRUE(list) << list.error().message();
  ModeList want;
  want.hybrid_mode_drives.personal = {pa_};
  want.hybrid_mode_drives.shared = {team_};
  // Keyed by the profile pa_, not by alice_, although the snapshot row names the user: the
  // user-to-profile map has been applied.
  want.hybrid_mode_snapshots.personal[pa_] = {sa_};
  want.hybrid_mode_snapshots.shared[team_] = {st_};
  EXPECT_EQ(*list, want);
  // Registering the migration itself shows more than a start: it shows that the start barred
  // nothing here.
  ASSERT_TRUE(mgr_->RegisterOp(srv + "/homes/alice", kOpEncryptionMigration));
  // The other pool is untouched: not started.
  EXPECT_TRUE(pellix::Is(mgr_->RegisterOp(root_->Srv("p2") + "/homes/carol", kOpUnlock).error(),
                         kErrOperationCenterNotStarted));
}

// A pool whose folders cannot be made is not started, and its list is not touched.
TEST_F(PreparePoolTest, FailedPoolIsNotStarted) {
  const std::string srv = root_->Srv("p1");
  fs::create_directories(srv);
  // A plain file takes the folder's name. mkdir on it gives EEXIST, which is passed over, and the
  // failure comes one level down at "validation", hence the prefix expected below.
  std::ofstream(srv + "/.migration_snapshot_tmp") << "in the way";
  auto st = PreparePool(pellix::Context::Background(), *Db(), *mgr_, "p1", *log_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("create snapshot validation dir: ")) << st.error().message();
  // Folders come before the list, so Init was not reached.
  EXPECT_FALSE(fs::exists(srv + "/mode/list.json"));
  EXPECT_TRUE(pellix::Is(mgr_->RegisterOp(srv + "/homes/alice", kOpUnlock).error(), kErrOperationCenterNotStarted));
  // A later pool-ready that succeeds starts it.
  fs::remove(srv + "/.migration_snapshot_tmp");
  // The same manager is used again, so the failed attempt must have left nothing that blocks a
  // later one.
  ASSERT_TRUE(PreparePool(pellix::Context::Background(), *Db(), *mgr_, "p1", *log_));
  ASSERT_TRUE(mgr_->RegisterOp(srv + "/homes/alice", kOpUnlock));
}

// A pool whose list cannot be written for lack of space starts with the migration barred;
// other operations are allowed there.
TEST_F(PreparePoolTest, FullPoolStartsWithMigrationBarred) {
  const std::string srv = root_->Srv("p1");
  fs::create_directories(srv);
  // Mounting needs privileges the test run may lack, so a refusal skips the test instead of
  // failing it.
  if (::mount("tmpfs", srv.c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  // Unmounts on every way out, including a failed ASSERT, which returns early. MNT_DETACH lets the
  // unmount go ahead even if something below is still open.
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{srv};
  {
    std::ofstream fill(srv + "/fill", std::ios::binary);
    const std::string block(4096, 'x');
    // Up to 64 blocks of 4096 bytes is 256 KiB, far beyond the 16 KiB mounted, so the loop ends
    // when a write fails. The flush after each block makes that failure show at once. New folders
    // can still be made, as tmpfs directories use no data blocks, so it is the list write that
    // fails.
    for (int i = 0; i < 64 && fill; ++i) fill.write(block.data(), block.size()), fill.flush();
  }
  auto st = PreparePool(pellix::Context::Background(), *Db(), *mgr_, "p1", *log_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrMigrationListNotSet));
  EXPECT_NE(st.error().message().find("No space left on device"), std::string::npos) << st.error().message();
  // "Prohibited" rather than "not started" proves the pool was started despite the returned error.
  EXPECT_TRUE(pellix::Is(mgr_->RegisterOp(srv + "/homes/alice", kOpEncryptionMigration).error(), kErrOperationProhibited));
  ASSERT_TRUE(mgr_->RegisterOp(srv + "/homes/alice", kOpUnlock));
  EXPECT_FALSE(fs::exists(srv + "/mode/list.json"));
}

}  // namespace
}  // namespace tavix::encryption::migration::mode
