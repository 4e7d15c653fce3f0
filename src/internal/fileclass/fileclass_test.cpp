/*
 * Pins down four functions with tables of cases: the packing of a mode into one 32-bit word, the
 * class of a listed entry, the class of a single file, and the test for binary bytes. The listed
 * class is checked against made-up statuses with no file behind them, while the single-file class
 * runs on real files in a temporary folder. The tests share no state, so they can run in any
 * order.
 */
#include "internal/fileclass/fileclass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::fileclass {
namespace {

// Expected words are the encoding's bit positions added up by hand: folder 2^31, link
// 2^27, device 2^26, pipe 2^25, socket 2^24, set-user-id 2^23, set-group-id 2^22,
// character device 2^21, sticky 2^20, and the rwx bits below.
TEST(LegacyModeTest, FlagsInHighBitsPermissionsBelow) {
  struct Case {
    const char* what;
    mode_t st_mode;
    // A character device carries the device bit as well as its own: 2^26 + 2^21 + 0666 (438) =
    // 69206454, while a block device has 2^26 alone.
    std::uint32_t want;
  } cases[] = {
      {"file 0644", S_IFREG | 0644, 420},
      {"folder 0755", S_IFDIR | 0755, 2147484141u},
      {"link", S_IFLNK | 0777, 134218239u},
      {"named pipe", S_IFIFO | 0600, 33554816u},
      {"socket", S_IFSOCK | 0755, 16777709u},
      {"character device", S_IFCHR | 0666, 69206454u},
      {"block device", S_IFBLK | 0660, 67109296u},
      {"set-user-id file", S_IFREG | S_ISUID | 0755, 8389101u},
      {"set-group-id folder", S_IFDIR | S_ISGID | 0775, 2151678461u},
      {"sticky folder", S_IFDIR | S_ISVTX | 0777, 2148532735u},
  };
  for (const auto& c : cases) {
    // All cases share one expectation, so the trace is what names the failing row.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LegacyMode(c.st_mode), c.want);
  }
}

// A status built by hand: only type, size and the fixed permissions 0644 are set, and the other
// fields stay zero.
struct stat Stat(mode_t type, std::int64_t size) {
  struct stat st{};
  st.st_mode = type | 0644;
  st.st_size = size;
  return st;
}

TEST(ClassTest, ListedEntriesByExtensionAlone) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    mode_t type;
    // The limit for text is inclusive: 10 MiB is still text and one byte more is a blob. Media and
    // PDF names keep their class beyond it.
    std::int64_t size;
    const char* want;
  } cases[] = {
      {"Photos", S_IFDIR, 4096, ""},
      {"pipe", S_IFIFO, 0, "blob"},
      {"clip.mp4", S_IFREG, 5 * kMiB, "video"},
      {"song.mp3", S_IFREG, 20 * kMiB, "audio"},
      {"photo.JPG.jpg", S_IFREG, 30 * kMiB, "image"},
      {"paper.pdf", S_IFREG, 30 * kMiB, "pdf"},
      {"notes.txt", S_IFREG, 3, "text"},
      {"notes.txt", S_IFREG, 10 * kMiB, "text"},
      {"huge.txt", S_IFREG, 10 * kMiB + 1, "blob"},
      {"README", S_IFREG, 100, "text"},
      {"disk.img.unknownext", S_IFREG, 11 * kMiB, "blob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassOfListed(c.name, Stat(c.type, c.size)), c.want);
  }
}

TEST(ClassTest, SingleFilesAreSniffedWhenTheNameSaysNothing) {
  pellix::testing::TempDir dir;
  struct Case {
    const char* name;
    // Contents with a NUL need the explicit length, or the string would end there: "text\0more" is
    // 4 + 1 + 4 = 9 bytes.
    std::string content;
    const char* want;
  } cases[] = {
      {"plain", "hello world\n", "text"},
      {"controls", std::string("ab\x01\x02 binary", 11), "blob"},
      {"nul", std::string("text\0more", 9), "blob"},
      {"pdf-inside", "%PDF-1.7 rest", "pdf"},
      {"png-inside", "\x89PNG\r\n\x1a\n....", "image"},
      {"named.txt", std::string("\x01\x02\x03", 3), "text"},
      {"named.mp3", std::string("\x00\x01", 2), "audio"},
      // A type of none of the classes: its bytes still decide between text and blob.
      {"named.json", "{\"a\": 1}", "text"},
      {"binary.json", std::string("\x01\x02{}", 4), "blob"},
  };
  int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unnamed stream is closed at the end of this statement, so the bytes are on file before
    // the status is taken.
    std::ofstream(dir.path() / c.name, std::ios::binary) << c.content;
    struct stat st{};
    ASSERT_EQ(::fstatat(root, c.name, &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(ClassOfFile(root, c.name, st), c.want);
  }
  // A link is never read through; what cannot be opened is a blob.
  std::filesystem::create_symlink(dir.path() / "plain", dir.path() / "link");
  // The status claims a regular file of 12 bytes, the length of "hello world\n", so the blob
  // results below come from opening the entry and not from its type or size.
  struct stat st = Stat(S_IFREG, 12);
  EXPECT_EQ(ClassOfFile(root, "link", st), "blob");
  EXPECT_EQ(ClassOfFile(root, "gone", st), "blob");
  ::close(root);
}

TEST(IsBinaryTest, ControlsAndBrokenCharacters) {
  struct Case {
    const char* what;
    // The literal "abc\xff" "defgh" is split because d, e and f would otherwise be read as more
    // hex digits of the escape.
    std::string bytes;
    bool want;
  } cases[] = {
      {"empty", "", false},
      {"ascii with tabs and newlines", "a\tb\nc\r\n", false},
      {"backspace", "ab\bcd", true},
      {"utf-8 text", "gr\xc3\xbc\xc3\x9f dich \xe2\x82\xac", false},
      {"invalid byte in the middle", "abc\xff" "defgh", true},
      {"a character cut at the end", "abcdef\xe2\x82", false},
      {"invalid byte near the end, text after it", "abcdefg\xffh", true},
      {"only invalid bytes, few", "\xff\xfe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsBinary(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace tavix::fileclass
