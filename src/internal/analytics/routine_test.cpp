// The daily usage report over the real PostgreSQL, sent through the framework's analytics
// manager to tavsim's collectors.
#include "internal/analytics/routine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/path/path.h"
#include "pellix/testing/temp_dir.h"
#include "sim/traces/tracestest/tracestest.h"

namespace tavix::analytics {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::system_clock;

// 2026-12-19 12:00:00 UTC; the report's day is the 18th.
constexpr std::int64_t kNoon = 1797552000 + 86400 + 12 * 3600;
// Falls inside the counted day, which runs from 2026-12-18 00:00 up to midnight of the 19th; rows
// stamped with this are reported and then deleted.
constexpr std::string_view kYesterday = "2026-12-18T09:30:00Z";
// One second before the counted day begins, so such rows are deleted without being counted.
constexpr std::string_view kDayBefore = "2026-12-17T23:59:59Z";
// One second into the day of the report, so such rows are neither counted nor deleted.
constexpr std::string_view kToday = "2026-12-19T00:00:01Z";

using tavsim::traces::tracestest::Collectors;

class RoutineTest : public model::modeltest::MigratedTest {
 protected:
  static void SetUpTestSuite() {
    MigratedTest::SetUpTestSuite();
    Collectors::Start();
  }
  // Undoes SetUpTestSuite in reverse order, the collectors going before the database.
  static void TearDownTestSuite() {
    Collectors::Stop();
    MigratedTest::TearDownTestSuite();
  }
  // The base SetUp comes first because the deletes need its database. Tables are emptied before
  // each test since the counts are exact and leftover rows would shift them.
  void SetUp() override {
    MigratedTest::SetUp();
    // A fatal failure inside a helper only leaves the helper; this wrapper ends SetUp too, so
    // payloads of an earlier test cannot be counted.
    ASSERT_NO_FATAL_FAILURE(Collectors::Reset());
    // groups_users goes before users and users before policies, the reverse of the order in which
    // User() inserts them.
    for (auto table : {"connections", "analytics_drive_records", "file_type_stats", "groups_users", "users", "policies",
                       "services", "shared_drives", "file_sharings", "personal_drive_encryptions", "shared_drive_encryptions"}) {
      // A table name cannot be bound as a $1 parameter, so it is formatted into the statement; the
      // names come only from the list above.
      Exec(fmt::format("DELETE FROM {}", table));
    }
    Exec("DELETE FROM acl_jobs");
    {
    }
    Diagnostics("anonymous");
  }

  // Replaces the framework's manager. Make() hands the routine a plain pointer to it, so call this
  // before Make(); a routine made earlier would be left with a dangling pointer.
  void Diagnostics(std::string value) { framework_ = tavsim::traces::tracestest::ToCollectors(std::move(value)); }

  // Builds a routine whose time is fixed at kNoon. day_start floors to UTC days, giving 2026-12-19
  // 00:00 whatever the zone of the machine. A retry_limit of 0 means one try per trace.
  Routine Make(std::int64_t retry_limit = 0, const std::function<void(RoutineOptions&)>& more = {}) {
    RoutineOptions o{.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_),
                     .db = Db(),
                     .deliver = {.framework = framework_.get(), .retry_limit = retry_limit, .clock = &clock_},
                     .now = [] { return Clock::time_point(std::chrono::seconds(kNoon)); },
                     .day_start = [](Clock::time_point t) { return std::chrono::floor<std::chrono::days>(t); }};
    // Runs last, so a test can replace any option set above, and before the options are moved into
    // the routine.
    if (more) more(o);
    return Routine(std::move(o));
  }

