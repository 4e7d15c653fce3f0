/*
 * Checks the drive encryptors' shared helpers against real folders, owners, modes and extended
 * attributes in temporary directories. Failures are checked by their message text and, in many
 * cases, also by the sentinel that must survive the wrapping. The pool tests share a fixture that
 * points the process-wide host root at a temporary tree and puts it back afterwards, so they must
 * not overlap within one process. The tests that change owners and write security attributes need
 * root. The closing tests cover the phase tables, the option functions and the copy error the
 * encryptors build on.
 */
#include "internal/encryption/system/utils.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "internal/encryption/system/encryptor.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/process/process.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::encryption::system {
namespace {
namespace fs = std::filesystem;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The stream is a temporary, so it is closed and flushed at the end of its statement and the full
// size is on disk before the next step scans it.
void WriteFile(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(size, 'x');
}

// A host root with pools laid out under <root>/volume/<pool>/.srv/.tavix-drive.
class PoolLayoutTest : public ::testing::Test {
 protected:
  // The host root is shared by the whole process, so it has to be set before a test builds or
  // parses a pool path. The second argument to InitMultiPool answers "p1", the pool most of these
  // tests use.
  void SetUp() override {
    tvpath::SetHostRoot(tmp_.path().string());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string("p1")); });
  }
  // Without this reset, later tests in the process would resolve paths under a temporary folder
  // that is already gone.
  void TearDown() override { tvpath::SetHostRoot("/"); }
  // Builds the expected paths by hand rather than through tvpath, so a change of layout there
  // shows up as a failure here. Srv("p1") gives <tmp>/volume/p1/.srv/.tavix-drive.
  std::string Srv(std::string_view pool) const {
    return (tmp_.path() / "volume" / std::string(pool) / ".srv/.tavix-drive").string();
  }
  pellix::testing::TempDir tmp_{"encutils"};
};

// A path with a single part, such as "top.txt", gives the empty key just as an empty path does.
// Deeper paths are cut after two parts, so ".data/Photos/2024/a.jpg" counts towards
// ".data/Photos".
TEST(ParseEntryTest, FirstTwoParts) {
  struct Case {
    std::string_view in, want;
  };
  for (const auto& c : {Case{"", ""}, Case{"top.txt", ""}, Case{".data/Photos", ".data/Photos"},
                        Case{".data/Photos/2024/a.jpg", ".data/Photos"}, Case{".trashcan/x", ".trashcan/x"}}) {
    EXPECT_EQ(ParseEntry(c.in), c.want) << c.in;
  }
}

// The counted sizes are 10 + 5 + 3 + 7 + 100 for the files and 34 for the link, 159 in all. The
// 1000 bytes under .encrypted are large enough that a skip that failed would be plain in the
// total.
TEST(ScanDirTest, SumsSizesPerKeyAndLeavesSkippedFoldersOut) {
  pellix::testing::TempDir tmp("encscan");
  const fs::path d = tmp.path() / "Team";
  WriteFile(d / ".data/Photos/a.jpg", 10);
  WriteFile(d / ".data/Photos/2024/b.jpg", 5);
  WriteFile(d / ".data/doc.txt", 3);
  WriteFile(d / "top.txt", 7);
  WriteFile(d / ".trashcan/old.txt", 100);
  WriteFile(d / ".encrypted/blob", 1000);
  // Folders add nothing of their own: .data/empty is visited, yet it gets no key and no bytes in
  // the result.
  fs::create_directories(d / ".data/empty");
  fs::create_symlink("/nonexistent/target/of/some/length", d / ".data/link");  // the link itself counts
  // The size lstat reports for a symbolic link is the length of its target text, so the expected
  // figure is taken from the same string.
  const auto link_size = static_cast<std::int64_t>(std::string("/nonexistent/target/of/some/length").size());

  std::vector<std::string> asked;
  auto got = ScanDir(
      d.string(),
      [&](std::string_view rel) {
        // Recording each question shows both the order of the walk and that a refused folder is
        // asked about once and then not entered.
        asked.emplace_back(rel);
        return rel == ".encrypted";
      },
      ParseEntry);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->total, 10 + 5 + 3 + 7 + 100 + link_size);
  // a.jpg (10) and 2024/b.jpg (5) share the key .data/Photos, hence 15. A file directly in .data
  // keeps a key of its own, and top.txt falls under the empty key.
  EXPECT_EQ(got->sizes,
            (std::map<std::string, std::int64_t>{
                {"", 7}, {".data/Photos", 15}, {".data/doc.txt", 3}, {".data/link", link_size}, {".trashcan/old.txt", 100}}));
  // Folders are asked about in name order, the root as "."; a skipped folder's contents are not.
  EXPECT_THAT(asked, ElementsAre(".", ".data", ".data/Photos", ".data/Photos/2024", ".data/empty", ".encrypted", ".trashcan"));
}

