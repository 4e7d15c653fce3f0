// File metadata on real files in a temporary folder: what is captured (modes, owners,
// times, attributes, links not followed), how a restore applies it (links and special
// files planted in place of the restored entry), and folder creation under a root.
#include "internal/xqsbackup/meta.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "pellix/testing/temp_dir.h"

namespace tavix::xqsbackup {
namespace {

namespace fs = std::filesystem;

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
// caller goes on with a zeroed record.
struct stat Lstat(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Writes to the entry itself, not through a link. A failing ASSERT leaves only this helper, so the
// test that called it goes on.
void SetX(const fs::path& p, const std::string& name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name << ": " << errno;
}

// Any failure gives nullopt, so a missing attribute differs from an empty one, which gives "".
// Values above 4096 bytes do not fit the buffer and also read as nullopt.
std::optional<std::string> GetX(const fs::path& p, const std::string& name) {
  char buf[4096];
  const ssize_t n = ::lgetxattr(p.c_str(), name.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Sets the access time to the same moment, and works on a link itself.
void SetMtime(const fs::path& p, std::int64_t secs, long nanos = 0) {
  struct timespec t[2] = {{secs, nanos}, {secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

// Each test gets its own temporary folder, with P giving the path of a name in it as a string.
// Root tells whether the run may hand files to other owners, which decides what several tests can
// expect.
class MetaTest : public ::testing::Test {
 protected:
  pellix::testing::TempDir dir{"xqsmeta"};
  std::string P(const std::string& name) const { return (dir / name).string(); }
  static bool Root() { return ::geteuid() == 0; }
};

// ---- capture ---------------------------------------------------------------------------

TEST_F(MetaTest, RegularFileCapture) {
  const auto f = dir.Write("f", "data");
  ASSERT_EQ(::chmod(f.c_str(), 04751), 0);  // set-user-id is not recorded
  // With the largest nanosecond part, rounding would give 1700000001; the check below expects the
  // seconds unchanged.
  SetMtime(f, 1700000000, 999999999);
  // Written out of order, so that the comparison below also proves the sorting.
  SetX(f, "user.b", "2");
  // The explicit length is needed because the value starts with a NUL byte. The bytes 00 ff become
  // "AP8=".
  SetX(f, "user.a", std::string("\x00\xff", 2));
  SetX(f, "user.empty", "");
  const struct stat st = Lstat(f);
  auto m = NodeMetaFromInfoBase(&st);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->mode, 0751u);
  EXPECT_EQ(m->uid, st.st_uid);
  EXPECT_EQ(m->gid, st.st_gid);
  EXPECT_EQ(m->mtime, 1700000000);  // nanoseconds dropped
  EXPECT_EQ(m->ctime, st.st_ctim.tv_sec);
  // The stat record alone gives neither birth time nor attributes; both wait for EnrichMetaFromFS.
  EXPECT_EQ(m->btime, 0);
  EXPECT_TRUE(m->xattrs.empty());
  EnrichMetaFromFS(f.string(), *m);
  EXPECT_GT(m->btime, 0);  // ext4 tells the birth time
  EXPECT_EQ(m->xattrs, (std::vector<Xattr>{{"user.a", "AP8="}, {"user.b", "Mg=="}, {"user.empty", ""}}));
  EXPECT_FALSE(m->xattrs_truncated);
  EXPECT_EQ(m->xattrs_truncated_count, 0);

  auto none = NodeMetaFromInfoBase(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unexpected stat type: <nil>");
}

TEST_F(MetaTest, LongAttributeValueIsLeftOutAndMarked) {
  const auto f = dir.Write("f", "x");
  SetX(f, "user.keep", "k");
  const std::string big(70000, 'v');
  if (::lsetxattr(f.c_str(), "user.big", big.data(), big.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no 70,000-byte attribute values (errno " << errno << ")";
  }
  auto x = ReadXattrs(f.string());
  ASSERT_TRUE(x) << x.error().message();
  EXPECT_TRUE(x->truncated);
  EXPECT_EQ(x->xattrs, (std::vector<Xattr>{{"user.keep", "aw=="}}));
}

TEST_F(MetaTest, LinksAreNotFollowed) {
  const auto target = dir.Write("target", "t");
  SetX(target, "user.t", "1");
  ASSERT_EQ(::symlink("target", P("link").c_str()), 0);
  const struct stat st = Lstat(P("link"));
  auto m = NodeMetaFromInfoBase(&st);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mode & kModeSymlink, kModeSymlink);
  EXPECT_EQ(m->mode & kModeDir, 0u);
  // Linux reports 0777 for the link itself, not the mode of its target.
  EXPECT_EQ(m->mode & 0777, 0777u);
  auto x = ReadXattrs(P("link"));
  ASSERT_TRUE(x) << x.error().message();
  EXPECT_TRUE(x->xattrs.empty());  // the target's attribute is not the link's
  // A dangling link is captured as itself too.
  ASSERT_EQ(::symlink("nowhere", P("dangling").c_str()), 0);
  EXPECT_GT(ReadBirthTime(P("dangling")), 0);
  EXPECT_TRUE(ReadXattrs(P("dangling")));
}

TEST_F(MetaTest, DirectorySelf) {
  fs::create_directory(dir / "d");
  ASSERT_EQ(::chmod(P("d").c_str(), 01750), 0);
  SetX(dir / "d", "user.z", "zz");
  SetMtime(dir / "d", 1600000000);
  // Without a stat record the function has to lstat the path itself.
  auto m = DirSelfMeta(P("d"), nullptr);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->mode, kModeDir | 0750);  // sticky bit not recorded
  EXPECT_EQ(m->mtime, 1600000000);
  EXPECT_GT(m->btime, 0);
  EXPECT_EQ(m->xattrs, (std::vector<Xattr>{{"user.z", "eno="}}));
  // These belong to the tree's record, not to the captured metadata, and keep their defaults.
  EXPECT_EQ(m->size, 0);
  EXPECT_EQ(m->item_count, 0);

  auto gone = DirSelfMeta(P("missing"), nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "lstat self: no such file or directory");
  // The two readers treat a missing path differently: the birth time falls back to 0, while the
  // attribute list fails and carries the errno as a detail.
  EXPECT_EQ(ReadBirthTime(P("missing")), 0);
  auto xgone = ReadXattrs(P("missing"));
  ASSERT_FALSE(xgone);
  EXPECT_EQ(pellix::DetailOf<SysErrno>(xgone.error())->value, ENOENT);
}

TEST_F(MetaTest, SpecialFilesAreCapturedWithoutFlags) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  const struct stat st = Lstat(P("fifo"));
  auto m = NodeMetaFromInfoBase(&st);
  ASSERT_TRUE(m);
  // No kind flag is set for a FIFO, so its recorded mode looks like that of a regular file.
  EXPECT_EQ(m->mode, 0600u);
  EXPECT_TRUE(ReadXattrs(P("fifo")));  // no open, so no hang
}

// ---- application -----------------------------------------------------------------------

TreeNode Node(std::uint32_t mode, std::uint32_t uid, std::uint32_t gid, std::int64_t mtime) {
  TreeNode n;
  n.mode = mode;
  n.uid = uid;
  n.gid = gid;
  n.mtime = mtime;
  return n;
}

TEST_F(MetaTest, FileMetaIsApplied) {
  const auto f = dir.Write("f", "x");
  TreeNode n = Node(0640, 1234, 5678, 1500000000);
  n.xattrs = {{"user.a", EncodeBase64Std("one")},
              {"security.evil", EncodeBase64Std("nope")},
              {"user.empty", ""}};
  auto st = ApplyFileMeta(f.string(), n);
  // Without root the change of owner fails, but it is the last step, so the checks after this
  // block hold for both kinds of run. The message has to start with "chown", which also shows that
  // no earlier step failed, the skipped security attribute included.
  if (!Root()) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("chown: ")) << st.error().message();
  } else {
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Lstat(f).st_uid, 1234u);
    EXPECT_EQ(Lstat(f).st_gid, 5678u);
  }
  const struct stat after = Lstat(f);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 0);
  // The node has no access time; the restore uses the modification time for both.
  EXPECT_EQ(after.st_atim.tv_sec, 1500000000);
  EXPECT_EQ(GetX(f, "user.a"), "one");
  EXPECT_EQ(GetX(f, "user.empty"), "");
  EXPECT_EQ(GetX(f, "security.evil"), std::nullopt);
}

TEST_F(MetaTest, EveryStepIsTriedAndTheFirstFailureReturned) {
  if (!Root()) GTEST_SKIP() << "needs to change owners";
  const auto f = dir.Write("f", "x");
  TreeNode n = Node(0600, 42, 43, 1400000000);
  // "***" is not base64, so the first attribute fails to decode while the second is still good.
  n.xattrs = {{"user.bad", "***"}, {"user.good", EncodeBase64Std("g")}};
  auto st = ApplyFileMeta(f.string(), n);
  ASSERT_FALSE(st);
  // The prefix comes in two layers: "decode user.bad" from the attribute loop and "xattrs" from
  // the step around it.
  EXPECT_TRUE(st.error().message().starts_with("xattrs: decode user.bad: ")) << st.error().message();
  // The later attribute and the owner were still applied.
  EXPECT_EQ(GetX(f, "user.good"), "g");
  EXPECT_EQ(Lstat(f).st_uid, 42u);
  EXPECT_EQ(Lstat(f).st_mtim.tv_sec, 1400000000);
}

TEST_F(MetaTest, PlantedLinksAndSpecialFilesAreNotTouched) {
  const auto outside = dir.Write("outside", "secret");
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  fs::create_directory(dir / "outdir");
  ASSERT_EQ(::chmod(P("outdir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.c_str(), P("filelink").c_str()), 0);
  ASSERT_EQ(::symlink(P("outdir").c_str(), P("dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  // Mode 0777 differs from the 0600 and 0700 set above, so a followed link would show up in the
  // modes checked below.
  const TreeNode n = Node(kModeDir | 0777, 0, 0, 1);

  auto file = ApplyFileMeta(P("filelink"), n);
  ASSERT_FALSE(file);
  // Without O_DIRECTORY, opening a link with O_NOFOLLOW fails with ELOOP, whose text this is.
  EXPECT_EQ(file.error().message(), "open file for meta: too many levels of symbolic links");
  auto d = ApplyDirMeta(P("dirlink"), n);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("open dir for meta: ")) << d.error().message();
  auto safe = ChmodChownDirSafe(P("dirlink"), 0, 0, 0777);
  ASSERT_FALSE(safe);
  EXPECT_TRUE(safe.error().message().starts_with("open dir for meta: ")) << safe.error().message();
  EXPECT_EQ(Lstat(outside).st_mode & 07777, 0600u);
  EXPECT_EQ(Lstat(dir / "outdir").st_mode & 07777, 0700u);

  // A FIFO in the file's place neither blocks the restore nor gets the file's metadata.
  auto fifo = ApplyFileMeta(P("fifo"), Node(0644, 0, 0, 1));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "open file for meta: not a regular file");
  // The type check comes before the first change, so the FIFO keeps 0600 instead of getting 0644.
  EXPECT_EQ(Lstat(dir / "fifo").st_mode & 07777, 0600u);
  // A folder in a file's place, and a file in a folder's place.
  auto dir_as_file = ApplyFileMeta(P("outdir"), Node(0644, 0, 0, 1));
  // A folder can be opened for reading, so it is the check for a regular file that refuses it, not
  // the open.
  ASSERT_FALSE(dir_as_file);
  auto file_as_dir = ApplyDirMeta(outside.string(), Node(kModeDir | 0755, 0, 0, 1));
  ASSERT_FALSE(file_as_dir);
  EXPECT_EQ(file_as_dir.error().message(), "open dir for meta: not a directory");
}

TEST_F(MetaTest, DirMetaIsApplied) {
  fs::create_directory(dir / "d");
  // The process's own ids are used, so the owner step succeeds without root.
  auto st = ApplyDirMeta(P("d"), Node(kModeDir | 0705, ::geteuid(), ::getegid(), 1300000000));
  ASSERT_TRUE(st) << st.error().message();
  const struct stat after = Lstat(dir / "d");
  EXPECT_TRUE(S_ISDIR(after.st_mode));
  EXPECT_EQ(after.st_mode & 07777, 0705u);
  EXPECT_EQ(after.st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(after.st_atim.tv_sec, 1300000000);
}

TEST_F(MetaTest, SymlinkMetaChangesTheLinkItself) {
  const auto target = dir.Write("target", "t");
  // A time unlike the one applied to the link, so a change that went through the link would be
  // seen on the target.
  SetMtime(target, 1000);
  ASSERT_EQ(::symlink("target", P("link").c_str()), 0);
  const std::uint32_t uid = Root() ? 777 : ::geteuid();
  auto st = ApplySymlinkMeta(P("link"), Node(kModeSymlink | 0777, uid, Root() ? 778 : ::getegid(), 1200000000));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Lstat(dir / "link").st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(Lstat(dir / "link").st_uid, uid);
  EXPECT_EQ(Lstat(target).st_mtim.tv_sec, 1000);
  EXPECT_EQ(Lstat(target).st_uid, ::geteuid());
  auto gone = ApplySymlinkMeta(P("missing"), Node(0, 0, 0, 0));
  ASSERT_FALSE(gone);
  // Both steps fail on a missing name; the owner comes first here, so its error is the one
  // returned.
  EXPECT_EQ(gone.error().message(), "lchown: no such file or directory");
}

TEST_F(MetaTest, ChmodChownDirSafe) {
  fs::create_directory(dir / "d");
  const struct stat before = Lstat(dir / "d");
  // A uid of -1 asks for the mode alone, and the owner must stay as it was.
  ASSERT_TRUE(ChmodChownDirSafe(P("d"), -1, -1, 0710));
  EXPECT_EQ(Lstat(dir / "d").st_mode & 07777, 0710u);
  EXPECT_EQ(Lstat(dir / "d").st_uid, before.st_uid);
  if (Root()) {
    ASSERT_TRUE(ChmodChownDirSafe(P("d"), 55, 66, 0750));
    EXPECT_EQ(Lstat(dir / "d").st_uid, 55u);
    EXPECT_EQ(Lstat(dir / "d").st_gid, 66u);
  }
}

TEST(MetaXattrValue, Decode) {
  EXPECT_EQ(*DecodeXattrValue(""), "");
  EXPECT_EQ(*DecodeXattrValue("AP8="), std::string("\x00\xff", 2));
  // Padding is required, so "AP8" fails where "AP8=" decodes. The "-" below belongs to the URL
  // variant of base64, which is refused.
  EXPECT_FALSE(DecodeXattrValue("AP8"));
  EXPECT_FALSE(DecodeXattrValue("A-8="));
}

// ---- folders under a root --------------------------------------------------------------

TEST_F(MetaTest, SafeMkdirAllUnderCreatesTheMissingFolders) {
  const std::string root = P("root");
  fs::create_directory(root);
  // A target equal to the root, in any spelling, has nothing to create and returns before the root
  // is opened.
  EXPECT_TRUE(SafeMkdirAllUnder(root, root, 0755));
  EXPECT_TRUE(SafeMkdirAllUnder(root + "/", root + "/./", 0755));
  // The umask belongs to the whole process, so it is put back before any check can leave the test.
  // It also explains the mode below: 0777 without 022 is 0755.
  const mode_t old = ::umask(022);
  auto st = SafeMkdirAllUnder(root, root + "/a//b/./c", 0777);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::is_directory(root + "/a/b/c"));
  EXPECT_EQ(Lstat(root + "/a/b/c").st_mode & 07777, 0755u);
  EXPECT_TRUE(SafeMkdirAllUnder(root, root + "/a/b/c", 0700));  // all there already
  // ".." that stays inside is fine.
  EXPECT_TRUE(SafeMkdirAllUnder(root, root + "/a/../d", 0755));
  EXPECT_TRUE(fs::is_directory(root + "/d"));
}

TEST_F(MetaTest, SafeMkdirAllUnderStaysInsideTheRoot) {
  const std::string root = P("root");
  fs::create_directory(root);
  fs::create_directory(dir / "elsewhere");
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), (root + "/link").c_str()), 0);
  dir.Write("root/file", "x");
  ASSERT_EQ(::symlink(root.c_str(), P("rootlink").c_str()), 0);
  // The first four cases are refused on the path text alone, and P("") names the root's parent,
  // whose relative path is exactly "..". The others get as far as opening a folder: a link or file
  // on the way, a root that is itself a link, and a root that does not exist.
  struct Case {
    std::string root, target, message_start;
  } cases[] = {
      {root, P("outside/x"), "target \"" + P("outside/x") + "\" escapes root \"" + root + "\""},
      {root, root + "/../x", "target \"" + root + "/../x\" escapes root \"" + root + "\""},
      {root, P(""), "target \"" + P("") + "\" escapes root \"" + root + "\""},
      {root, "relative/x", "relpath: "},
      {root, root + "/link/x", "open \"link\": not a directory"},
      {root, root + "/file/x", "open \"file\": not a directory"},
      {P("rootlink"), P("rootlink") + "/x", "open root \"" + P("rootlink") + "\": "},
      {P("missing"), P("missing") + "/x", "open root \"" + P("missing") + "\": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto st = SafeMkdirAllUnder(c.root, c.target, 0755);
    ASSERT_FALSE(st) << c.target;
    // Only the start is compared, so some cases leave the system's wording open.
    EXPECT_TRUE(st.error().message().starts_with(c.message_start)) << st.error().message();
  }
  EXPECT_FALSE(fs::exists(dir / "outside"));
  EXPECT_FALSE(fs::exists(dir / "x"));
  // The link inside the root points here; an empty folder shows that "x" was not created through
  // it.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  // A missing root is an error and is not created on the way.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(MetaTest, SafeMkdirAllUnderToleratesConcurrentCreation) {
  const std::string root = P("root");
  fs::create_directory(root);
  std::vector<std::thread> threads;
  // Atomic because all threads count into it; gtest checks follow only after the join.
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // All threads want the same twenty folders, so they race for p, q and each r. A thread that
      // loses the race between openat and mkdirat gets EEXIST and must still succeed through the
      // reopen.
      for (int j = 0; j < 20; ++j) {
        if (!SafeMkdirAllUnder(root, root + "/p/q/r" + std::to_string(j), 0755)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::is_directory(root + "/p/q/r19"));
}

}  // namespace
}  // namespace tavix::xqsbackup