  // One connections row whose other figures follow from times: 2 gives a request_size of 20, a
  // response_size of 200 and 2 chrome_times. Sums over several rows can therefore be checked from
  // times alone.
  static void Connection(std::string_view type, int times, std::string_view at) {
    Exec("INSERT INTO connections (record) VALUES ($1::jsonb)",
         json::serialize(json::object{{"type", type}, {"times", times}, {"request_size", 10 * times},
                                      {"response_size", 100 * times}, {"chrome_times", times}, {"safari_times", 0},
                                      {"edge_times", 0}, {"firefox_times", 0}, {"other_browser_times", 0}, {"created_at", at}}));
  }
  static void DriveFailure(std::string_view model, std::string_view status, std::string_view at) {
    Exec("INSERT INTO analytics_drive_records (info) VALUES ($1::jsonb)",
         json::serialize(json::object{{"model", model}, {"status", status}, {"created_at", at}}));
  }
  // A user whose applied profile has the quota.
  static void User(std::string_view name, std::int64_t quota, bool manager = false) {
    // The name's hash, cut to 12 decimal digits, fills the last group of the UUID. The same name
    // gives the same ids, so use each name once per test.
    const std::string pid = fmt::format("00000000-0000-4000-8000-{:012}", std::hash<std::string_view>{}(name) % 1000000000000);
    // The leading 1 keeps the user's id apart from the policy's, which shares the same last group.
    const std::string uid = fmt::format("10000000-0000-4000-8000-{:012}", std::hash<std::string_view>{}(name) % 1000000000000);
    // The policy goes in first because the user row refers to it. The quota is bound as text and
    // cast in SQL; -1 is reported as unlimited, 0 as no personal drive and a positive number as
    // limited.
    Exec("INSERT INTO policies (id, name, quota, enable, type) VALUES ($1::uuid, $2, $3::int, true, 'personal')", pid,
         std::string(name), std::to_string(quota));
    Exec("INSERT INTO users (id, username, applied_policy_id, status) VALUES ($1::uuid, $2, $3::uuid, 'active')", uid,
         std::string(name), pid);
    if (manager) {
      // Membership in this fixed group is what makes the report count the user under manager_count
      // instead of user_count.
      Exec("INSERT INTO groups_users (group_id, user_id) VALUES ('26e6e0b2-53fc-4b59-a5a3-01f644778383', $1::uuid)", uid);
    }
  }

  static std::vector<json::object> Traces(std::string_view ns) { return Collectors::Payloads(ns); }
  // Joins the log into one text so that a single substring match can search all of it.
  std::string Logged() const {
    std::string out;
    for (const auto& l : log_->Lines()) out += l + "\n";
    return out;
  }

  // Shared with the routine's logger, so the lines can still be read after the routine is gone.
  std::shared_ptr<pellix::logger::MemoryWriter> log_ = std::make_shared<pellix::logger::MemoryWriter>();
  // Stands in for the back-off's waits, so retries take no real time and Sleeps() shows whether
  // any wait was asked for.
  pellix::clock::FakeClock clock_;
  // Owned here and only borrowed by the routines, so it must outlive them.
  std::unique_ptr<brevane::analytics::Manager> framework_;
};

