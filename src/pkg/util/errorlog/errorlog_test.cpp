/*
 * Checks the list against real files in a temporary folder, and the two text functions against
 * tables of input and expected output. The file tests read the path back at chosen moments to tell
 * buffered rows from written ones, and look at modes and links on disk. Set-up runs only when a
 * row is logged, so each test that expects a file or a set-up failure must call Log first. Most of
 * them pass a null logger; the set-up failure test uses a memory sink to count the reports.
 */
#include "pkg/util/errorlog/errorlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pellix/testing/temp_dir.h"

namespace tavix::util::errorlog {
namespace {

namespace fs = std::filesystem;

using pellix::testing::ReadFile;

// GoogleTest builds a new fixture object for each test, so tests do not share dir_.
class ErrorLogTest : public ::testing::Test {
 protected:
  pellix::testing::TempDir dir_{"tavix-errorlog"};
};

// Without a row there is no descriptor and no stored error, so Flush and Close both succeed. Even
// the folder "sub" stays absent, since folders are made by the same set-up as the file.
TEST_F(ErrorLogTest, NoRowsNoFile) {
  auto list = New((dir_ / "sub" / "errors.csv").string(), nullptr);
  EXPECT_TRUE(list->Flush());
  EXPECT_TRUE(list->Close());
  EXPECT_FALSE(list->HasErrors());
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
}

TEST_F(ErrorLogTest, FirstRowCreatesOrTruncatesAndRowsAreBuffered) {
  const fs::path path = dir_ / "a" / "b" / "errors.csv";
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "previous run\n";
  auto list = New(path.string(), nullptr);
  EXPECT_EQ(list->FilePath(), path.string());
  EXPECT_EQ(ReadFile(path), "previous run\n");  // nothing happens before the first row
  list->Log("{}", "\xEF\xBB\xBF" "name,reason");
  // This row already ends in a line feed and gets no second one, while the empty row after it
  // becomes a blank line. That accounts for the "\n\n" at the end of the expected text.
  list->Log("{},{}\n", "x", 1);
  list->Log("{}", "");
  EXPECT_TRUE(list->HasErrors());
  EXPECT_EQ(ReadFile(path), "");  // truncated, rows still in the buffer
  ASSERT_TRUE(list->Flush());
  EXPECT_EQ(ReadFile(path), "\xEF\xBB\xBF" "name,reason\nx,1\n\n");
}

TEST_F(ErrorLogTest, MissingFoldersAreCreated0750) {
  const fs::path path = dir_ / "new" / "deeper" / "errors.csv";
  auto list = New(path.string(), nullptr);
  list->Log("row");
  ASSERT_TRUE(list->Close());
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put straight back. With 022
  // the expected mode is 0750, with 077 it is 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
  EXPECT_EQ(ReadFile(path), "row\n");
}

TEST_F(ErrorLogTest, CloseDropsLaterRowsAndASecondCloseFails) {
  const fs::path path = dir_ / "errors.csv";
  auto list = New(path.string(), nullptr);
  list->Log("one");
  ASSERT_TRUE(list->Close());
  list->Log("two");
  EXPECT_TRUE(list->HasErrors());
  EXPECT_EQ(ReadFile(path), "one\n");
  // The first Close left fd_ at -1 with file_created_ still true, which is what Close and Flush
  // report as already closed.
  auto again = list->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("sync file: ")) << again.error().message();
  EXPECT_FALSE(list->Flush());
}

TEST_F(ErrorLogTest, SetupFailureDropsRowsAndIsReportedOnce) {
  std::ofstream(dir_ / "plain") << "x";
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "plain", dir_ / "link.csv");
  struct Case {
    fs::path path;
    std::string want_prefix;
  };
  // The cases fail at different steps: a regular file stands where the parent folder should be,
  // the path is itself a folder and cannot be opened for writing, and O_NOFOLLOW rejects the link.
  const std::vector<Case> cases{
      {dir_ / "plain" / "errors.csv", "create log directory: mkdir "},
      {dir_ / "folder", "create log file: open "},
      {dir_ / "link.csv", "create log file: open "},  // a link at the path is not followed
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<pellix::logger::MemoryWriter>();
    auto list = New(c.path.string(), pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, sink));
    list->Log("a");
    // The second row shows that set-up is not tried again: the sink must still hold a single line.
    list->Log("b");
    EXPECT_FALSE(list->HasErrors()) << c.path;
    auto st = list->Flush();
    ASSERT_FALSE(st) << c.path;
    EXPECT_TRUE(st.error().message().starts_with(c.want_prefix)) << st.error().message();
    ASSERT_EQ(sink->Lines().size(), 1u) << c.path;
    EXPECT_NE(sink->Lines()[0].find("errorlog: lazy init failed for " + c.path.string() + ": " + c.want_prefix),
              std::string::npos)
        << sink->Lines()[0];
    // Flush returns the set-up error, but Close succeeds when no file was ever opened.
    EXPECT_TRUE(list->Close());
  }
  // The link pointed at this file, so its content shows that it was not truncated through the
  // link.
  EXPECT_EQ(ReadFile(dir_ / "plain"), "x");
}

