/*
 * Writes zip archives through ZipStreamWriter into real descriptors and reads them back by
 * separate routes: the shared decoders, libarchive directly, the unzip program and, for header
 * fields, the raw bytes. Most tests pass a lambda to the fixture's Build, which runs it against a
 * fresh writer, closes the archive and returns its path in a temporary folder. The big-archive
 * test instead sends the writer's output through a pipe to a copying thread, and the full-disk
 * test writes to /dev/full. The unzip program must be installed for the tests that call it.
 */
#include "internal/archive/zipstream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cerrno>
#include <cstring>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/archive/testing.h"
#include "pellix/context.h"
#include "pellix/fileio/fileio.h"
#include "pellix/process/process.h"
#include "pellix/testing/join_guard.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::archive {
namespace {

using ::testing::ElementsAre;

using Read = TimedEntry;
std::vector<TimedEntry> ReadSeekable(const std::string& path) { return DecodeZipFileTimed(path); }

// The first argument picks the mode: -Z1 lists the names one to a line, -p prints a body with
// nothing around it, and -tq checks the entries against their checksums.
pellix::Result<std::string> Unzip(std::vector<std::string> args) {
  return pellix::process::RunOutput(pellix::Context::Background(),
                                    pellix::process::Command{.name = "unzip", .args = std::move(args)});
}

class ZipStreamTest : public ::testing::Test {
 protected:
  // An ASSERT inside `fill` returns from the lambda only, so Build still closes the archive and
  // returns the path. The descriptor stays with Build, which closes it after the writer's Close.
  // The path is the same on each call, and O_TRUNC drops what an earlier call in the test left
  // there.
  std::string Build(const std::function<void(ZipStreamWriter&)>& fill) {
    const std::string path = (dir_ / "out.zip").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    auto zip = ZipStreamWriter::Open(fd);
    EXPECT_TRUE(zip) << zip.error().message();
    fill(**zip);
    EXPECT_TRUE((*zip)->Close());
    ::close(fd);
    return path;
  }
  pellix::testing::TempDir dir_{"zipstream"};
};

TEST_F(ZipStreamTest, EntriesReadBackWithNamesBytesAndTimes) {
  const std::string path = Build([](ZipStreamWriter& z) {
    ASSERT_TRUE(z.AddDir("photos", 1700000000));
    ASSERT_TRUE(z.BeginFile("photos/a.txt", 1700000100));
    ASSERT_TRUE(z.Write("hello "));
    ASSERT_TRUE(z.Write("world"));
    // No Write follows: the next BeginFile ends this entry, which must read back with an empty
    // body.
    ASSERT_TRUE(z.BeginFile("photos/empty", 1700000200));
    ASSERT_TRUE(z.BeginFile("Ünïcode ä.txt", 1700000300));
    ASSERT_TRUE(z.Write(std::string(100000, 'x')));
  });
  // The folder was added as "photos" and is expected as "photos/"; the decoder gives "/" as the
  // body of a folder.
  EXPECT_THAT(ReadSeekable(path),
              ElementsAre(Read{{"photos/", "/"}, 1700000000}, Read{{"photos/a.txt", "hello world"}, 1700000100},
                          Read{{"photos/empty", ""}, 1700000200},
                          Read{{"Ünïcode ä.txt", std::string(100000, 'x')}, 1700000300}));
  // A stock extractor agrees with the names and the bytes.
  auto list = Unzip({"-Z1", path});
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, "photos/\nphotos/a.txt\nphotos/empty\nÜnïcode ä.txt\n");
  auto body = Unzip({"-p", path, "photos/a.txt"});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "hello world");
  auto test = Unzip({"-tq", path});
  ASSERT_TRUE(test) << test.error().message();
}