// Skipping the root is a success with an empty result, while a root that does not exist is a
// failure. Callers can therefore tell "nothing to count" from "nothing there".
TEST(ScanDirTest, SkippedRootAndMissingRoot) {
  pellix::testing::TempDir tmp("encscan");
  WriteFile(tmp.path() / "a", 4);
  auto none = ScanDir(
      tmp.path().string(), [](std::string_view rel) { return rel == "."; }, ParseEntry);
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(none->total, 0);
  EXPECT_THAT(none->sizes, IsEmpty());

  EXPECT_THAT(ScanDir((tmp.path() / "gone").string(), nullptr, ParseEntry), ErrorIs(pellix::kNotFound));
}

// Prepares a source and a target folder whose owner, group and mode all differ, so each test can
// tell exactly which of them CopyDirMeta carried over. The chown calls succeed only for a
// privileged user.
class CopyDirMetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src_);
    fs::create_directories(dst_);
    // The source's group 4321 differs from the target's 55, so a group copied by mistake would be
    // noticed.
    ASSERT_EQ(::chown(src_.c_str(), 1234, 4321), 0);
    ASSERT_EQ(::chown(dst_.c_str(), 0, 55), 0);
    ASSERT_EQ(::chmod(dst_.c_str(), 0750), 0);
  }
  // A failed read gives nullopt, whether the attribute is missing or its value is longer than the
  // 256-byte buffer. Test values must therefore stay within that size.
  static std::optional<std::string> NTACL(const fs::path& p) {
    char buf[256];
    const ssize_t n = ::getxattr(p.c_str(), "security.NTACL", buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // The system temporary folder of this machine is on a disk file system, which takes
  // "security." attributes from root.
  pellix::testing::TempDir tmp_{"encmeta"};
  // Both paths are built from tmp_, which has to stay declared above them because members are
  // initialised in the order of declaration.
  fs::path src_ = tmp_.path() / "plain";
  fs::path dst_ = tmp_.path() / "encrypted";
};

TEST_F(CopyDirMetaTest, CopiesOwnerAndNTACLOnly) {
  // A binary value with bytes Base64 must carry through the tool: NUL, '+', '/' alphabet.
  const std::string acl("\x04\x00\xfb\xff\x3e\x00\x01ntacl", 11);
  // The size is passed separately because the value holds NUL bytes, at which a C string would
  // end.
  ASSERT_EQ(::setxattr(src_.c_str(), "security.NTACL", acl.data(), acl.size(), 0), 0);
  ASSERT_THAT(CopyDirMeta(src_.string(), dst_.string()), IsOk());
  struct stat st {};
  ASSERT_EQ(::stat(dst_.c_str(), &st), 0);
  // The user goes from 0 to 1234, while group 55 and mode 0750 must come through untouched.
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 55u);  // group unchanged
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(NTACL(dst_), acl);
}