TEST_F(RoutineTest, TheReportCountsYesterdayAndTheOldRowsGo) {
  // The four quotas cover each storage type: ann is unlimited, bob has no drive, cid and dee are
  // limited. That makes three personal drives, and with ann as manager, one manager and three
  // users.
  User("ann", -1, true);
  User("bob", 0);
  User("cid", 500);
  User("dee", 20);
  Exec("INSERT INTO services (id, name, enable) VALUES (gen_random_uuid(), 'smb', true), (gen_random_uuid(), 'nfs', false)");
  Connection("direct", 2, kYesterday);
  Connection("direct", 3, kYesterday);
  // The "drop_" prefix moves the row to drop_conns, under the key "rtc_nat".
  Connection("drop_rtc_nat", 1, kYesterday);
  // A type the report does not know must not add a key of its own; the check for 11 records below
  // covers this.
  Connection("bogus", 7, kYesterday);
  Connection("local", 50, kDayBefore);
  Connection("local", 60, kToday);
  DriveFailure("HD-1", "failed", kYesterday);
  // Left out by its status although it is from yesterday; HD-3 is left out by its day.
  DriveFailure("HD-2", "healthy", kYesterday);
  DriveFailure("HD-3", "atRisk", kDayBefore);
  // The update time, 1797600000, is 13:20 UTC on the 18th and comes back as updated_at; created_at
  // is the database's real time and does not appear in the report.
  Exec("INSERT INTO file_type_stats (id, created_at, updated_at, record) VALUES (gen_random_uuid(), now(), "
       "to_timestamp(1797600000), '{\"count\":{\"videos\":1,\"audios\":2,\"images\":3,\"docs\":4,\"others\":5},\"run_time\":1500}')");

  Make().SendMetrics(pellix::Context::Background());

  auto features = Traces("features");
  ASSERT_EQ(features.size(), 1u);
  // JSON arrays compare in order, so this also pins the sorting by name: nfs comes first though
  // smb was inserted first. The rows were inserted without an update time, which is reported as 0.
  EXPECT_EQ(features[0], json::parse(R"({"features": [{"name": "nfs", "enabled": false, "updated_at": 0},
                                                      {"name": "smb", "enabled": true, "updated_at": 0}]})"));
  auto reports = Traces("report");
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = reports[0];
  EXPECT_EQ(r.at("manager_count"), 1);
  EXPECT_EQ(r.at("user_count"), 3);
  EXPECT_EQ(r.at("personal_drive_count"), 3);
  EXPECT_EQ(r.at("personal_drive_storage"), json::parse(R"([{"type": "unlimited", "count": 1}, {"type": "limited", "count": 2},
                                                            {"type": "no_personal_drive", "count": 1}])"));
  const auto& conns = r.at("connections");
  // The two direct rows of yesterday are added up: 2 + 3 = 5 times, and 20 + 30 = 50 for
  // request_size.
  EXPECT_EQ(conns.at("conns").at("direct").at("times"), 5);
  EXPECT_EQ(conns.at("conns").at("direct").at("request_size"), 50);
  EXPECT_EQ(conns.at("conns").at("direct").at("chrome_times"), 5);
  EXPECT_EQ(conns.at("drop_conns").at("rtc_nat").at("times"), 1);
  EXPECT_EQ(conns.at("conns").at("local").at("times"), 0) << "rows of other days are not counted";
  // Six records in conns and five in drop_conns, which has no "local".
  EXPECT_EQ(conns.at("conns").as_object().size() + conns.at("drop_conns").as_object().size(), 11u);
  EXPECT_EQ(r.at("file_types"), json::parse(R"({"count": {"videos": 1, "audios": 2, "images": 3, "docs": 4, "others": 5},
                                               "run_time": 1500, "updated_at": 1797600000})"));
  ASSERT_EQ(r.at("drive_failures").as_array().size(), 1u);
  EXPECT_EQ(r.at("drive_failures").at(0).at("model"), "HD-1");
  EXPECT_EQ(r.at("shared_link_count"), 0);
  EXPECT_EQ(r.at("need_encryption_migration"), false);

  // Only today's rows stay.
  EXPECT_EQ(Strings("SELECT record->>'created_at' FROM connections"), std::vector<std::string>{std::string(kToday)});
  // No drive row was dated today, so the table ends up empty; the healthy row is deleted too,
  // though it was never reported.
  EXPECT_TRUE(Strings("SELECT info::text FROM analytics_drive_records").empty());
}

TEST_F(RoutineTest, ADayWithoutRowsReportsEveryRecordAtZeroAndNoFileTypes) {
  Make().SendMetrics(pellix::Context::Background());
  auto reports = Traces("report");
  ASSERT_EQ(reports.size(), 1u);
  const auto& conns = reports[0].at("connections");
  for (auto type : {"rtc_relay", "rtc_nat", "rtc_direct", "direct", "local", "unknown"}) {
    ASSERT_TRUE(conns.at("conns").as_object().contains(type)) << type;
    EXPECT_EQ(conns.at("conns").at(type).at("type"), type);
    EXPECT_EQ(conns.at("conns").at(type).at("times"), 0) << type;
  }
  for (auto type : {"rtc_relay", "rtc_nat", "rtc_direct", "direct", "unknown"}) {
    // The key drops the prefix but the record's type keeps it: "rtc_nat" holds "drop_rtc_nat".
    EXPECT_EQ(conns.at("drop_conns").at(type).at("type"), json::value(fmt::format("drop_{}", type)));
  }
  EXPECT_FALSE(conns.at("drop_conns").as_object().contains("local"));
  EXPECT_TRUE(reports[0].at("file_types").is_null());
  EXPECT_EQ(reports[0].at("drive_failures"), json::array());
  EXPECT_EQ(reports[0].at("personal_drive_storage").as_array().size(), 3u);
  // No census yet is no failure on a fresh console.
  EXPECT_THAT(Logged(), HasSubstr("file types report: record not found"));
  EXPECT_THAT(Logged(), Not(HasSubstr("failed to get file types report")));
}