TEST_F(ErrorLogTest, LargeAndManyRowsKeepTheirOrder) {
  const fs::path path = dir_ / "errors.csv";
  auto list = New(path.string(), nullptr);
  std::string want;
  // Rows 0 to 9 take 1003 bytes with their line feed, the others 1004. After 65 rows the buffer
  // holds 65,250 bytes; the next would make 66,254, so the held bytes are written and the last 35
  // rows stay in memory.
  for (int i = 0; i < 100; ++i) {
    const std::string row = fmt::format("{}:{}", i, std::string(1000, 'r'));
    list->Log("{}", row);
    want += row + "\n";
  }
  EXPECT_GE(ReadFile(path).size(), Logger::kBufferSize / 2);  // a full buffer reached the file
  // Larger than the whole buffer, so it is written directly after the rows still held. The short
  // row after it is buffered again, which checks the order across both routes.
  const std::string huge(Logger::kBufferSize + 10, 'h');
  list->Log("{}", huge);
  want += huge + "\n";
  list->Log("tail");
  want += "tail\n";
  ASSERT_TRUE(list->Close());
  EXPECT_EQ(ReadFile(path), want);
}

TEST_F(ErrorLogTest, ConcurrentRowsStayWhole) {
  const fs::path path = dir_ / "errors.csv";
  auto list = New(path.string(), nullptr);
  {
    // The inner block matters: jthread joins in its destructor, so all rows are logged before
    // Close runs.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) list->Log("{},{}", t, std::string(300, static_cast<char>('a' + t)));
      });
    }
  }
  ASSERT_TRUE(list->Close());
  std::istringstream in(ReadFile(path));
  int rows = 0;
  for (std::string line; std::getline(in, line); ++rows) {
    // One digit, a comma and 300 letters make 302. The digit tells which letter must fill the
    // rest, so a row starting with 3 must hold only d, and a mixed row would fail.
    ASSERT_EQ(line.size(), 302u);
    EXPECT_EQ(line.substr(2), std::string(300, static_cast<char>('a' + (line[0] - '0'))));
  }
  EXPECT_EQ(rows, 1600);
}

TEST_F(ErrorLogTest, ReleasedWithoutCloseKeepsItsRows) {
  const fs::path path = dir_ / "errors.csv";
  // The temporary pointer is the only owner and dies at the end of this statement, so the
  // destructor writes the row before the file is read.
  New(path.string(), nullptr)->Log("kept");
  EXPECT_EQ(ReadFile(path), "kept\n");
}

