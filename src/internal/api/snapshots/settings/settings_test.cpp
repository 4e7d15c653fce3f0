/*
 * Runs the settings and overview routes end to end: requests pass through a real router into a
 * snapshot manager working on a migrated test database. The fixture seeds three users and one
 * shared drive, and keeps the database rows, the fake path lookups and the fake identity service
 * in step. Most requests and expected answers come from run files, after which the tests query the
 * tables for what was really stored. The parsing of the schedule's day counts is tested on its
 * own, without the fixture.
 */
#include "internal/snapshot/testing/quiet_deps.h"
#include "internal/api/snapshots/settings/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/api/apitest/apitest.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/facts_test.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::snapshots::settings {
namespace {

using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// The settings and overview routes over a migrated database and a real snapshot manager
// (no configuration service: no snapshot is taken or removed here).
class SettingsRoutes : public model::modeltest::MigratedTest {
 protected:
  // The order matters: the tables are emptied before users are added, and the path lookups are
  // installed before the manager and routes are built on them.
  void SetUp() override {
    MigratedTest::SetUp();
    // Rows that point to drives, users or policies go before the rows they point to, so the script
    // does not rely on cascading deletes.
    ExecScript(
        "DELETE FROM shared_drive_snapshot_runs; DELETE FROM shared_drive_snapshots; "
        "DELETE FROM shared_drive_snapshot_settings; DELETE FROM shared_drives; "
        "DELETE FROM personal_drive_snapshot_runs; DELETE FROM personal_drive_snapshots; "
        "DELETE FROM personal_drive_snapshot_settings; DELETE FROM groups_users; DELETE FROM users; DELETE FROM policies;");
    // Drive paths resolve below the temporary directory instead of the machine's real root.
    tvpath::SetHostRoot(root_.path().string());
    tvpath::InitMultiPool(lookups_, [] { return pellix::Result<std::string>(std::string("p1")); });
    boss_ = User("boss", 100, "Bo", "Ss");
    ann_ = User("ann", 100, "Ann", "Lee");
    // The quota of 0 leaves zed without a personal drive, which the Overviews test relies on when
    // it counts two users.
    zed_ = User("zed", 0, "Zed", "Zero");
    // Membership in the manager group is what makes boss a manager; ann and zed stay ordinary
    // users.
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(boss_));
    team_ = tvorm::NewUuid();
    Exec("INSERT INTO shared_drives (id, quota, name, storage_pool_id) VALUES ($1::uuid, 0, 'Team', 'p1')", S(team_));
    // The path lookup has to agree with the row inserted above, since the routes consult both.
    lookups_->shared["Team"] = {"p1", "Team"};
    lookups_->shared["Gone"] = {"p1", "Gone"};  // a path lookup without a drive row

