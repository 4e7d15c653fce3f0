/*
 * Runs the backend against in-memory fakes: a client that replays scripted pulls, a drive table
 * that can start failing at a chosen check, and a rebaser that records its calls. The fixture's
 * Run() makes a fresh event queue and calls FullSync to its end; a test then compares the returned
 * outcome, what the fakes recorded, the log files on disk and the queued events. The fakes, the
 * memory log and the run id live as long as one test, so records pile up over several runs unless
 * the test clears them. Events() closes and empties the queue, so it is read once, after the run
 * it belongs to.
 */
#include "internal/rsync/backend.h"
#include "internal/rsync/fakes_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "internal/remotebackup/errors.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::rsync {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;
using remotebackup::SyncEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// What one pull does in the fake client: the error-stream lines it writes, the progress
// fractions it reports and its result.
struct Pull {
  std::vector<std::string> lines;
  // Shares of this one pull, from 0 to 1, reported after all of its lines; the backend turns them
  // into percentages of the whole run.
  std::vector<double> fractions;
  // Empty means the pull succeeds.
  std::optional<pellix::Error> err;
};

// Each Sync takes the front entry of `pulls` as its script and records what it was given; with no
// script left it succeeds without a line or a progress report. The listing calls answer with empty
// lists.
class FakeClient final : public rsyncclient::Client {
 public:
  pellix::Result<std::vector<rsyncclient::DirEntry>> ListDir(const pellix::Context&, const rsyncclient::RemoteConfig&,
                                                             const std::string&, const std::string&) override {
    return std::vector<rsyncclient::DirEntry>{};
  }
  pellix::Result<std::vector<rsyncclient::DirEntry>> ListDirPath(const pellix::Context&, const rsyncclient::RemoteConfig&,
                                                                 const std::string&) override {
    return std::vector<rsyncclient::DirEntry>{};
  }
  pellix::Result<std::vector<rsyncclient::RemoteModule>> ListModules(const pellix::Context&, const rsyncclient::RemoteConfig&) override {
    return std::vector<rsyncclient::RemoteModule>{};
  }
  pellix::Status Sync(const pellix::Context&, const rsyncclient::RemoteConfig& cfg, const rsyncclient::SyncParams& params,
                      const std::function<void(const rsyncclient::SyncProgress&)>& on_progress) override {
    logins.push_back(cfg);
    calls.push_back(params);
    std::error_code ec;
    // The descriptor is turned into a path during the call, because its number says nothing once
    // the caller has closed it. With `ec` given, a failed read leaves an empty string instead of
    // throwing.
    opened.push_back(params.destination_fd < 0 ? std::string("-")
                                               : fs::read_symlink(fmt::format("/proc/self/fd/{}", params.destination_fd), ec).string());
    // Copied before the erase below, which would leave a reference to the front entry dangling.
    Pull p = pulls.empty() ? Pull{} : pulls.front();
    if (!pulls.empty()) pulls.erase(pulls.begin());
    for (const auto& l : p.lines) params.on_stderr_line(l);
    // Bytes follow from the fraction, so 0.5 arrives as 500 bytes; a test can tell from the bytes
    // which report an event came from even when its progress was changed.
    for (double f : p.fractions) on_progress({.bytes_transferred = static_cast<std::int64_t>(f * 1000), .progress = f,
                                              .speed_bps = 10, .eta = 3});
    if (p.err) return pellix::Fail(*p.err);
    return pellix::Ok();
  }
  pellix::Status TestConnection(const pellix::Context&, const rsyncclient::RemoteConfig& cfg) override {
    // Shares `logins` with Sync, so back() is the latest login of either kind.
    logins.push_back(cfg);
    return test_result;
  }
  std::vector<Pull> pulls;
  std::vector<rsyncclient::SyncParams> calls;
  std::vector<std::string> opened;  // the folder each pull was handed open, "-" for none
  std::vector<rsyncclient::RemoteConfig> logins;
  pellix::Status test_result = pellix::Ok();
};

