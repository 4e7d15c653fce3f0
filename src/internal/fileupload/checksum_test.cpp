/*
 * Writes files into a temporary folder and compares the checksum text, or the failure, with what
 * is expected for regular files of several lengths, a folder, a link and a missing path.
 */
#include "internal/fileupload/checksum.h"

#include <filesystem>
#include <fstream>

#include <boost/crc.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::fileupload {
namespace {

namespace fs = std::filesystem;

TEST(CalculateCRC32, GivesEightLowerCaseDigitsOfTheWholeFile) {
  pellix::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  };
  // The empty file has checksum 0, which shows the padding to eight digits. A null `want` has the
  // expected text computed below: 3 MiB exceeds the 1 MiB read buffer, so the pieces must add up
  // to the same CRC as one pass over the whole content.
  const Case cases[] = {
      {"empty", "", "00000000"},
      {"check value", "123456789", "cbf43926"},
      {"leading zero digit", "a", "e8b7be43"},
      {"longer than one read", std::string(3u << 20, 'x'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / c.name;
    std::ofstream(p, std::ios::binary) << c.content;
    auto got = CalculateCRC32(p.string());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), 8u);
    if (c.want != nullptr) {
      EXPECT_EQ(*got, c.want);
    } else {
      boost::crc_32_type crc;
      crc.process_bytes(c.content.data(), c.content.size());
      EXPECT_EQ(*got, fmt::format("{:08x}", crc.checksum()));
    }
  }
}

TEST(CalculateCRC32, RefusesWhatIsNoRegularFile) {
  pellix::testing::TempDir dir;
  fs::create_directory(dir.path() / "folder");
  std::ofstream(dir.path() / "target") << "secret";
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  for (const char* name : {"folder", "link"}) {
    auto got = CalculateCRC32((dir.path() / name).string());
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), "not a file") << name;
  }
  auto missing = CalculateCRC32((dir.path() / "missing").string());
  ASSERT_FALSE(missing);
  // A missing file has an error kind of its own, so a caller can tell it from a refused one.
  EXPECT_TRUE(pellix::Is(missing.error(), pellix::kNotFound)) << missing.error().message();
}

}  // namespace
}  // namespace tavix::fileupload