    // Small, fixed limits make the overview's results predictable: 1 past day and 2 future days by
    // default, at most 7 and 60, and a busy-day threshold of 1.
    snapshot::ManagerDeps md{.db = Db(),
                             .logger = pellix::logger::Discard(),
                             .cron = cron::New(pellix::logger::Discard()),
                             .system = std::make_shared<snapshot::testing::SetUpSystem>(),
                             .pools = std::make_shared<snapshot::testing::OneProvisionedPool>(),
                             .cleaner = snapshot::cleaner::NewResourceCleaner(Db(), nullptr, pellix::logger::Discard()),
                             .storage_kind = "btrfs",
                             .config = {.sched_overview_max_past = 7,
                                        .sched_overview_max_future = 60,
                                        .sched_overview_past = 1,
                                        .sched_overview_future = 2,
                                        .sched_busy_day_threshold = 1}};
    // Sends the manager's pool questions to the same fake lookups the path helpers use, so both
    // place a drive in the same pool.
    md.pool_of = [this](bool personal, const std::string& name) -> pellix::Result<std::string> {
      return personal ? lookups_->GetStoragePoolIDByPersonalDriveUsername(name)
                      : lookups_->GetStoragePoolIDBySharedDriveName(name);
    };
    ::tavix::snapshot::snapshottest::QuietCollaborators(md);
    // md is moved from here, so changes to the manager's collaborators belong above this line.
    manager_ = std::make_shared<snapshot::Manager>(std::move(md));
    auto d = std::make_shared<Deps>();
    d->log = pellix::logger::Discard();
    d->db = Db();
    d->snapshots = manager_;
    // Looks into identity_ at the time of the call, so a test that erases a user changes the
    // answer without rebuilding the routes.
    d->identity_user = [this](std::string_view id) -> pellix::Result<model::TavosUser> {
      if (identity_down_) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "identity service down"));
      auto it = identity_.find(std::string(id));
      if (it == identity_.end()) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "user not found"));
      return it->second;
    };
    // identity_ is keyed by the id's text, while the routes expect a map keyed by Uuid, so the
    // users are filed again under their own id.
    d->identity_users = [this]() -> pellix::Result<std::map<Uuid, model::TavosUser>> {
      std::map<Uuid, model::TavosUser> out;
      for (const auto& [id, u] : identity_) out[u.id] = u;
      return out;
    };
    // Deps::Check requires a reporter, so an empty function would not pass; the events themselves
    // are tested in report_test.cpp.
    d->report = [](model::SysEvent, std::unique_ptr<const sysevent::Message>) {};  // nobody looks
    auto router = pellix::http::router::New("");
    auto api = router->SubRouter("/api");
    // Registers the rows by method. A row with a method other than these four would be left out
    // without an error, so a new method needs a line here.
    for (auto& r : Routes(d)) {
      if (r.api.method == "GET") api->GET(r.api.path, r.api.handler);
      if (r.api.method == "PUT") api->PUT(r.api.path, r.api.handler);
      if (r.api.method == "PATCH") api->PATCH(r.api.path, r.api.handler);
      if (r.api.method == "DELETE") api->DELETE(r.api.path, r.api.handler);
    }
    router_ = router;
  }
  // The host root is set through a free function and outlives the fixture, so it is put back for
  // the tests that follow.
  void TearDown() override {
    manager_.reset();
    tvpath::SetHostRoot("/");
  }

  // Creates a user everywhere the routes look: a policy of the same name that carries the quota,
  // the user row, the pool lookup and the identity record. Leaving one out would make the sources
  // disagree about the user.
  Uuid User(const std::string& name, int quota, const std::string& first, const std::string& last) {
    const auto policy = tvorm::NewUuid(), id = tvorm::NewUuid();
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable) VALUES ($1::uuid, $2, $3, 'p1', true)", S(policy),
         name, quota);
    Exec("INSERT INTO users (id, created_at, updated_at, username, applied_policy_id) VALUES ($1::uuid, now(), now(), $2, "
         "$3::uuid)",
         S(id), name, S(policy));
    lookups_->users[name] = "p1";
    identity_[S(id)] = model::TavosUser{.id = id, .username = name, .first_name = first, .last_name = last};
    return id;
  }
  // Values for the run files, whose ids are new on each run. "nobody" is a well-formed id that the
  // fixture gives to no user, for requests about an unknown one.
  std::map<std::string, std::string> Vars() const {
    return {{"boss", S(boss_)}, {"ann", S(ann_)}, {"zed", S(zed_)}, {"team", S(team_)},
            {"nobody", "20000000-0000-4000-8000-00000000beef"}};
  }
  // Plays a run file against the router. Failures are added without stopping, so one run shows all
  // the mismatches that were returned.
  void RunFile(const std::string& file) {
    for (const auto& f : apitest::RunFileOf(std::filesystem::path(TAVIX_API_TESTDATA) / "snapshot-settings", file, Vars(),
                                            router_->Router()->AsHandler())) {
      ADD_FAILURE() << f;
    }
  }
  std::vector<std::string> Column(const std::string& sql) { return Strings(sql); }

  pellix::testing::TempDir root_{"snapsettings"};
  std::shared_ptr<tvpath::tvpathtest::FakeLookups> lookups_ = std::make_shared<tvpath::tvpathtest::FakeLookups>();
  // The fake identity service's users by id text, kept apart from the users table so that a test
  // can make the two differ.
  std::map<std::string, model::TavosUser> identity_;
  bool identity_down_ = false;
  Uuid boss_{}, ann_{}, zed_{}, team_{};
  std::shared_ptr<snapshot::Manager> manager_;
  std::shared_ptr<pellix::http::router::H> router_;
};

// The run file's steps build on each other, so the row checked at the end is the result of the
// whole sequence.
TEST_F(SettingsRoutes, PersonalDrives) {
  RunFile("personal.txt");
  // What the last change stored for ann: the schedule replaced whole by the PATCH.
  EXPECT_EQ(Column("SELECT concat_ws('|', schedule_interval, schedule_weekdays, schedule_first_run_time, "
                   "schedule_enable::text, max_snapshots, paused::text) FROM personal_drive_snapshot_settings s JOIN users u ON u.id = s.user_id "
                   "WHERE u.username = 'ann'"),
            std::vector<std::string>{"60|||false|128|false"});
}

