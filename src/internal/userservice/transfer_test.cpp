// Handing unused personal drives to another user: removed users' drives in the pool's
// trash (both layouts), names that reduce to nothing or match a user's login, and moves
// between file systems, where a destination that fills midway loses nothing.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/userservice/fixture_test.h"

namespace tavix::userservice {
namespace {

namespace fs = std::filesystem;

class DriveTransferTest : public usertest::UserServiceTest {
 protected:
  void TearDown() override {
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    UserServiceTest::TearDown();
  }
  static void Write(const std::string& path, std::size_t bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
  }
  std::string Home(const std::string& pool, const std::string& name) { return Svc(pool) + "/homes/" + name; }
  std::string Trashed(const std::string& name) { return Svc("p1") + "/.trashcan/homes/" + name; }
  model::PersonalDrive DriveOf(const Uuid& profile) {
    auto d = svc_->GetPersonalDrives({.ids = {profile}});
    EXPECT_TRUE(d && d->size() == 1);
    return d && !d->empty() ? d->front() : model::PersonalDrive{};
  }
  // The receiving user, with its drive on p2.
  User Receiver(const std::string& name) {
    User to = MakeUserWithDrive(name, "Receiver");
    EXPECT_TRUE(Db()->Query(ctx_, "UPDATE policies SET storage_pool_id = 'p2' WHERE id = $1::uuid",
                            tvorm::ToString(to.applied_policy_id)));
    fs::create_directories(Home("p2", name) + "/.data");
    fs::create_directories(Home("p2", name) + "/.trashcan");
    return Local(to.id);
  }
  // A stored profile of a removed user's drive on p1.
  Policy OwnerlessProfile(const std::string& name) {
    Policy p = model::GenUserPolicy(name, -1);
    p.type = std::string(model::kPolicyTypePersonal);
    p.storage_pool_id = "p1";
    p.enable = false;
    auto conn = Db()->Acquire(ctx_);
    EXPECT_TRUE(conn && tvorm::Insert(*conn, model::PolicyTable(), p));
    return p;
  }
  // A small file system of its own over the folder; false where mounting is not allowed.
  bool MountSmall(const std::string& dir, const char* size) {
    if (::mount("tavix-test", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) return false;
    mounts_.push_back(dir);
    return true;
  }
  std::vector<std::string> mounts_;
};

TEST_F(DriveTransferTest, ARemovedUsersDriveMovesWithItsTrashAndItsProfileGoes) {
  const std::string victim = Svc("p1") + "/victim.txt";
  Write(victim, 3);
  User gone = MakeUserWithDrive("jill", "Jill");
  Write(Home("p1", "jill") + "/.data/docs/plan.txt", 100);
  Write(Home("p1", "jill") + "/.trashcan/draft.txt", 10);
  fs::create_symlink(victim, Home("p1", "jill") + "/.data/link");
  ASSERT_TRUE(svc_->DeleteUser(nullptr, gone, {}));
  const Uuid profile = gone.applied_policy_id;
  ASSERT_TRUE(fs::is_directory(Trashed("Jill") + "/.data"));
  const User to = Receiver("rita");
  fs::create_directories(Home("p2", "rita") + "/.data/Jill");  // taken: "Jill (1)"

  auto st = svc_->TransferPersonalDrive(to, DriveOf(profile));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::exists(Home("p2", "rita") + "/.data/Jill (1)/docs/plan.txt"));
  EXPECT_TRUE(fs::exists(Home("p2", "rita") + "/.data/Jill (1)/Jill's Drive Trash/draft.txt"));
  EXPECT_EQ(Count("SELECT count(*) FROM policies WHERE id = $1::uuid", profile), 0);
  EXPECT_FALSE(fs::exists(Trashed("Jill")));
  // The moved items are the receiver's; a moved link is, not what it points to.
  const auto uid = static_cast<uid_t>(Accounts().at("rita").as_object().at("uid").as_int64());
  struct stat info {};
  ASSERT_EQ(::lstat((Home("p2", "rita") + "/.data/Jill (1)/docs").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, uid);
  ASSERT_EQ(::lstat((Home("p2", "rita") + "/.data/Jill (1)/link").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, uid);
  ASSERT_EQ(::stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

TEST_F(DriveTransferTest, AnOlderRemovedDriveHoldsItsFilesDirectlyAndHasNoTrash) {
  User gone = MakeUserWithDrive("kurt", "Kurt");
  ASSERT_TRUE(svc_->DeleteUser(nullptr, gone, {}));
  fs::remove_all(Trashed("Kurt"));
  Write(Trashed("Kurt") + "/report.txt", 50);
  const User to = Receiver("rosa");
  auto st = svc_->TransferPersonalDrive(to, DriveOf(gone.applied_policy_id));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::exists(Home("p2", "rosa") + "/.data/Kurt/report.txt"));
  EXPECT_FALSE(fs::exists(Home("p2", "rosa") + "/.data/Kurt/Kurt's Drive Trash"));
  EXPECT_EQ(Count("SELECT count(*) FROM policies WHERE id = $1::uuid", gone.applied_policy_id), 0);
}

TEST_F(DriveTransferTest, HostileDriveNamesStayInsideTheReceivingDrive) {
  const User to = Receiver("ruth");
  struct Case {
    std::string name;    // the removed drive's profile name
    std::string folder;  // the folder it arrives in
  };
  const std::vector<Case> cases = {{"..", "_"}, {"../../etc", ".._.._etc"}, {"-rf", "_rf"}};
  for (const auto& c : cases) {
    const Policy p = OwnerlessProfile(c.name);
    Write(tvpath::NewTrashedPersonalDrivePath("p1", c.name) + "/.data/f.txt", 5);
    auto st = svc_->TransferPersonalDrive(to, DriveOf(p.id));
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_TRUE(fs::exists(Home("p2", "ruth") + "/.data/" + c.folder + "/f.txt")) << c.name;
  }
  EXPECT_FALSE(fs::exists(Svc("p2") + "/etc"));

  // A removed user's drive named like a user's login leaves that user's drive alone.
  User live = MakeUserWithDrive("sven", "Sven");
  Write(Home("p1", "sven") + "/.data/mine.txt", 5);
  const Policy p = OwnerlessProfile("sven");
  auto st = svc_->TransferPersonalDrive(to, DriveOf(p.id));
  EXPECT_FALSE(st);
  EXPECT_TRUE(fs::exists(Home("p1", "sven") + "/.data/mine.txt"));
  EXPECT_EQ(Count("SELECT quota FROM policies WHERE id = $1::uuid", live.applied_policy_id), 5);
}

TEST_F(DriveTransferTest, BetweenFileSystemsEntriesAreCopiedAndAFullDestinationLosesNothing) {
  const User to = Receiver("uma");
  if (!MountSmall(Home("p2", "uma") + "/.data", "64k")) GTEST_SKIP() << "mounting a small file system is not allowed here";

  // Fits: copied across, links kept as links, the source gone.
  User a = MakeUserWithDrive("vic", "Vic");
  Write(Home("p1", "vic") + "/.data/docs/a.txt", 1000);
  fs::create_symlink("/etc/passwd", Home("p1", "vic") + "/.data/docs/link");
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET enable = false WHERE id = $1::uuid", tvorm::ToString(a.applied_policy_id)));
  auto st = svc_->TransferPersonalDrive(to, DriveOf(a.applied_policy_id));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(fs::file_size(Home("p2", "uma") + "/.data/Vic/docs/a.txt"), 1000u);
  EXPECT_TRUE(fs::is_symlink(Home("p2", "uma") + "/.data/Vic/docs/link"));
  EXPECT_FALSE(fs::exists(Home("p1", "vic")));

  // Does not fit: the copy fails midway, the part made is removed, the source and its
  // profile stay as they were.
  User b = MakeUserWithDrive("wes", "Wes");
  Write(Home("p1", "wes") + "/.data/big/huge.bin", 256 * 1024);
  Write(Home("p1", "wes") + "/.data/big/small.txt", 10);
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET enable = false WHERE id = $1::uuid", tvorm::ToString(b.applied_policy_id)));
  st = svc_->TransferPersonalDrive(to, DriveOf(b.applied_policy_id));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("move [big] err"), std::string::npos) << st.error().message();
  EXPECT_EQ(fs::file_size(Home("p1", "wes") + "/.data/big/huge.bin"), 256u * 1024);
  EXPECT_TRUE(fs::exists(Home("p1", "wes") + "/.data/big/small.txt"));
  EXPECT_FALSE(fs::exists(Home("p2", "uma") + "/.data/Wes/big"));
  EXPECT_EQ(Count("SELECT quota FROM policies WHERE id = $1::uuid", b.applied_policy_id), 5);
}

}  // namespace
}  // namespace tavix::userservice