// Drives by id with their data folders; a drive named in `errors` fails from its nth
// check on.
class FakeDrives final : public DestinationDrives {
 public:
  pellix::Result<std::string> ValidateDriveForBackup(const pellix::Context&, const std::string& drive_id) override {
    // Counted before anything can fail and over all drive ids together, so a refused or unknown
    // drive uses up a check too.
    ++checks;
    if (fail_from > 0 && checks >= fail_from) return pellix::Fail(pellix::Error(remotebackup::kErrDstDriveLocked));
    auto it = data.find(drive_id);
    if (it == data.end()) return pellix::Fail(pellix::Error(remotebackup::kErrDstNotFound));
    return it->second;
  }
  std::map<std::string, std::string> data;
  int checks = 0;
  // Counts from 1, and 0 turns failing off: with 4, three checks pass and the fourth and later
  // ones report a locked drive. Set `checks` back to 0 before relying on a position in a new run.
  int fail_from = 0;
};

// Records the call before it decides to fail, so a test can count the failing calls as well.
class FakeRebaser final : public ACLRebaser {
 public:
  pellix::Status ApplyRebaseToPaths(const pellix::Context&, const std::vector<RebaseTarget>& targets,
                                    const std::optional<model::Uuid>& drive) override {
    calls.push_back({targets, drive});
    if (fail) return pellix::Fail(pellix::Error("acl service away"));
    return pellix::Ok();
  }
  std::vector<std::pair<std::vector<RebaseTarget>, std::optional<model::Uuid>>> calls;
  bool fail = false;
};

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A real UUID, since the rebaser is handed the drive only when its id parses as one.
    drive_id_ = tvorm::ToString(tvorm::NewUuid());
    fs::create_directories(dir_ / "drive");
    drives_->data[drive_id_] = (dir_ / "drive").string();
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    // No chown_group is set, so the "tavix-drive" that PullParameters expects is the default. The
    // log takes debug level so that Logged() can find lines of every level down to that one.
    backend_ = NewBackend({.client = client_,
                           .cred_store = store_,
                           .cryptor = std::make_shared<rsynctest::PrefixCryptor>(),
                           .drives = drives_,
                           .log_dir = (dir_ / "logs").string(),
                           .acl_rebaser = rebaser_,
                           .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_)});
    task_.id = tvorm::NewUuid();
    task_.name = "Nightly";
    task_.remote.type = "rsync";
    task_.remote.ip = "192.0.2.7";
    task_.remote.port = 873;
    task_.remote.username = "alice";
    task_.remote.transport = "daemon";
    // The prefix cryptor opens this to "pw-123"; text without the prefix, such as "garbage", fails
    // to decrypt.
    task_.remote.encrypted_secret = "sealed:pw-123";
    // The part before the first slash picks the drive and the rest is a folder inside it. With the
    // task name added, source "m/photos" lands in drive/backups/Nightly/photos/.
    task_.destination_dir = drive_id_ + "/backups";
    run_.id = tvorm::NewUuid();
  }

  remotebackup::SyncOutcome Run() {
    // A new queue for each run, because Events() closes the one it reads. Nothing takes events out
    // while FullSync runs, so they all wait in the queue until the test asks for them.
    queue_ = std::make_shared<remotebackup::SyncEventQueue>(remotebackup::kSyncEventQueueCapacity);
    return backend_->FullSync(ctx_, ctx_, task_, run_, remotebackup::SyncEventEmitter(queue_));
  }
  // The events of the last run as "type", "stats <progress> <bytes>" or "error <text>".
  std::vector<std::string> Events() {
    // Closing first lets Pop hand out what is queued and then return empty, which ends the loop
    // below.
    queue_->Close();
    std::vector<std::string> out;
    while (true) {
      auto e = queue_->Pop(ctx_);
      if (!e) break;
      if (e->type == "stats") {
        out.push_back(fmt::format("stats {:g} {}", e->stats.progress, e->stats.bytes));
      } else if (e->type == "error") {
        out.push_back("error " + e->err->message());
      } else {
        out.push_back(e->type);
      }
    }
    return out;
  }
  // Plain joining keeps a trailing slash in `rel`, which the comparisons with a pull's destination
  // depend on; Data("") is the drive folder with a slash at its end.
  std::string Data(std::string_view rel) const { return (dir_ / "drive").string() + "/" + std::string(rel); }
  bool Logged(std::string_view text) const { return rsynctest::Logged(*lines_, text); }

  // Declared first and so destroyed last, after the backend that writes its logs inside it.
  TempDir dir_{"rsyncbackend"};
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::shared_ptr<rsyncclient::CredentialStore> store_ = rsyncclient::NewCredentialStore();
  std::shared_ptr<FakeDrives> drives_ = std::make_shared<FakeDrives>();
  std::shared_ptr<FakeRebaser> rebaser_ = std::make_shared<FakeRebaser>();
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<remotebackup::SyncEventQueue> queue_;
  std::string drive_id_;
  model::RemoteBackupTask task_;
  model::RemoteBackupTaskRun run_;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST(BackendPieces, SourcesAndDestinations) {
  // The split is at the first slash only: "shared/a/b" gives module "shared" and path "a/b".
  EXPECT_EQ(SplitModulePath("shared"), (std::pair<std::string, std::string>{"shared", ""}));
  EXPECT_EQ(SplitModulePath("shared/a/b"), (std::pair<std::string, std::string>{"shared", "a/b"}));
  EXPECT_EQ(SplitDestinationDir("/x"), (std::pair<std::string, std::string>{"", "x"}));
  // The child is the last part of the source. A trailing slash on a folder inside a module means
  // its contents only, so "shared/docs/" has no child, while a whole module keeps its name with or
  // without the slash.
  const struct {
    std::string src, child;
  } children[] = {{"shared", "shared"}, {"shared/", "shared"}, {"shared/a/docs", "docs"}, {"shared/docs/", ""}, {"m/x", "x"}};
  for (const auto& c : children) EXPECT_EQ(GetChildFolderName(c.src), c.child) << c.src;
  // Numbers are counted per last part, in source order: the three "photos" get "", " (1)" and "
  // (2)", and "c" between them does not move the count.
  EXPECT_THAT(ComputeChildFolderSuffixes({"a/photos", "b/photos", "c", "d/x/photos"}), ElementsAre("", " (1)", "", " (2)"));
  EXPECT_TRUE(IsRsyncLogWorthy("rsync: change_dir failed"));
  EXPECT_FALSE(IsRsyncLogWorthy("   \t"));
  // The notice is recognised behind leading blanks too.
  EXPECT_FALSE(IsRsyncLogWorthy("  Warning: Permanently added '[h]:22' (ED25519) to the list of known hosts."));
}