// A source without the attribute is an ordinary case: the call succeeds, the owner is still copied
// and no empty attribute is left on the target.
TEST_F(CopyDirMetaTest, WithoutNTACLOnlyTheOwnerChanges) {
  ASSERT_THAT(CopyDirMeta(src_.string(), dst_.string()), IsOk());
  struct stat st {};
  ASSERT_EQ(::stat(dst_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 55u);
  EXPECT_EQ(NTACL(dst_), std::nullopt);
}

// The two cases fix the order of work: the source is read with stat before the target is changed
// with chown. The message names the call and path that failed, and the not-found sentinel stays
// reachable through the added prefix.
TEST_F(CopyDirMetaTest, Failures) {
  auto missing = CopyDirMeta((tmp_.path() / "gone").string(), dst_.string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("copy dir meta: stat " + (tmp_.path() / "gone").string()));
  EXPECT_THAT(missing, ErrorIs(pellix::kNotFound));

  auto no_target = CopyDirMeta(src_.string(), (tmp_.path() / "gone").string());
  ASSERT_FALSE(no_target);
  EXPECT_THAT(no_target.error().message(), ::testing::StartsWith("copy dir meta: chown " + (tmp_.path() / "gone").string()));
}

// Runs the real setfattr through sudo on a path that does not exist. The error has to serve two
// readers: a person, through the tool's own output, and code, through the exit-failure sentinel.
TEST(SetXattrPrivilegedTest, ToolFailureCarriesItsOutput) {
  pellix::testing::TempDir tmp("encxattr");
  auto st = SetXattrPrivileged((tmp.path() / "gone").string(), "security.NTACL", "v");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("setfattr security.NTACL on " + (tmp.path() / "gone").string() + ": "));
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("No such file"));
  EXPECT_THAT(st, ErrorIs(pellix::process::kExitFailure));
}

// Listing the service folder drops homes and names with a leading dot, but listing homes itself
// keeps .hidden_user, since a user name may begin with a dot. The stray file shows that entries
// are not filtered by type.
TEST_F(PoolLayoutTest, ServiceFolderListingLeavesOutHomesAndHiddenEntries) {
  const std::string s = Srv("p1");
  fs::create_directories(s + "/homes/alice");
  fs::create_directories(s + "/homes/.hidden_user");
  fs::create_directories(s + "/Team");
  fs::create_directories(s + "/Archive");
  fs::create_directories(s + "/.snapshot");
  fs::create_directories(s + "/.trashcan/homes");
  WriteFile(s + "/stray.txt", 1);

  auto shared = GetDrivePaths(s);
  ASSERT_THAT(shared, IsOk());
  // Byte order puts capitals before small letters, so Team comes ahead of stray.txt.
  EXPECT_THAT(*shared, ElementsAre(s + "/Archive", s + "/Team", s + "/stray.txt"));

  auto homes = GetDrivePaths(s + "/homes");
  ASSERT_THAT(homes, IsOk());
  EXPECT_THAT(*homes, ElementsAre(s + "/homes/.hidden_user", s + "/homes/alice"));
}

