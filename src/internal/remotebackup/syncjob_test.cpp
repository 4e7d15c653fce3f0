// The rclone job runner against the real rclone copying between local folders, and
// against small stand-in programs that write chosen log lines, for the log rules.
#include "internal/remotebackup/syncjob.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/uuid/random_generator.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/remotebackup/errors.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::remotebackup {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;
using ::testing::HasSubstr;

using EventQueue = pellix::queue::Bounded<SyncEvent>;

struct Fixture {
  TempDir dir{"rb-syncjob"};
  std::shared_ptr<pellix::logger::MemoryWriter> logged = std::make_shared<pellix::logger::MemoryWriter>();
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>(100000);
  pellix::Result<bool> locked = false;

  Fixture() {
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "dst");
    fs::create_directories(dir / "logs");
    (void)dir.Write("rclone.conf", "");
  }

  SyncJobRunnerOptions Options(std::string executable = "rclone") {
    return SyncJobRunnerOptions{.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logged),
                                .executable = std::move(executable),
                                .config = (dir / "rclone.conf").string(),
                                .kill_delay = std::chrono::milliseconds(300),
                                .stats_interval = std::chrono::milliseconds(100),
                                .log_dir = (dir / "logs").string(),
                                .drive_locked = [this](const std::string&) { return locked; }};
  }

  // A request of `jobs` jobs, all from src to dst.
  SyncJobRequest Request(std::size_t jobs = 1) {
    SyncJobRequest r;
    r.params.task.id = boost::uuids::random_generator()();
    r.params.task.remote.type = std::string(model::kRemoteSMB);
    r.params.task_run.id = boost::uuids::random_generator()();
    for (std::size_t i = 0; i < jobs; ++i) {
      r.runs.push_back({(dir / "src").string(), (dir / "dst").string()});
      r.params.task.source_dirs.items.push_back("/shared/Team");
    }
    r.em = SyncEventEmitter(events);
    r.reports.resize(jobs);
    return r;
  }

  // A stand-in rclone that writes the lines to its error stream and exits with `code`;
  // with `hang` it ignores the interrupt and waits instead of exiting.
  std::string FakeRclone(const std::vector<std::string>& lines, int code = 0, bool hang = false) {
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    (void)dir.Write("lines.txt", body);
    std::string script = "#!/bin/sh\n";
    if (hang) script += "trap '' INT\n";  // before the first line: the interrupt may follow it at once
    script += "cat '" + (dir / "lines.txt").string() + "' >&2\n";
    if (hang) script += "sleep 30\n";
    script += "exit " + std::to_string(code) + "\n";
    const auto path = dir.Write("fake-rclone", script);
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  std::vector<SyncEvent> Events() {
    std::vector<SyncEvent> out;
    while (events->Size() > 0) out.push_back(*events->Pop(pellix::Context::Background()));
    return out;
  }

  bool Logged(std::string_view text) const {
    for (const auto& l : logged->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

std::string ErrLine(std::string_view msg, std::string_view object = "a.txt") {
  return fmt::format(R"({{"level":"error","msg":{:?},"object":"{}","objectType":"*local.Object","time":"2025-03-07T14:05:09.5+01:00"}})",
                     std::string(msg), object);
}
std::string WarnLine(std::string_view msg) {
  return fmt::format(R"({{"level":"warning","msg":{:?},"time":"2025-03-07T14:05:09Z"}})", std::string(msg));
}
std::string StatsLine(std::int64_t bytes, std::int64_t total, std::int64_t checks = 0, std::int64_t transfers = 0) {
  return fmt::format(
      R"({{"level":"info","msg":"stats","stats":{{"bytes":{},"totalBytes":{},"checks":{},"transfers":{},"speed":12.5}},"time":"2025-03-07T14:05:09Z"}})",
      bytes, total, checks, transfers);
}


std::vector<std::string> Texts(const std::vector<pellix::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.message());
  return out;
}

// --- the real rclone ---------------------------------------------------------------

TEST(SyncJobRunnerTest, SyncMirrorsAndCopyKeepsDestinationData) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "copy" : "sync");
    Fixture f;
    (void)f.dir.Write("src/a.txt", "alpha");
    (void)f.dir.Write("src/sub/b.txt", "beta");
    (void)f.dir.Write("dst/gone.txt", "only at the destination");
    SyncJobRunner runner(f.Options());
    auto req = f.Request();
    req.params.keep_data = keep;
    runner.Run(pellix::Context::Background(), req, 0);

    const BackendJobReport& r = req.reports[0];
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(r.success) << (r.general_err ? r.general_err->message() : "");
    EXPECT_TRUE(r.has_transfers);
    EXPECT_FALSE(r.general_err);
    EXPECT_TRUE(r.rclone_errs.empty()) << ::testing::PrintToString(Texts(r.rclone_errs));
    EXPECT_EQ(r.export_log, "");
    EXPECT_EQ(ReadFile(f.dir / "dst/a.txt"), "alpha");
    EXPECT_EQ(ReadFile(f.dir / "dst/sub/b.txt"), "beta");
    EXPECT_EQ(fs::exists(f.dir / "dst/gone.txt"), keep);
  }
}