TEST_F(RoutineTest, AFailingFigureIsReportedWithItsFailureValue) {
  User("ann", 10, true);
  // Renaming a table makes its queries fail while keeping the rows, so one figure can be broken
  // without touching the others.
  Exec("ALTER TABLE groups_users RENAME TO groups_users_gone");
  Exec("ALTER TABLE file_sharings RENAME TO file_sharings_gone");
  Make().SendMetrics(pellix::Context::Background());
  // The names are put back before the first assertion, since a failing ASSERT returns at once and
  // the next SetUp deletes from these tables.
  Exec("ALTER TABLE groups_users_gone RENAME TO groups_users");
  Exec("ALTER TABLE file_sharings_gone RENAME TO file_sharings");
  auto reports = Traces("report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("manager_count"), -1);
  // The user count leaves managers out, so it fails together with the manager count.
  EXPECT_EQ(reports[0].at("user_count"), -1);
  EXPECT_EQ(reports[0].at("shared_link_count"), -1);
  EXPECT_EQ(reports[0].at("personal_drive_count"), 1) << "the other figures are read";
  EXPECT_THAT(Logged(), HasSubstr("get manager count err: "));
  EXPECT_THAT(Logged(), HasSubstr("get shared link count failed: "));
}

TEST_F(RoutineTest, AnalyticsOffSkipsBothTracesAfterOneTryAndStillDeletes) {
  Diagnostics("none");
  Connection("direct", 1, kDayBefore);
  // Five retries are allowed, yet no sleep is recorded below: a disabled framework is a final
  // answer, not a failure to retry.
  Make(5).SendMetrics(pellix::Context::Background());
  EXPECT_TRUE(Traces("features").empty());
  EXPECT_TRUE(Traces("report").empty());
  EXPECT_TRUE(clock_.Sleeps().empty());
  EXPECT_THAT(Logged(), HasSubstr("analytics disabled, skip sending features trace"));
  EXPECT_THAT(Logged(), HasSubstr("analytics disabled, skip sending report trace"));
  EXPECT_TRUE(Strings("SELECT record::text FROM connections").empty());
}

TEST_F(RoutineTest, AFailingCollectorIsTriedRetryLimitPlusOneTimesPerTrace) {
  // The fault has to last for all six sends, three for each trace, hence a times of -1 and not a
  // number that runs out.
  Collectors::Ctl({{"cmd", "traces.fault"}, {"path", "/traces"}, {"status", 503}, {"times", -1}});
  Make(2).SendMetrics(pellix::Context::Background());
  // Refused payloads are recorded as well, so the number of payloads is the number of tries: one
  // plus two retries.
  EXPECT_EQ(Traces("features").size(), 3u);
  EXPECT_EQ(Traces("report").size(), 3u);
  EXPECT_THAT(Logged(), HasSubstr("send features metric err: sent trace was not accepted, status code: 503"));
  EXPECT_THAT(Logged(), HasSubstr("send report metric err: sent trace was not accepted, status code: 503"));
}

}  // namespace
}  // namespace tavix::analytics

namespace tavix::analytics {
namespace {

// The pool statistics: disks by place per pool, hot spares and free disks left out.
TEST(StoragePoolStats, DisksByPlaceAndRaidLevel) {
  pkg::storage::Storage s;
  s.pools.resize(3);
  s.pools[0].id = "p1";
  s.pools[0].prefer_level = "raid5";
  s.pools[1].id = "p2";
  s.pools[2].id = "p3";
  s.pools[2].prefer_level = "raid1";
  auto disk = [](std::string pool, std::string location, bool spare = false) {
    pkg::storage::Disk d;
    d.pool_id = std::move(pool);
    d.location = std::move(location);
    d.is_global_hot_spare = spare;
    return d;
  };
  // Of the six p1 disks five count: "" and "main" are the console, "exp-1" and "exp-3" their
  // enclosures and "cage" is other. The hot spare is skipped, and the disk without a pool belongs
  // to none.
  s.disks = {disk("p1", ""), disk("p1", "main"), disk("p1", "exp-1"), disk("p1", "exp-3"), disk("p1", "cage"),
             disk("p1", "", true), disk("", ""), disk("p2", "exp-2")};
  const auto got = StoragePoolStatsOf(s);
  EXPECT_EQ(got.pool_count, 3);
  ASSERT_EQ(got.pools.size(), 3u);
  EXPECT_EQ(got.pools[0].raid_type, "raid5");
  EXPECT_EQ(got.pools[0].disk_count, 5);
  // enclosure2 appears with 0 because the console and the first two enclosures are preset;
  // enclosure3 exists only because a disk is there.
  const std::map<std::string, std::int64_t> p1{{"console", 2}, {"enclosure1", 1}, {"enclosure2", 0}, {"enclosure3", 1}, {"other", 1}};
  EXPECT_EQ(got.pools[0].location.counts, p1);
  EXPECT_EQ(got.pools[1].raid_type, "other");
  EXPECT_EQ(got.pools[1].disk_count, 1);
  const std::map<std::string, std::int64_t> none{{"console", 0}, {"enclosure1", 0}, {"enclosure2", 0}};
  EXPECT_EQ(got.pools[2].disk_count, 0);
  EXPECT_EQ(got.pools[2].location.counts, none);
}

}  // namespace
}  // namespace tavix::analytics