// An empty folder outside the service tree lists as empty. Once it holds an entry the same call is
// refused, and a missing folder is a third, separate failure that keeps the not-found sentinel.
TEST_F(PoolLayoutTest, ListingOutsideAServiceFolder) {
  const fs::path outside = tmp_.path() / "elsewhere";
  fs::create_directories(outside);
  auto empty = GetDrivePaths(outside.string());
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(*empty, IsEmpty());

  fs::create_directories(outside / "x");
  auto refused = GetDrivePaths(outside.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not a valid dir for querying drive paths");

  auto missing = GetDrivePaths((outside / "gone").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("failed to read dir " + (outside / "gone").string()));
  EXPECT_THAT(missing, ErrorIs(pellix::kNotFound));
}

// A removed drive is listed if it holds .data or is empty, and left out if user files lie directly
// in it. The folders are made out of name order, bob before alice, to show that each group is
// sorted while the groups keep their fixed sequence.
TEST_F(PoolLayoutTest, PoolDrivesArePersonalThenSharedThenRemovedOfTheNewLayout) {
  const std::string s = Srv("p1");
  fs::create_directories(s + "/homes/bob");
  fs::create_directories(s + "/homes/alice");
  fs::create_directories(s + "/Team");
  fs::create_directories(s + "/.trashcan/homes/carol/.data");  // layout 2
  fs::create_directories(s + "/.trashcan/homes/dave");         // empty: layout 2
  WriteFile(s + "/.trashcan/homes/erin/notes.txt", 1);         // layout 1: user files directly in it
  WriteFile(s + "/.trashcan/homes/file", 1);                   // not a folder: left out

  auto removed = GetRemovedPersonalDrives("p1");
  ASSERT_THAT(removed, IsOk());
  EXPECT_THAT(*removed, ElementsAre(s + "/.trashcan/homes/carol", s + "/.trashcan/homes/dave"));

  auto all = GetStoragePoolDrivePaths("p1");
  ASSERT_THAT(all, IsOk());
  EXPECT_THAT(*all, ElementsAre(s + "/homes/alice", s + "/homes/bob", s + "/Team", s + "/.trashcan/homes/carol",
                                s + "/.trashcan/homes/dave"));
}

// Pool listings treat missing homes and .trashcan folders as having no drives, and even a pool
// without a service folder gives an empty success. GetDrivePaths on a missing folder fails
// instead, so the tolerance belongs to the pool level.
TEST_F(PoolLayoutTest, PoolWithoutPersonalOrRemovedDrivesListsItsSharedDrives) {
  const std::string s = Srv("p1");
  fs::create_directories(s + "/Team");
  auto all = GetStoragePoolDrivePaths("p1");
  ASSERT_THAT(all, IsOk());
  EXPECT_THAT(*all, ElementsAre(s + "/Team"));

  auto fresh = GetStoragePoolDrivePaths("p9");  // no folder at all yet
  ASSERT_THAT(fresh, IsOk());
  EXPECT_THAT(*fresh, IsEmpty());
}

// The order of pools is taken from AllServicePaths instead of being assumed; within p2, the
// personal drive still has to come before Team.
TEST_F(PoolLayoutTest, AllPoolsInServiceFolderOrder) {
  fs::create_directories(Srv("p1") + "/homes/alice");
  fs::create_directories(Srv("p2") + "/Team");
  fs::create_directories(Srv("p2") + "/homes/bob");
  auto srvs = tvpath::AllServicePaths();
  ASSERT_THAT(srvs, IsOk());
  std::vector<std::string> want;
  for (const auto& srv : *srvs) {
    if (srv.StoragePoolID() == "p1") want.push_back(Srv("p1") + "/homes/alice");
    if (srv.StoragePoolID() == "p2") {
      want.push_back(Srv("p2") + "/homes/bob");
      want.push_back(Srv("p2") + "/Team");
    }
  }
  auto all = GetAllStoragePoolDrivePaths();
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(*all, want);
  // Guards the comparison above: if AllServicePaths returned no pools, both lists would be empty
  // and equal.
  EXPECT_EQ(all->size(), 3u);
}

// A file in place of homes is not the tolerated "missing folder" case, so the listing has to fail.
// The message must lead with the pool's id, since the caller asked about all pools at once.
TEST_F(PoolLayoutTest, AllPoolsStopsAtTheFirstFailingPool) {
  fs::create_directories(Srv("p1"));
  WriteFile(Srv("p1") + "/homes", 1);  // a file where the personal drives' folder belongs
  auto all = GetAllStoragePoolDrivePaths();
  ASSERT_FALSE(all);
  EXPECT_THAT(all.error().message(),
              ::testing::StartsWith("get storage pool p1 drive paths: failed to read dir " + Srv("p1") + "/homes"));
}

// The part of the path below the service folder is kept whole under the cache name, so a snapshot
// path lands in .thumbnails/.snapshot/Team.
TEST_F(PoolLayoutTest, CacheFoldersOfADrive) {
  const std::string s = Srv("p1");
  EXPECT_THAT(FullPathToThumbDrivePath(s + "/homes/alice"), ::testing::Optional(s + "/.thumbnails/homes/alice"));
  EXPECT_THAT(FullPathToStreamingDrivePath(s + "/Team"), ::testing::Optional(s + "/.streaming/Team"));
  EXPECT_THAT(FullPathToThumbDrivePath(s + "/.snapshot/Team"), ::testing::Optional(s + "/.thumbnails/.snapshot/Team"));

  auto thumb = FullPathToThumbDrivePath("/elsewhere/Team");
  ASSERT_FALSE(thumb);
  // For a path outside every service folder the two functions word their failures differently, and
  // both wordings are fixed here.
  EXPECT_EQ(thumb.error().message(), "invalid path");
  auto streaming = FullPathToStreamingDrivePath("/elsewhere/Team");
  ASSERT_FALSE(streaming);
  EXPECT_THAT(streaming.error().message(), ::testing::StartsWith("parse service path failed: "));
}

// The clock is read before and after the name is made, so the time it carries must lie between the
// two. Whole seconds make equality at both ends the usual outcome, hence the inclusive bounds.
TEST(SnapshotNameTest, NameCarriesTheCurrentSeconds) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string name = GenSnapshotName("encrypting");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  ASSERT_TRUE(name.starts_with("encrypting-")) << name;
  auto t = GetSnapshotTime(name);
  ASSERT_THAT(t, IsOk());
  EXPECT_GE(*t, before.count());
  EXPECT_LE(*t, after.count());
}