TEST(SyncJobRunnerTest, StatisticsBecomeProgressEventsOfTheJobsShare) {
  Fixture f;
  (void)f.dir.Write("src/a.txt", std::string(200000, 'x'));
  SyncJobRunner runner(f.Options());
  auto req = f.Request(2);
  runner.Run(pellix::Context::Background(), req, 1);
  ASSERT_TRUE(req.reports[1].success);
  const auto events = f.Events();
  ASSERT_FALSE(events.empty());
  for (const auto& ev : events) {
    EXPECT_EQ(ev.type, kSyncEventStats);
    EXPECT_FALSE(ev.err);
    EXPECT_GE(ev.stats.progress, 50.0);
    EXPECT_LE(ev.stats.progress, 100.0);
    EXPECT_EQ(ev.stats.current_item, "");
    EXPECT_FALSE(ev.stats.eta);
  }
  EXPECT_DOUBLE_EQ(events.back().stats.progress, 100.0);
  EXPECT_EQ(events.back().stats.bytes, 200000);
  EXPECT_FALSE(req.reports[0].started);  // only the job asked for ran
}

TEST(SyncJobRunnerTest, AFailedJobKeepsItsErrorsAndExportLog) {
  Fixture f;
  (void)f.dir.Write("src/a.txt", "alpha");
  (void)f.dir.Write("dst/file", "a file where a folder should be");
  SyncJobRunner runner(f.Options());
  auto req = f.Request();
  req.runs[0].dst_fs = (f.dir / "dst/file/sub").string();
  runner.Run(pellix::Context::Background(), req, 0);

  const BackendJobReport& r = req.reports[0];
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.finished);
  EXPECT_FALSE(r.success);
  ASSERT_FALSE(r.rclone_errs.empty());
  EXPECT_THAT(r.rclone_errs[0].message(), HasSubstr("[error]"));
  EXPECT_EQ(r.ToJobReport().started, true);
  EXPECT_FALSE(r.ErrorCodes().empty());
  const std::string rel = tvorm::ToString(req.params.task_run.id) + "/0.log";
  EXPECT_EQ(r.export_log, rel);
  EXPECT_THAT(ReadFile(f.dir / "logs" / rel), HasSubstr("not a directory"));
}

TEST(SyncJobRunnerTest, AStopEndsTheProcessWithTheRunsReason) {
  Fixture f;
  (void)f.dir.Write("src/big.bin", std::string(4 << 20, 'x'));
  SyncJobRunner runner(f.Options());
  auto req = f.Request();
  req.params.extra_args = {"--bwlimit", "64k"};
  auto [run_ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  req.ctx = run_ctx;
  std::thread stopper([&, cancel = cancel] {
    // Stop once the transfer is under way.
    (void)pellix::testing::Eventually([&] { return f.events->Size() > 0; });
    cancel();
  });
  runner.Run(pellix::Context::Background(), req, 0);
  stopper.join();
  const BackendJobReport& r = req.reports[0];
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.finished);
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.general_err);
  EXPECT_TRUE(pellix::Is(*r.general_err, pellix::kCanceled)) << r.general_err->message();
  EXPECT_NE(ReadFile(f.dir / "dst/big.bin").size(), 4u << 20);
}