TEST_F(SettingsRoutes, PersonalReplaceGivesNewIdAndClearsPause) {
  // Seeds a paused setting with a known id and a limit of 5, so that a replacement can be told
  // from an update in place.
  Exec("INSERT INTO personal_drive_snapshot_settings (id, created_at, updated_at, schedule_interval, schedule_weekdays, "
       "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, max_snapshots, "
       "user_id) VALUES ('50000000-0000-4000-8000-000000000001', now(), now(), 60, '*', '', '00:00', '23:59', false, true, "
       "5, $1::uuid)",
       S(ann_));
  RunFile("replace.txt");
  auto rows = Column("SELECT concat_ws('|', id, paused::text, max_snapshots) FROM personal_drive_snapshot_settings");
  ASSERT_EQ(rows.size(), 1u);
  // An id's text is 36 characters long: the first 36 must differ from the seeded id, and the rest
  // must read "|false|7", meaning no longer paused and with the new limit.
  EXPECT_NE(rows[0].substr(0, 36), "50000000-0000-4000-8000-000000000001");
  EXPECT_EQ(rows[0].substr(36), "|false|7");
  // Continues from the replaced row and expects the table to end up empty.
  RunFile("remove.txt");
  EXPECT_TRUE(Column("SELECT id::text FROM personal_drive_snapshot_settings").empty());
}

TEST_F(SettingsRoutes, SharedDrives) {
  RunFile("shared.txt");
  // The run file has to leave no setting behind, so the query returns no rows at all.
  EXPECT_EQ(Column("SELECT concat_ws('|', schedule_interval, max_snapshots) FROM shared_drive_snapshot_settings"),
            std::vector<std::string>{});
}

TEST_F(SettingsRoutes, Overviews) {
  // Written straight to the table rather than through the PUT route, so the overviews are tested
  // apart from the upsert path.
  Exec("INSERT INTO shared_drive_snapshot_settings (id, created_at, updated_at, schedule_interval, schedule_weekdays, "
       "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, max_snapshots, "
       "shared_drive_id) VALUES (gen_random_uuid(), now(), now(), 60, '*', '', '00:00', '23:59', false, false, 4, $1::uuid)",
       S(team_));
  // ann is no longer known to the identity service.
  identity_.erase(S(ann_));
  RunFile("overviews.txt");

  // The identity service's names fill the personal summaries; a user it no longer knows
  // keeps the local name and has none of its own. Quota 0 has no personal drive.
  auto r = pellix::http::httptest::NewRequest("GET", "/api/v1/systems/snapshot", "");
  r.headers.Add("X-UserId", S(boss_));
  // Takes the signed-in user from the header, so the header must be set first.
  apitest::SignInFromHeader(r);
  pellix::http::httptest::ResponseRecorder w;
  router_->Router()->AsHandler()(w, r);
  ASSERT_EQ(w.code(), 200) << w.body();
  auto body = boost::json::parse(w.body()).as_object();
  // Collected by user id because the test does not depend on the order of the summaries.
  std::map<std::string, boost::json::value> users;
  for (const auto& p : body.at("data").at("personal").as_array()) {
    const auto& u = p.at("user").as_object();
    users[std::string(u.at("id").as_string())] = u;
  }
  // boss and ann; the body is printed on a mismatch, since the count alone would not tell who is
  // missing or extra.
  ASSERT_EQ(users.size(), 2u) << w.body();
  // JSON objects compare equal whatever the order of their keys, but an additional or missing
  // field fails the test.
  EXPECT_EQ(users.at(S(boss_)), boost::json::parse(R"({"id":")" + S(boss_) +
                                                   R"(","username":"boss","firstName":"Bo","lastName":"Ss"})"));
  EXPECT_EQ(users.at(S(ann_)),
            boost::json::parse(R"({"id":")" + S(ann_) + R"(","username":"ann","firstName":"","lastName":""})"));
  const auto& shared = body.at("data").at("shared").as_array();
  // "Gone" has a path lookup but no row in shared_drives, so Team is the single shared drive
  // listed.
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].at("sharedDrive").at("name"), "Team");
}

// Covers both ends of the range: 0 and 2147483646 pass, while -1 and 2147483647, the largest
// 32-bit int, are out of range. An absent parameter stays nullopt, but one that is present and
// empty is an error.
TEST(ScheduleParams, Counts) {
  struct Case {
    std::map<std::string, std::string> params;
    std::optional<int> past, future;
    std::string error;  // empty: valid
  } cases[] = {
      {{}, std::nullopt, std::nullopt, ""},
      {{{"pastDays", "0"}, {"futureDays", "2147483646"}}, 0, 2147483646, ""},
      {{{"pastDays", "5"}}, 5, std::nullopt, ""},
      {{{"pastDays", "-1"}}, {}, {}, "past days: value out of range"},
      {{{"futureDays", "2147483647"}}, {}, {}, "future days: value out of range"},
      {{{"futureDays", "x1"}}, {}, {}, "future days: "},
      {{{"futureDays", ""}}, {}, {}, "future days: "},
      // The past-day count is checked first.
      {{{"pastDays", "-1"}, {"futureDays", "x"}}, {}, {}, "past days: value out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseScheduleParams(c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->past_days, c.past);
      EXPECT_EQ(got->future_days, c.future);
    } else {
      ASSERT_FALSE(got);
      // Compared as a prefix: "future days: " fixes which parameter is blamed and leaves the
      // wording of the number parser open.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace tavix::api::snapshots::settings
