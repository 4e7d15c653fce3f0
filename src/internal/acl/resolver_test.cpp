/*
 * Exercises node resolution and job error lists against a real directory tree below a temporary
 * host root, with the store and the other collaborators faked. The fixture sets up one pool and
 * one drive, and the tests build a resolver, a recorder or a whole CoreService on the same fake
 * store. Lists are read back from disk after the recorder is closed, since closing is what flushes
 * them.
 */
#include "internal/acl/resolver.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/acl/fake_test.h"
#include "internal/acl/service.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::acl {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ErrorIs;
using pellix::testing::ReadFile;

constexpr std::string_view kPool = "3f0c2b1e-8a7d-4e55-9a51-0d6c1b2f4a10";
const Uuid kDrive = *tvorm::ParseUuid("44444444-4444-4444-8444-444444444444");
const Uuid kJob = *tvorm::ParseUuid("55555555-5555-4555-8555-555555555555");

class ACLDriveResolverTest : public ::testing::Test {
 protected:
  // The host root comes first, because the service directory is worked out beneath it. The drive
  // is called "Team" while its directory is "team-dir": the name shows up in the SMB share and the
  // directory in file-system paths, so mixing them up fails a test.
  void SetUp() override {
    tvpath::SetHostRoot(dir_.path().string());
    auto db = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    db->shared = {{"Team", {std::string(kPool), "team-dir"}}};
    tvpath::InitMultiPool(db, [] { return pellix::Result<std::string>(std::string(kPool)); });
    srv_ = tvpath::GetServicePathByStoragePoolID(kPool).String();
    fs::create_directories(srv_);
    model::SharedDrive d;
    d.id = kDrive;
    d.name = "Team";
    d.storage_pool_id = std::string(kPool);
    store_->drives[kDrive] = d;
  }
  // The host root outlives a fixture object, so it is put back for the tests that follow in the
  // same process.
  void TearDown() override { tvpath::SetHostRoot("/"); }

  pellix::testing::TempDir dir_{"tavix-acl-resolver"};
  std::string srv_;
  std::shared_ptr<fake::Store> store_ = std::make_shared<fake::Store>();
  const pellix::Context ctx_ = pellix::Context::Background();
};

// "a/../../b" goes down one level and up two, so it ends above the root and is refused, while
// "docs/../pics" goes up only as far as the root and becomes "/pics". The trash has `.trashcan` as
// its base, with no `.data` beneath, and its share carries the drive's id, not its name.
TEST_F(ACLDriveResolverTest, PathsOfTheDriveAndItsTrash) {
  auto r = NewDriveResolver(store_);
  const std::string id = tvorm::ToString(kDrive);
  struct Case {
    std::string path;
    bool trash;
    std::string fs;  // below the service directory; empty: refused
    Target target;
  };
  const std::vector<Case> cases{
      {"", false, "/team-dir/.data", {"localhost", "Team", "/"}},
      {"docs/a.txt", false, "/team-dir/.data/docs/a.txt", {"localhost", "Team", "/docs/a.txt"}},
      {"/docs//b/", false, "/team-dir/.data/docs/b", {"localhost", "Team", "/docs/b"}},
      {"docs/../pics", false, "/team-dir/.data/pics", {"localhost", "Team", "/pics"}},
      {"docs/x", true, "/team-dir/.trashcan/docs/x", {"localhost", ".trash-" + id, "/docs/x"}},
      {"", true, "/team-dir/.trashcan", {"localhost", ".trash-" + id, "/"}},
      {"..", false, "", {}},
      {"../x", false, "", {}},
      {"a/../../b", false, "", {}},
      {"a/../..", true, "", {}},
  };
  for (const auto& c : cases) {
    // One node at a time, and through a drive's paths resolved from its root.
    const DrivePaths paths("Team", id, c.trash);
    for (auto got : {r->Resolve(ctx_, Ref{kDrive, c.path, c.trash}), paths.Resolve(c.path)}) {
      if (c.fs.empty()) {
        ASSERT_FALSE(got) << c.path;
        EXPECT_THAT(got, ErrorIs(kBadRequest)) << c.path;
        EXPECT_EQ(got.error().message(), "invalid path") << c.path;
        // Goes on to the other resolver's answer for the same path, not to the next case.
        continue;
      }
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(got->fs_path, srv_ + c.fs) << c.path;
      EXPECT_EQ(got->target, c.target) << c.path;
    }
  }
  EXPECT_THAT(r->Resolve(ctx_, Ref{tvorm::NewUuid(), "", false}), ErrorIs(kNotFound));
  EXPECT_THAT(PathFor("", id, "a", false), ErrorIs(kBadRequest));

  // A refused path in the middle leaves the call successful: index 1 holds the error, and index 2
  // still answers for "c".
  auto batch = r->ResolveBatch(ctx_, kDrive, {"a", "../b", "c"}, false);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ((*batch)[0].fs_path, srv_ + "/team-dir/.data/a");
  EXPECT_TRUE((*batch)[1].err);
  EXPECT_EQ((*batch)[2].target.rel_path, "/c");
  auto named = r->ResolveNamed(ctx_, "Team", kDrive, "x");
  EXPECT_FALSE(named.err);
  EXPECT_EQ(named.target.share, "Team");
}