TEST_F(BackendTest, PullParameters) {
  // The slash and the colon each become an underscore, so the name stays a single folder,
  // "Night_ly_1".
  task_.name = "Night/ly:1";
  // The first two sources both end in "docs", so the second becomes "docs (1)". The third has no
  // child name: it goes straight into the task's folder and takes no number.
  task_.source_dirs.items = {"shared/a/docs", "shared/b/docs", "shared/docs/", "shared/", "photos"};
  task_.keep_destination_data = true;
  task_.verify_checksum = true;
  task_.bw_limit = 512;
  auto out = Run();
  ASSERT_FALSE(out.err) << out.err->message();
  ASSERT_EQ(client_->calls.size(), 5U);
  const std::string base = Data("backups/Night_ly_1/");
  const struct {
    std::string module, sub, dst;
  } want[] = {{"shared", "a/docs", base + "docs/"},
              {"shared", "b/docs", base + "docs (1)/"},
              {"shared", "docs/", base},
              {"shared", "", base + "shared/"},
              {"photos", "", base + "photos/"}};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& p = client_->calls[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.module, want[i].module);
    EXPECT_EQ(p.sub_path, want[i].sub);
    // A daemon source is addressed by module and sub path, an sshPath source by remote_path alone;
    // the fields of the other form stay empty.
    EXPECT_EQ(p.remote_path, "");
    EXPECT_EQ(p.destination, want[i].dst);
    EXPECT_EQ(p.bw_limit_kbps, 512);
    EXPECT_TRUE(p.ignore_existing);
    EXPECT_TRUE(p.partial);
    EXPECT_TRUE(p.checksum);
    EXPECT_EQ(p.chown_group, "tavix-drive");
    EXPECT_EQ(p.chmod_dirs, "0770");
    EXPECT_EQ(p.chmod_files, "0660");
  }
  EXPECT_EQ(client_->logins[0].password, "pw-123");
  EXPECT_EQ(client_->logins[0].host, "192.0.2.7");
  EXPECT_EQ(client_->logins[0].transport, "daemon");
  for (const auto& r : out.reports) {
    // has_transfers is true although the default pull reports no progress: success alone sets it.
    EXPECT_TRUE(r.started && r.finished && r.success && r.has_transfers);
  }

  // Plain SSH paths: rooted and cleaned; the task's switches off.
  client_->calls.clear();
  task_.remote.transport = "sshPath";
  // The path is rooted and then resolved as text: "data/../etc" becomes "/etc", and "/srv//www/"
  // loses its double and trailing slashes.
  task_.source_dirs.items = {"data/../etc", "/srv//www/"};
  task_.keep_destination_data = false;
  task_.verify_checksum = false;
  task_.bw_limit = 0;
  out = Run();
  ASSERT_FALSE(out.err);
  ASSERT_EQ(client_->calls.size(), 2U);
  EXPECT_EQ(client_->calls[0].remote_path, "/etc");
  EXPECT_EQ(client_->calls[0].module, "");
  EXPECT_EQ(client_->calls[1].remote_path, "/srv/www");
  EXPECT_EQ(client_->calls[0].bw_limit_kbps, 0);
  EXPECT_FALSE(client_->calls[0].ignore_existing);
  EXPECT_FALSE(client_->calls[0].checksum);
}

