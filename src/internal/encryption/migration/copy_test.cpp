/*
 * Runs the copy against real files in a temporary folder and checks content, metadata, refusals
 * and error codes. Most tests write a source, take its record with Lstat as a listing would, and
 * pass both to CopyFile; changing the source between those two steps, or from the after_data hook,
 * plays the part of a concurrent writer. The destination must be absent before each copy, so tests
 * that loop remove it first. Some tests change owners, process limits or mounts and depend on the
 * rights of the user running them.
 */
#include "internal/encryption/migration/copy.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/encryption/migration/mode/opcenter.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::encryption::migration {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;
using ::testing::HasSubstr;

// Gives the record a listing would hand to the copy; a link is described itself, not its target.
// EXPECT is used because a fatal ASSERT cannot return from a function with a result.
struct stat Lstat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  // The values start 7, 138, 18 and repeat after 251 bytes. As 251 does not divide the 1 MiB copy
  // buffer, a buffer written twice or in the wrong place changes the content.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

class CopyTest : public ::testing::Test {
 protected:
  TempDir dir_{"migration-copy"};
  fs::path src_ = dir_ / "old" / "a.bin";
  fs::path dst_ = dir_ / "new" / "a.bin";
  // The copy creates the destination file but not its folder, so the folder is made here and the
  // file itself is left absent.
  void SetUp() override { fs::create_directories(dir_ / "new"); }
};

TEST_F(CopyTest, CopiesEveryByteAndReturnsTheSourceChecksum) {
  struct Case {
    std::string content;
    std::string crc;  // CRC-32 (IEEE) of the content
  };
  // The empty file shows that the checksum text is padded to eight digits and that a copy without
  // a single data read succeeds.
  const Case cases[] = {
      {"", "00000000"},
      {"123456789", "cbf43926"},
      {"The quick brown fox jumps over the lazy dog", "414fa339"},
  };
  for (const auto& c : cases) {
    dir_.Write(src_.lexically_relative(dir_), c.content);
    fs::remove(dst_);
    auto crc = CopyFileWithSourceCRC32(Lstat(src_), src_, dst_);
    ASSERT_TRUE(crc) << crc.error().message();
    EXPECT_EQ(*crc, c.crc);
    EXPECT_EQ(ReadFile(dst_), c.content);
    // The first copy has to go before the second entry point is tried, because an existing
    // destination is refused.
    fs::remove(dst_);
    ASSERT_TRUE(CopyFile(Lstat(src_), src_, dst_));
    EXPECT_EQ(ReadFile(dst_), c.content);
  }
}

TEST_F(CopyTest, LargeFileIsCopiedWholeAcrossBuffers) {
  // Three full 1 MiB buffers and 17 bytes more, so the last read is a short one.
  const std::string content = Bytes((3 << 20) + 17);
  dir_.Write(src_.lexically_relative(dir_), content);
  ASSERT_TRUE(CopyFile(Lstat(src_), src_, dst_));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary content.
  EXPECT_TRUE(ReadFile(dst_) == content);
  auto a = FileCRC32(src_);
  auto b = FileCRC32(dst_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST_F(CopyTest, KeepsOwnerUserPermissionsNTACLAndModificationTime) {
  dir_.Write(src_.lexically_relative(dir_), "secret");
  ASSERT_EQ(::chown(src_.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(src_.c_str(), 0640), 0);
  // The length is given because the value contains zero bytes, at which a plain C string would
  // end: 4 bytes plus 11 letters and dashes make 15.
  const std::string acl("\x04\x00\x02\x00nt-acl-blob", 15);
  ASSERT_EQ(::setxattr(src_.c_str(), "security.NTACL", acl.data(), acl.size(), 0), 0);
  struct timespec times[2] = {{1600000000, 0}, {1500000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src_.c_str(), times, 0), 0);

  ASSERT_TRUE(CopyFile(Lstat(src_), src_, dst_));
  const struct stat d = Lstat(dst_);
  EXPECT_EQ(d.st_uid, 1000u);
  // The source has group 1000, so 0 shows that the group was not copied. This expects the test to
  // run with group 0.
  EXPECT_EQ(d.st_gid, 0u) << "the group stays the one the file got on creation";
  EXPECT_EQ(d.st_mode & 07777, 0640u) << "a private file must not become readable by others";
  EXPECT_EQ(d.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(d.st_mtim.tv_nsec, 123456789);
  char buf[64];
  ssize_t n = ::getxattr(dst_.c_str(), "security.NTACL", buf, sizeof buf);
  ASSERT_EQ(n, static_cast<ssize_t>(acl.size()));
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), acl);
}

TEST_F(CopyTest, DestinationNotHoldingWhatWasWrittenFailsTheChecksum) {
  dir_.Write(src_.lexically_relative(dir_), "original content");
  // The hook overwrites the byte at offset 3 after the data is written, giving "oriXinal content".
  // The source checksum is already complete by then, so the mismatch comes to light when the
  // destination is read back.
  auto st = CopyFile(Lstat(src_), src_, dst_, [](int fd) { ASSERT_EQ(::pwrite(fd, "X", 1, 3), 1); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrChecksumNotMatch));
  EXPECT_EQ(st.error().message(), "checksum not match");
}

TEST_F(CopyTest, SourceChangedSinceItWasListedIsRefused) {
  dir_.Write(src_.lexically_relative(dir_), "version 1");
  const struct stat listed = Lstat(src_);
  // The size goes from 9 to 17 bytes, so the change is noticed even if both writes fall on the
  // same timestamp.
  dir_.Write(src_.lexically_relative(dir_), "version 2, longer");
  auto st = CopyFile(listed, src_, dst_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrSourceChanged));
  EXPECT_FALSE(fs::exists(dst_)) << "nothing is written from a file that changed";
}

TEST_F(CopyTest, SourceChangedWhileBeingCopiedIsRefused) {
  dir_.Write(src_.lexically_relative(dir_), "version 1");
  const fs::path src = src_;
  // Appends one byte after the data was read. The first check of the source has passed already; it
  // is the second one, after the hook, that must refuse the copy.
  auto st = CopyFile(Lstat(src_), src_, dst_, [&](int) {
    int fd = ::open(src.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "+", 1), 1);
    ::close(fd);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrSourceChanged));
}