TEST(SyncJobRunnerTest, AJobOfAnEndedRunOrWorkerIsNotStarted) {
  for (const bool worker : {false, true}) {
    Fixture f;
    SyncJobRunner runner(f.Options("/nonexistent/rclone"));
    auto req = f.Request();
    auto [ended, cancel] = pellix::WithCancel(pellix::Context::Background());
    cancel();
    if (!worker) req.ctx = ended;
    runner.Run(worker ? ended : pellix::Context::Background(), req, 0);
    EXPECT_FALSE(req.reports[0].started);
    EXPECT_FALSE(req.reports[0].finished);
    ASSERT_TRUE(req.reports[0].general_err);
    EXPECT_TRUE(pellix::Is(*req.reports[0].general_err, pellix::kCanceled));
  }
}

TEST(SyncJobRunnerTest, AProgramThatCannotStartFailsTheJob) {
  Fixture f;
  SyncJobRunner runner(f.Options((f.dir / "missing-rclone").string()));
  auto req = f.Request();
  runner.Run(pellix::Context::Background(), req, 0);
  EXPECT_FALSE(req.reports[0].started);
  ASSERT_TRUE(req.reports[0].general_err);
  EXPECT_THAT(req.reports[0].general_err->message(), ::testing::StartsWith("start rclone: "));
}

// --- the source ----------------------------------------------------------------------