// The pull is handed the folder it was checked to be, opened without following links:
// a link planted on the way to it (from an earlier pull, or over a share) refuses that
// source and writes nothing where the link points.
TEST_F(BackendTest, PlantedLinksOnTheWayRefuseThePull) {
  // Beside the drive folder, not under it, so any entry that appears here came through a link.
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(Data("backups/Nightly"));
  fs::create_symlink(outside, Data("backups/Nightly/docs"));
  fs::create_directories(Data("elsewhere"));
  task_.source_dirs.items = {"m/docs", "m/photos"};
  auto out = Run();
  // One refused source makes the run fail even though the other one was pulled.
  ASSERT_TRUE(out.err);
  ASSERT_EQ(out.reports.size(), 2U);
  ASSERT_TRUE(out.reports[0].general_err);
  EXPECT_THAT(out.reports[0].general_err->message(), HasSubstr("open destination"));
  // The refusal comes before the client is called, so the source counts as not started and the
  // only recorded call is for photos.
  EXPECT_FALSE(out.reports[0].started);
  EXPECT_TRUE(out.reports[1].success);
  ASSERT_EQ(client_->calls.size(), 1U);
  EXPECT_EQ(client_->calls[0].destination, Data("backups/Nightly/photos/"));
  // /proc shows the path with all links resolved, so the expected side is made canonical too; the
  // temporary folder may itself lie behind a link.
  EXPECT_EQ(client_->opened[0], fs::canonical(Data("backups/Nightly/photos")).string());
  EXPECT_TRUE(fs::is_empty(outside));

  // A link higher up, at the task's folder, refuses every source.
  client_->calls.clear();
  client_->opened.clear();
  // This removes the planted link itself and leaves its target alone, so `outside` still exists
  // for the second half.
  fs::remove_all(Data("backups"));
  fs::create_directories(Data("backups"));
  fs::create_symlink(outside, Data("backups/Nightly"));
  out = Run();
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(client_->calls.empty());
  EXPECT_TRUE(fs::is_empty(outside));
}

