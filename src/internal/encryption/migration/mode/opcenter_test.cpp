#include "internal/encryption/migration/mode/opcenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/encryption/migration/mode/testenv_test.h"

namespace tavix::encryption::migration::mode {
namespace {

class OperationCenterTest : public ::testing::Test {
 protected:
  std::string Drive(const std::string& pool, const std::string& name) const { return root_.Srv(pool) + "/homes/" + name; }
  std::vector<std::string> Lines() const { return log_->Lines(); }

  testing::PoolRoot root_;
  std::shared_ptr<pellix::logger::MemoryWriter> log_ = std::make_shared<pellix::logger::MemoryWriter>();
  OperationCenterPtr center_ = NewOperationCenter(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_));
};

// Every way a registration can go, from a fresh center with pool "p1" started (and "p3"
// started with the migration barred).
TEST_F(OperationCenterTest, RegistrationTable) {
  struct Case {
    std::string name;
    std::string held_op;  // registered first on the same drive ("" none)
    std::string pool;     // of the drive
    std::string op;
    std::string error;    // "" success
    bool busy = false;    // the error is also "drive is busy"
    bool taking = false;  // the error is the taking-snapshot one
  };
  const std::vector<Case> cases = {
      {"free drive", "", "p1", "unlock", ""},
      {"held by unlock", "unlock", "p1", "unlock", "drive is busy", true},
      {"held by encryption", "encryption", "p1", "snapshotRestoring", "drive is busy", true},
      {"held by a take, unlock", "snapshotTaking", "p1", "unlock", "drive is busy: taking snapshot", true, true},
      {"held by a take, take", "snapshotTaking", "p1", "snapshotTaking", "drive is busy: taking snapshot", true, true},
      {"pool never started", "", "p2", "unlock", "operation center not started"},
      {"barred operation", "", "p3", "encryptionMigration", "operation prohibited"},
      {"other operation on a barring pool", "", "p3", "unlock", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center_ = NewOperationCenter(nullptr);
    center_->Start("p1");
    center_->Start("p3", {ProhibitedOperationOption({std::string(kOpEncryptionMigration)})});
    const std::string drive = Drive(c.pool, "alice");
    if (!c.held_op.empty()) {
      ASSERT_TRUE(center_->RegisterOp(drive, c.held_op));
    }
    auto st = center_->RegisterOp(drive, c.op);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      auto held = center_->GetOp(drive);
      ASSERT_TRUE(held) << held.error().message();
      EXPECT_EQ(held->GetOperation(), c.op);
      EXPECT_EQ(held->Name(), drive);
      EXPECT_EQ(held->StoragePoolID(), c.pool);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(pellix::Is(st.error(), kErrDriveBusy), c.busy);
    EXPECT_EQ(pellix::Is(st.error(), kErrTakingSnapshot), c.taking);
    // A refusal changes nothing: the first hold (or none) is still what GetOp sees.
    auto held = center_->GetOp(drive);
    if (c.held_op.empty()) {
      ASSERT_FALSE(held);
      EXPECT_TRUE(pellix::Is(held.error(), kErrDriveNotFound));
    } else {
      ASSERT_TRUE(held);
      EXPECT_EQ(held->GetOperation(), c.held_op);
    }
  }
}

TEST_F(OperationCenterTest, BusyDriveLogsBothOperations) {
  center_->Start("p1");
  const auto drive = Drive("p1", "alice");
  ASSERT_TRUE(center_->RegisterOp(drive, kOpUnlock));
  ASSERT_FALSE(center_->RegisterOp(drive, kOpUnlock));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("drive " + drive + " is now for unlock"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("drive " + drive + " is busy for unlock, not available for unlock"), std::string::npos)
      << lines[1];
}

TEST_F(OperationCenterTest, PathOutsideEveryPool) {
  center_->Start("p1");
  auto st = center_->RegisterOp("/tmp/elsewhere/homes/alice", kOpUnlock);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("new drive: parse service path: ")) << st.error().message();
  EXPECT_TRUE(pellix::Is(center_->GetOp("/tmp/elsewhere/homes/alice").error(), kErrDriveNotFound));
}

// A start replaces the pool's earlier configuration: a plain start lifts the bar.
TEST_F(OperationCenterTest, RestartReplacesProhibitions) {
  const auto drive = Drive("p1", "alice");
  center_->Start("p1", {ProhibitedOperationOption({std::string(kOpEncryptionMigration)})});
  ASSERT_FALSE(center_->RegisterOp(drive, kOpEncryptionMigration));
  center_->Start("p1");
  ASSERT_TRUE(center_->RegisterOp(drive, kOpEncryptionMigration));
}

// Holds survive a stop of their pool; the release works whatever the pool's state, and
// a release of a free drive writes nothing.
TEST_F(OperationCenterTest, HoldsAcrossStopAndStart) {
  const auto drive = Drive("p1", "alice");
  center_->Start("p1");
  ASSERT_TRUE(center_->RegisterOp(drive, kOpLock));
  center_->Stop("p1");
  EXPECT_TRUE(pellix::Is(center_->GetOp(drive).error(), kErrOperationCenterNotStarted));
  EXPECT_TRUE(pellix::Is(center_->RegisterOp(Drive("p1", "bob"), kOpLock).error(), kErrOperationCenterNotStarted));
  center_->Start("p1");
  auto held = center_->GetOp(drive);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->GetOperation(), kOpLock);
  center_->Stop("p1");
  center_->UnregisterOp(drive);
  center_->Start("p1");
  EXPECT_TRUE(pellix::Is(center_->GetOp(drive).error(), kErrDriveNotFound));
  const auto before = Lines().size();
  center_->UnregisterOp(drive);
  EXPECT_EQ(Lines().size(), before);
  ASSERT_TRUE(center_->RegisterOp(drive, kOpUnlock));
}

// Two spellings of one drive are one drive: the second is busy, and a release under
// either spelling frees it.
TEST_F(OperationCenterTest, SpellingsOfOneDriveAreOneDrive) {
  center_->Start("p1");
  ASSERT_TRUE(center_->RegisterOp(Drive("p1", "alice"), kOpUnlock));
  EXPECT_TRUE(pellix::Is(center_->RegisterOp(Drive("p1", "alice") + "/", kOpUnlock).error(), kErrDriveBusy));
  EXPECT_TRUE(center_->GetOp(Drive("p1", "alice") + "/"));
  center_->UnregisterOp(Drive("p1", "alice") + "/");
  EXPECT_TRUE(pellix::Is(center_->GetOp(Drive("p1", "alice")).error(), kErrDriveNotFound));
}

// Threads racing for one drive: exactly one wins each round, and the losers see "busy".
TEST_F(OperationCenterTest, ConcurrentRegistrationsOneWinner) {
  center_ = NewOperationCenter(nullptr);
  center_->Start("p1");
  const auto drive = Drive("p1", "alice");
  constexpr int kThreads = 8;
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> wins{0}, busy{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto st = center_->RegisterOp(drive, i % 2 ? kOpUnlock : kOpSnapshotTaking);
        if (st) {
          ++wins;
        } else if (pellix::Is(st.error(), kErrDriveBusy)) {
          ++busy;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(wins.load(), 1) << "round " << round;
    ASSERT_EQ(busy.load(), kThreads - 1) << "round " << round;
    center_->UnregisterOp(drive);
  }
}

}  // namespace
}  // namespace tavix::encryption::migration::mode