TEST_F(CopyTest, ShortWriteFailsTheCopy) {
  dir_.Write(src_.lexically_relative(dir_), Bytes(64 << 10));
  // The file-size limit makes the kernel accept only part of a write, then refuse.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which would end the test process by default. Ignored, it
  // leaves write to fail with EFBIG.
  auto prev = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 10000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = CopyFile(Lstat(src_), src_, dst_);
  // The limit and the signal handler are put back before the result is checked, so a failed
  // assertion cannot carry them into later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, prev);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("copy data: write"));
}

TEST_F(CopyTest, FullDeviceFailsWithTheNoSpaceCode) {
  dir_.Write(src_.lexically_relative(dir_), Bytes(256 << 10));
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  // A 64 KiB tmpfs cannot hold the 256 KiB source, which gives a real ENOSPC. The mount is taken
  // away again before the assertions, as a fatal one would return early.
  if (::mount("tavix-test", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "mounting is not allowed here";
  auto st = CopyFileWithSourceCRC32(Lstat(src_), src_, small / "a.bin");
  ::umount2(small.c_str(), MNT_DETACH);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("copy data: write: No space left on device"));
  EXPECT_EQ(ToErrorCode(st.error()), kCodeInsufficientCapacity);
}

TEST_F(CopyTest, MissingSourceFailsWithOpenSrc) {
  struct stat info {};
  // The record needs the regular-file type to keep CopyFile off the link path. Its other fields
  // stay zero, since the open fails before they are compared.
  info.st_mode = S_IFREG | 0644;
  auto st = CopyFile(info, (dir_ / "nope").string(), dst_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("open src"));
  EXPECT_FALSE(fs::exists(dst_));
}

TEST_F(CopyTest, LinkIsRecreatedNotFollowed) {
  fs::create_directories(src_.parent_path());
  // One link leads out of the drive, one to nothing at all.
  for (const std::string target : {"../../../../etc/passwd", "missing-target"}) {
    fs::remove(src_);
    fs::remove(dst_);
    fs::create_symlink(target, src_);
    ASSERT_EQ(::lchown(src_.c_str(), 1000, 1000), 0);
    // Both times have digits below the microsecond, which the copy of a link drops: 111222333 is
    // expected back as 111222000.
    struct timespec times[2] = {{1400000000, 111222333}, {1300000000, 444555666}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src_.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    auto st = CopyFile(Lstat(src_), src_, dst_);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(fs::is_symlink(dst_));
    const struct stat d = Lstat(dst_);  // before reading the link, which touches its access time
    EXPECT_EQ(fs::read_symlink(dst_).string(), target);
    EXPECT_EQ(d.st_uid, 1000u);
    EXPECT_EQ(d.st_atim.tv_sec, 1400000000);
    EXPECT_EQ(d.st_atim.tv_nsec, 111222000);
    EXPECT_EQ(d.st_mtim.tv_sec, 1300000000);
    EXPECT_EQ(d.st_mtim.tv_nsec, 444555000);
  }
}

TEST_F(CopyTest, FileSwappedForALinkAfterListingIsNotReadThrough) {
  dir_.Write(src_.lexically_relative(dir_), "plain");
  const struct stat listed = Lstat(src_);
  fs::remove(src_);
  fs::create_symlink("/etc/passwd", src_);
  // The record still says regular file, so the copy opens the source as one, and O_NOFOLLOW makes
  // that open fail on the link.
  auto st = CopyFile(listed, src_, dst_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("open src"));
  EXPECT_FALSE(fs::exists(dst_));
}

// The destination is made by the copy: anything standing under its name, whether put
// there before or planted once the name was chosen, is refused and left as it was.
TEST_F(CopyTest, ExistingDestinationIsRefusedAndLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& victim, const fs::path& dst)> plant;
  };
  const Case cases[] = {
      {"link to another file", [](const fs::path& v, const fs::path& d) { fs::create_symlink(v, d); }},
      {"hard link to another file", [](const fs::path& v, const fs::path& d) { fs::create_hard_link(v, d); }},
      {"plain file", [this](const fs::path&, const fs::path& d) { dir_.Write(d.lexically_relative(dir_), "keep me"); }},
  };
  dir_.Write(src_.lexically_relative(dir_), "payload");
  for (const auto& c : cases) {
    // The victim is written anew for each case. Two of the cases tie the destination to it, so a
    // copy that wrote through the existing name would change its content.
    const fs::path victim = dir_.Write("victim", "keep me");
    fs::remove(dst_);
    c.plant(victim, dst_);
    auto st = CopyFile(Lstat(src_), src_, dst_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), HasSubstr("create dst")) << c.name;
    // ReplaceVerified in the migrator relies on this number to tell a taken name from other
    // failures.
    EXPECT_TRUE(HasSysErrno(st.error(), EEXIST)) << c.name;
    EXPECT_EQ(ReadFile(victim), "keep me") << c.name;
    EXPECT_EQ(ReadFile(dst_), "keep me") << c.name;
  }
}