// A source whose last part is "." or ".." names no folder of its own; pulling it would
// land in the task's folder or above it.
TEST_F(BackendTest, DotSourcesAreRefused) {
  for (const std::string src : {"m/..", "m/.", "m/a/..", "..", "."}) {
    SCOPED_TRACE(src);
    client_->calls.clear();
    rebaser_->calls.clear();
    // The good source beside the bad one shows that the refusal concerns that source alone: the
    // run goes on and exactly one pull reaches the client.
    task_.source_dirs.items = {src, "m/ok"};
    auto out = Run();
    ASSERT_EQ(out.reports.size(), 2U);
    ASSERT_TRUE(out.reports[0].general_err);
    EXPECT_THAT(out.reports[0].general_err->message(), HasSubstr("names no folder to pull"));
    ASSERT_EQ(client_->calls.size(), 1U);
    EXPECT_EQ(client_->calls[0].destination, Data("backups/Nightly/ok/"));
  }
}

TEST_F(BackendTest, ClientFailuresBecomeNamedErrors) {
  struct Case {
    std::string name;
    pellix::Error err;
    const pellix::Sentinel* want;  // null: the error itself
    // True for a refused login and an unreachable server, which the remaining sources would share;
    // a fault of one source or a full disk lets the run go on.
    bool stops;
    // Among the failures, only a partial transfer counts as having moved data.
    bool has_transfers;
  };
  const Case cases[] = {
      {"disk full", rsyncclient::DiskFullError("No space left on device"), &remotebackup::kErrStorageQuotaExceeded, false, false},
      {"auth", rsyncclient::AuthError("auth failed on module"), &remotebackup::kErrRsyncAuthFailed, true, false},
      {"conn", rsyncclient::ConnError("Connection refused"), &remotebackup::kErrRsyncSrcServerInaccessible, true, false},
      {"locked", rsyncclient::SrcLockedError("Permission denied"), &remotebackup::kErrSrcLocked, false, false},
      {"missing", rsyncclient::SrcNotFoundError("No such file"), &remotebackup::kErrSrcNotFound, false, false},
      {"partial", rsyncclient::PartialTransferError(24, "some files vanished"), &kErrBackupFailed, false, true},
      {"other", pellix::Error("rsync exited with status 12"), nullptr, false, false},
  };
  task_.source_dirs.items = {"m/one", "m/two", "m/three"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->calls.clear();
    // The failure sits in the middle: source 0 shows that earlier work stands, source 2 whether
    // the run went on. Assigning the whole list also drops the third script, which a stopping case
    // leaves behind.
    client_->pulls = {Pull{}, Pull{.lines = {"rsync error: " + c.name}, .err = c.err}, Pull{}};
    auto out = Run();
    ASSERT_EQ(out.reports.size(), 3U);
    EXPECT_TRUE(out.reports[0].success);
    const auto& r = out.reports[1];
    EXPECT_TRUE(r.started && r.finished);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.has_transfers, c.has_transfers);
    ASSERT_TRUE(r.general_err);
    if (c.want) {
      // Wrapped in a failed Status because that is what ErrorIs is given here; it checks for the
      // sentinel, not the text.
      EXPECT_THAT(pellix::Status(pellix::Fail(*r.general_err)), ErrorIs(*c.want));
    } else {
      EXPECT_EQ(r.general_err->message(), c.err.message());
    }
    // The path is relative to log_dir, and the file is named by the source's index, not its name.
    EXPECT_EQ(r.export_log, tvorm::ToString(run_.id) + "/1.log");
    // The whole file must match. All cases share one run id and so one path, which means each run
    // has to start the file anew. The case name goes into the pattern unescaped, so keep it to
    // letters and spaces.
    EXPECT_THAT(ReadFile(dir_ / "logs" / r.export_log),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} rsync error: " + c.name + "\n"));
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->message(), r.general_err->message());
    if (c.stops) {
      EXPECT_EQ(client_->calls.size(), 2U);
      // A source that was not reached still has its report, with both flags unset.
      EXPECT_FALSE(out.reports[2].started || out.reports[2].finished);
    } else {
      EXPECT_EQ(client_->calls.size(), 3U);
      EXPECT_TRUE(out.reports[2].success);
    }
    // One failed source is enough to keep the rebase from running, even when the others succeeded.
    EXPECT_TRUE(rebaser_->calls.empty());
    EXPECT_TRUE(Logged("rsync sync error for src \"m/two\": "));
  }
}