// Agreement is what counts here, not which answer is right: a path may be refused, as long as
// PathFor, Resolve and FSPathInto all refuse it.
TEST_F(ACLDriveResolverTest, ADrivesPathsFromItsRootAreThoseOfEachNodeAlone) {
  const std::string id = tvorm::ToString(kDrive);
  const std::vector<std::string> odd{".",  "/",   "./a", "a/./b", "a b/c d", "-lead", "x/",     "ünï/cödé",
                                     "a/..", "//", "...", "a/...", "a\\b",  "#%?",   "a/b/../../c",
                                     "a/b",  "/a/b", "../a", "a/../..", ""};
  for (bool trash : {false, true}) {
    const DrivePaths paths("Team", id, trash);
    for (const auto& p : odd) {
      auto one = PathFor("Team", id, p, trash);
      auto many = paths.Resolve(p);
      ASSERT_EQ(bool(one), bool(many)) << p;
      // The file-system path alone, written into room used before, is the same.
      std::string fs = "left from an earlier path";
      // If FSPathInto appended instead of replacing, the old text would stay in front and the last
      // comparison would fail.
      auto alone = paths.FSPathInto(p, fs);
      ASSERT_EQ(bool(one), bool(alone)) << p;
      if (!one) continue;
      EXPECT_EQ(many->fs_path, one->fs_path) << p;
      EXPECT_EQ(many->target, one->target) << p;
      EXPECT_EQ(fs, one->fs_path) << p;
    }
  }
  // A drive whose root cannot be resolved answers as each node would.
  for (const std::string name : {"", "No/Such"}) {
    // The constructor resolves the root but cannot return an error, so the failure has to surface
    // from Resolve, with PathFor's message.
    const DrivePaths paths(name, id, false);
    auto one = PathFor(name, id, "a", false);
    auto many = paths.Resolve("a");
    ASSERT_EQ(bool(one), bool(many)) << name;
    if (!one) {
      EXPECT_EQ(many.error().message(), one.error().message()) << name;
    }
  }
}

