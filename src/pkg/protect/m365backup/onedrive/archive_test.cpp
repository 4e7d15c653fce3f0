#include "pkg/protect/m365backup/onedrive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/protect/m365backup/onedrive/backup_fixture_test.h"

namespace tavix::protect::m365backup::onedrive {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testdata::Bg;

class Calc final : public ArchiveProgressCalculator {
 public:
  void CompletePrepareStage() override { prepared = true; }
  void UpdateArchiveProgress(std::int64_t done, std::int64_t total) override { written.emplace_back(done, total); }
  void UpdatePrepareProgress(std::int64_t counted) override { counts.push_back(counted); }
  bool prepared = false;
  std::vector<std::int64_t> counts;
  std::vector<std::pair<std::int64_t, std::int64_t>> written;
};

struct Entry {
  std::string name;
  std::string content;
  bool operator==(const Entry&) const = default;
};
void PrintTo(const Entry& e, std::ostream* os) { *os << e.name << "=" << e.content; }

// The entries of a zip file as an extractor sees them.
std::vector<Entry> ReadZip(const std::filesystem::path& path) {
  std::vector<Entry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Entry entry{archive_entry_pathname(e), ""};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) entry.content.append(buf, static_cast<std::size_t>(n));
    out.push_back(entry);
  }
  archive_read_free(a);
  return out;
}

// The compression method of every local file header (offset 8 of "PK\3\4").
std::vector<int> Methods(const std::filesystem::path& path) {
  std::string bytes = pellix::testing::ReadFile(path);
  std::vector<int> out;
  for (std::size_t pos = bytes.find("PK\x03\x04"); pos != std::string::npos; pos = bytes.find("PK\x03\x04", pos + 4)) {
    out.push_back(static_cast<unsigned char>(bytes[pos + 8]) | static_cast<unsigned char>(bytes[pos + 9]) << 8);
  }
  return out;
}

class ArchiveTest : public testdata::DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    // root / A / B / c, root / one.txt, root / Empty
    PutFolder("root", 1, "", "root");
    PutFolder("A", 1, "root");
    PutFolder("B", 1, "A");
    PutFile("c", 1, "B", "see");
    PutFile("one", 1, "root", "first file", "one.txt");
    PutFolder("E", 1, "root", "Empty");
  }
  // Counts and writes an archive of the items at the version.
  pellix::Status Make(const std::vector<std::string>& ids, std::uint64_t version, Calc& calc) {
    auto reader = OpenBackupReader(DBPath(), *bucket_);
    if (!reader) return pellix::Fail(reader.error());
    int fd = ::open(zip_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return pellix::Failf("open zip");
    Archiver archiver(std::move(*reader), ids, version, fd, nullptr, &calc);
    archiver.Prepare(Bg());
    total_ = archiver.total_items();
    auto st = archiver.Write(Bg());
    EXPECT_TRUE(archiver.Close());
    ::close(fd);
    return st;
  }
  std::filesystem::path zip_ = dir_ / "out.zip";
  std::int64_t total_ = 0;
};

TEST_F(ArchiveTest, FolderIsFollowedByEverythingBelowItDepthFirst) {
  Calc calc;
  ASSERT_TRUE(Make({"A"}, 1, calc));
  EXPECT_THAT(ReadZip(zip_), ElementsAre(Entry{"A/", ""}, Entry{"A/B/", ""}, Entry{"A/B/c", "see"}));
  // Folder entries hold no data; the file entry is deflated.
  EXPECT_THAT(Methods(zip_), ElementsAre(0, 0, 8));
  EXPECT_EQ(total_, 3);
  EXPECT_TRUE(calc.prepared);
  EXPECT_THAT(calc.written, ElementsAre(Pair(1, 3), Pair(2, 3), Pair(3, 3)));
}

TEST_F(ArchiveTest, SingleFileAndEmptyFolderAndWholeDrive) {
  Calc calc;
  ASSERT_TRUE(Make({"one"}, 1, calc));
  EXPECT_THAT(ReadZip(zip_), ElementsAre(Entry{"one.txt", "first file"}));
  ASSERT_TRUE(Make({"E"}, 1, calc));
  EXPECT_THAT(ReadZip(zip_), ElementsAre(Entry{"Empty/", ""}));
  ASSERT_TRUE(Make({"root"}, 1, calc));
  auto entries = ReadZip(zip_);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].name, "root/");
  for (const auto& e : entries) EXPECT_TRUE(e.name.starts_with("root/")) << e.name;
  EXPECT_EQ(total_, 6);
}

TEST_F(ArchiveTest, PreparedTotalAddsEachSelectionAndWhatIsBelowIt) {
  PutFolder("D", 1, "root");
  for (const char* f : {"d1", "d2", "d3", "d4"}) PutFile(f, 1, "D", "x");
  Calc calc;
  ASSERT_TRUE(Make({"A", "D"}, 1, calc));  // 2 below A (B, c) and 4 below D
  EXPECT_EQ(total_, 8);
  PutFolder("F", 1, "root");
  PutFolder("F2", 1, "F");
  PutFile("f3", 1, "F2", "x");
  PutFile("f4", 1, "F", "x");
  ASSERT_TRUE(Make({"F", "D"}, 1, calc));  // 3 below F and 4 below D
  EXPECT_EQ(total_, 9);
}

TEST_F(ArchiveTest, NamesFromGraphCannotLeaveTheArchiveFolder) {
  PutFile("evil1", 1, "A", "x", "../../etc/passwd");
  PutFile("evil2", 1, "A", "y", "..");
  PutFile("evil3", 1, "A", "z", "back\\slash");
  Calc calc;
  ASSERT_TRUE(Make({"evil1", "A"}, 1, calc));
  std::vector<std::string> names;
  for (const auto& e : ReadZip(zip_)) names.push_back(e.name);
  EXPECT_THAT(names, ::testing::IsSupersetOf({".._.._etc_passwd", "A/.._.._etc_passwd", "A/_", "A/back_slash"}));
  for (const auto& n : names) {
    EXPECT_FALSE(n.starts_with("/")) << n;
    EXPECT_EQ(n.find("../"), std::string::npos) << n;
    EXPECT_EQ(n.find('\\'), std::string::npos) << n;
  }
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"", "_"}, Case{".", "_"}, Case{"..", "_"}, Case{"a/b", "a_b"}, Case{"tab\there", "tab_here"},
                        Case{"ok name.txt", "ok name.txt"}}) {
    EXPECT_EQ(SafeEntrySegment(c.in), c.want) << c.in;
  }
}

TEST_F(ArchiveTest, ItemAbsentAtTheVersionFailsTheWrite) {
  Put("c", 2, ChangeType::kDeleted, "B", ItemType::kUnknown);
  Calc calc;
  auto st = Make({"c"}, 2, calc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "add item c to archive: get item at version: record not found");
  // The folder at version 2 no longer holds it.
  ASSERT_TRUE(Make({"A"}, 2, calc));
  EXPECT_THAT(ReadZip(zip_), ElementsAre(Entry{"A/", ""}, Entry{"A/B/", ""}));
}

}  // namespace
}  // namespace tavix::protect::m365backup::onedrive