// The number follows the prefix rules: 0x1f is 31, 0o17 and 017 are both 1*8 + 7 = 15, 0b101 is 5,
// and a plus sign is accepted.
TEST(SnapshotNameTest, TimeOfAName) {
  struct Case {
    std::string_view name;
    std::int64_t want;
  };
  for (const auto& c : {Case{"encrypting-123", 123}, Case{"decrypting-0", 0}, Case{"x-0x1f", 31}, Case{"x-0o17", 15},
                        Case{"x-017", 15}, Case{"x-0b101", 5}, Case{"x-+7", 7}}) {
    auto got = GetSnapshotTime(c.name);
    EXPECT_THAT(got, ::testing::Optional(c.want)) << c.name;
  }
}

// Two kinds of failure are kept apart. A name that does not split into one word and one number is
// an invalid name; a name of the right shape with an unreadable number fails in the number parser.
// For example, 018 is read as octal, where 8 is no digit, and 1_000 fails because names allow no
// underscores.
TEST(SnapshotNameTest, BadNames) {
  struct Case {
    std::string_view name, want_prefix;
  };
  for (const auto& c :
       {Case{"encrypting-1-2", "invalid snapshot name: encrypting-1-2"}, Case{"encrypting", "invalid snapshot name: encrypting"},
        Case{"", "invalid snapshot name: "}, Case{"encrypting-", "failed to parse snapshot time: "},
        Case{"encrypting-12a", "failed to parse snapshot time: "}, Case{"encrypting-018", "failed to parse snapshot time: "},
        Case{"encrypting-0x", "failed to parse snapshot time: "}, Case{"encrypting-1_000", "failed to parse snapshot time: "},
        Case{"encrypting-99999999999999999999", "failed to parse snapshot time: "}}) {
    auto got = GetSnapshotTime(c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(std::string(c.want_prefix))) << c.name;
  }
}

