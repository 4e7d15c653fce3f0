// Temporary remote names and their classes; the clean-up against a real database and a
// real rclone remote-control daemon (stale remotes deleted, fresh ones and the remotes of
// existing tasks kept, run history cut to its limit while each task's newest run stays);
// and the collection of export-log folders for the housekeeping.
#include "internal/remotebackup/clean.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/model/remote_backup.h"
#include "internal/remotebackup/testsupport_test.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {
namespace {

namespace fs = std::filesystem;
using pellix::Context;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(TempConfigNameTest, TextFormAndParsing) {
  // The leading zero of 0x0a must survive in the text: every byte takes two digits, so four bytes
  // give eight, and the time is the plain count 99 of seconds since the epoch.
  TempConfigName n{.created = system_clock::time_point(seconds(99)), .nonce = {0x0a, 0x1b, 0x2c, 0x3d}};
  EXPECT_EQ(n.String(), "tmp-99-0a1b2c3d");
  auto back = ParseTempConfigName("tmp-99-0a1b2c3d");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->created, n.created);
  EXPECT_EQ(back->nonce, n.nonce);

  // Only the first four bytes are the nonce.
  auto longer = ParseTempConfigName("tmp-5-0a1b2c3d4e5f");
  ASSERT_TRUE(longer);
  // Twelve digits would decode to six bytes; the last two, 4e and 5f, are dropped without an
  // error.
  EXPECT_EQ(longer->nonce, (std::vector<std::uint8_t>{0x0a, 0x1b, 0x2c, 0x3d}));
}

TEST(TempConfigNameTest, GeneratedNamesAreTemporaryAndDiffer) {
  const auto before = system_clock::now();
  auto a = GenTempConfigName(), b = GenTempConfigName();
  EXPECT_EQ(a.nonce.size(), 4u);
  // Both names are normally made within the same second, so the time part alone would not tell
  // them apart; the random nonce does.
  EXPECT_NE(a.String(), b.String());
  EXPECT_EQ(GetConfigLifetime(a.String()), ConfigLifetime::kTemporary);
  auto parsed = ParseTempConfigName(a.String());
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The text holds whole seconds only, so the parsed time can lie up to a second before `before`.
  // The absolute difference and the margin of two seconds absorb that and a tick of the clock.
  EXPECT_LE(std::chrono::abs(parsed->created - before), seconds(2));
}