TEST_F(ACLDriveResolverTest, AnErrorListHasOneHeaderQuotedCellsAndNeutralisedFormulas) {
  // The rename has to precede NewJobErrorRecorder: the recorder keeps the name it was made with.
  model::SharedDrive d = store_->drives[kDrive];
  d.name = "=Team,1";
  store_->drives[kDrive] = d;
  auto rec = NewJobErrorRecorder(ctx_, *store_, kJob, kDrive, pellix::logger::Discard());
  rec->Record("=SUM(A1)", NewError(kNameCollision, "name \"a:b\" clashes"));
  // The wrapped error keeps the code of the one inside, ACL_BUSY, and puts its own text in front
  // in Details.
  rec->Record("/docs/a, b.txt", pellix::Wrap(NewError(kBusy, "drive busy"), "acl: set DACL"));
  rec->Record("/ x", NewError(kNoSpace, "no space\nleft"));
  // The minus comes second, after the slash, so the cell gets no apostrophe. An error with no code
  // of its own is listed as ACL_INTERNAL.
  rec->Record("/-rm", pellix::Error("plain failure"));
  EXPECT_EQ(CloseErrorRecorder(*rec, kJob, kStatusPartiallySuccessful, pellix::logger::Discard()),
            "55555555-5555-4555-8555-555555555555/errors.csv");
  const std::string path = ErrorListPath(kPool, "55555555-5555-4555-8555-555555555555/errors.csv");
  EXPECT_EQ(path, srv_ + "/.acl_job_logs/55555555-5555-4555-8555-555555555555/errors.csv");
  const std::string internal = "\"Unexpected error occurred. Try again, or contact support if it persists.\"";
  // The text opens with the UTF-8 byte order mark. A cell that starts with "=" gets an apostrophe
  // in front; a cell with a comma, a quote or a line break is put in quotes, its inner quotes
  // doubled. So `=Team,1` becomes `"'=Team,1"`, but `=SUM(A1)` becomes just `'=SUM(A1)`.
  const std::string want =
      "\xEF\xBB\xBF"
      "Drive,Path,Code,Reason,Details\n"
      "\"'=Team,1\",'=SUM(A1),ACL_NAME_COLLISION,\"Name conflicts with another file in this folder. Remove the "
      "characters (\"\"*:<>?|\\) from the name to continue.\",\"name \"\"a:b\"\" clashes\"\n"
      "\"'=Team,1\",\"/docs/a, b.txt\",ACL_BUSY," +
      internal +
      ",acl: set DACL: drive busy\n"
      "\"'=Team,1\",/ x,ACL_NO_SPACE,\"Not enough storage space. Free up space, then try again.\",\"no space\nleft\"\n"
      "\"'=Team,1\",/-rm,ACL_INTERNAL," +
      internal + ",plain failure\n";
  EXPECT_EQ(ReadFile(path), want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// A job gets a path only with both a recorded failure and the partial status: the quiet job has no
// list at all, and the failed one has a list on disk that its record does not point at.
TEST_F(ACLDriveResolverTest, ListsExistOnlyForFailuresAndOnlyPartialJobsPointAtThem) {
  const Uuid quiet = tvorm::NewUuid();
  auto none = NewJobErrorRecorder(ctx_, *store_, quiet, kDrive, pellix::logger::Discard());
  EXPECT_EQ(CloseErrorRecorder(*none, quiet, kStatusPartiallySuccessful, pellix::logger::Discard()), "");
  EXPECT_FALSE(fs::exists(srv_ + "/.acl_job_logs/" + tvorm::ToString(quiet)));

  const Uuid failed = tvorm::NewUuid();
  auto rec = NewJobErrorRecorder(ctx_, *store_, failed, kDrive, pellix::logger::Discard());
  rec->Record("/a", NewError(kInternal, "x"));
  EXPECT_EQ(CloseErrorRecorder(*rec, failed, kStatusFailed, pellix::logger::Discard()), "");
  EXPECT_TRUE(fs::exists(ErrorListPath(kPool, ErrorListRelPath(failed))));

  // A drive that cannot be read: the list still goes to a service directory, Drive empty.
  const Uuid orphan = tvorm::NewUuid();
  // The random id matches no drive, so the pool stays empty; only the tail of the path is checked,
  // not which service directory it falls in.
  auto lost = NewJobErrorRecorder(ctx_, *store_, orphan, tvorm::NewUuid(), pellix::logger::Discard());
  EXPECT_NE(lost->FilePath().find(".acl_job_logs/" + tvorm::ToString(orphan) + "/errors.csv"), std::string::npos);
}

TEST_F(ACLDriveResolverTest, EightWritersAtOnceKeepEveryRowWhole) {
  auto rec = NewJobErrorRecorder(ctx_, *store_, kJob, kDrive, pellix::logger::Discard());
  constexpr int kThreads = 8, kRows = 500;
  {
    // The end of this block joins the threads, so no Record is still running when the recorder is
    // closed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&rec, t] {
        for (int i = 0; i < kRows; ++i) {
          rec->Record(fmt::format("/t{}/file-{}", t, i), NewError(kBackendUnavailable, fmt::format("row {} {}", t, i)));
        }
      });
    }
  }
  ASSERT_EQ(CloseErrorRecorder(*rec, kJob, kStatusPartiallySuccessful, pellix::logger::Discard()), ErrorListRelPath(kJob));
  const std::string text = ReadFile(ErrorListPath(kPool, ErrorListRelPath(kJob)));
  std::vector<std::string> lines;
  // The messages hold no line breaks, so one line is one row. The search relies on a newline after
  // each row, the last included.
  for (std::size_t start = 0; start < text.size();) {
    const auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 1u + kThreads * kRows);
  EXPECT_EQ(lines[0],
            "\xEF\xBB\xBF"
            "Drive,Path,Code,Reason,Details");
  // The line count, 1 + 8 * 500 = 4001, would miss one row lost and another written twice; 4000
  // distinct lines rule that out.
  std::set<std::string> seen;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::MatchesRegex("Team,/t[0-7]/file-[0-9]+,ACL_BACKEND_UNAVAILABLE,"
                                                  "\"Drive could not access this file or folder\\. Try again, or contact "
                                                  "support if it persists\\.\",row [0-7] [0-9]+"));
    seen.insert(lines[i]);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRows));
}