TEST_F(ErrorLogTest, BeneathARootFoldersAre0750FilesAre0640AndLinksAreRefused) {
  // With the umask at 0, the folder modes seen below are exactly those asked for. The umask
  // belongs to the whole process, so it is restored once the list is closed.
  const mode_t old = ::umask(0);
  auto list = NewBeneath(dir_.path().string(), "logs/job-1/errors.csv", nullptr);
  list->Log("a");
  ASSERT_TRUE(list->Close());
  ::umask(old);
  EXPECT_EQ(list->FilePath(), (dir_ / "logs" / "job-1" / "errors.csv").string());
  EXPECT_EQ(ReadFile(list->FilePath()), "a\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((dir_ / "logs" / "job-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(list->FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A folder on the way replaced by a link to somewhere else: nothing is written there.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "planted");
  auto through_link = NewBeneath(dir_.path().string(), "planted/job-2/errors.csv", nullptr);
  through_link->Log("x");
  // Close succeeds after a failed set-up, so HasErrors is the half that has to be false here.
  EXPECT_FALSE(through_link->Close().has_value() && through_link->HasErrors());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "job-2"));
  // A planted file link is not written through either.
  fs::create_directories(dir_ / "logs" / "job-3");
  // The link's target does not exist, so opening through the link with creation would make it
  // appear.
  fs::create_symlink(dir_ / "elsewhere" / "victim", dir_ / "logs" / "job-3" / "errors.csv");
  auto at_link = NewBeneath(dir_.path().string(), "logs/job-3/errors.csv", nullptr);
  at_link->Log("x");
  EXPECT_FALSE(at_link->HasErrors());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "victim"));
  // A relative path that climbs out is refused.
  auto climbing = NewBeneath((dir_ / "logs").string(), "../escaped.csv", nullptr);
  climbing->Log("x");
  EXPECT_FALSE(climbing->HasErrors());
  EXPECT_FALSE(fs::exists(dir_ / "escaped.csv"));
}

TEST(ErrorLogFormat, CSVRow) {
  struct Case {
    std::vector<std::string> fields;
    std::string want;
  };
  // C2 A0 and E3 80 80 are white space beyond ASCII and force quotes; C3 A9 decodes to 0xE9, a
  // letter, and does not. Trailing blanks and empty fields stay bare, and no fields at all give an
  // empty row.
  const std::vector<Case> cases{
      {{"plain", "two words", ""}, "plain,two words,"},
      {{"a,b", "say \"hi\"", "x"}, "\"a,b\",\"say \"\"hi\"\"\",x"},
      {{"line\nbreak", "cr\rhere"}, "\"line\nbreak\",\"cr\rhere\""},
      {{" lead", "\tlead", "trail "}, "\" lead\",\"\tlead\",trail "},
      {{"\xC2\xA0nbsp", "\xE3\x80\x80wide", "\xC3\xA9t\xC3\xA9"}, "\"\xC2\xA0nbsp\",\"\xE3\x80\x80wide\",\xC3\xA9t\xC3\xA9"},
      {{"\\.", "\\.x"}, "\"\\.\",\\.x"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CSVRow(c.fields), c.want);
}

TEST(ErrorLogFormat, NeutralizeFormula) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  // Only the first character counts, so an equals sign after a letter, a line feed or a blank
  // leaves the value unchanged.
  const std::vector<Case> cases{
      {"=SUM(A1)", "'=SUM(A1)"}, {"-5", "'-5"}, {"+1", "'+1"}, {"@cmd", "'@cmd"}, {"\tx", "'\tx"},
      {"\rx", "'\rx"}, {"a=b", "a=b"}, {"", ""}, {"\n=x", "\n=x"}, {" =x", " =x"},
  };
  for (const auto& c : cases) EXPECT_EQ(NeutralizeFormula(c.in), c.want) << c.in;
  // The usual pattern: neutralise user fields, then quote them.
  EXPECT_EQ(CSVRow({NeutralizeFormula("=HYPERLINK(\"x\",\"y\")"), "failed"}),
            "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\",failed");
}

}  // namespace
}  // namespace tavix::util::errorlog
