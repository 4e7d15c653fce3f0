// File-type statistics: the extension rule, the NUL-separated name stream, the walk by the
// real find over a small tree, and the stored row in the real PostgreSQL.
#include "internal/analytics/filetypes.h"

#include <sys/stat.h>

#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/closed_database.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::analytics {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

TEST(FileKind, TheLastDotDecidesWithExactCase) {
  struct Case {
    std::string name;
    std::optional<std::string_view> kind;
  };
  // The two cases without a kind are the names without a dot, README and the empty one. That
  // differs from "other", which is counted.
  const std::vector<Case> cases{
      {"movie.mp4", "video"},        {"clip.mpeg2", "video"},  {"photo.jpg", "image"},   {"photo.JPG", "other"},
      {"song.flac", "audio"},        {"sheet.numbers", "doc"}, {"index.shtml", "doc"},   {"archive.tar.gz", "other"},
      {"README", std::nullopt},      {".profile", "other"},    {"trailing.", "other"},   {"notes.txt.mp3", "audio"},
      {"two\nlines.pdf", "doc"},     {"", std::nullopt},       {"x.Mp4", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileKind(c.name), c.kind) << c.name;
}

TEST(NameCounter, NamesSplitAcrossPiecesCountOnce) {
  // The character after \0 must not be an octal digit here, or it would become part of the escape.
  // README has no dot and adds nothing; the other five names give one count in each kind.
  const char raw[] = "a.mp4\0b.jpg\0README\0c.JPG\0line\nbreak.txt\0last.mp3";
  // The size less one drops the literal's own terminator, so last.mp3 arrives with no NUL behind
  // it and is counted by Finish.
  const std::string stream(raw, sizeof raw - 1);
  // The stream is 48 bytes long: pieces of 1 cut inside every name, and 100 delivers it in one
  // call.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 100u}) {
    NameCounter counter;
    for (std::size_t i = 0; i < stream.size(); i += piece) counter.Feed(std::string_view(stream).substr(i, piece));
    const auto got = counter.Finish();
    EXPECT_EQ(got, (model::FileTypeCount{.videos = 1, .audios = 1, .images = 1, .docs = 1, .others = 1})) << piece;
  }
}

// A tree of drive folders, and a stand-in `find` that records each run's folders before
// it runs the real one (or fails when the file "fail" exists).
struct Tree {
  pellix::testing::TempDir dir{"filetypes"};
  std::string tools = (dir / "tools").string();

  Tree() {
    std::filesystem::create_directories(tools);
    // Counts the arguments that start with a slash, which are the drive folders, as the rest of
    // find's arguments start otherwise. One line per process goes to "runs" before the check for
    // "fail", so failed walks are recorded too. exec lets the real find take over the output and
    // the exit status.
    const std::string script = "#!/bin/sh\n"
                               "n=0; for a in \"$@\"; do case \"$a\" in /*) n=$((n+1));; esac; done\n"
                               "echo $n >> '" + (dir / "runs").string() + "'\n"
                               "if [ -e '" + (dir / "fail").string() + "' ]; then echo 'find: broken walk' >&2; exit 2; fi\n"
                               "exec /usr/bin/find \"$@\"\n";
    Write("tools/find", script);
    ::chmod((dir / "tools/find").c_str(), 0755);
  }
  void Write(const std::string& rel, const std::string& text = "x") {
    std::filesystem::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  }
  std::string Drive(const std::string& name) const { return (dir / "drives" / name).string(); }
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    // If the script was never started the file is missing, the stream does not open and the list
    // stays empty, which the tests use to show that no walk ran.
    std::ifstream in(dir / "runs");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Without a database, one out of reach; the path sources list no drives until a test sets them.
  FileTypeOptions Options(std::shared_ptr<pellix::database::Service> db = nullptr) const {
    const auto none = [](const pellix::Context&) -> pellix::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    // The tools folder comes first, so the lookup meets the script before the system's find, while
    // nice, which that folder does not hold, is taken from the later ones. The closed database is
    // there because the collector refuses options without a db.
    return {.log = pellix::logger::Discard(),
            .db = db ? std::move(db) : std::make_shared<pellix::testing::ClosedDatabase>(),
            .shared_paths = none,
            .personal_paths = none,
            .tool_dirs = {tools, "/usr/bin", "/bin"}};
  }
};