TEST_F(BackendTest, ProgressNeverGoesBack) {
  task_.source_dirs.items = {"m/a", "m/b"};
  // Two sources weigh half each. In the first pull 0.5 gives 25, and 0.3 would give 15 but is held
  // at 25, while its bytes (300) pass unchanged. The second pull starts from 50, so its 0 and 1
  // give 50 and 100.
  client_->pulls = {Pull{.fractions = {0.5, 0.3}}, Pull{.fractions = {0, 1}}};
  auto out = Run();
  ASSERT_FALSE(out.err);
  EXPECT_THAT(Events(), ElementsAre("syncing", "stats 25 500", "stats 25 300", "stats 50 0", "stats 100 1000"));
}

TEST_F(BackendTest, LogFilesKeepOnlyWhatMatters) {
  task_.source_dirs.items = {"m/a", "m/b", "m/c"};
  const std::string notice = "Warning: Permanently added '[h]:22' (ED25519) to the list of known hosts.";
  client_->pulls = {Pull{.lines = {notice, "  "}, .err = pellix::Error("rsync exited with status 12")},
                    Pull{.lines = {"skipping non-regular file"}}, Pull{.lines = {notice}}};
  auto out = Run();
  ASSERT_TRUE(out.err);
  // This pull failed, but both of its lines are filtered out, so no file is made and the report
  // has none to point at.
  EXPECT_EQ(out.reports[0].export_log, "");
  const fs::path run_dir = dir_ / "logs" / tvorm::ToString(run_.id);
  EXPECT_FALSE(fs::exists(run_dir / "0.log"));
  // A pull that worked keeps its lines, but its report does not point at them.
  EXPECT_TRUE(fs::exists(run_dir / "1.log"));
  EXPECT_EQ(out.reports[1].export_log, "");
  EXPECT_FALSE(fs::exists(run_dir / "2.log"));
}

TEST_F(BackendTest, DestinationFailures) {
  // No drive id: every source fails, the run's error joins them.
  task_.destination_dir = "/backups";
  task_.source_dirs.items = {"m/a", "m/b"};
  auto out = Run();
  ASSERT_TRUE(out.err);
  // The errors of the sources are joined with "; " in source order, even when they are equal.
  EXPECT_EQ(out.err->message(),
            "resolve destination: destination dir \"/backups\" has no drive ID; resolve destination: destination dir \"/backups\" has no drive ID");
  EXPECT_TRUE(out.reports[0].finished && !out.reports[0].started);
  EXPECT_TRUE(client_->calls.empty());
  // Failures of single sources send no "error" event; they show only in the outcome.
  EXPECT_THAT(Events(), ElementsAre("syncing"));

  // The drive is unusable before the run: nothing starts.
  task_.destination_dir = drive_id_ + "/backups";
  // Even the check ahead of the run fails, so there are no reports, and the "error" event comes
  // without a "syncing" before it.
  drives_->fail_from = 1;
  out = Run();
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(remotebackup::IsDestinationDriveError(*out.err));
  EXPECT_EQ(out.err->message(), fmt::format("validate destination drive \"{}\": destination drive is locked", drive_id_));
  EXPECT_TRUE(out.reports.empty());
  EXPECT_THAT(Events(), ElementsAre(fmt::format("error validate destination drive \"{}\": destination drive is locked", drive_id_)));

  // The drive goes between pulls: the rest of the run fails.
  drives_->checks = 0;
  drives_->fail_from = 4;  // the pre-check, a, b, then c
  task_.source_dirs.items = {"m/a", "m/b", "m/c", "m/d"};
  out = Run();
  ASSERT_TRUE(out.err);
  EXPECT_EQ(client_->calls.size(), 2U);
  ASSERT_EQ(out.reports.size(), 4U);
  EXPECT_TRUE(out.reports[1].success);
  EXPECT_EQ(out.reports[2].general_err->message(),
            fmt::format("resolve destination: validate destination drive \"{}\": destination drive is locked", drive_id_));
  // Source d's message lacks the "resolve destination: " prefix that c's has. The run's error is
  // this one message, not a join of both.
  EXPECT_EQ(out.reports[3].general_err->message(), fmt::format("validate destination drive \"{}\": destination drive is locked", drive_id_));
  EXPECT_EQ(out.err->message(), out.reports[3].general_err->message());
  EXPECT_THAT(Events().back(), HasSubstr("error validate destination drive"));

  // A task name that climbs out of the drive.
  drives_->fail_from = 0;
  client_->calls.clear();
  // The folder is left out on purpose: ".." after "backups" would only lead back to the drive's
  // root, while directly under the root it leads out of the drive.
  task_.destination_dir = drive_id_;
  task_.name = "..";
  task_.source_dirs.items = {"m/x"};
  out = Run();
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.err->message(), HasSubstr("escapes drive root"));
  EXPECT_TRUE(client_->calls.empty());
}