TEST(TempConfigNameTest, NamesThatDoNotParse) {
  struct Case {
    std::string name;
    std::string want;  // the start of the error text
  };
  // The first three fail the name pattern: upper-case hex, the rsync prefix, and no digits for the
  // time. The other two fit it and fail later: three hex digits are no whole number of bytes, and
  // the long number does not fit into 64 bits.
  const std::vector<Case> cases{
      {"tmp-12-AB", "not a temp config name"},
      {"rsync-tmp-1-ab", "not a temp config name"},
      {"tmp--ab", "not a temp config name"},
      {"tmp-12-abc", "parse nonce: "},
      {"tmp-99999999999999999999999-ab", "parse time: "},
  };
  for (const auto& c : cases) {
    auto got = ParseTempConfigName(c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.name << ": " << got.error().message();
  }
  // The table compares message text only; this checks the identity of the error, which callers can
  // test with pellix::Is.
  EXPECT_TRUE(pellix::Is(ParseTempConfigName("x").error(), kErrNotTempConfigName));
}

TEST(ConfigLifetimeTest, ClassesOfRemoteNames) {
  const std::string id = tvorm::ToString(tvorm::NewUuid());
  std::string plain = id;
  // Leaves the 32 hex digits without dashes, one of the UUID spellings tried below.
  std::erase(plain, '-');
  struct Case {
    std::string name;
    ConfigLifetime want;
  };
  // A task remote is recognised in any of four UUID spellings, so the class is wider than
  // IsStaticRemoteName, which wants the 36-character form. For "rsync-tmp-" the prefix is enough,
  // although such a name carries no time from which an age could be worked out.
  const std::vector<Case> cases{
      {"task-" + id, ConfigLifetime::kTaskRemote},
      {"task-" + plain, ConfigLifetime::kTaskRemote},
      {"task-{" + id + "}", ConfigLifetime::kTaskRemote},
      {"task-urn:uuid:" + id, ConfigLifetime::kTaskRemote},
      {"task-nightly", ConfigLifetime::kOther},
      {"task-", ConfigLifetime::kOther},
      {"tmp-12-ab", ConfigLifetime::kTemporary},
      {"tmp-12-abc", ConfigLifetime::kTemporary},  // odd digits: temporary, but does not parse
      {"tmp-12-AB", ConfigLifetime::kOther},
      {"rsync-tmp-anything", ConfigLifetime::kTemporary},
      {"my-nas", ConfigLifetime::kOther},
      {"", ConfigLifetime::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(GetConfigLifetime(c.name), c.want) << c.name;
}

// A real rclone remote-control daemon, with the remotes made and listed here.
class RcloneDaemon : public testing::RcloneDaemon {
 public:
  // The type "local" needs no server or credentials. A failed ASSERT in this helper leaves only
  // the helper, so the calling test goes on with the failure recorded.
  void Create(const std::string& name) {
    pkg::rclone::RawConfig raw;
    raw["type"] = "local";
    auto st = client->CreateConfig(Context::Background(), name, raw, {pkg::rclone::WithCreateConfigNonInteractive()});
    ASSERT_TRUE(st) << name << ": " << st.error().message();
  }
  // A failed listing is recorded as a test failure and gives an empty set, because ASSERT cannot
  // be used in a function that returns a value.
  std::set<std::string> Names() {
    auto all = client->GetAllConfigs(Context::Background());
    EXPECT_TRUE(all) << all.error().message();
    std::set<std::string> out;
    if (all) {
      for (const auto& [name, _] : *all) out.insert(name);
    }
    return out;
  }
};

// Runs the manager against a real database and daemon. Two clocks are at work: the age of a remote
// is measured from the fixed now_, while runs are inserted relative to the database's own now().
// Log lines go to memory, where Logged searches them.
class CleanupTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ASSERT_TRUE(rcd_.up) << "rclone daemon did not come up";
    // Both tables must start empty. A single leftover task row would switch on the removal of
    // orphaned task remotes, which WithoutTaskRowsTaskRemotesStay needs to be off.
    Exec("DELETE FROM remote_backup_task_runs");
    Exec("DELETE FROM remote_backup_tasks");
  }

  // The clock callback captures the fixture, so a manager made here must not be used after the
  // test object is gone.
  std::shared_ptr<CleanManager> Manager(CleanConfig cfg) {
    return NewCleanManager({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_),
                            .db = Db(),
                            .rclone = rcd_.client,
                            .config = cfg,
                            .now = [this] { return now_; }});
  }
  // With `deleted` the row is only marked through deleted_at and stays in the table. Part of the
  // id goes into the name to keep the names of several tasks apart.
  model::Uuid AddTask(bool deleted = false) {
    model::RemoteBackupTask t;
    t.id = tvorm::NewUuid();
    t.name = "Nightly-" + tvorm::ToString(t.id).substr(0, 8);
    t.remote.type = "smb";
    if (deleted) t.deleted_at = tvorm::Now();
    auto conn = Db()->Acquire(Context::Background());
    EXPECT_TRUE(conn);
    auto st = tvorm::Insert(*conn, model::RemoteBackupTaskTable(), t);
    EXPECT_TRUE(st) << st.error().message();
    return t.id;
  }
  // A run of the task created that long before the database's now.
  std::string AddRun(const model::Uuid& task, std::chrono::seconds age) {
    const std::string id = tvorm::ToString(tvorm::NewUuid());
    // Plain SQL lets the test choose created_at, and subtracting on the database side keeps the
    // age independent of this process's clock. The task id needs no task row; the history test
    // uses that for a removed task.
    Exec("INSERT INTO remote_backup_task_runs (id, created_at, updated_at, task_id, status, error_codes) "
         "VALUES ($1::uuid, now() - $2::bigint * interval '1 second', now(), $3::uuid, 'succeeded', '')",
         id, static_cast<std::int64_t>(age.count()), tvorm::ToString(task));
    return id;
  }
  // Ids come back in the text form that AddRun returns, so the sets can be compared directly.
  std::set<std::string> Runs(const model::Uuid& task) {
    auto v = Strings("SELECT id::text FROM remote_backup_task_runs WHERE task_id = '" + tvorm::ToString(task) + "'");
    return {v.begin(), v.end()};
  }
  bool Logged(std::string_view text) const {
    for (const auto& l : logs_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Builds the name by hand so that a test can pick the creation time, which GenTempConfigName
  // does not allow.
  static std::string Temp(system_clock::time_point created, std::string nonce = "0a1b2c3d") {
    return "tmp-" + std::to_string(std::chrono::duration_cast<seconds>(created.time_since_epoch()).count()) + "-" + nonce;
  }

  RcloneDaemon rcd_;
  std::shared_ptr<pellix::logger::MemoryWriter> logs_ = std::make_shared<pellix::logger::MemoryWriter>();
  // Floored because names carry whole seconds. With a now of 1000.7 s, a remote made exactly one
  // lifetime earlier would be written as 0.7 s older than it is, and the at-limit case would count
  // as expired.
  system_clock::time_point now_ = std::chrono::floor<seconds>(system_clock::now());
};

TEST_F(CleanupTest, StaleRemotesGoFreshOnesAndTaskRemotesStay) {
  const auto live = AddTask();
  const auto deleted = AddTask(/*deleted=*/true);  // its row still exists
  const std::string gone = "task-" + tvorm::ToString(tvorm::NewUuid());
  const auto lifetime = hours(24);
  // The limit itself is still allowed: a remote aged exactly 24 h stays, one of 24 h and 1 s goes.
  const std::string at_limit = Temp(now_ - lifetime), past_limit = Temp(now_ - lifetime - seconds(1), "00ff00ff");
  // Takes the real clock, which may be ahead of now_, so its age can come out negative; it has to
  // stay all the same.
  const std::string fresh = GenTempConfigName().String();
  for (const auto& name : {"task-" + tvorm::ToString(live), "task-" + tvorm::ToString(deleted), gone, at_limit, past_limit,
                           fresh, std::string("tmp-12-abc"), std::string("rsync-tmp-login"), std::string("my-nas"),
                           std::string("task-nightly")}) {
    rcd_.Create(name);
  }

  Manager({.rclone_operation_timeout = seconds(10), .temp_config_lifetime = lifetime, .task_run_max_history = hours(1)})
      ->Cleanup();

  // Four of the ten remain. The task marked as deleted keeps its remote because its row exists.
  // Besides the orphan and the expired name, the unparsable "tmp-12-abc", the rsync name and both
  // unknown names go, whatever their age.
  EXPECT_EQ(rcd_.Names(),
            (std::set<std::string>{"task-" + tvorm::ToString(live), "task-" + tvorm::ToString(deleted), at_limit, fresh}));
  EXPECT_TRUE(Logged("cleaning up remote backup artifacts"));
  EXPECT_TRUE(Logged("bad temp config name: parse nonce"));
  EXPECT_TRUE(Logged("finished cleaning rclone configs"));
}

// An empty task table protects only names of the task class: the orphan stays, while the unknown
// "my-nas" is removed in the same pass.
TEST_F(CleanupTest, WithoutTaskRowsTaskRemotesStay) {
  const std::string orphan = "task-" + tvorm::ToString(tvorm::NewUuid());
  rcd_.Create(orphan);
  rcd_.Create("my-nas");
  auto mgr = Manager({.rclone_operation_timeout = seconds(10), .temp_config_lifetime = hours(1), .task_run_max_history = hours(1)});
  mgr->Cleanup();
  EXPECT_EQ(rcd_.Names(), std::set<std::string>{orphan});

  // As soon as one task exists, remotes of tasks that are gone are removed.
  const auto task = AddTask();
  // The new task's remote is made before the second pass, which must tell it from the orphan now
  // that a task row exists.
  rcd_.Create("task-" + tvorm::ToString(task));
  mgr->Cleanup();
  EXPECT_EQ(rcd_.Names(), std::set<std::string>{"task-" + tvorm::ToString(task)});
}

// The limit is 30 days. The runs of `busy` are 33, 32 and 31 days old, all past it, and just the
// 31-day one stays as the newest. The single run of `old_only` stays at three years. `recent`
// loses its 31-day run and keeps those of 29 days and one minute.
TEST_F(CleanupTest, RunHistoryIsCutToItsLimitKeepingEachTasksNewest) {
  const auto busy = AddTask(), old_only = AddTask(), recent = AddTask();
  const auto limit = hours(24 * 30);
  const auto day = hours(24);
  const std::string busy_oldest = AddRun(busy, std::chrono::duration_cast<seconds>(limit + 3 * day));
  const std::string busy_old = AddRun(busy, std::chrono::duration_cast<seconds>(limit + 2 * day));
  const std::string busy_newest_old = AddRun(busy, std::chrono::duration_cast<seconds>(limit + day));
  const std::string ancient = AddRun(old_only, std::chrono::duration_cast<seconds>(hours(24 * 365 * 3)));
  const std::string r1 = AddRun(recent, std::chrono::duration_cast<seconds>(limit + day));
  const std::string r2 = AddRun(recent, std::chrono::duration_cast<seconds>(limit - day));
  const std::string r3 = AddRun(recent, seconds(60));
  // A run of a task whose row is gone keeps the same rule.
  const auto removed_task = tvorm::NewUuid();
  const std::string orphan_old = AddRun(removed_task, std::chrono::duration_cast<seconds>(limit + day));
  const std::string orphan_new = AddRun(removed_task, seconds(5));

  Manager({.rclone_operation_timeout = seconds(10), .temp_config_lifetime = hours(1), .task_run_max_history = limit})->Cleanup();

  EXPECT_EQ(Runs(busy), std::set<std::string>{busy_newest_old});
  EXPECT_EQ(Runs(old_only), std::set<std::string>{ancient});
  EXPECT_EQ(Runs(recent), (std::set<std::string>{r2, r3}));
  // Newest is decided by the task id in the run rows, not by the task table: the 31-day run goes
  // and the 5-second one stays.
  EXPECT_EQ(Runs(removed_task), std::set<std::string>{orphan_new});
  EXPECT_TRUE(Logged("finished cleaning task runs"));
  (void)busy_oldest;
  (void)busy_old;
  (void)r1;
  (void)orphan_old;
}

TEST_F(CleanupTest, UnreachableDaemonStillCleansRuns) {
  const auto task = AddTask();
  const std::string old_run = AddRun(task, std::chrono::duration_cast<seconds>(hours(48)));
  const std::string new_run = AddRun(task, seconds(1));
  // The client can be built although no daemon is expected at that address; the failure shows only
  // when the remotes are listed. The short timeouts bound the wait.
  auto mgr = NewCleanManager(
      {.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_),
       .db = Db(),
       .rclone = *pkg::rclone::NewRcloneClient({.address = "127.0.0.1:1", .user = "x", .password = "y", .dial_timeout = seconds(1)}),
       .config = {.rclone_operation_timeout = seconds(2), .temp_config_lifetime = hours(1), .task_run_max_history = hours(24)}});
  mgr->Cleanup();
  EXPECT_TRUE(Logged("failed to get rclone configs: "));
  // The 48-hour run is past the 24-hour limit, so its removal proves that the run step was reached
  // after the remote step had failed.
  EXPECT_EQ(Runs(task), std::set<std::string>{new_run});
  (void)old_run;
}

// Sets up run rows and matching export-log folders for the collector. The pool id comes from the
// callback, not from the folder called "pool-7", and seen_path_ keeps the path the callback was
// asked about.
class CollectorTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM remote_backup_task_runs");
    fs::create_directories(dir_ / "pool-7" / "logs");
    log_dir_ = (dir_ / "pool-7" / "logs").string();
  }
  std::string AddRun(const model::Uuid& task, int age_seconds) {
    const std::string id = tvorm::ToString(tvorm::NewUuid());
    // The status is 'failed' on purpose of no rule here: a failed run can still be its task's
    // newest and keep its folder.
    Exec("INSERT INTO remote_backup_task_runs (id, created_at, updated_at, task_id, status, error_codes) "
         "VALUES ($1::uuid, now() - $2::bigint * interval '1 second', now(), $3::uuid, 'failed', '')",
         id, static_cast<std::int64_t>(age_seconds), tvorm::ToString(task));
    return id;
  }
  std::string LogFolder(const std::string& name, std::size_t bytes) {
    fs::create_directories(fs::path(log_dir_) / name);
    // The stream is a temporary, closed at the end of the statement, so all bytes are on disk
    // before a size is taken. As the only file, it makes the folder's size equal to `bytes`.
    std::ofstream(fs::path(log_dir_) / name / "job.log") << std::string(bytes, 'x');
    return (fs::path(log_dir_) / name).string();
  }
  RetentionCollector Collector() {
    return RetentionCollector(pellix::logger::Discard(), Db(), log_dir_, [this](const std::string& path) -> pellix::Result<std::string> {
      seen_path_ = path;
      return std::string("pool-7");
    });
  }
  pellix::testing::TempDir dir_{"rb-collect"};
  std::string log_dir_;
  std::string seen_path_;
};