namespace tavix::analytics {
namespace {

// The ACL jobs of one drive in pool "p1", whose error lists lie below a folder of the test.
class ACLJobStatsTest : public RoutineTest {
 protected:
  void SetUp() override {
    RoutineTest::SetUp();
    // Must follow the base SetUp, which empties shared_drives. The pool "p1" of this drive is what
    // the routine passes to acl_error_list_path.
    Exec("INSERT INTO shared_drives (id, name, quota, storage_pool_id) VALUES ($1::uuid, 'team', 5, 'p1')", std::string(kDrive));
  }
  // A job finished `hours_ago` before the report's noon.
  void Job(std::string_view code, std::string_view list, int hours_ago = 1) {
    // The counter gives each job of a test its own id.
    const std::string id = fmt::format("a0000000-0000-4000-8000-{:012}", ++jobs_);
    // The status is 'failed' for every job, so only the code and the list path decide whether a
    // job counts as having an error. An hours_ago of 30 sets finished_at to 06:00 on the 18th.
    Exec("INSERT INTO acl_jobs (id, type, drive_id, status, error_code, error_list_path, finished_at) "
         "VALUES ($1::uuid, 'update', $2::uuid, 'failed', $3, $4, to_timestamp($5::bigint))",
         id, std::string(kDrive), std::string(code), std::string(list), std::to_string(kNoon - hours_ago * 3600));
  }
  // The path callback keeps a pointer to the fixture, so the routine must not outlive the test;
  // the domain figures are copied into theirs.
  Routine MakeWithLists(std::pair<int, bool> trusted = {0, false}) {
    return Make(0, [this, trusted](RoutineOptions& o) {
      o.acl_error_list_path = [this](std::string_view pool, std::string_view rel) {
        // Resolves a job's relative path below the pool's folder: "a/errors.csv" in p1 becomes
        // p1/a/errors.csv under the test's directory.
        return pellix::path::JoinBeneath((dir_ / std::string(pool)).string(), rel);
      };
      o.trusted_domains = [trusted](const pellix::Context&) { return trusted; };
    });
  }
  json::object Report(Routine r) { return r.Report(pellix::Context::Background()); }

