#include "internal/archive/zipstream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/archive/testing.h"
#include "pellix/context.h"
#include "pellix/fileio/fileio.h"
#include "pellix/process/process.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::archive {
namespace {

using ::testing::ElementsAre;

using Read = TimedEntry;
std::vector<TimedEntry> ReadSeekable(const std::string& path) { return DecodeZipFileTimed(path); }

pellix::Result<std::string> Unzip(std::vector<std::string> args) {
  return pellix::process::RunOutput(pellix::Context::Background(),
                                    pellix::process::Command{.name = "unzip", .args = std::move(args)});
}

class ZipStreamTest : public ::testing::Test {
 protected:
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
    ASSERT_TRUE(z.BeginFile("photos/empty", 1700000200));
    ASSERT_TRUE(z.BeginFile("Ünïcode ä.txt", 1700000300));
    ASSERT_TRUE(z.Write(std::string(100000, 'x')));
  });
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
  ASSERT_GE(bytes->size(), 30u);
  ASSERT_EQ(bytes->substr(0, 4), std::string("PK\x03\x04", 4));
  const auto flags = static_cast<unsigned char>((*bytes)[6]) | (static_cast<unsigned char>((*bytes)[7]) << 8);
  const auto method = static_cast<unsigned char>((*bytes)[8]) | (static_cast<unsigned char>((*bytes)[9]) << 8);
  EXPECT_EQ(method, 0) << "stored";
  EXPECT_TRUE(flags & 0x08) << "sizes and checksum in a data descriptor";
  // Stored: the file is barely larger than its body.
  EXPECT_LT(bytes->size(), 5000u + 300u);
}

TEST_F(ZipStreamTest, NamesAreCleaned) {
  const std::string path = Build([](ZipStreamWriter& z) {
    ASSERT_TRUE(z.BeginFile("../../etc/passwd", 1));
    ASSERT_TRUE(z.BeginFile("/abs/x", 1));
    ASSERT_TRUE(z.BeginFile("a\\..\\b", 1));
    EXPECT_FALSE(z.BeginFile("..", 1));
    EXPECT_FALSE(z.AddDir("/", 1));
  });
  std::vector<std::string> names;
  for (const auto& r : ReadSeekable(path)) names.push_back(r.entry.name);
  EXPECT_THAT(names, ElementsAre("etc/passwd", "abs/x", "a/b"));
}

TEST_F(ZipStreamTest, ManyEntriesUseZip64Counts) {
  constexpr int kEntries = 70000;  // beyond the 65535 a plain end record can count
  const std::string path = Build([](ZipStreamWriter& z) {
    for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(z.BeginFile("f" + std::to_string(i), 1));
  });
  auto list = Unzip({"-Z1", path});
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(std::count(list->begin(), list->end(), '\n'), kEntries);
}

TEST_F(ZipStreamTest, MisuseIsAnError) {
  const std::string path = Build([](ZipStreamWriter& z) {
    EXPECT_FALSE(z.Write("x")) << "no entry yet";
    ASSERT_TRUE(z.AddDir("d", 1));
    EXPECT_FALSE(z.Write("x")) << "folders have no data";
  });
  EXPECT_THAT(ReadSeekable(path), ElementsAre(Read{{"d/", "/"}, 1}));
}

}  // namespace
}  // namespace tavix::archive