TEST(MakeDirsTest, MissingFoldersAreMadeAndExistingOnesKept) {
  pellix::testing::TempDir tmp("encmkdirs");
  const std::string base = tmp.path().string();
  fs::create_directories(base + "/kept");
  ::chmod((base + "/kept").c_str(), 0755);
  // The mode asked for is what new folders get, whatever the umask.
  const auto old_mask = ::umask(027);
  // With umask 027 a bare mkdir asking for 0770 would give 0750, so the checks below fail if the
  // mask is let through. The check does not stop the test on failure, so the umask is restored
  // either way.
  EXPECT_TRUE(MakeDirs(base + "/kept/a/b", 0770));
  ::umask(old_mask);
  EXPECT_EQ(fs::status(base + "/kept").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(base + "/kept/a").permissions(), fs::perms(0770));
  EXPECT_EQ(fs::status(base + "/kept/a/b").permissions(), fs::perms(0770));
  EXPECT_TRUE(MakeDirs(base + "/kept/a/b/", 0700));  // all there: nothing to do
  EXPECT_EQ(fs::status(base + "/kept/a/b").permissions(), fs::perms(0770));

  std::ofstream(base + "/file") << "x";
  // The message names the file that blocks the way, not the folder asked for, so the reader sees
  // which part of the path is at fault.
  auto through = MakeDirs(base + "/file/sub", 0700);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), "mkdir " + base + "/file: Not a directory");
  // A file as the last part is refused too: "exists already" counts only for folders.
  EXPECT_FALSE(MakeDirs(base + "/file", 0700));
}

// The part of the path that exists is the caller's own and may pass through a link; what
// is made is made inside it.
TEST(MakeDirsTest, ExistingLinksOnTheWayAreTakenAsGiven) {
  // The folders are asked for through the link via, and must turn up under real as ordinary
  // folders.
  pellix::testing::TempDir tmp("encmkdirs");
  const std::string base = tmp.path().string();
  fs::create_directories(base + "/real");
  fs::create_directory_symlink(base + "/real", base + "/via");
  ASSERT_TRUE(MakeDirs(base + "/via/x/y", 0700));
  EXPECT_TRUE(fs::is_directory(base + "/real/x/y"));
  EXPECT_FALSE(fs::is_symlink(base + "/real/x"));
}

// The number parser both name parsers share: the same bases, and underscores only where
// the caller allows them.
TEST(PrefixedIntTest, BasesLimitsAndUnderscores) {
  // An empty want means the text has to be refused.
  struct Case {
    std::string_view text;
    bool underscores;
    std::optional<std::int64_t> want;
  };
  // The limits are tried on both sides: -0x8000000000000000 is the smallest value, although its
  // digits without the sign are one more than the largest. Underscores need a digit after them and
  // a digit or base prefix before them, so 0x_ff and 0_17 pass while _1, 1_ and 1__0 do not.
  for (const auto& c : std::vector<Case>{{"0", false, 0},
                                         {"-0x8000000000000000", false, std::numeric_limits<std::int64_t>::min()},
                                         {"9223372036854775807", false, std::numeric_limits<std::int64_t>::max()},
                                         {"9223372036854775808", false, std::nullopt},
                                         {"0XfF", false, 255},
                                         {"0x_ff", true, 255},
                                         {"0x_ff", false, std::nullopt},
                                         {"0_17", true, 15},
                                         {"1_000_000", true, 1000000},
                                         {"_1", true, std::nullopt},
                                         {"1_", true, std::nullopt},
                                         {"1__0", true, std::nullopt},
                                         {"0b", true, std::nullopt},
                                         {"+", true, std::nullopt},
                                         {"--1", true, std::nullopt}}) {
    auto got = ParsePrefixedInt(c.text, c.underscores);
    if (c.want) {
      EXPECT_THAT(got, ::testing::Optional(*c.want)) << c.text << " " << c.underscores;
    } else {
      ASSERT_FALSE(got) << c.text << " " << c.underscores;
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(fmt::format("parse \"{}\": ", c.text))) << c.text;
    }
  }
  // A well-formed number that is too large must be reported as out of range rather than as bad
  // syntax.
  EXPECT_EQ(ParsePrefixedInt("9223372036854775808", true).error().message(),
            "parse \"9223372036854775808\": value out of range");
}