TEST(SyncJobRunnerTest, SourceChecks) {
  Fixture f;
  (void)f.dir.Write("file.txt", "x");
  fs::create_symlink(f.dir / "src", f.dir / "link");
  struct Case {
    std::string name;
    std::string src;
    pellix::Result<bool> locked;
    const pellix::Sentinel* want;  // null: no error
    std::string text;              // the error's text when it has no sentinel
  };
  const std::vector<Case> cases = {
      {"folder", (f.dir / "src").string(), false, nullptr, ""},
      {"empty", "", false, &kErrSrcNotFound, ""},
      {"missing", (f.dir / "nope").string(), false, &kErrSrcNotFound, ""},
      {"file", (f.dir / "file.txt").string(), false, &kErrSrcNotDir, ""},
      {"link to a folder", (f.dir / "link").string(), false, &kErrSrcNotDir, ""},
      {"locked", (f.dir / "src").string(), true, &kErrSrcLocked, ""},
      {"lock check fails", (f.dir / "src").string(), pellix::Fail(pellix::Error("parse drive path: no drive")), nullptr,
       "parse drive path: no drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.locked = c.locked;
    SyncJobRunner runner(f.Options());
    const auto st = runner.CheckSource(c.src);
    if (c.want == nullptr && c.text.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      if (c.want) {
        EXPECT_TRUE(pellix::Is(st.error(), *c.want)) << st.error().message();
      }
      if (!c.text.empty()) {
        EXPECT_EQ(st.error().message(), c.text);
      }
    }
  }
}

TEST(SyncJobRunnerTest, AMissingSourceStartsNoProcess) {
  Fixture f;
  SyncJobRunner runner(f.Options());
  auto req = f.Request();
  req.runs[0].src_fs.clear();  // a source folder that could not be resolved
  runner.Run(pellix::Context::Background(), req, 0);
  EXPECT_FALSE(req.reports[0].started);
  ASSERT_TRUE(req.reports[0].general_err);
  EXPECT_TRUE(pellix::Is(*req.reports[0].general_err, kErrSrcNotFound));
}

// --- the command line ----------------------------------------------------------------

TEST(SyncJobRunnerTest, CommandLine) {
  Fixture f;
  SyncJobRunner runner(f.Options("/usr/bin/rclone"));
  auto opts = f.Options("/usr/bin/rclone");
  opts.stats_interval = std::chrono::minutes(1);
  SyncJobRunner minute(opts);
  auto req = f.Request(2);
  req.runs[1] = {"/src/b", "task-1:Backups/Team"};
  const std::vector<std::string> head = {"--config", opts.config};

  auto plain = runner.BuildCmd(req, 1);
  EXPECT_EQ(plain.name, "/usr/bin/rclone");
  EXPECT_EQ(plain.args, (std::vector<std::string>{"--config", opts.config, "sync", "--ignore-errors", "--delete-during",
                                                  "--log-level", "INFO", "--use-json-log", "--stats", "100ms", "/src/b",
                                                  "task-1:Backups/Team"}));
  ASSERT_TRUE(plain.env);
  EXPECT_THAT(*plain.env, ::testing::UnorderedElementsAre("HOME=" + f.dir.path().string(), ::testing::StartsWith("TMPDIR="),
                                                         ::testing::StartsWith("PATH=")));

  req.params.keep_data = true;
  req.params.transfers = 4;
  req.params.multi_thread_streams = 2;
  req.params.task.remote.type = std::string(model::kRemoteKnav);
  req.params.extra_args = {"--metadata", "--metadata-set", "uid=1000"};
  auto full = minute.BuildCmd(req, 1);
  EXPECT_EQ(full.args, (std::vector<std::string>{"--config", opts.config, "copy", "--ignore-errors", "--delete-during",
                                                 "--log-level", "INFO", "--use-json-log", "--stats", "1m0s", "--transfers",
                                                 "4", "--multi-thread-streams", "2", "--no-unicode-normalization", "/src/b",
                                                 "task-1:Backups/Team", "--metadata", "--metadata-set", "uid=1000"}));
}

// A job's environment is explicit: the remote's RCLONE_ settings and the folders, never
// what the daemon's own environment holds.
TEST(SyncJobRunnerTest, OverwriteRemoteSettingsGoOnlyIntoTheEnvironment) {
  Fixture f;
  auto opts = f.Options();
  opts.home_dir = "/run/rb-home";
  opts.tmp_dir = "/run/rb-tmp";
  opts.path = "/usr/bin:/bin";
  SyncJobRunner runner(opts);
  auto req = f.Request();
  const std::vector<std::string> folders = {"HOME=/run/rb-home", "TMPDIR=/run/rb-tmp", "PATH=/usr/bin:/bin"};
  EXPECT_EQ(runner.BuildCmd(req, 0).env, folders) << "no remote settings: the folders alone";
  req.params.overwrite_remote = OverwriteRemoteParams{.typ = "s3", .name = "", .params = {}};
  EXPECT_EQ(runner.BuildCmd(req, 0).env, folders) << "an empty map: the folders alone";

  req.params.overwrite_remote->params = {{"secret_access_key", "S3CR3T-v@lue"}, {"access_key_id", "AKID"}};
  const auto cmd = runner.BuildCmd(req, 0);
  ASSERT_TRUE(cmd.env);
  EXPECT_THAT(*cmd.env, ::testing::UnorderedElementsAre("RCLONE_S3_SECRET_ACCESS_KEY=S3CR3T-v@lue", "RCLONE_S3_ACCESS_KEY_ID=AKID",
                                                        "HOME=/run/rb-home", "TMPDIR=/run/rb-tmp", "PATH=/usr/bin:/bin"));
  for (const auto& a : cmd.args) EXPECT_THAT(a, ::testing::Not(HasSubstr("S3CR3T"))) << a;
}

// What the started process sees: the listed names only, whatever the daemon holds.
TEST(SyncJobRunnerTest, TheProcessSeesOnlyTheListedNames) {
  Fixture f;
  ::setenv("TAVIX_DAEMON_SECRET", "must-not-leak", 1);
  const auto out = f.dir.path() / "environ";
  const auto script = f.dir.Write("env-rclone", "#!/bin/sh\ncat /proc/$$/environ > '" + out.string() + "'\nexit 0\n");
  fs::permissions(script, fs::perms::owner_all);
  for (const bool with_remote : {false, true}) {
    SCOPED_TRACE(with_remote);
    SyncJobRunner runner(f.Options(script.string()));
    auto req = f.Request();
    if (with_remote) req.params.overwrite_remote = OverwriteRemoteParams{.typ = "smb", .name = "", .params = {{"user", "bob"}}};
    runner.Run(pellix::Context::Background(), req, 0);
    ASSERT_TRUE(req.reports[0].finished);
    std::vector<std::string> names;
    std::string text = ReadFile(out);
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\0', at);
      const std::string entry = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      names.push_back(entry.substr(0, entry.find('=')));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    std::erase(names, "PWD");  // the shell's own
    std::erase(names, "");
    if (with_remote) {
      EXPECT_THAT(names, ::testing::UnorderedElementsAre("HOME", "TMPDIR", "PATH", "RCLONE_SMB_USER"));
    } else {
      EXPECT_THAT(names, ::testing::UnorderedElementsAre("HOME", "TMPDIR", "PATH"));
    }
  }
  ::unsetenv("TAVIX_DAEMON_SECRET");
}

TEST(SyncJobRunnerTest, DurationsAsRcloneReadsThem) {
  using namespace std::chrono_literals;
  EXPECT_EQ(FormatDuration(10s), "10s");
  EXPECT_EQ(FormatDuration(1min), "1m0s");
  EXPECT_EQ(FormatDuration(1h + 2min + 3500ms), "1h2m3.5s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(1500us), "1.5ms");
  EXPECT_EQ(FormatDuration(0s), "0s");
}

// --- the log -------------------------------------------------------------------------

struct LogCase {
  std::string name;
  std::vector<std::string> lines;
  int code = 0;
  bool dest_encrypted = false;
  bool success = false;
  std::vector<std::string> rclone_errs;  // texts (a prefix is enough)
  std::vector<const pellix::Sentinel*> skip_errs;
  const pellix::Sentinel* general = nullptr;
  bool export_log = false;
};

class LogRulesTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogRulesTest, Report) {
  const LogCase& c = GetParam();
  Fixture f;
  SyncJobRunner runner(f.Options(f.FakeRclone(c.lines, c.code)));
  auto req = f.Request();
  req.params.dest_encrypted = c.dest_encrypted;
  runner.Run(pellix::Context::Background(), req, 0);
  const BackendJobReport& r = req.reports[0];
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.success, c.success);
  const auto texts = Texts(r.rclone_errs);
  ASSERT_EQ(texts.size(), c.rclone_errs.size()) << ::testing::PrintToString(texts);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_THAT(texts[i], ::testing::StartsWith(c.rclone_errs[i]));
  ASSERT_EQ(r.skip_errs.size(), c.skip_errs.size());
  for (std::size_t i = 0; i < c.skip_errs.size(); ++i) EXPECT_TRUE(pellix::Is(r.skip_errs[i], *c.skip_errs[i]));
  if (c.general) {
    ASSERT_TRUE(r.general_err);
    EXPECT_TRUE(pellix::Is(*r.general_err, *c.general)) << r.general_err->message();
  } else {
    EXPECT_FALSE(r.general_err) << r.general_err->message();
  }
  EXPECT_EQ(!r.export_log.empty(), c.export_log);
}