TEST_F(BackendTest, NoSourcesAndRebase) {
  // The fixture's task has no sources. Such a run succeeds and sends "syncing", but with nothing
  // pulled there is no rebase.
  auto out = Run();
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(out.reports.empty());
  EXPECT_THAT(Events(), ElementsAre("syncing"));
  EXPECT_TRUE(rebaser_->calls.empty());

  task_.source_dirs.items = {"m/a", "m/b"};
  out = Run();
  ASSERT_FALSE(out.err);
  // One call for the whole run, on the task's folder, not one for each source.
  ASSERT_EQ(rebaser_->calls.size(), 1U);
  EXPECT_THAT(rebaser_->calls[0].first, ElementsAre(RebaseTarget{.path = Data("backups/Nightly"), .is_dir = true}));
  EXPECT_EQ(rebaser_->calls[0].second, tvorm::ParseUuid(drive_id_).value());

  // A failing rebase does not fail the run; a drive id that is no UUID names no drive.
  rebaser_->fail = true;
  // The drive must be known to the fake to pass the checks; only then does the run get as far as
  // the rebase with an id that does not parse.
  drives_->data["usb1"] = Data("");
  task_.destination_dir = "usb1/x";
  out = Run();
  EXPECT_FALSE(out.err);
  ASSERT_EQ(rebaser_->calls.size(), 2U);
  EXPECT_EQ(rebaser_->calls[1].second, std::nullopt);
  EXPECT_TRUE(Logged(fmt::format("failed to rebase inherited ACL on backup destination for task {}: acl service away, continuing",
                                 tvorm::ToString(task_.id))));
}

TEST_F(BackendTest, LoginsOfTasks) {
  EXPECT_THAT(backend_->CheckHealth(ctx_, task_), IsOk());
  EXPECT_EQ(client_->logins.back().password, "pw-123");
  client_->test_result = pellix::Fail(rsyncclient::AuthError("denied"));
  // CheckHealth passes on the client's own error kind, whereas a run turns the same failure into
  // kErrRsyncAuthFailed.
  EXPECT_THAT(backend_->CheckHealth(ctx_, task_), ErrorIs(rsyncclient::kAuthError));

  task_.remote.encrypted_secret.reset();
  auto st = backend_->CheckHealth(ctx_, task_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("rsync task {} has no encrypted secret", tvorm::ToString(task_.id)));
  auto out = Run();
  // The login is worked out before any source is looked at, so there are no reports and "syncing"
  // is not sent.
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.reports.empty());
  EXPECT_THAT(Events(), ElementsAre(fmt::format("error rsync task {} has no encrypted secret", tvorm::ToString(task_.id))));

  task_.remote.encrypted_secret = "garbage";
  out = Run();
  ASSERT_TRUE(out.err);
  // The outcome asks only for a new login; the cause from the cryptor goes to the log, as checked
  // below.
  EXPECT_EQ(out.err->message(), "decrypt rsync password: re-authentication required");
  EXPECT_TRUE(pellix::Is(*out.err, remotebackup::kErrNeedReauth));
  EXPECT_TRUE(Logged("credential is undecryptable, re-authentication required: message authentication failed"));
  EXPECT_TRUE(client_->calls.empty());
}