TEST_F(CollectorTest, NewestRunsAreKeptOthersRemovableRunningSkipped) {
  const auto task_a = tvorm::NewUuid(), task_b = tvorm::NewUuid();
  const std::string a_old = AddRun(task_a, 3600), a_new = AddRun(task_a, 60);
  const std::string b_only = AddRun(task_b, 7200);
  const std::string running = tvorm::ToString(tvorm::NewUuid());
  const std::string forgotten = tvorm::ToString(tvorm::NewUuid());  // no run row
  const auto p_a_old = LogFolder(a_old, 10), p_a_new = LogFolder(a_new, 20), p_b = LogFolder(b_only, 30);
  // This run has no row either; only its id in the `running` set separates it from the forgotten
  // one. Its 40 bytes must appear in neither list.
  LogFolder(running, 40);
  const auto p_forgotten = LogFolder(forgotten, 50);
  const auto p_junk = LogFolder("not-a-run", 5);

  auto c = Collector();
  ASSERT_TRUE(c.Collect(Context::Background(), {*tvorm::ParseUuid(running)}));
  // The pool is looked up with links resolved, which matters where the temporary directory is
  // itself reached through a link.
  EXPECT_EQ(seen_path_, fs::canonical(log_dir_).string());
  auto maps = c.ItemMaps();
  ASSERT_EQ(maps.size(), 1u);
  ASSERT_TRUE(maps.contains("pool-7"));
  auto& items = maps["pool-7"];
  // The collector promises no order of items, so both sides are sorted by name before they are
  // compared.
  auto sorted = [](std::vector<HousekeepItem> v) {
    std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
    return v;
  };
  EXPECT_EQ(sorted(items[kItemKept]), sorted({{p_a_new, 20}, {p_b, 30}}));
  // A folder without a run row and one whose name is no UUID count as removable rather than as
  // errors.
  EXPECT_EQ(sorted(items[kItemRemovable]), sorted({{p_a_old, 10}, {p_forgotten, 50}, {p_junk, 5}}));
}