  static constexpr std::string_view kDrive = "d0000000-0000-4000-8000-000000000001";
  pellix::testing::TempDir dir_{"acl-lists"};
  int jobs_ = 0;
};

TEST_F(ACLJobStatsTest, JobsAndTheirRecentListsAreCountedByCode) {
  // The writer's form: a byte-order mark, then cells quoted when they hold commas, quotes
  // or line breaks.
  dir_.Write("p1/a/errors.csv",
             "\xEF\xBB\xBF" "Drive,Path,Code,Reason,Details\n"
             "team,\"/x, \"\"quoted\"\"\nand broken\",ACL_NO_SPACE,full,\n"
             "team,/y,ACL_NO_SPACE,full,\r\n"
             "team,/z,ACL_INTERNAL,oops,\n"
             "team,/short\n"
             "team,/empty,,none,\n");
  dir_.Write("p1/b/errors.csv", "Drive,Path,Reason\nteam,/x,full\n");    // no Code column
  dir_.Write("p1/old/errors.csv", "Code\nACL_NO_SPACE\n");                // finished too long ago
  // The header takes 5 bytes and the filler the rest of 10485760, which tests the lower edge of
  // gte_10mb: counted by size but not read.
  dir_.Write("p1/big/errors.csv", "Code\n" + std::string(10485760 - 5, 'x'));  // 10 MiB exactly
  // At 20005 bytes it falls in lt_1mb. The blank lines give no records, so it adds no codes and,
  // unlike b, no error.
  dir_.Write("p1/mid/errors.csv", "Code\n" + std::string(20000, '\n'));  // rows without codes
  dir_.Write("outside.csv", "Code\nACL_WORM_RETENTION\n");
  std::filesystem::create_directories(dir_ / "p1/link");
  // The link lies inside the pool but leads outside it. Had it been followed, ACL_WORM_RETENTION
  // would be 1 in the file counts.
  std::filesystem::create_symlink(dir_ / "outside.csv", dir_ / "p1/link/errors.csv");
  Job("ACL_NO_SPACE", "a/errors.csv");
  Job("ACL_NO_SPACE", "");
  Job("", "b/errors.csv");
  // Finished 30 hours ago: the job and its code still count, but its list is outside the 24 hour
  // window.
  Job("ACL_SOMETHING_NEW", "old/errors.csv", 30);
  Job("", "big/errors.csv");
  Job("ACL_INTERNAL", "mid/errors.csv", 23);
  Job("", "link/errors.csv");
  Job("", "missing/errors.csv");
  Job("", "");  // no error at all

  auto report = Report(MakeWithLists({3, true}));
  ASSERT_TRUE(report.contains("acl_job_errors")) << Logged();
  // Of nine jobs the last has neither code nor list, leaving 8 with errors; the second has no list
  // either, leaving 7. The file codes come from list a alone, whose short row and empty cell add
  // nothing. A code outside the five preset ones gets its own key.
  const json::object want{
      {"jobs_with_errors", 8},
      {"jobs_with_error_list", 7},
      {"code_counts", {{"ACL_NAME_COLLISION", 0}, {"ACL_NO_SPACE", 2}, {"ACL_BACKEND_UNAVAILABLE", 0}, {"ACL_WORM_RETENTION", 0},
                       {"ACL_INTERNAL", 1}, {"ACL_SOMETHING_NEW", 1}}},
      // a, b, big and mid; the old list, the link and the missing file are not examined.
      {"lists_scanned_24h", 4},
      {"file_code_counts_24h", {{"ACL_NAME_COLLISION", 0}, {"ACL_NO_SPACE", 2}, {"ACL_BACKEND_UNAVAILABLE", 0},
                                {"ACL_WORM_RETENTION", 0}, {"ACL_INTERNAL", 1}}},
      {"list_size_dist_24h", {{"lt_10kb", 2}, {"lt_1mb", 1}, {"lt_10mb", 0}, {"gte_10mb", 1}}}};
  EXPECT_EQ(report.at("acl_job_errors"), json::value(want)) << json::serialize(report.at("acl_job_errors"));
  EXPECT_EQ(report.at("trusted_domain_count"), 3);
  // A list without the column is logged but still counts as scanned and in the size distribution.
  EXPECT_THAT(Logged(), HasSubstr("acl error list stats: read " + (dir_ / "p1/b/errors.csv").string() + ": no Code column"));
  EXPECT_THAT(Logged(), HasSubstr("acl_job_errors=true"));
}

TEST_F(ACLJobStatsTest, NoJobsGiveThePresetKeysAndNoDomainCountIsLeftOut) {
  auto report = Report(MakeWithLists({0, false}));
  ASSERT_TRUE(report.contains("acl_job_errors"));
  const auto& a = report.at("acl_job_errors").as_object();
  EXPECT_EQ(a.at("jobs_with_errors"), 0);
  EXPECT_EQ(a.at("code_counts").as_object().size(), 5u);
  EXPECT_EQ(a.at("list_size_dist_24h").as_object().size(), 4u);
  // The flag decides, not the number: a count that is not known is left out instead of being sent
  // as 0.
  EXPECT_FALSE(report.contains("trusted_domain_count"));
  // A console joined to no domain still reports the count it knows.
  EXPECT_EQ(Report(MakeWithLists({0, true})).at("trusted_domain_count"), 0);
}

TEST_F(ACLJobStatsTest, AJobTableThatCannotBeReadLeavesTheStatisticOut) {
  Exec("ALTER TABLE acl_jobs RENAME TO acl_jobs_gone");
  auto report = Report(MakeWithLists({2, true}));
  // Restored before the checks so that later tests find the table again.
  Exec("ALTER TABLE acl_jobs_gone RENAME TO acl_jobs");
  // The key is missing altogether, unlike the plain counts, which are sent as -1 when their query
  // fails.
  EXPECT_FALSE(report.contains("acl_job_errors"));
  EXPECT_EQ(report.at("trusted_domain_count"), 2) << "the other statistics are still sent";
  EXPECT_THAT(Logged(), HasSubstr("collect acl job error stats failed: scan acl job errors: "));
  EXPECT_THAT(Logged(), HasSubstr("acl_job_errors=false"));
}

}  // namespace
}  // namespace tavix::analytics