TEST(FileTypeWalk, CountsRegularFilesOfEveryFolderOfTheBatch) {
  Tree t;
  // By kind: movie.mkv and the name with a line break are the videos, song.opus the audio and
  // report.docx the document. photo.JPG, archive.tar.gz and .profile are "other", and README is
  // not counted.
  t.Write("drives/a/photo.JPG");
  t.Write("drives/a/archive.tar.gz");
  t.Write("drives/a/README");
  t.Write("drives/a/.profile");
  t.Write("drives/a/deep/er/movie.mkv");
  t.Write("drives/a/two\nlines.mp4");
  t.Write("drives/b/song.opus");
  t.Write("drives/b/report.docx");
  std::filesystem::create_directories(t.dir / "drives/b/folder.mp4");  // a folder, not a file
  std::filesystem::create_symlink(t.dir / "drives/b/song.opus", t.dir / "drives/b/link.mp3");
  FileTypeCollector c(t.Options());
  // find exits with 1 over the missing folder, which CountBatch accepts, returning the counts of
  // the other two.
  auto got = c.CountBatch(pellix::Context::Background(), {t.Drive("a"), t.Drive("b") + "/", t.Drive("gone")});
  ASSERT_TRUE(got) << got.error().message();
  // The missing folder is passed over; the link is no regular file.
  EXPECT_EQ(*got, (model::FileTypeCount{.videos = 2, .audios = 1, .images = 0, .docs = 1, .others = 3}));
  EXPECT_EQ(t.Runs(), std::vector<std::string>{"3"});
}

TEST(FileTypeWalk, RefusesFoldersFindWouldMistakeForOptions) {
  Tree t;
  FileTypeCollector c(t.Options());
  for (std::string bad : {"-delete", "relative/drive", "", "(", "!"}) {
    // A good folder comes first, so the empty run list at the end shows that the paths are checked
    // before find starts.
    auto got = c.CountBatch(pellix::Context::Background(), {t.Drive("a"), bad});
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().message(), HasSubstr("invalid drive path")) << bad;
  }
  EXPECT_TRUE(t.Runs().empty());
}

TEST(FileTypeWalk, AFailedWalkFailsTheBatchWithItsMessage) {
  Tree t;
  // This file makes the script exit with 2, a status CountBatch does not let pass.
  t.Write("fail");
  FileTypeCollector c(t.Options());
  auto got = c.CountBatch(pellix::Context::Background(), {t.Drive("a")});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("exit status 2: find: broken walk"));
}

class FileTypeStoreTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM file_type_stats");
  }
  static std::vector<json::object> Rows() {
    std::vector<json::object> out;
    for (const auto& text : Strings("SELECT record::text FROM file_type_stats")) out.push_back(json::parse(text).as_object());
    return out;
  }
};

TEST_F(FileTypeStoreTest, TwelveDrivesRunInTwoBatchesAndLeaveOneRow) {
  Tree t;
  std::vector<std::string> shared, personal;
  for (int i = 0; i < 8; ++i) {
    t.Write(fmt::format("drives/s{}/clip{}.mov", i, i));
    shared.push_back(t.Drive(fmt::format("s{}", i)));
  }
  for (int i = 0; i < 4; ++i) {
    t.Write(fmt::format("drives/p{}/paper.pdf", i));
    personal.push_back(t.Drive(fmt::format("p{}", i)));
  }
  auto o = t.Options(Db());
  o.shared_paths = [&](const pellix::Context&) -> pellix::Result<std::vector<std::string>> { return shared; };
  o.personal_paths = [&](const pellix::Context&) -> pellix::Result<std::vector<std::string>> { return personal; };
  FileTypeCollector c(o);
  // The first batch holds the 8 shared drives and 2 personal ones, the second the last 2, so each
  // Collect adds "10" and "2" to the runs. Three rounds show that the row is replaced, not joined
  // by others.
  for (int run = 0; run < 3; ++run) c.Collect(pellix::Context::Background());
  EXPECT_EQ(t.Runs(), (std::vector<std::string>{"10", "2", "10", "2", "10", "2"}));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("count"), json::parse(R"({"videos": 8, "audios": 0, "images": 0, "docs": 4, "others": 0})"));
  // The duration differs from run to run, so only its type is checked: an integer.
  EXPECT_TRUE(rows[0].at("run_time").is_int64() || rows[0].at("run_time").is_uint64());
}