TEST_F(ZipStreamTest, StoredWithSizesAfterTheData) {
  const std::string path = Build([](ZipStreamWriter& z) {
    ASSERT_TRUE(z.BeginFile("a.bin", 1700000000));
    ASSERT_TRUE(z.Write(std::string(5000, 'a')));
  });
  auto bytes = pellix::fileio::ReadFile(path);
  ASSERT_TRUE(bytes);
  // 30 bytes is the fixed part of a local header, so the reads at offsets 6 to 9 below stay inside
  // the string.
  ASSERT_GE(bytes->size(), 30u);
  ASSERT_EQ(bytes->substr(0, 4), std::string("PK\x03\x04", 4));
  // Header fields are little-endian: the low byte comes first. The casts to unsigned char keep a
  // byte of 0x80 or more from being sign-extended into the result.
  const auto flags = static_cast<unsigned char>((*bytes)[6]) | (static_cast<unsigned char>((*bytes)[7]) << 8);
  const auto method = static_cast<unsigned char>((*bytes)[8]) | (static_cast<unsigned char>((*bytes)[9]) << 8);
  EXPECT_EQ(method, 0) << "stored";
  EXPECT_TRUE(flags & 0x08) << "sizes and checksum in a data descriptor";
  // Stored: the file is barely larger than its body.
  EXPECT_LT(bytes->size(), 5000u + 300u);
}

TEST_F(ZipStreamTest, NamesAreCleaned) {
  const std::string path = Build([](ZipStreamWriter& z) {
    // Leading ".." parts and slashes are dropped. In "a\..\b" the backslashes become slashes and
    // the ".." is dropped without taking "a" along, so the result is "a/b" and not "b".
    ASSERT_TRUE(z.BeginFile("../../etc/passwd", 1));
    ASSERT_TRUE(z.BeginFile("/abs/x", 1));
    ASSERT_TRUE(z.BeginFile("a\\..\\b", 1));
    // Nothing is left of these two names once they are cleaned, so they are refused.
    EXPECT_FALSE(z.BeginFile("..", 1));
    EXPECT_FALSE(z.AddDir("/", 1));
    // A NUL would end the name early and leave a ".." behind.
    EXPECT_FALSE(z.BeginFile(std::string_view("..\0x", 4), 1));
    EXPECT_FALSE(z.AddDir(std::string_view("a/..\0b", 6), 1));
  });
  std::vector<std::string> names;
  for (const auto& r : ReadSeekable(path)) names.push_back(r.entry.name);
  // Exactly three names: the refused calls left no entry, and the archive could still be closed.
  EXPECT_THAT(names, ElementsAre("etc/passwd", "abs/x", "a/b"));
}

// A name that is not UTF-8 (a cloud snapshot's file named in another character set) is
// written as its bytes and not marked as UTF-8; the archive is whole.
TEST_F(ZipStreamTest, NamesThatAreNotUTF8AreWrittenAsTheirBytes) {
  const std::string path = Build([](ZipStreamWriter& z) {
    ASSERT_TRUE(z.AddDir("\xff\xfe", 1700000000));
    ASSERT_TRUE(z.BeginFile("\xff\xfe/caf\xe9 cr\xe8me.txt", 1700000000));
    ASSERT_TRUE(z.Write("latin"));
    ASSERT_TRUE(z.BeginFile("caf\xc3\xa9.txt", 1700000000));
    ASSERT_TRUE(z.Write("utf-8"));
  });
  auto bytes = pellix::fileio::ReadFile(path);
  ASSERT_TRUE(bytes);
  // setlocale acts on the whole process and outlasts this test, so a test that depends on LC_CTYPE
  // has to set it for itself.
  std::setlocale(LC_CTYPE, "C");
  EXPECT_THAT(DecodeUTF8(*bytes), ElementsAre(Entry{"\xff\xfe/", "/"}, Entry{"\xff\xfe/caf\xe9 cr\xe8me.txt", "latin"},
                                          Entry{"caf\xc3\xa9.txt", "utf-8"}));
  // The general purpose flags of the local headers: bit 11 marks a UTF-8 name.
  std::vector<bool> utf8;
  // The flags are the two bytes at offset 6, low byte first, so bit 11 is bit 3 (0x08) of the byte
  // at offset 7. Searching for the signature is enough here because the short bodies do not
  // contain it.
  for (auto at = bytes->find("PK\x03\x04"); at != std::string::npos; at = bytes->find("PK\x03\x04", at + 4)) {
    utf8.push_back((static_cast<unsigned char>((*bytes)[at + 7]) & 0x08) != 0);
  }
  EXPECT_THAT(utf8, ElementsAre(false, false, true));
  auto test = Unzip({"-tq", path});
  ASSERT_TRUE(test) << test.error().message();
}