std::vector<LogCase> LogCases() {
  return {
        LogCase{.name = "retried_attempt_then_exit_0",
                .lines = {ErrLine("copy failed"), ErrLine("Attempt 1/3 failed with 1 errors and: copy failed", "")},
                .success = true},
        LogCase{.name = "duplicate_warning",
                .lines = {WarnLine("Duplicate object found in source - ignoring")},
                .success = false,
                .skip_errs = {&kErrDuplicatedResources},
                .export_log = true},
        LogCase{.name = "errors_before_a_retried_attempt_are_dropped",
                .lines = {ErrLine("first"), ErrLine("Attempt 1/3 failed with 2 errors", ""), ErrLine("second")},
                .code = 1,
                .rclone_errs = {"[error] (local, a.txt): second"},
                .export_log = true},
        LogCase{.name = "the_last_attempt_keeps_its_errors",
                .lines = {ErrLine("first"), ErrLine("Attempt 3/3 failed with 1 errors", "")},
                .code = 1,
                .rclone_errs = {"[error] (local, a.txt): first"},
                .export_log = true},
        LogCase{.name = "per_user_rate_limit_lets_rclone_retry",
                .lines = {ErrLine("googleapi: Error 403: userRateLimitExceeded"), ErrLine("later")},
                .code = 1,
                .rclone_errs = {"rate limit exceeded", "[error] (local, a.txt): later"},
                .export_log = true},
        LogCase{.name = "rate_limit_stops",
                .lines = {ErrLine("googleapi: Error 403: rateLimitExceeded"), ErrLine("never read")},
                .code = 1,
                .general = &kErrRateLimitExceeded,
                .export_log = true},
        LogCase{.name = "full_disk_stops",
                .lines = {ErrLine("write: no space left on device")},
                .code = 1,
                .general = &kErrStorageQuotaExceeded,
                .export_log = true},
        LogCase{.name = "refused_key_stops",
                .lines = {ErrLine("s3 upload: 403 Forbidden: AccessDenied")},
                .code = 1,
                .general = &kErrInsufficientAccess,
                .export_log = true},
        LogCase{.name = "info_lines_are_ignored",
                .lines = {R"j({"level":"info","msg":"Copied (new)","time":"2025-03-07T14:05:09Z"})j"},
                .success = true},
        LogCase{.name = "not_json",
                .lines = {ErrLine("kept"), "panic: runtime error", ErrLine("after")},
                .code = 2,
                .rclone_errs = {"[error] (local, a.txt): kept", "parse rclone log: "},
                .export_log = true},
        LogCase{.name = "encrypted_name_too_long",
                .lines = {ErrLine("failed to make parent directories: mkdir dir/" + std::string(144, 'n') +
                                      ": response error: The object name is invalid",
                                  "dir/" + std::string(144, 'n') + "/f.txt")},
                .code = 1,
                .dest_encrypted = true,
                .rclone_errs = {"\"" + std::string(144, 'n') + "\" (144 bytes): source name too long for encrypted destination"},
                .export_log = true},
        LogCase{.name = "partial_rename_artefact_is_suppressed",
                .lines = {ErrLine("rename x/name.0123abcd.partial x/name: response error", "x/name.0123abcd.partial")},
                .dest_encrypted = true,
                .success = true},
  };
}