TEST_F(BackendTest, TemporaryLoginsBecomeTaskRemotes) {
  // The transport is left empty to show that the remote made from this login gets "ssh".
  auto name = store_->Put({.host = "192.0.2.9", .port = 2222, .user = "bob", .password = "top-secret", .transport = ""});
  ASSERT_THAT(name, IsOk());
  EXPECT_TRUE(backend_->MatchesConfig(*name));
  EXPECT_FALSE(backend_->MatchesConfig("task-1234"));
  EXPECT_FALSE(backend_->MatchesConfig("rsync-tmp"));

  const model::Uuid task_id = tvorm::NewUuid();
  // The password is sealed again for the task, and the remote's id is built from the task id, not
  // from the login's name.
  auto created = backend_->CreateStaticRemote(ctx_, task_id, *name);
  ASSERT_THAT(created, IsOk());
  model::RemoteBackupRemote want;
  want.type = "rsync";
  want.ip = "192.0.2.9";
  want.port = 2222;
  want.username = "bob";
  want.transport = "ssh";
  want.encrypted_secret = "sealed:top-secret";
  want.id = "task-" + tvorm::ToString(task_id);
  EXPECT_EQ(created->remote, want);
  // Undoing leaves the temporary login in place: the lookup that follows still finds it.
  EXPECT_THAT(created->undo(), IsOk());
  auto got = backend_->GetRemote(ctx_, *name);
  ASSERT_THAT(got, IsOk());
  want.id = *name;
  EXPECT_EQ(*got, want);
  // The login stays until it is deleted.
  auto undo = backend_->DeleteRemote(ctx_, *name);
  ASSERT_THAT(undo, IsOk());
  // This undo succeeds but does not bring the login back, as the next call shows.
  EXPECT_THAT((*undo)(), IsOk());
  auto gone = backend_->CreateStaticRemote(ctx_, task_id, *name);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), fmt::format("rsync temp credential {:?} not found or expired", *name));
  // Checked last, so it covers creating, undoing, deleting and the failed lookup, at debug level.
  EXPECT_FALSE(Logged("top-secret"));
}

// A backend without its client, the credentials, their cryptor or the destination drives
// is refused where it is made, naming the member.
TEST_F(BackendTest, ABackendMissingACollaboratorIsRefused) {
  // Holds just the required members. The log folder, rebaser and logger are left out, and the last
  // line of the test shows that a backend can be made without them.
  const BackendOptions full{.client = client_,
                            .cred_store = store_,
                            .cryptor = std::make_shared<rsynctest::PrefixCryptor>(),
                            .drives = drives_};
  // The text must equal the member's name, because the expected message is built from it.
  const std::vector<std::pair<std::string, std::function<void(BackendOptions&)>>> drops = {
      {"client", [](BackendOptions& o) { o.client = nullptr; }},
      {"cred_store", [](BackendOptions& o) { o.cred_store = nullptr; }},
      {"cryptor", [](BackendOptions& o) { o.cryptor = nullptr; }},
      {"drives", [](BackendOptions& o) { o.drives = nullptr; }},
  };
  for (const auto& [member, drop] : drops) {
    // A new copy each time, so that exactly one member is missing.
    BackendOptions o = full;
    drop(o);
    try {
      (void)NewBackend(std::move(o));
      // Reached only when nothing was thrown; it marks the test as failed and lets the remaining
      // members be tried.
      ADD_FAILURE() << "made without " << member;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("rsync::BackendOptions." + member + " is required"));
    }
  }
  EXPECT_NE(NewBackend(full), nullptr);
}

}  // namespace
}  // namespace tavix::rsync
