// The snapshot and backup-task figures of the usage report over the real PostgreSQL, and
// the report carrying them with the encryption-migration figures.
#include "internal/analytics/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/analytics/routine.h"
#include "internal/model/modeltest/modeltest.h"
#include "sim/traces/tracestest/tracestest.h"

namespace tavix::analytics {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test starts with the three source tables empty and inserts the rows it counts itself. The
// log is kept in memory, so a test can check its lines beside the figures.
class FeatureStatsTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    for (auto table : {"personal_drive_snapshot_settings", "shared_drive_snapshot_settings", "remote_backup_tasks"}) {
      Exec(fmt::format("DELETE FROM {}", table));
    }
  }
  // `n` rows of one schedule in the scope's settings table.
  static void Schedules(std::string_view table, int n, bool enable, bool paused, std::string_view weekdays,
                        std::string_view monthdays, int interval, std::string_view first, std::string_view last,
                        int limit) {
    for (int i = 0; i < n; ++i) {
      // Each row draws its own id, so `n` equal schedules can stand side by side. The values are
      // bound as text and cast where the column is no text.
      Exec(fmt::format("INSERT INTO {} (id, schedule_interval, schedule_weekdays, schedule_monthdays, "
                       "schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, max_snapshots) "
                       "VALUES (gen_random_uuid(), $1::int, $2, $3, $4, $5, $6::boolean, $7::boolean, $8::int)",
                       table),
           std::to_string(interval), std::string(weekdays), std::string(monthdays), std::string(first),
           std::string(last), enable ? "true" : "false", paused ? "true" : "false", std::to_string(limit));
    }
  }
  // The binds follow the order of the placeholders, not that of the parameters: keep is $2 and
  // deleted comes last as $6. The name is a fresh UUID, so several tasks of one type do not share
  // a name, and the CASE without an ELSE leaves deleted_at NULL for a live task.
  static void Task(std::string_view type, bool deleted = false, int bw = 0, bool checksum = false,
                   std::string_view transport = "ssh", bool keep = false) {
    Exec("INSERT INTO remote_backup_tasks (name, remote_type, remote_ip, remote_port, remote_username, "
         "schedule_interval, schedule_weekdays, schedule_monthdays, schedule_first_run_time, schedule_last_run_time, "
         "schedule_enable, keep_destination_data, source_dirs, destination_dir, destination_dir_conflicted, "
         "destination_dir_rename_required, destination_dir_rename_skipped, bw_limit, verify_checksum, remote_transport, "
         "deleted_at) VALUES (gen_random_uuid()::text, $1, '', 0, '', 0, '*', '', '00:00', '00:00', true, $2::boolean, '[]', '/', false, "
         "false, false, $3::int, $4::boolean, $5, CASE WHEN $6::boolean THEN now() END)",
         std::string(type), keep ? "true" : "false", std::to_string(bw), checksum ? "true" : "false",
         std::string(transport), deleted ? "true" : "false");
  }
  // As JSON a counter is compared whole: a missing key, an extra key or a wrong count fails the
  // test, while the order of the keys does not matter.
  static json::value J(const model::Counter& c) { return json::value_from(c); }
  // Must stay above logger_: members are initialized in the order of their declaration, and
  // logger_ is built from this writer.
  std::shared_ptr<pellix::logger::MemoryWriter> log_ = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr logger_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_);
  std::string Logged() const {
    std::string out;
    for (const auto& l : log_->Lines()) out += l + "\n";
    return out;
  }
};