INSTANTIATE_TEST_SUITE_P(SyncJobRunner, LogRulesTest, ::testing::ValuesIn(LogCases()),
                         [](const auto& info) { return info.param.name; });

TEST(SyncJobRunnerTest, AProcessThatExitsNonZeroWithoutALineStillFails) {
  Fixture f;
  SyncJobRunner runner(f.Options(f.FakeRclone({}, 3)));
  auto req = f.Request();
  runner.Run(pellix::Context::Background(), req, 0);
  EXPECT_FALSE(req.reports[0].success);
  ASSERT_TRUE(req.reports[0].general_err);
  EXPECT_EQ(req.reports[0].general_err->message(), "rclone ended with exit status 3");
  EXPECT_TRUE(f.Logged("job 0 failed with no exportable log lines"));
}

TEST(SyncJobRunnerTest, StatisticsLinesOfTheSecondJob) {
  Fixture f;
  SyncJobRunner runner(f.Options(f.FakeRclone({StatsLine(50, 100, 3, 0), StatsLine(0, 0, 0, 2)})));
  auto req = f.Request(2);
  runner.Run(pellix::Context::Background(), req, 1);
  const auto events = f.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_DOUBLE_EQ(events[0].stats.progress, 75.0);
  EXPECT_EQ(events[0].stats.bytes, 50);
  EXPECT_DOUBLE_EQ(events[0].stats.speed, 12.5);
  EXPECT_DOUBLE_EQ(events[1].stats.progress, 50.0);
  // The last statistics line counts.
  EXPECT_FALSE(req.reports[1].has_checks);
  EXPECT_TRUE(req.reports[1].has_transfers);
  EXPECT_TRUE(req.reports[1].success);
}

