/*
 * Builds small trees with chosen owners and modes in a fresh temporary folder, runs the permission
 * repair over them and compares the modes on disk with the expected ones. The fixture makes the
 * folder, its helpers plant entries and read modes back, and some tests hand the repair a hook
 * that replaces its chmod or hears of its syncs. Both the walk over a tree and the calls that
 * repair a single entry are covered. Giving entries to other ids needs root, so without it the
 * tests are skipped.
 */
#include "internal/workarounds/nfsperm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavix::workarounds {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A configured id, not the usual default: the repair must follow the setting.
constexpr uid_t kNFS = 4242;
// A second owner that is not root: entries of this id must come out of a repair unchanged.
constexpr uid_t kOther = 4343;

class RepairTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into tmpl, which is why it is a writable array and not a string
  // literal. A skip leaves root_ empty, and TearDown tests for that.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners can only be set up as root";
    char tmpl[] = "/tmp/nfsperm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // With root as its owner the top folder is left alone by the walk and adds nothing to the
    // counts of changes or errors. A test that wants it repaired gives it to kNFS first.
    ASSERT_EQ(::chown(root_.c_str(), 0, 0), 0);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  // Parents are not created, so "d0700" has to be made before "d0700/deep". A failed ASSERT leaves
  // just this helper; the test itself goes on with the failure recorded.
  void Make(const std::string& rel, mode_t mode, uid_t owner, bool dir = false) {
    const std::string p = root_ + "/" + rel;
    if (dir) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    } else {
      std::ofstream(p) << "x";
    }
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0) << p;
    // The mode comes last: the umask trims what mkdir and ofstream ask for, and on Linux a chown
    // can clear the set-user-id bit, so 04664 set any earlier might not survive.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }
  mode_t Mode(const std::string& rel) {
    struct stat st {};
    // EXPECT, because ASSERT cannot be used in a function that returns a value. lstat reads a
    // link's own mode, and after a failure the zeroed st makes the result 0.
    EXPECT_EQ(::lstat((root_ + "/" + rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  pellix::Status Run(RepairOptions opts = {}, std::chrono::nanoseconds limit = std::chrono::minutes(30),
                     const pellix::Context& ctx = pellix::Context::Background()) {
    // An nfs_uid of 0 stands for "not given", so a test can pass a hook alone and still repair for
    // kNFS.
    if (opts.nfs_uid == 0) opts.nfs_uid = kNFS;
    return CheckNFSPermissionAndChmodAll(ctx, root_, limit, opts);
  }
  std::string root_;
};

TEST_F(RepairTest, AddsGroupAccessToWhatTheNFSUserOwns) {
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    bool dir;
    mode_t want;
  };
  // The changed modes come from or-ing 0660 into a file and 0770 into a folder, so missing owner
  // bits are added too: 0400 becomes 0660 and 0500 becomes 0770. Parents stand before their
  // children, as Make needs them.
  const std::vector<Case> cases = {
      {"f644", 0644, kNFS, false, 0664},
      {"f4664", 04664, kNFS, false, 04664},  // already has the group bits: left with its set-user-id bit
      {"f4600", 04600, kNFS, false, 0660},   // changed: the special bits go
      {"d2755", 02755, kNFS, true, 0775},    // the set-group-id bit is lost
      {"d0700", 0700, kNFS, true, 0770},
      {"other", 0600, kOther, false, 0600},
      {"d2755/inner", 0400, kNFS, false, 0660},
      {"d0700/deep", 0500, kNFS, true, 0770},
      {"d0700/deep/leaf", 0200, kNFS, false, 0660},
  };
  for (const auto& c : cases) Make(c.name, c.mode, c.owner, c.dir);
  // A link of the NFS user to a file outside: neither the link nor its target change.
  const std::string outside = root_ + "-outside";
  std::ofstream(outside) << "x";
  ASSERT_EQ(::chown(outside.c_str(), kNFS, kNFS), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/link").c_str()), 0);
  // lchown sets the owner of the link itself, where chown would follow it. Owned by kNFS, the link
  // cannot be spared merely for belonging to someone else.
  ASSERT_EQ(::lchown((root_ + "/link").c_str(), kNFS, kNFS), 0);

  auto st = Run();
  EXPECT_TRUE(st) << st.error().message();
  for (const auto& c : cases) EXPECT_EQ(Mode(c.name), c.want) << c.name << " " << std::oct << Mode(c.name);
  EXPECT_EQ(Mode("link") & S_IFMT, 0u);
  struct stat out {};
  // The outside file lies beside root_, where neither Mode nor TearDown reaches, so the test stats
  // and removes it itself.
  ASSERT_EQ(::stat(outside.c_str(), &out), 0);
  EXPECT_EQ(out.st_mode & 0777, 0600u);
  fs::remove(outside);

  // Below an open folder: the same walk.
  Make("later", 0600, kNFS, true);
  Make("later/f", 0600, kNFS);
  // An O_PATH descriptor names the folder but cannot be used to list it, so the walk must cope
  // with being handed one.
  int dir = ::open((root_ + "/later").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  st = ChmodAllAt(pellix::Context::Background(), dir, root_ + "/later", std::chrono::minutes(1), {.nfs_uid = kNFS});
  ::close(dir);
  EXPECT_TRUE(st) << st.error().message();
  // The folder handed in is repaired along with what lies below it.
  EXPECT_EQ(Mode("later"), 0770u);
  EXPECT_EQ(Mode("later/f"), 0660u);
}

TEST_F(RepairTest, RefusesRootsItCannotTrust) {
  Make("f", 0600, kNFS);
  auto st = CheckNFSPermissionAndChmodAll(pellix::Context::Background(), "relative/path", std::chrono::minutes(1), {.nfs_uid = kNFS});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "root must be an absolute path, got \"relative/path\"");
  // The link leads to a real folder with a repairable file in it, so the refusal can come from
  // nothing but the link.
  const std::string link = root_ + "-link";
  ASSERT_EQ(::symlink(root_.c_str(), link.c_str()), 0);
  st = CheckNFSPermissionAndChmodAll(pellix::Context::Background(), link, std::chrono::minutes(1), {.nfs_uid = kNFS});
  // Drops the link, not the folder behind it, and does so before the checks so that a failing one
  // does not leave it in /tmp.
  fs::remove(link);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "root must not be a symlink: " + link);
  st = CheckNFSPermissionAndChmodAll(pellix::Context::Background(), root_ + "/missing", std::chrono::minutes(1), {.nfs_uid = kNFS});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("stat root failed: "));
  // None of the three refusals may have changed anything on the way.
  EXPECT_EQ(Mode("f"), 0600u);
}

TEST_F(RepairTest, KeepsTheFirstHundredErrorsAndCountsTheRest) {
  for (int i = 0; i < 150; ++i) Make("f" + std::to_string(i), 0600, kNFS);
  // The hook fails the way the system call does, with -1 and errno, and the reported text is built
  // from that errno. 150 files give 150 failures: 100 are kept and 50 are counted.
  auto st = Run({.chmod = [](int, const char*, mode_t) {
    errno = EPERM;
    return -1;
  }});
  ASSERT_FALSE(st);
  const std::string text = st.error().message();
  std::size_t handle = 0;
  // Counts the kept errors by a phrase each of them carries; the search goes on one character past
  // the last hit.
  for (std::size_t at = text.find("handle path ("); at != std::string::npos; at = text.find("handle path (", at + 1)) ++handle;
  EXPECT_EQ(handle, 100u);
  EXPECT_THAT(text, HasSubstr(") failed: chmod failed: Operation not permitted"));
  EXPECT_THAT(text, EndsWith("\nand 50 more errors omitted"));
}

// A tree nested deeper than the walk goes is repaired down to the bound and reported,
// not followed until descriptors run out.
TEST_F(RepairTest, ATreeDeeperThanTheBoundIsRepairedDownToItAndReported) {
  std::string rel;
  for (int i = 1; i <= 520; ++i) {
    // The path grows by two characters a level and reaches 1039 at level 520, well under Linux's
    // limit of 4096, so Make can still use it whole.
    rel += (rel.empty() ? "" : "/") + std::string("d");
    Make(rel, 0700, kNFS, true);
  }
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("deeper than 512 levels"));
  std::string level100;
  for (int i = 1; i <= 100; ++i) level100 += (level100.empty() ? "" : "/") + std::string("d");
  // Levels 100 and 520 lie well to either side of the bound, so these checks do not pin down which
  // level is the last one repaired.
  EXPECT_EQ(Mode(level100), 0770u);
  EXPECT_EQ(Mode(rel), 0700u) << "the folder past the bound is left as it is";
}