TEST_F(ZipStreamTest, ManyEntriesUseZip64Counts) {
  constexpr int kEntries = 70000;  // beyond the 65535 a plain end record can count
  const std::string path = Build([](ZipStreamWriter& z) {
    for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(z.BeginFile("f" + std::to_string(i), 1));
  });
  auto list = Unzip({"-Z1", path});
  ASSERT_TRUE(list) << list.error().message();
  // Each name ends in a newline, so newlines count entries. A count cut to 16 bits would give
  // 70000 - 65536 = 4464.
  EXPECT_EQ(std::count(list->begin(), list->end(), '\n'), kEntries);
}

// Copies what arrives on a pipe into `out` at the same offsets, leaving runs of zero
// bytes as holes: a zip of several GiB of zeros costs no disk space.
std::int64_t SparseCopy(int in, int out) {
  std::array<char, 1 << 16> buf{};
  std::int64_t off = 0;
  for (;;) {
    // A pipe may return less than the buffer holds, so the steps below look at the first n bytes
    // only. End of input and a read error both end the loop.
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    const bool zero = std::all_of(buf.begin(), buf.begin() + n, [](char c) { return c == 0; });
    if (!zero) {
      // Written at an explicit offset because skipped blocks do not move the file position.
      EXPECT_EQ(::pwrite(out, buf.data(), static_cast<std::size_t>(n), off), n);
    }
    off += n;
  }
  // Sets the length even when the last blocks were skipped; without it a trailing hole would be
  // missing from the file.
  EXPECT_EQ(::ftruncate(out, off), 0);
  return off;
}