TEST_F(FeatureStatsTest, SnapshotSchedulesByCadenceTimeModeAndRunsPerDay) {
  const std::string t = "shared_drive_snapshot_settings";
  // Ten daily at a 60-minute interval from 08:00 to 18:00: eleven runs a day each.
  Schedules(t, 10, true, false, "*", "", 60, "08:00", "18:00", 30);
  // A paused one and one switched off count only in the limits and under "never".
  Schedules(t, 1, true, true, "1,2", "", 120, "08:00", "10:00", 5);
  // Its first and last run times are equal, as for a fixed time, but a schedule that is switched
  // off adds to neither "at" nor "between" below.
  Schedules(t, 1, false, false, "*", "", 0, "08:00", "08:00", 5);
  // Monthly on the 1st, the 15th and the last day at a fixed time: 3/30 of a run a day.
  Schedules(t, 1, true, false, "", "1,15,L", 0, "03:00", "03:00", 7);
  // Mondays and Fridays, and weekdays that do not parse (weekly, a seventh of a day).
  Schedules(t, 1, true, false, "1,5", "", 0, "01:00", "01:00", 7);
  Schedules(t, 1, true, false, "x", "", 0, "01:00", "01:00", 7);
  auto got = SnapshotStatsOf(pellix::Context::Background(), *Db(), "shared", *logger_);
  ASSERT_TRUE(got) << got.error().message();
  // The limits cover all fifteen schedules, 10 + 2 + 3, and so do the cadence counts. The time
  // modes cover only the thirteen that run.
  EXPECT_EQ(J(got->limit_dist), json::parse(R"({"30": 10, "5": 2, "7": 3})"));
  EXPECT_EQ(J(got->schedule_type_counts), json::parse(R"({"never": 2, "daily": 10, "weekly": 2, "monthly": 1})"));
  EXPECT_EQ(J(got->time_mode_counts), json::parse(R"({"at": 3, "between": 10})"));
  // Only the ten hourly schedules count. The 120-minute one is paused and leaves its key at 0, and
  // the fixed-time ones, with interval 0, add no key of their own.
  EXPECT_EQ(J(got->interval_counts),
            json::parse(R"({"60": 10, "120": 0, "180": 0, "240": 0, "360": 0, "480": 0, "720": 0})"));
  // 110 + 0.1 + 2/7 + 1/7 = 110.53 → 110.5
  EXPECT_DOUBLE_EQ(got->expected_runs_per_day, 110.5);
  // The busiest single schedule, not the sum: 08:00 to 18:00 is 600 minutes, and 600 / 60 + 1 = 11
  // with both ends counted.
  EXPECT_EQ(got->max_runs_per_day, 11);
  EXPECT_THAT(Logged(), HasSubstr("classify snapshot frequency: bad weekdays \"x\": "));
}

TEST_F(FeatureStatsTest, SnapshotScopesAndTheirFailures) {
  // The rows go into the personal table alone, so the zeros expected for "shared" below show that
  // the scope picks the table.
  Schedules("personal_drive_snapshot_settings", 2, true, false, "*", "", 0, "02:00", "02:00", 10);
  auto personal = SnapshotStatsOf(pellix::Context::Background(), *Db(), "personal", *logger_);
  ASSERT_TRUE(personal) << personal.error().message();
  EXPECT_EQ(personal->schedule_type_counts.counts.at("daily"), 2);
  EXPECT_DOUBLE_EQ(personal->expected_runs_per_day, 2);
  auto shared = SnapshotStatsOf(pellix::Context::Background(), *Db(), "shared", *logger_);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(J(shared->schedule_type_counts), json::parse(R"({"never": 0, "daily": 0, "weekly": 0, "monthly": 0})"))
      << "the preset keys stand at zero";
  EXPECT_EQ(J(shared->limit_dist), json::parse("{}"));
  auto other = SnapshotStatsOf(pellix::Context::Background(), *Db(), "usb", *logger_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unknown snapshot scope: usb");
  // Renaming the table away makes the query fail. The name is put back before the first assertion
  // on the result, because a failing ASSERT leaves the test at once and the next SetUp would then
  // find no table to delete from.
  Exec("ALTER TABLE personal_drive_snapshot_settings RENAME TO pdss_gone");
  auto gone = SnapshotStatsOf(pellix::Context::Background(), *Db(), "personal", *logger_);
  Exec("ALTER TABLE pdss_gone RENAME TO personal_drive_snapshot_settings");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), HasSubstr("query personal_drive_snapshot_settings"));
}

