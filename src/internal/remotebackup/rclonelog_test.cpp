// rclone log lines into records, the records' text forms, the name failures of
// encrypted destinations, and the export log file written from a queue of records.
#include "internal/remotebackup/rclonelog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "pellix/fileio/fileio.h"

namespace tavix::remotebackup {
namespace {

// Table test: each line is decoded on its own and every text field, the size and the formatted
// time are compared, so a new case needs a value for each column.
TEST(ParseRcloneLogLine, DecodesWellFormedLines) {
  struct Case {
    std::string line;
    std::string level, msg, object, object_type;
    std::int64_t size;
    std::string time;
  };
  // The table pins defaults and time handling. A line without "time" keeps RcloneLogTime's
  // starting values and prints "0001-01-01 00:00:00". The stamp "2025-01-01T00:30:00-05:30" prints
  // as 00:30:00, not as 06:00:00: the offset is read but never applied to the clock time.
  const std::vector<Case> cases{
      {R"({"level":"error","msg":"Failed to copy: boom","object":"a/b.txt","objectType":"*local.Object","size":12,"time":"2025-03-07T14:05:09.123456+08:00","source":"x.go:1"})",
       "error", "Failed to copy: boom", "a/b.txt", "*local.Object", 12, "2025-03-07 14:05:09"},
      // Keys match without regard to case; unknown keys are ignored.
      {R"({"LEVEL":"warning","Msg":"slow","OBJECTTYPE":"s3.Object","Object":"x","Extra":[1,2,{"a":null}]})",
       "warning", "slow", "x", "s3.Object", 0, "0001-01-01 00:00:00"},
      {R"({"time":"2024-12-31T23:59:59Z","level":"info"})", "info", "", "", "", 0, "2024-12-31 23:59:59"},
      {R"({"time":"2025-01-01T00:30:00-05:30","level":"error","msg":"Ω ok"})", "error", "Ω ok", "", "", 0,
       "2025-01-01 00:30:00"},
      {"{}", "", "", "", "", 0, "0001-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = ParseRcloneLogLine(c.line);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->level, c.level);
    EXPECT_EQ(m->msg, c.msg);
    EXPECT_EQ(m->object, c.object);
    EXPECT_EQ(m->object_type, c.object_type);
    EXPECT_EQ(m->size, c.size);
    EXPECT_EQ(m->FormatTime(), c.time);
    // None of these lines has a "stats" key, and the optional must then stay empty instead of
    // holding zeroed statistics.
    EXPECT_FALSE(m->stats);
  }
}

// The nested "stats" object fills the optional; two of its three counters are compared.
TEST(ParseRcloneLogLine, ReadsTheStatisticsOfStatsLines) {
  auto m = ParseRcloneLogLine(R"({"level":"info","msg":"stats","stats":{"bytes":2048,"checks":3,"errors":1}})");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->stats);
  EXPECT_EQ(m->stats->bytes, 2048);
  EXPECT_EQ(m->stats->checks, 3);
}

// Each entry breaks one rule of the decoder: not an object, cut short, a field of the wrong type,
// an impossible or incomplete time stamp, invalid UTF-8, a raw control byte, or too much input.
TEST(ParseRcloneLogLine, RefusesWhatIsNotOneRecord) {
  // The entry with a NUL byte passes its length, 13, because a string built from the bare literal
  // would end at the NUL and test a cut-off line instead. The nested brackets make 20000 bytes,
  // far below the line limit, so the length check cannot be what refuses them.
  const std::vector<std::string> lines{
      "",
      "plain text from rclone",
      "[1,2]",
      R"("level")",
      R"({"level":"error")",
      R"({"level":3})",
      R"({"size":"12"})",
      R"({"size":1.5})",
      R"({"time":"2025-03-07 14:05:09"})",
      R"({"time":"2025-02-30T10:00:00Z"})",
      R"({"time":"2025-03-07T25:00:00Z"})",
      R"({"time":"2025-03-07T14:05:09"})",
      R"({"stats":"x"})",
      std::string("{\"msg\":\"bad \xff\xfe bytes\"}"),
      std::string("{\"msg\":\"a\0b\"}", 13),
      std::string(kMaxRcloneLogLineBytes + 1, ' '),
      std::string(10000, '[') + std::string(10000, ']'),
  };
  for (const auto& l : lines) {
    // The trace is cut to 60 bytes because two of the lines are huge, the longest being 1048577
    // bytes.
    SCOPED_TRACE(l.substr(0, 60));
    EXPECT_FALSE(ParseRcloneLogLine(l));
  }
}

TEST(ParseRcloneLogLine, DecodesAHugeMessageWithinTheLimit) {
  // The text around the message adds 26 bytes, so the whole line is 74 bytes short of the 1048576
  // allowed. The record is classified afterwards just to run the message patterns over a text of
  // that size; the finding is ignored.
  const std::string msg(kMaxRcloneLogLineBytes - 100, 'x');
  auto m = ParseRcloneLogLine(R"({"level":"error","msg":")" + msg + R"("})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->msg, msg);
  (void)ClassifyEncryptedNameLine(*m);
}

// Builds a record with a fixed time stamp, so the tests below can spell out whole output lines.
// Size and statistics keep their defaults.
RcloneLogMessage Record(std::string level, std::string msg, std::string object = "", std::string type = "") {
  RcloneLogMessage m;
  m.level = std::move(level);
  m.msg = std::move(msg);
  m.object = std::move(object);
  m.object_type = std::move(type);
  // The offset of 480 minutes is UTC+8, yet the expected texts all show 14:05:09: formatting must
  // not shift the time to UTC.
  m.time = {.year = 2025, .month = 3, .day = 7, .hour = 14, .minute = 5, .second = 9, .offset_minutes = 480};
  return m;
}

TEST(ShowPlaces, FoldersOnDiskTakeTheNamesTheUserKnows) {
  // One folder is written with a trailing slash and one without. Both must match paths with or
  // without anything below them, so "/vol/p1/.srv/d/Vault/.data" at the end of a text becomes
  // "Vault" although the place ends in a slash.
  const std::vector<ShownPlace> places = {{.on_disk = "/vol/p1/.srv/d/Vault/.data/", .shown = "Vault"},
                                          {.on_disk = "/vol/p1/.srv/d/Team/.data/docs", .shown = "/shared/Team/docs"}};
  struct Case {
    std::string in, want;
  };
  // A match has to end where the path element ends, as at a slash, colon, quote, blank or the end
  // of the text. That is why "docs/a.txt" is rewritten and "docs2/a.txt" is not, and why one text
  // may hold several matches.
  const std::vector<Case> cases = {
      {"Failed to copy: mkdir /vol/p1/.srv/d/Vault/.data/backups/x: operation not permitted",
       "Failed to copy: mkdir Vault/backups/x: operation not permitted"},
      {"open /vol/p1/.srv/d/Team/.data/docs/a.txt: permission denied", "open /shared/Team/docs/a.txt: permission denied"},
      {"stat /vol/p1/.srv/d/Team/.data/docs: no such file", "stat /shared/Team/docs: no such file"},
      {"\"/vol/p1/.srv/d/Vault/.data\" and /vol/p1/.srv/d/Vault/.data/a and /vol/p1/.srv/d/Vault/.data",
       "\"Vault\" and Vault/a and Vault"},
      // A longer name that only begins like a place is another folder.
      {"open /vol/p1/.srv/d/Team/.data/docs2/a.txt", "open /vol/p1/.srv/d/Team/.data/docs2/a.txt"},
      {"nothing on disk here", "nothing on disk here"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowPlaces(c.in, places), c.want) << c.in;
  // No place, or the root as one, changes nothing.
  EXPECT_EQ(ShowPlaces("/a/b", {}), "/a/b");
  // With its trailing slash dropped the root would be an empty prefix that fits in front of every
  // absolute path, so it must be ignored.
  EXPECT_EQ(ShowPlaces("/a/b", {{.on_disk = "/", .shown = "x"}}), "/a/b");
}

// Fixes the exact bytes of each text form, including the line feed that Line and
// EncryptedNameTooLongLine add and ErrorString does not.
TEST(RcloneLogMessage, TextForms) {
  const auto with_object = Record("error", "Failed to copy: boom", "a/b.txt", "*local.Object");
  EXPECT_EQ(with_object.FormatObjectType(), "local");
  EXPECT_EQ(with_object.Line(), "2025-03-07 14:05:09 (local, a/b.txt): Failed to copy: boom\n");
  EXPECT_EQ(with_object.ErrorString(), "[error] (local, a/b.txt): Failed to copy: boom");
  // The given display path takes the place of the object part, and the record's own message is
  // dropped. The number in the text is kEncryptedNameMaxBytes.
  EXPECT_EQ(with_object.EncryptedNameTooLongLine("Docs/x"), "2025-03-07 14:05:09 Docs/x: name is too long (over 143 bytes)\n");

  // No object part without an object or without a type.
  EXPECT_EQ(Record("warning", "m", "", "*local.Object").Line(), "2025-03-07 14:05:09 m\n");
  EXPECT_EQ(Record("warning", "m", "o", "").ErrorString(), "[warning] m");
  // A type can be present and still name no backend: "*.Object" has nothing between the star and
  // the dot, so the object part is left out as if the type were empty.
  EXPECT_EQ(Record("warning", "m", "o", "*.Object").ErrorString(), "[warning] m");
  // Stars are dropped at both ends and no dot is required: "**s3*" gives "s3".
  EXPECT_EQ(Record("error", "m", "o", "**s3*").FormatObjectType(), "s3");
  EXPECT_EQ(Record("error", "m", "o", "").FormatObjectType(), "");
}

TEST(BaseName, LastElement) {
  // Trailing slashes do not count as an empty last element ("a/b/" gives "b"), and backslashes
  // separate like slashes.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "."}, {"/", "/"}, {"///", "/"}, {"a", "a"}, {"a/b", "b"}, {"a/b/", "b"}, {"a\\b\\c.txt", "c.txt"}, {"\\", "/"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(BaseName(in), want) << in;
  EXPECT_TRUE(IsPartialName("d/x.0123abcd.partial"));
  EXPECT_TRUE(IsPartialName(".partial"));
  // Just the last element decides; a folder with the ending does not make the file in it a partial
  // one.
  EXPECT_FALSE(IsPartialName("d.partial/x"));
  EXPECT_FALSE(IsPartialName("partial"));
}

// At 150 bytes this is over the limit of 143, so one path element made of it is a name that is too
// long.
const std::string kLong(150, 'n');

// Covers the two message patterns that reveal a target, mkdir and rename, and the fallback to the
// record's object.
TEST(ResolveRealPath, FindsTheTargetBehindAFailure) {
  struct Case {
    std::string msg, object;
    std::string want;
    bool resolved;
  };
  // A rename counts when its temporary name belongs to the record's object:
  // "dir/f.txt.0123abcd.partial" resolves to "share/dir/f.txt", while a rename of g.txt leaves the
  // object's own path, unresolved. In the "11111111" case the object lacks the folder "b/" and
  // still resolves. An object that is not a partial name counts as resolved by itself, with its
  // backslashes turned into slashes.
  const std::vector<Case> cases{
      {"failed to make parent directories: mkdir share\\dir\\" + kLong + ": response error: status 400", "x",
       "share/dir/" + kLong, true},
      {"Failed to copy: rename dir/f.txt.0123abcd.partial share/dir/f.txt: response error: denied",
       "dir/f.txt.0123abcd.partial", "share/dir/f.txt", true},
      // The temporary name of the rename is another file's.
      {"rename dir/g.txt.0123abcd.partial share/dir/g.txt: response error", "dir/f.txt.0123abcd.partial",
       "dir/f.txt.0123abcd.partial", false},
      // Upper-case hexadecimal is not a temporary name.
      {"rename dir/f.txt.0123ABCD.partial share/f.txt: response error", "dir\\f.txt.0123ABCD.partial",
       "dir/f.txt.0123ABCD.partial", false},
      {"Failed to copy: boom", "a\\b.txt", "a/b.txt", true},
      // The last rename of the line is the one that counts.
      {"rename a.00000000.partial x: rename b/f.11111111.partial share/f: response error", "f.11111111.partial",
       "share/f", true},
      // A pattern does not reach across a line feed.
      {"failed to make parent directories: mkdir d\n: response error", "o", "o", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    const auto r = ResolveRealPath(Record("error", c.msg, c.object));
    EXPECT_EQ(r.path, c.want);
    EXPECT_EQ(r.resolved, c.resolved);
  }
  // The name variant follows the same rename and then keeps the last element: "s/d/f" gives "f".
  const auto name = ResolveRealName(Record("error", "Failed to copy: rename d/f.0123abcd.partial s/d/f: response error", "d/f.0123abcd.partial"));
  EXPECT_EQ(name.path, "f");
  EXPECT_TRUE(name.resolved);
}

TEST(ClassifyEncryptedNameLine, Outcomes) {
  // The two lengths on either side of the limit: 143 bytes still fit, 144 do not.
  const std::string name143(143, 'a'), name144(144, 'a');
  struct Case {
    RcloneLogMessage m;
    EncryptedNameFinding want;
  };
  // The limit is for a single name, not the path: "d/" plus 143 bytes is 145 bytes long and gives
  // no finding. A long name also needs the message about an invalid object name and a level of
  // error, fatal or panic. The rename case needs neither a long name nor that message.
  const std::vector<Case> cases{
      {Record("error", "The object name is invalid.", "d/" + name144), EncryptedNameFinding::kNameTooLong},
      {Record("fatal", "The object name is invalid.", "d/" + name144), EncryptedNameFinding::kNameTooLong},
      {Record("panic", "The object name is invalid.", "d/" + name144), EncryptedNameFinding::kNameTooLong},
      {Record("error", "The object name is invalid.", "d/" + name143), EncryptedNameFinding::kNone},
      {Record("error", "other failure", "d/" + name144), EncryptedNameFinding::kNone},
      {Record("warning", "The object name is invalid.", "d/" + name144), EncryptedNameFinding::kNone},
      {Record("error", "The object name is invalid.", ""), EncryptedNameFinding::kNone},
      {Record("error", "failed to make parent directories: mkdir s/" + name144 + ": response error: The object name is invalid",
              "f"),
       EncryptedNameFinding::kNameTooLong},
      {Record("error", "Failed to copy: rename d/f.0123abcd.partial s/d/f: response error", "d/f.0123abcd.partial"),
       EncryptedNameFinding::kPartialRenameArtefact},
      // An unresolved partial name gives no finding.
      {Record("error", "Failed to copy: boom", "d/f.0123abcd.partial"), EncryptedNameFinding::kNone},
  };
  // The index is printed on failure, since several cases differ just in level or length.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ClassifyEncryptedNameLine(cases[i].m), cases[i].want) << i;
}

TEST(DeriveSourceDisplayPath, ShowsTheNameUnderTheSourceFolder) {
  struct Case {
    std::string target, prefix, source, want;
  };
  // Three outcomes are covered. A target below the prefix is moved under the source:
  // "share/backup/docs/x" gives "/Docs/docs/x". One that shares the prefix's first element but
  // lies elsewhere, like "share/other/x", gives its bare name, as does any target when the source
  // is empty. A target with another first element is taken as relative to the source and joined to
  // it, with "//" and "/./" cleaned.
  const std::vector<Case> cases{
      {"share/backup/docs/x", "share/backup", "/Docs", "/Docs/docs/x"},
      {"share/backup", "share/backup", "/Docs/", "/Docs"},
      {"share/other/x", "share/backup", "/Docs", "x"},
      {"share", "share/backup", "/Docs", "share"},
      {"elsewhere/x/y", "share/backup", "/Docs", "/Docs/elsewhere/x/y"},
      {"share/backup/a/b", "share/backup", "", "b"},
      {"a//./b", "", "Docs", "Docs/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeriveSourceDisplayPath(c.target, c.prefix, c.source), c.want) << c.target;
  EXPECT_FALSE(LooksSharePrefixed("share", ""));
  // First elements are compared whole, so "shared" does not pass for "share".
  EXPECT_FALSE(LooksSharePrefixed("shared/x", "share/y"));
  EXPECT_TRUE(LooksSharePrefixed("share/x", "share"));
}

TEST(BuildExportLogContext, FromTheTaskAndTheJobDestination) {
  const std::vector<std::string> dirs{"/A", "/B"};
  // Index 1 picks "/B". From the destination, the remote's name up to the colon and the first
  // element "share" are removed, leaving "backup/nas".
  auto c = BuildExportLogContext(dirs, "dst:share/backup/nas", true, 1);
  EXPECT_TRUE(c.dest_encrypted);
  EXPECT_EQ(c.source_dir, "/B");
  EXPECT_EQ(c.fs_root_prefix, "backup/nas");
  // Index 2 is one past the end of the two folders and must give an empty source instead of
  // reading out of range.
  c = BuildExportLogContext(dirs, "dst:share", false, 2);
  EXPECT_EQ(c.source_dir, "");
  EXPECT_EQ(c.fs_root_prefix, "");
  // Without a colon the text is not read as a remote's path, so no prefix is derived even though
  // it has two elements.
  EXPECT_EQ(BuildExportLogContext(dirs, "share/backup", false, 0).fs_root_prefix, "");
}

// Gives each test a fresh folder. dir_ is a path inside it that is not created here, so the tests
// can tell whether WriteExportLog made it.
class ExportLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/rclonelog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/exports";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_, dir_;
};

// The folder part of the relative log paths; it does not exist beforehand, so a successful write
// has to create it as well.
constexpr std::string_view kRun = "0b9f2f6e-9f3c-4d43-9a51-3a1c1d9b7e20";

// The writer runs on the test's thread while a second thread fills and closes the queue, the way a
// job's reader would.
TEST_F(ExportLog, WritesOneLinePerRecordInOrder) {
  RcloneLogQueue q(2000);
  // The queue is closed however the pushes went: the writer reads until it is.
  std::thread producer([&] {
    // EXPECT, not ASSERT: a failed ASSERT returns from the lambda before Close, and the writer
    // would wait for good.
    EXPECT_TRUE(q.TryPush(Record("error", "Failed to copy: boom", "a/b.txt", "*local.Object")));
    EXPECT_TRUE(q.TryPush(Record("warning", "slow")));
    EXPECT_TRUE(q.TryPush(Record("error", "The object name is invalid.", "backup/d/" + kLong, "*smb.Object")));
    q.Close();
  });
  const auto ctx = ExportLogContext{.dest_encrypted = true, .source_dir = "/Docs", .fs_root_prefix = "backup"};
  auto written = WriteExportLog(dir_, std::string(kRun) + "/2.log", ctx, q);
  // Joined before the first ASSERT, which may leave the test: destroying a thread that is still
  // joinable ends the process.
  producer.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(*written);
  const std::string path = dir_ + "/" + std::string(kRun) + "/2.log";
  auto text = pellix::fileio::ReadFile(path);
  ASSERT_TRUE(text);
  // The third record is rewritten: "backup/d/" plus the long name loses the prefix "backup" and
  // goes under "/Docs", and both its object part and its message give way to the fixed text.
  EXPECT_EQ(*text, "2025-03-07 14:05:09 (local, a/b.txt): Failed to copy: boom\n"
                   "2025-03-07 14:05:09 slow\n"
                   "2025-03-07 14:05:09 /Docs/d/" + kLong + ": name is too long (over 143 bytes)\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/" + std::string(kRun)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Nothing but the log file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/" + std::string(kRun)), {}), 1);
}

// The same record as in the test above, but dest_encrypted keeps its default of false, so the long
// name is not looked at and the plain line is written.
TEST_F(ExportLog, KeepsTheLineWhenTheDestinationIsNotEncrypted) {
  RcloneLogQueue q(2000);
  ASSERT_TRUE(q.TryPush(Record("error", "The object name is invalid.", "backup/d/" + kLong, "*smb.Object")));
  q.Close();
  auto written = WriteExportLog(dir_, std::string(kRun) + "/0.log", {.fs_root_prefix = "backup"}, q);
  ASSERT_TRUE(written && *written);
  auto text = pellix::fileio::ReadFile(dir_ + "/" + std::string(kRun) + "/0.log");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "2025-03-07 14:05:09 (smb, backup/d/" + kLong + "): The object name is invalid.\n");
}

TEST_F(ExportLog, CreatesNothingWithoutRecords) {
  RcloneLogQueue q(2000);
  q.Close();
  auto written = WriteExportLog(dir_, std::string(kRun) + "/1.log", {}, q);
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  // Not even the log folder may appear, so creating folders has to wait for the first record.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(ExportLog, FailureDrainsTheQueueAndLeavesNoFile) {
  // The run's folder name is taken by a file: the log folder cannot be made.
  ASSERT_TRUE(pellix::fileio::WriteFileAtomic(root_ + "/blocked", "x", 0600));
  RcloneLogQueue q(2000);
  // All 1000 records are queued before anything reads, which the capacity of 2000 allows.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.TryPush(Record("error", "m")));
  q.Close();
  // The log folder is root_ here, since the file that stands in the way, "blocked", lies directly
  // in it.
  auto written = WriteExportLog(root_, "blocked/3.log", {}, q);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("create folder of log file " + root_ + "/blocked/3.log failed"), std::string::npos)
      << written.error().message();
  // The queue is closed, so Pop fails at once when it is empty; a record left behind would make it
  // succeed.
  EXPECT_FALSE(q.Pop(pellix::Context::Background()));  // drained
  EXPECT_FALSE(std::filesystem::exists(root_ + "/blocked/3.log"));
}

TEST_F(ExportLog, RefusesAPathOutsideTheLogFolder) {
  // With dir_ one level below root_, "../escape.log" would land at root_/escape.log and
  // "a/../../x.log" at root_/x.log, the two places checked after the loop.
  for (const std::string rel : {"../escape.log", "/etc/x.log", "a/../../x.log", ""}) {
    RcloneLogQueue q(2000);
    // A record is queued so that the writer has something to write; an empty queue would end
    // without a file in any case.
    ASSERT_TRUE(q.TryPush(Record("error", "m")));
    q.Close();
    // This tests the Result, not the bool in it: a success that holds false, as for an empty
    // queue, would not satisfy it.
    EXPECT_FALSE(WriteExportLog(dir_, rel, {}, q)) << rel;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/escape.log"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/x.log"));
}

}  // namespace
}  // namespace tavix::remotebackup
