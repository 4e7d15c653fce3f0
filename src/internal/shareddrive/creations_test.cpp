// Creations cut short, as by a crash, and their undoing at the next start.
#include "internal/shareddrive/shareddrive.h"
#include "internal/shareddrive/fixture_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/tvorm/orm.h"

namespace tavix::shareddrive {
namespace {

namespace fs = std::filesystem;
using model::Uuid;
using sdtest::SharedDriveTest;

// Thrown from the step hook: the creation stops there, nothing after it runs.
struct Crash {};

class UnfinishedCreationTest : public SharedDriveTest {
 protected:
  // Starts a creation of `name` that stops right after `step`.
  void CreateUntil(const std::string& name, const std::string& step) {
    after_creation_step_ = [step](std::string_view at) {
      if (at == step) throw Crash{};
    };
    EXPECT_THROW((void)mgr_->Create(ctx_, Options(name)), Crash);
    after_creation_step_ = nullptr;
  }
  CreateOptions Options(const std::string& name) {
    return {.name = name,
            .quota = 2,
            .members = {{ann_, "editor"}},
            .create_tvdc_drive = true,
            .storage_pool_id = "p1",
            .groups = {{.id = staff_, .role = "viewer"}}};
  }
  // Nothing of the drive is left: no rows, no folder, no share.
  void ExpectNothingOf(const std::string& name) {
    EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE name = '" + name + "'"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM groups_drives_roles"), 0);
    EXPECT_FALSE(fs::exists(SharedDir("p1") + "/" + name));
    EXPECT_TRUE(Entries(sim_->sandbox() + "/etc/samba/config.d").empty());
  }
  void SetUp() override {
    SharedDriveTest::SetUp();
    ann_ = AddUser("ann");
    ASSERT_TRUE(Db()->Query(ctx_, "DELETE FROM groups_drives_roles"));
    ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO groups (id, name, type) VALUES ($1, 'staff', 'custom') ON CONFLICT DO NOTHING",
                            tvorm::ToString(staff_)));
  }

  Uuid ann_{};
  Uuid staff_ = tvorm::NewUuid();
};

TEST_F(UnfinishedCreationTest, TheNextStartUndoesACreationCutShortAtAnyStep) {
  struct Case {
    std::string step;
    bool listed;  // the half-made drive shows before the start undoes it
  };
  const std::vector<Case> cases = {
      // "drive": the dataset is made, the creation is cut short before it notes so.
      {"recorded", false}, {"drive", false}, {"dataset", false}, {"rows", true}, {"quota", true}, {"share", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.step);
    const std::string name = "Team" + std::to_string(i);
    CreateUntil(name, c.step);
    EXPECT_EQ(static_cast<bool>(mgr_->GetSharedDrive(ctx_, name)), c.listed);

    auto restarted = NewManager(ManagerDeps());
    auto st = restarted->RollBackUnfinishedCreations(ctx_);
    ASSERT_TRUE(st) << st.error().message();
    ExpectNothingOf(name);
    EXPECT_FALSE(mgr_->GetSharedDrive(ctx_, name));

    // The name and the folder name are free again: the owner makes the drive whole.
    auto again = mgr_->Create(ctx_, Options(name));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/" + name + "/.data"));
    EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles WHERE shared_drive_id = '" +
                    tvorm::ToString(again->id) + "'"),
              1);
    // A whole drive is left alone by a later start.
    ASSERT_TRUE(NewManager(ManagerDeps())->RollBackUnfinishedCreations(ctx_));
    EXPECT_TRUE(mgr_->GetSharedDrive(ctx_, name));
    ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {name}).status);
    ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "delete", {name}).status);
    // A deleted drive's group grants are the group service's to remove.
    ASSERT_TRUE(Db()->Query(ctx_, "DELETE FROM groups_drives_roles"));
  }
}

TEST_F(UnfinishedCreationTest, AnUndoThatFailsKeepsTheFolderNameUntilItIsDone) {
  CreateUntil("Team", "quota");
  // The pool's dataset cannot be deleted yet (its pool is not up, say).
  Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_DELETE"}, {"status", 500}, {"count", 0}});
  auto st = NewManager(ManagerDeps())->RollBackUnfinishedCreations(ctx_);
  EXPECT_FALSE(st);
  EXPECT_FALSE(mgr_->GetSharedDrive(ctx_, "Team"));  // the rows went
  EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/Team"));
  auto held = mgr_->Create(ctx_, Options("team"));  // the same folder but for letter case
  ASSERT_FALSE(held);
  EXPECT_TRUE(pellix::Is(held.error(), kErrDirectoryNameConflict)) << held.error().message();
  EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/Team"));

  // Once the pool is up its unfinished creations go; another pool's are not touched.
  Ctl({{"cmd", "configsvc.fault.clear"}});
  ASSERT_TRUE(NewManager(ManagerDeps())->RollBackUnfinishedCreations(ctx_, "p2"));
  EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/Team"));
  ASSERT_TRUE(NewManager(ManagerDeps())->RollBackUnfinishedCreations(ctx_, "p1"));
  ExpectNothingOf("Team");
  EXPECT_TRUE(mgr_->Create(ctx_, Options("team")));
}

// A folder on the pool that no drive row names is another drive's data: a creation of that
// folder name is refused and leaves it as it is, and a later start undoing nothing of it.
TEST_F(UnfinishedCreationTest, AFolderAlreadyOnThePoolIsNoNewDrivesFolder) {
  fs::create_directories(SharedDir("p1") + "/Team/.data");
  std::ofstream(SharedDir("p1") + "/Team/.data/kept.txt") << "kept";
  auto made = mgr_->Create(ctx_, Options("Team"));
  ASSERT_FALSE(made);
  EXPECT_TRUE(pellix::Is(made.error(), kErrDirectoryNameConflict)) << made.error().message();
  ASSERT_TRUE(NewManager(ManagerDeps())->RollBackUnfinishedCreations(ctx_));
  EXPECT_TRUE(fs::exists(SharedDir("p1") + "/Team/.data/kept.txt"));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drive_creations"), 0);
}

TEST_F(UnfinishedCreationTest, ConcurrentCreationsOfOneFolderNameMakeOneDrive) {
  // The first creation holds the folder name from the moment it is recorded.
  bool tried = false;
  after_creation_step_ = [this, &tried](std::string_view at) {
    if (at != "recorded" || tried) return;
    tried = true;
    auto second = mgr_->Create(ctx_, Options("TEAM"));
    ASSERT_FALSE(second);
    EXPECT_TRUE(pellix::Is(second.error(), kErrDirectoryNameConflict)) << second.error().message();
  };
  auto first = mgr_->Create(ctx_, Options("Team"));
  after_creation_step_ = nullptr;
  ASSERT_TRUE(tried);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
  EXPECT_TRUE(NewManager(ManagerDeps())->RollBackUnfinishedCreations(ctx_));
  EXPECT_TRUE(mgr_->GetSharedDrive(ctx_, "Team"));
}

}  // namespace
}  // namespace tavix::shareddrive