TEST_F(FeatureStatsTest, BackupTasksByTypeRsyncOptionsAndMicrosoft365Tasks) {
  Task("smb");
  // A deleted task is left out, so smb stands at 1.
  Task("smb", /*deleted=*/true);
  // "ftp" has no key of its own and falls under "other".
  Task("ftp");
  // The last argument decides the replication figure: data kept at the destination counts as
  // "skip", otherwise the task is an "overwrite".
  Task("rsync", false, 100, true, "daemon", true);
  Task("rsync", false, 0, false, "ssh", false);
  // The transport "other" gets no key either but counts as "ssh", which makes ssh 2 and daemon 1.
  Task("rsync", false, 0, false, "other", false);
  using R = M365TaskFacts::Retention;
  // The service figures add up services, not tasks: drives 1 + 2 = 3, mailboxes 1 + 1 = 2. Each
  // task falls into a different retention class; the first, with no policy set, is the keep_all
  // one.
  std::vector<M365TaskFacts> tasks = {
      {.drive_services = 1, .mailbox_services = 1, .encryption = true, .secondary_backup = true},
      {.drive_services = 2, .retention = R{.keep_days = 3}},
      {.mailbox_services = 1, .retention = R{.keep_count = 5}},
      {.retention = R{.gfs = std::array<int, 4>{1, 0, 0, 0}}},
  };
  auto got = BackupTaskStatsOf(pellix::Context::Background(), *Db(), [&]() -> pellix::Result<std::vector<M365TaskFacts>> { return tasks; });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(J(got->type_dist), json::parse(R"({"unknown": 0, "smb": 1, "knav": 0, "googleDrive": 0, "oneDrive": 0,
      "dropbox": 0, "s3": 0, "wasabi": 0, "b2": 0, "local": 0, "rsync": 3, "xqs": 0, "other": 1})"));
  EXPECT_EQ(got->rsync.total, 3);
  EXPECT_EQ(got->rsync.bw_limit_on, 1);
  EXPECT_EQ(got->rsync.checksum_on, 1);
  EXPECT_EQ(J(got->rsync.transfer_encryption), json::parse(R"({"ssh": 2, "daemon": 1})"));
  EXPECT_EQ(J(got->rsync.replication_dist), json::parse(R"({"skip": 1, "overwrite": 2})"));
  EXPECT_EQ(got->m365.onedrive_count, 3);
  EXPECT_EQ(got->m365.exchange_count, 2);
  EXPECT_EQ(got->m365.encryption_on, 1);
  EXPECT_EQ(got->m365.secondary_backup_on, 1);
  EXPECT_EQ(J(got->m365.retention_dist), json::parse(R"({"keep_all": 1, "keep_days": 1, "keep_count": 1, "advanced": 1})"));

  // A task source that fails makes the whole result fail, though the same tables were read without
  // trouble just before. A null source, tried next, is accepted and leaves the drive count at
  // zero.
  auto failing = BackupTaskStatsOf(pellix::Context::Background(), *Db(), [] {
    return pellix::Result<std::vector<M365TaskFacts>>(pellix::Fail(pellix::Error("store closed")));
  });
  ASSERT_FALSE(failing);
  EXPECT_THAT(failing.error().message(), HasSubstr("list m365 tasks"));
  auto without = BackupTaskStatsOf(pellix::Context::Background(), *Db(), nullptr);
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_EQ(without->m365.onedrive_count, 0);
}

// The cases fix the precedence. A count of 3 beside an all-zero GFS array is "advanced", while the
// same array in an otherwise zero policy is "keep_all". Days win over a count, so keep_count 4
// with keep_days 1 is "keep_days", and a negative count is treated like none.
TEST(RetentionClass, OfEveryPolicyShape) {
  using R = M365TaskFacts::Retention;
  struct Case {
    std::string name;
    std::optional<R> policy;
    std::string want;
  } cases[] = {
      {"no policy", std::nullopt, "keep_all"},
      {"all zero", R{}, "keep_all"},
      {"all zero with a zero GFS", R{.gfs = std::array<int, 4>{0, 0, 0, 0}}, "keep_all"},
      {"a GFS part", R{.keep_count = 3, .gfs = std::array<int, 4>{0, 0, 0, 2}}, "advanced"},
      {"a zero GFS beside a count", R{.keep_count = 3, .gfs = std::array<int, 4>{0, 0, 0, 0}}, "advanced"},
      {"days", R{.keep_count = 4, .keep_days = 1}, "keep_days"},
      {"count", R{.keep_count = 1}, "keep_count"},
      {"negative count", R{.keep_count = -1}, "keep_all"},
  };
  for (const auto& c : cases) EXPECT_EQ(RetentionClassOf(c.policy), c.want) << c.name;
}