TEST_F(ACLDriveResolverTest, AJobsErrorListGoesWithItsRowAndOnlyTerminalJobsGo) {
  Collaborators d;
  d.store = store_;
  d.smb = std::make_shared<fake::SMB>();
  d.tvdc = std::make_shared<fake::TVDC>();
  d.mapper = std::make_shared<fake::Mapper>();
  d.shares = std::make_shared<fake::Shares>();
  d.groups = std::make_shared<fake::Groups>();
  d.ledger = std::make_shared<fake::Ledger>();
  d.logger = pellix::logger::Discard();
  d.accounts = std::make_shared<fake::Accounts>();
  // New sweeps orphaned jobs through the store, so the jobs of this test are added afterwards, the
  // one in progress among them.
  auto svc = CoreService::New(std::move(d));
  ASSERT_TRUE(svc);
  auto job = [&](std::string_view type, std::string_view status) {
    Job j;
    j.id = tvorm::NewUuid();
    j.type = JobType(type);
    j.drive_id = kDrive;
    j.status = RunStatus(status);
    store_->jobs[j.id] = j;
    auto rec = NewJobErrorRecorder(ctx_, *store_, j.id, kDrive, pellix::logger::Discard());
    rec->Record("/a", NewError(kInternal, "x"));
    (void)rec->Close();
    return j.id;
  };
  const Uuid done = job(kJobACLUpdate, kStatusPartiallySuccessful);
  const Uuid running = job(kJobACLUpdate, kStatusInProgress);
  const Uuid migrated = job(kJobDriveMigration, kStatusFailed);
  // The migration id stands for the drive-migration jobs and so brings in `migrated`. The job in
  // progress and the unknown id are not counted, which leaves 2.
  auto n = (*svc)->DeleteJobs(ctx_, {done, running, ServiceMigrationJobID(), tvorm::NewUuid()});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_FALSE(fs::exists(srv_ + "/.acl_job_logs/" + tvorm::ToString(done)));
  EXPECT_FALSE(fs::exists(srv_ + "/.acl_job_logs/" + tvorm::ToString(migrated)));
  EXPECT_TRUE(fs::exists(ErrorListPath(kPool, ErrorListRelPath(running))));
  EXPECT_TRUE(store_->jobs.contains(running));
  EXPECT_THAT((*svc)->DeleteJobs(ctx_, {}), pellix::testing::IsOkAndHolds(0));

  // A job-log folder replaced by a link: the folder it points at stays whole.
  const Uuid planted = job(kJobACLUpdate, kStatusFailed);
  const std::string outside = dir_.path().string() + "/outside";
  fs::create_directories(outside + "/" + tvorm::ToString(planted));
  fs::rename(srv_ + "/.acl_job_logs", dir_.path().string() + "/moved-logs");
  fs::create_symlink(outside, srv_ + "/.acl_job_logs");
  // The row still goes and is counted; only the removal of the folder is skipped.
  EXPECT_THAT((*svc)->DeleteJobs(ctx_, {planted}), pellix::testing::IsOkAndHolds(1));
  EXPECT_TRUE(fs::exists(outside + "/" + tvorm::ToString(planted)));
}

}  // namespace
}  // namespace tavix::acl