TEST_F(RepairTest, StopsWhenTheTimeIsUp) {
  for (int i = 0; i < 20; ++i) Make("f" + std::to_string(i), 0600, kNFS);
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  int changed = 0;
  // The third call cancels the context but still carries out its own change, so the walk has to
  // notice the end before it takes the next entry.
  auto st = Run({.chmod = [&](int dir, const char* name, mode_t mode) {
                  if (++changed == 3) cancel();
                  return ::fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW);
                }},
                std::chrono::minutes(30), ctx);
  ASSERT_FALSE(st);
  // The text names the limit that was given, though the cancel and not the clock ended the walk;
  // the actual cause follows the colon.
  EXPECT_EQ(st.error().message(), "chmod walk timed out after 30m0s: context canceled");
  int repaired = 0;
  // The order of a folder's entries is not fixed, so the repaired files are counted, not named.
  // Each comparison adds 0 or 1.
  for (int i = 0; i < 20; ++i) repaired += Mode("f" + std::to_string(i)) == 0660;
  // The third change ran out the time: nothing after it was visited.
  EXPECT_EQ(repaired, 3);
  // A limit already over visits nothing.
  Make("g", 0600, kNFS);
  st = Run({}, std::chrono::nanoseconds(0));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("chmod walk timed out after 0ms: "));
  EXPECT_EQ(Mode("g"), 0600u);
}