// The report carries the three figures and the migration's, and says no figure failed.
class FeatureReportTest : public FeatureStatsTest {
 protected:
  // A static method hides the base's method of the same name, so the base has to be called by
  // hand. The collectors start after the database setup and stop before its teardown.
  static void SetUpTestSuite() {
    MigratedTest::SetUpTestSuite();
    tavsim::traces::tracestest::Collectors::Start();
  }
  static void TearDownTestSuite() {
    tavsim::traces::tracestest::Collectors::Stop();
    MigratedTest::TearDownTestSuite();
  }
  json::object Report(const std::function<void(RoutineOptions&)>& more) {
    // The collectors serve the whole suite, so each report starts from a reset, and the check for
    // exactly one report counts on it. Report returns a value, which rules out a plain ASSERT
    // here: it would return without one and not compile.
    EXPECT_NO_FATAL_FAILURE(tavsim::traces::tracestest::Collectors::Reset());
    auto framework = tavsim::traces::tracestest::ToCollectors("anonymous");
    pellix::clock::FakeClock clock;
    // The framework and the clock are handed over as plain pointers to what this function owns.
    // The Routine below is a temporary, gone before they are.
    RoutineOptions o{.log = logger_, .db = Db(), .deliver = {.framework = framework.get(), .retry_limit = 0, .clock = &clock}};
    o.storage = [] { return pellix::Result<pkg::storage::Storage>(pkg::storage::Storage{}); };
    more(o);
    Routine(std::move(o)).SendMetrics(pellix::Context::Background());
    auto reports = tavsim::traces::tracestest::Collectors::Payloads("report");
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? json::object{} : reports[0];
  }
};

TEST_F(FeatureReportTest, TheReportCarriesSnapshotBackupAndMigrationFigures) {
  Schedules("personal_drive_snapshot_settings", 1, true, false, "*", "", 0, "02:00", "02:00", 10);
  Task("rsync");
  auto r = Report([](RoutineOptions& o) {
    o.encryption_migration = [](const pellix::Context&) -> pellix::Result<MigrationFigures> {
      return MigrationFigures{.need_migration = true,
                              .report = {.drive_count = 4, .snapshot_count = 2, .status = "failed",
                                         .personal_drive_failed_error_codes = {"E1"}}};
    };
    o.m365_tasks = []() -> pellix::Result<std::vector<M365TaskFacts>> {
      return std::vector<M365TaskFacts>{{.drive_services = 1}};
    };
  });
  ASSERT_TRUE(r.contains("personal_snapshot")) << json::serialize(r);
  EXPECT_EQ(r.at("personal_snapshot").at("schedule_type_counts").at("daily"), 1);
  ASSERT_TRUE(r.contains("shared_snapshot"));
  EXPECT_EQ(r.at("shared_snapshot").at("max_runs_per_day"), 0);
  ASSERT_TRUE(r.contains("backup_task"));
  EXPECT_EQ(r.at("backup_task").at("type_dist").at("rsync"), 1);
  EXPECT_EQ(r.at("backup_task").at("m365").at("onedrive_count"), 1);
  EXPECT_EQ(r.at("need_encryption_migration"), true);
  EXPECT_EQ(r.at("encryption_migration_report"), json::parse(R"({"drive_count": 4, "snapshot_count": 2,
      "status": "failed", "personal_drive_failed_error_codes": ["E1"], "shared_drive_failed_error_codes": []})"));
  EXPECT_THAT(Logged(), Not(HasSubstr("stats failed")));
  EXPECT_THAT(Logged(), HasSubstr("feature stats collected: personal_snapshot=true shared_snapshot=true backup=true"));
}

TEST_F(FeatureReportTest, AFailingMigrationSourceReportsItsFailureValues) {
  auto r = Report([](RoutineOptions& o) {
    o.encryption_migration = [](const pellix::Context&) -> pellix::Result<MigrationFigures> {
      return pellix::Fail(pellix::Error("migrator away"));
    };
  });
  EXPECT_EQ(r.at("need_encryption_migration"), false);
  // A need of false could also mean that nothing is left to migrate; the -1 sets a failed reading
  // apart from a real count of 0. The report is still sent in spite of the failure.
  EXPECT_EQ(r.at("encryption_migration_report").at("drive_count"), -1);
  EXPECT_EQ(r.at("encryption_migration_report").at("snapshot_count"), -1);
  EXPECT_THAT(Logged(), HasSubstr("failed to get encryption migration analytics report: migrator away"));
}

}  // namespace
}  // namespace tavix::analytics