// Phases are finer than statuses: both preparing phases report the status of the run they lead to,
// and a decrypted drive reads as "unencrypted". The names matter beyond display, as the ZFS
// encryptor builds its run names from them.
TEST(EncryptorTableTest, PhasesAndTheirStatuses) {
  struct Case {
    Phase phase;
    std::string_view name, status;
  };
  for (const auto& c :
       {Case{Phase::kUnknown, "unknown", "unknown"}, Case{Phase::kPreparing, "preparing", "encrypting"},
        Case{Phase::kEncrypting, "encrypting", "encrypting"}, Case{Phase::kEncrypted, "encrypted", "encrypted"},
        Case{Phase::kDecryptPreparing, "decrypt-preparing", "decrypting"}, Case{Phase::kDecrypting, "decrypting", "decrypting"},
        Case{Phase::kDecrypted, "decrypted", "unencrypted"}}) {
    EXPECT_EQ(PhaseName(c.phase), c.name);
    EXPECT_EQ(StatusOf(c.phase), c.status) << c.name;
  }
}

// The options are applied in sequence to one config. A second drive list replaces the first, so /a
// gives way to /b and /c, while snapshot lists add up.
TEST(EncryptorOptionsTest, ListsReplaceOrAppendInTheOrderGiven) {
  LockConfig lock;
  for (const auto& opt : {WithLockDrives({"/a"}), WithLockSnapshots({"/s1"}), WithLockDrives({"/b", "/c"}),
                          WithLockSnapshots({"/s2"}), WithLockStoragePoolDrives("p1")}) {
    opt(lock);
  }
  EXPECT_EQ(lock.storage_pool_id, "p1");
  EXPECT_THAT(lock.drive_paths, ElementsAre("/b", "/c"));
  EXPECT_THAT(lock.snapshot_paths, ElementsAre("/s1", "/s2"));

  auto ch = MakeChannel<UnlockProgress>();
  UnlockConfig unlock;
  for (const auto& opt : {WithUnlockDrives({"/a"}), WithUnlockDrives({"/b"}), WithUnlockSnapshots({"/s1"}),
                          WithUnlockSnapshots({"/s2", "/s3"}), WithUnlockStoragePoolDrives("p2"), WithUnlockProgress(ch)}) {
    opt(unlock);
  }
  EXPECT_EQ(unlock.storage_pool_id, "p2");
  EXPECT_THAT(unlock.drive_paths, ElementsAre("/b"));
  EXPECT_THAT(unlock.snapshot_paths, ElementsAre("/s1", "/s2", "/s3"));
  // The config has to hold the very channel that was passed in, since the caller reads progress
  // from its own end of it.
  EXPECT_EQ(unlock.progress, ch);

  CheckConfig check;
  WithCheckStat([](const std::string&) -> pellix::Result<struct stat> { return pellix::Fail(pellix::kNotFound); })(check);
  ASSERT_TRUE(check.stat);
  EXPECT_THAT(check.stat("/x"), ErrorIs(pellix::kNotFound));
}

// One error has to work in three ways: as text for the log, as a wrapper that still matches its
// cause, and as a detail record from which the paths and the tool's output can be read without
// parsing the text.
TEST(CopyErrorTest, TextUnwrapsToTheCauseAndKeepsItsParts) {
  const pellix::Sentinel cause{"exit status 1"};
  auto err = CopyError("/d/.data", "/d/.encrypted/.data", "cp: cannot stat", pellix::Error(cause));
  EXPECT_EQ(err.message(), "copy /d/.data to /d/.encrypted/.data: cp: cannot stat, err: exit status 1");
  EXPECT_THAT(err, ErrorIs(cause));
  const auto* detail = pellix::DetailOf<CopyFailure>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->src_path, "/d/.data");
  EXPECT_EQ(detail->dst_path, "/d/.encrypted/.data");
  EXPECT_EQ(detail->output, "cp: cannot stat");
}

}  // namespace
}  // namespace tavix::encryption::system