TEST_F(CollectorTest, FailuresAreReturned) {
  // The callback would succeed here, so the error can only come from resolving the missing folder.
  auto bad_dir = RetentionCollector(pellix::logger::Discard(), Db(), (dir_ / "missing").string(),
                                    [](const std::string&) -> pellix::Result<std::string> { return std::string("p"); });
  auto st = bad_dir.Collect(Context::Background(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("eval remotebackup export log dir: ")) << st.error().message();

  // Now the folder exists and the callback refuses, which shows that its error is passed on with a
  // prefix.
  auto no_pool = RetentionCollector(pellix::logger::Discard(), Db(), log_dir_, [](const std::string& p) -> pellix::Result<std::string> {
    return pellix::Failf("{} is not on a pool", p);
  });
  st = no_pool.Collect(Context::Background(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("parse service path: ")) << st.error().message();
}

TEST(SizeOfTest, FilesFoldersAndLinks) {
  pellix::testing::TempDir dir("rb-size");
  dir.Write("f.txt", std::string(7, 'a'));
  dir.Write("d/a.txt", std::string(3, 'a'));
  dir.Write("d/sub/b.txt", std::string(4, 'a'));
  fs::create_symlink(dir / "f.txt", dir / "d" / "link");
  const auto log = pellix::logger::Discard();
  EXPECT_EQ(SizeOf(log, (dir / "f.txt").string()), 7);
  // 3 + 4 bytes from the two nested files; following the link would add 7 and give 14.
  EXPECT_EQ(SizeOf(log, (dir / "d").string()), 7);  // the link is not followed
  // A link given as the path itself counts as 0 too, and a missing path gives 0 instead of an
  // exception.
  EXPECT_EQ(SizeOf(log, (dir / "d" / "link").string()), 0);
  EXPECT_EQ(SizeOf(log, (dir / "none").string()), 0);
}

}  // namespace
}  // namespace tavix::remotebackup