TEST_F(RepairTest, SyncsAfterEveryTenThousandChanges) {
  // The root folder is one change; 19,999 files more make the 20,000th.
  for (int i = 0; i < 19999; ++i) {
    const std::string p = root_ + "/f" + std::to_string(i);
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchown(fd, kNFS, kNFS), 0);
    ::close(fd);
  }
  // Unless kNFS owns the root folder it does not count, and 19,999 changes would bring one sync,
  // not two.
  ASSERT_EQ(::chown(root_.c_str(), kNFS, kNFS), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
  std::vector<std::string> synced;
  auto st = Run({.synced = [&](const std::string& p) { synced.push_back(p); }});
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(synced.size(), 2u);
  // One more change later makes no third.
  ASSERT_EQ(::chmod((root_ + "/f0").c_str(), 0600), 0);
  synced.clear();
  // All but f0 already have their bits, so this walk makes a single change. A sync comes from
  // reaching the count, not from the end of a walk.
  EXPECT_TRUE(Run({.synced = [&](const std::string& p) { synced.push_back(p); }}));
  EXPECT_TRUE(synced.empty());
}

TEST_F(RepairTest, OneEntryGetsGroupAccessOnlyWhenTheNFSUserOwnsIt) {
  Make("nfs-dir", 0700, kNFS, true);
  Make("nfs-file", 0604, kNFS);
  Make("other-dir", 0700, kOther, true);
  Make("done-dir", 0775, kNFS, true);
  ASSERT_EQ(::symlink("nfs-file", (root_ + "/link").c_str()), 0);
  ASSERT_EQ(::lchown((root_ + "/link").c_str(), kNFS, kNFS), 0);
  struct Case {
    std::string name;
    bool changed;
    mode_t mode;  // afterwards (of the entry itself; the link's target for "link")
  };
  int dir = ::open(root_.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // The order matters: "link" is checked through its target, which has 0664 because "nfs-file" had
  // its turn before.
  for (const auto& c : std::vector<Case>{{"nfs-dir", true, 0770},
                                         {"nfs-file", true, 0664},
                                         {"other-dir", false, 0700},
                                         {"done-dir", false, 0775},
                                         {"link", false, 0664}}) {
    auto changed = CheckNFSPermissionAndChmodAt(dir, c.name, kNFS);
    // Two answers in one: the result itself tells whether the check worked, the value inside
    // whether the mode was changed. An entry left alone is a success holding false.
    ASSERT_TRUE(changed) << c.name << ": " << changed.error().message();
    EXPECT_EQ(*changed, c.changed) << c.name;
    EXPECT_EQ(Mode(c.name == "link" ? "nfs-file" : c.name), c.mode) << c.name;
  }
  auto missing = CheckNFSPermissionAndChmodAt(dir, "missing", kNFS);
  ::close(dir);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("stat file failed: "));
}

TEST_F(RepairTest, AnEntryBelowARootIsReachedWithoutFollowingALink) {
  Make("in", 0700, kNFS, true);
  Make("in/deep", 0700, kNFS, true);
  Make("outside", 0700, kNFS, true);
  Make("outside/x", 0700, kNFS, true);
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (root_ + "/in/planted").c_str()), 0);
  // The leading slash does not make the path absolute: "/deep" is looked up below the given root.
  auto deep = CheckNFSPermissionAndChmodBeneath(root_ + "/in", "/deep", kNFS);
  ASSERT_TRUE(deep) << deep.error().message();
  EXPECT_TRUE(*deep);
  EXPECT_EQ(Mode("in/deep"), 0770);
  // A link on the way, or the entry itself a link, changes nothing outside.
  EXPECT_FALSE(CheckNFSPermissionAndChmodBeneath(root_ + "/in", "/planted/x", kNFS));
  // A link as the last part is a success without a change, while a link on the way, as in
  // "/planted/x", is an error.
  auto planted = CheckNFSPermissionAndChmodBeneath(root_ + "/in", "/planted", kNFS);
  ASSERT_TRUE(planted);
  EXPECT_FALSE(*planted);
  // EXPECT_FALSE on the result itself demands an error here, not a mere "unchanged".
  EXPECT_FALSE(CheckNFSPermissionAndChmodBeneath(root_ + "/in", "/../outside", kNFS));
  EXPECT_EQ(Mode("outside"), 0700);
  EXPECT_EQ(Mode("outside/x"), 0700);
}

}  // namespace
}  // namespace tavix::workarounds