TEST(ToErrorCode, MapsFailuresToTheirCodes) {
  struct Case {
    std::string name;
    pellix::Error err;
    std::string_view code;
  };
  // Lack of space is recognised by number or by text, the other codes by the identity of the
  // error: the same words without the sentinel give the unknown code.
  const Case cases[] = {
      {"no space by text", pellix::Errorf("write /x: No space left on device"), kCodeInsufficientCapacity},
      {"no space by number", pellix::Wrap(SysError("fallocate", ENOSPC), "copy data"), kCodeInsufficientCapacity},
      {"no space joined", pellix::Join({pellix::Errorf("other"), pellix::Wrap(SysError("w", ENOSPC), "x")}),
       kCodeInsufficientCapacity},
      {"migrating already", pellix::Wrap(pellix::Error(kErrMigratingAlready), "migrate drives"), kCodeMigratingAlready},
      {"migrating already by text only", pellix::Errorf("system is already being used for migration"), kCodeUnknown},
      {"taking snapshot", pellix::Wrap(pellix::Wrap(pellix::Error(mode::kErrDriveBusy, "drive is busy"),
                                                    mode::kErrTakingSnapshot, ""),
                                       "register migration"),
       kCodeDriveSnapshotInProgress},
      {"bare drive busy", pellix::Error(mode::kErrDriveBusy), kCodeUnknown},
      {"prohibited", pellix::Error(mode::kErrOperationProhibited), kCodeUnknown},
      {"other", pellix::Errorf("checksum not match"), kCodeUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ToErrorCode(c.err), c.code) << c.name;
}

TEST(IsInputOutputError, MatchesTheTextInAnyCase) {
  EXPECT_TRUE(IsInputOutputError(pellix::Errorf("open /a: Input/output error")));
  // The phrase comes from the system's text for EIO here, and the wrapping prefix must not hide
  // it.
  EXPECT_TRUE(IsInputOutputError(pellix::Wrap(SysError("read", EIO), "copy data")));
  EXPECT_FALSE(IsInputOutputError(pellix::Errorf("open /a: Permission denied")));
}

}  // namespace
}  // namespace tavix::encryption::migration