TEST_F(FileTypeStoreTest, NoDrivesStoreZeroCounts) {
  Tree t;
  FileTypeCollector c(t.Options(Db()));  // path sources that list nothing: no drives
  // An empty list is a result, not a failure: a row of zeros is stored and no process is started.
  c.Collect(pellix::Context::Background());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("count"), json::parse(R"({"videos": 0, "audios": 0, "images": 0, "docs": 0, "others": 0})"));
  EXPECT_TRUE(t.Runs().empty());
}

TEST_F(FileTypeStoreTest, AFailureKeepsTheStoredRow) {
  Tree t;
  t.Write("drives/a/one.mp3");
  auto writer = std::make_shared<pellix::logger::MemoryWriter>();
  auto o = t.Options(Db());
  o.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer);
  // Captured by reference, so flipping it later reaches the copy of the function inside the
  // collector.
  bool list_fails = false;
  o.shared_paths = [&](const pellix::Context&) -> pellix::Result<std::vector<std::string>> {
    if (list_fails) return pellix::Failf("no database");
    return std::vector<std::string>{t.Drive("a")};
  };
  FileTypeCollector c(o);
  c.Collect(pellix::Context::Background());
  // The id is part of the comparison, so a row replaced by one with the same counts would show as
  // well.
  const auto before = Strings("SELECT id::text || record::text FROM file_type_stats");
  ASSERT_EQ(before.size(), 1u);

  // A second file changes the true count from 1 to 2, so a walk stored in spite of its failure
  // would show.
  t.Write("drives/a/two.mp3");
  t.Write("fail");
  c.Collect(pellix::Context::Background());
  list_fails = true;
  c.Collect(pellix::Context::Background());
  EXPECT_EQ(Strings("SELECT id::text || record::text FROM file_type_stats"), before);
  std::string logged;
  for (const auto& l : writer->Lines()) logged += l;
  EXPECT_THAT(logged, HasSubstr("failed to collect file typs: find: exit status 2: find: broken walk"));
  EXPECT_THAT(logged, HasSubstr("failed to get all active shared drives: no database"));
}

// A collector made without its store or either drive list is refused by name: the
// statistic would count no drives without saying why.
TEST(FileTypeCollectorNew, WithoutACollaboratorIsRefusedByName) {
  Tree t;
  struct Case {
    std::string member;
    std::function<void(FileTypeOptions&)> drop;
  };
  const std::vector<Case> cases = {
      {"log", [](FileTypeOptions& o) { o.log.reset(); }},
      {"db", [](FileTypeOptions& o) { o.db.reset(); }},
      {"shared_paths", [](FileTypeOptions& o) { o.shared_paths = nullptr; }},
      {"personal_paths", [](FileTypeOptions& o) { o.personal_paths = nullptr; }},
  };
  for (const auto& c : cases) {
    // Fresh options for each case, complete but for the one member dropped, so the message can
    // only name that one.
    auto o = t.Options();
    c.drop(o);
    try {
      FileTypeCollector collector(std::move(o));
      ADD_FAILURE() << c.member << ": collector made";
    } catch (const pellix::MissingDependency& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("analytics::FileTypeOptions." + c.member + " is required"));
    }
  }
}

}  // namespace
}  // namespace tavix::analytics
