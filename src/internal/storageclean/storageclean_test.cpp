/*
 * Runs the cleaner on real files in a temporary folder that is made for each test and deleted
 * after it. The names cover plain and compressed rotated files, a second log and near misses that
 * must survive. What remains on disk is checked along with the reported totals.
 */
#include "internal/storageclean/storageclean.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tavix::storageclean {
namespace {

namespace fs = std::filesystem;

class StorageCleanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/storageclean.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the full size is on disk before
  // the cleaner reads it.
  void Touch(const std::string& name, std::size_t size) { std::ofstream(dir_ / name) << std::string(size, 'x'); }
  bool Exists(const std::string& name) { return fs::exists(dir_ / name); }
  fs::path dir_;
};

TEST_F(StorageCleanTest, KeepsTheNewestRotatedFilesOfEachLog) {
  Touch("app.log", 5);
  Touch("app-2025-01-01T00-00-00.100.log", 10);
  Touch("app-2025-01-02T00-00-00.100.log", 20);
  Touch("app-2025-01-03T00-00-00.100.log.gz", 30);
  Touch("app-2025-01-04T00-00-00.100.log", 40);
  Touch("shttp-2025-01-01T00-00-00.100.log", 7);
  Touch("notes.txt", 1);
  Touch("-2025-01-01T00-00-00.100.log", 1);        // no base name
  Touch("app-2025-01-01T00-00-00.log", 1);         // no fraction
  Touch("app-2025-01-0xT00-00-00.100.log", 1);     // not a stamp
  // Four files belong to "app", one of them compressed. The 4th and the 3rd of January are kept;
  // the 2nd and the 1st go, 20 + 10 = 30 bytes. "shttp" has one file and stays below the limit.
  Service s(pellix::logger::Discard(), dir_.string(), 2);
  auto out = s.CleanRotatedLogs();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->files, 2u);
  EXPECT_EQ(out->bytes, 30u);
  EXPECT_TRUE(Exists("app.log"));
  EXPECT_TRUE(Exists("app-2025-01-04T00-00-00.100.log"));
  EXPECT_TRUE(Exists("app-2025-01-03T00-00-00.100.log.gz"));
  EXPECT_FALSE(Exists("app-2025-01-02T00-00-00.100.log"));
  EXPECT_FALSE(Exists("app-2025-01-01T00-00-00.100.log"));
  EXPECT_TRUE(Exists("shttp-2025-01-01T00-00-00.100.log"));
  EXPECT_TRUE(Exists("notes.txt"));
  EXPECT_TRUE(Exists("-2025-01-01T00-00-00.100.log"));
  EXPECT_TRUE(Exists("app-2025-01-01T00-00-00.log"));
  EXPECT_TRUE(Exists("app-2025-01-0xT00-00-00.100.log"));
}

TEST_F(StorageCleanTest, ZeroMaxBackupsKeepsOneAndBadFoldersAreHandled) {
  Touch("db-2025-01-01T00-00-00.1.log", 1);
  Touch("db-2025-01-02T00-00-00.1.log", 1);
  // Zero is raised to one, so the newer of the two files stays.
  Service s(pellix::logger::Discard(), dir_.string(), 0);
  ASSERT_TRUE(s.StorageClean());
  EXPECT_TRUE(Exists("db-2025-01-02T00-00-00.1.log"));
  EXPECT_FALSE(Exists("db-2025-01-01T00-00-00.1.log"));

  // No folder at all is a success with nothing to do, while a configured folder that does not
  // exist is a failure.
  Service none(pellix::logger::Discard(), "", 2);
  EXPECT_TRUE(none.StorageClean());
  Service missing(pellix::logger::Discard(), (dir_ / "missing").string(), 2);
  EXPECT_FALSE(missing.StorageClean());
}

}  // namespace
}  // namespace tavix::storageclean