TEST(SyncJobRunnerTest, ARcloneThatIgnoresTheInterruptIsKilledAfterTheDelay) {
  Fixture f;
  SyncJobRunner runner(f.Options(f.FakeRclone({ErrLine("write: no space left on device")}, 0, /*hang=*/true)));
  auto req = f.Request();
  runner.Run(pellix::Context::Background(), req, 0);
  const BackendJobReport& r = req.reports[0];
  EXPECT_TRUE(r.finished);
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.general_err);
  EXPECT_TRUE(pellix::Is(*r.general_err, kErrStorageQuotaExceeded));
  EXPECT_TRUE(f.Logged("rclone still running 300ms after interrupt: task " + tvorm::ToString(req.params.task.id) +
                       ", killing"));
  EXPECT_THAT(ReadFile(f.dir / "logs" / r.export_log), HasSubstr("no space left on device"));
}

TEST(SyncJobRunnerTest, AGrandchildHoldingTheErrorStreamDoesNotHoldTheJob) {
  Fixture f;
  const auto script = f.dir.Write("fake-rclone", "#!/bin/sh\nsleep 12 &\nexit 0\n");
  fs::permissions(script, fs::perms::owner_all);
  SyncJobRunner runner(f.Options(script.string()));
  auto req = f.Request();
  runner.Run(pellix::Context::Background(), req, 0);
  EXPECT_TRUE(req.reports[0].finished);
  EXPECT_TRUE(req.reports[0].success);
  EXPECT_TRUE(f.Logged("rclone stderr held open longer than 10s after exit, stopped reading"));
}

TEST(SyncJobRunnerTest, ObjectStoreRefusals) {
  struct Case {
    std::string msg;
    const pellix::Sentinel* want;
  };
  const std::vector<Case> cases = {
      {"HTTP 401 unauthorized", &kErrInvalidAccessKey},
      {"401 bad_auth_token", &kErrInvalidSecretKey},
      {"AccessDenied: nope", &kErrInsufficientAccess},
      {"403 transaction_cap_exceeded", &kErrTransactionCapExceeded},
      {"403 storage_cap_exceeded", &kErrStorageCapExceeded},
      {"StorageQuotaExceeded", &kErrStorageQuotaExceeded},
      {"401 unauthorized AccessDenied", &kErrInvalidAccessKey},
  };
  for (const auto& c : cases) {
    auto got = CheckS3PermissionAndCap(c.msg);
    ASSERT_TRUE(got) << c.msg;
    EXPECT_TRUE(pellix::Is(*got, *c.want)) << c.msg;
  }
  EXPECT_FALSE(CheckS3PermissionAndCap("403 Forbidden"));
  EXPECT_TRUE(IsStorageFull("Disk Quota Exceeded"));
  EXPECT_TRUE(IsStorageFull("upload: path/insufficient_space/"));
  EXPECT_FALSE(IsStorageFull("quota"));
  EXPECT_TRUE(IsRateLimitExceeded("RATE_LIMIT_EXCEEDED"));
  EXPECT_TRUE(IsRateLimitExceeded("Error 403: rateLimitExceeded"));
  EXPECT_FALSE(IsRateLimitExceeded("Error 403: userRateLimitExceeded"));
}

}  // namespace
}  // namespace tavix::remotebackup