// An entry that lies beyond 4 GiB and a body larger than 4 GiB are found and read back
// through the zip64 records, by libarchive and by a stock extractor.
TEST_F(ZipStreamTest, OffsetsAndSizesBeyondFourGiBUseZip64) {
  // 4294979641 bytes, more than a 32-bit size field can hold; the entries after this body start
  // beyond 4 GiB as well.
  constexpr std::int64_t kBig = (std::int64_t{4} << 30) + 12345;
  const std::string path = (dir_ / "big.zip").string();
  // A pipe cannot be seeked, so the writer gets through only if it never goes back to patch a
  // header.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  std::int64_t copied = 0;
  // The copy has to run beside the writer: a pipe holds little, and writes to it block once it is
  // full.
  std::thread copier([&] { copied = SparseCopy(fds[0], out); });
  // The copier reads until the write end closes.
  pellix::testing::JoinGuard join(copier, [&] { ::close(fds[1]); });
  {
    auto zip = ZipStreamWriter::Open(fds[1]);
    ASSERT_TRUE(zip) << zip.error().message();
    ASSERT_TRUE((*zip)->BeginFile("first.txt", 1700000000));
    ASSERT_TRUE((*zip)->Write("head"));
    ASSERT_TRUE((*zip)->BeginFile("zeros.bin", 1700000001));
    const std::string chunk(std::size_t{1} << 20, '\0');
    std::int64_t left = kBig;
    while (left > 0) {
      // 4096 full chunks of 1 MiB, then a last one of 12345 bytes.
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
      ASSERT_TRUE((*zip)->Write(std::string_view(chunk).substr(0, n)));
      left -= static_cast<std::int64_t>(n);
    }
    ASSERT_TRUE((*zip)->BeginFile("after.txt", 1700000002));
    ASSERT_TRUE((*zip)->Write("tail bytes"));
    ASSERT_TRUE((*zip)->AddDir("last", 1700000003));
    ASSERT_TRUE((*zip)->Close());
  }
  ::close(fds[1]);
  // `copied` is a plain integer set by the other thread; it may be read only after the join.
  copier.join();
  ::close(fds[0]);
  ::close(out);
  // Headers and the directory come on top of the zeros, so the total must exceed the body.
  ASSERT_GT(copied, kBig);

  // Through the central directory: names, sizes and the bodies (the zeros only counted).
  std::setlocale(LC_CTYPE, "C.UTF-8");
  struct archive* a = archive_read_new();
  // The seekable reader finds entries through the central directory, which puts the zip64 offsets
  // to use.
  archive_read_support_format_zip_seekable(a);
  ASSERT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK) << archive_error_string(a);
  struct Seen {
    std::string name;
    std::int64_t size;
    std::string head;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  struct archive_entry* e = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    Seen s{archive_entry_pathname(e), 0, ""};
    std::array<char, 1 << 16> buf{};
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buf.data(), buf.size())) > 0) {
      // Keeps the start of the body only, so 4 GiB of zeros is never held in memory; the two small
      // text bodies are under 16 bytes and are kept whole.
      if (s.head.size() < 16) s.head.append(buf.data(), std::min<std::size_t>(16, static_cast<std::size_t>(n)));
      s.size += n;
    }
    // Zero is the end of the body; a negative value is a read error.
    EXPECT_EQ(n, 0) << s.name << ": " << archive_error_string(a);
    if (s.name == "zeros.bin") s.head = s.head.find_first_not_of('\0') == std::string::npos ? "zeros" : "not zeros";
    seen.push_back(std::move(s));
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  EXPECT_THAT(seen, ElementsAre(Seen{"first.txt", 4, "head"}, Seen{"zeros.bin", kBig, "zeros"},
                                Seen{"after.txt", 10, "tail bytes"}, Seen{"last/", 0, ""}));

  auto list = Unzip({"-Z1", path});
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, "first.txt\nzeros.bin\nafter.txt\nlast/\n");
  auto body = Unzip({"-p", path, "after.txt"});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "tail bytes");
}

// A write that the disk refuses fails with the system's reason and its number, so a full
// pool can be told from other failures.
TEST_F(ZipStreamTest, FullDiskFailsWithItsErrno) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto zip = ZipStreamWriter::Open(fd);
  ASSERT_TRUE(zip) << zip.error().message();
  // The error may surface in any of the three calls, depending on when bytes reach the descriptor.
  // Each step runs only while the last one succeeded, so `st` keeps the first failure.
  pellix::Status st = (*zip)->BeginFile("a.bin", 1);
  const std::string body(1 << 20, 'x');
  if (st) st = (*zip)->Write(body);
  if (st) st = (*zip)->Close();
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ((*zip)->LastErrno(), ENOSPC);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr(std::strerror(ENOSPC)));
}

TEST_F(ZipStreamTest, MisuseIsAnError) {
  const std::string path = Build([](ZipStreamWriter& z) {
    // A refused Write does not spoil the writer: AddDir still succeeds, Build expects Close to
    // succeed, and the archive holds just the folder.
    EXPECT_FALSE(z.Write("x")) << "no entry yet";
    ASSERT_TRUE(z.AddDir("d", 1));
    EXPECT_FALSE(z.Write("x")) << "folders have no data";
  });
  EXPECT_THAT(ReadSeekable(path), ElementsAre(Read{{"d/", "/"}, 1}));
}

}  // namespace
}  // namespace tavix::archive
