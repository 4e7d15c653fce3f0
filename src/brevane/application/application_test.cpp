/*
 * Exercises the application object end to end: a fixture gives each test its own temporary folder
 * and test database, writes a config.json pointing at both, and builds an application from it. The
 * tests then call Initialize or Start and judge the outcome by getters, database contents and the
 * log files written under the folder. Paths that end the process run as death tests. The last
 * tests need no database: they check how a manifest is derived and serialized, and how a missing
 * configuration file is reported.
 */
#include "brevane/application/application.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <fstream>
#include <sstream>

#include "brevane/application/test_util.h"
#include "pellix/testing/pgtest.h"

namespace brevane::application {
namespace {

namespace db = pellix::database;

// Two versions, so that a target of 1 can be told apart from the default of the newest. Version 1
// also inserts the row that TestSettings reads, so the settings view has real values once
// migration has run.
const db::MigrationFile kMigrations[] = {
    {"1_settings.up.sql", "CREATE TABLE app_settings (application_id text, invoked boolean NOT NULL DEFAULT false);"
                          "INSERT INTO app_settings VALUES ('id-1', true);"},
    {"1_settings.down.sql", "DROP TABLE app_settings;"},
    {"2_more.up.sql", "CREATE TABLE more (id int);"},
    {"2_more.down.sql", "DROP TABLE more;"},
};

// A settings record over the test's own table.
class TestSettings : public SettingsRecord {
 public:
  // With `fail` set, Load returns an error before it touches the database, which isolates the
  // failed-read path from any SQL problem.
  explicit TestSettings(bool fail = false) : fail_(fail) {}
  // An empty table counts as success and leaves the members at their defaults; only a failed query
  // or the forced failure is an error.
  pellix::Status Load(db::Querier& q) override {
    if (fail_) return pellix::Failf("read failed");
    PX_ASSIGN_OR_RETURN(auto rows, q.Query("SELECT application_id, invoked FROM app_settings LIMIT 1"));
    if (rows.empty()) return pellix::Ok();
    application_id = std::string(rows[0][0].Text());
    // The dereference relies on the column being NOT NULL in the migration.
    invoked = *rows[0][1].Bool();
    return pellix::Ok();
  }
  // The view gets these spellings, while the tests read other letter cases ("applicationId"), so
  // they depend on Config ignoring case.
  void Fill(Config& view) const override {
    view.Set("ApplicationID", application_id);
    view.Set("Invoked", invoked);
  }
  std::string application_id;
  bool invoked = false;

 private:
  bool fail_;
};

using testing::DsnPairs;
using testing::ReadFile;

// Owns the folder and database of one test. The configuration and the logs lie under `dir_`, so
// removing that folder in TearDown clears both.
class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent test processes from sharing a folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("app-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto test_db = pellix::testing::TestDatabase::Create("application");
    // A fatal failure here makes the framework skip the test body, so no test runs with a null
    // `db_`.
    ASSERT_TRUE(test_db) << test_db.error().message();
    db_ = std::move(*test_db);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `migration` is the raw JSON value of that section. `extra` is pasted straight after it inside
  // the outer object, so it must begin with a comma when not empty.
  std::string WriteConfig(const std::string& migration, const std::string& dialect = "postgres", const std::string& extra = "") {
    auto pg = DsnPairs(db_->dsn());
    std::string path = (dir_ / "config.json").string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // path is returned to a reader. Doubled braces are literal ones to fmt; the port goes in
    // unquoted and so is a JSON number.
    std::ofstream(path) << fmt::format(
        R"({{"log": {{"level": "info", "folder": "{}"}},
            "manifest": {{"name": "drive", "version": "1.0.0", "ui": {{"dir": "/srv/ui"}}}},
            "http": {{"internal": {{"port": 16080}}}},
            "database": {{"dialect": "{}", "hostname": "{}", "port": {}, "username": "{}", "password": "", "db": "{}"}},
            "migration": {}{}}})",
        (dir_ / "logs").string(), dialect, pg["host"], pg["port"], pg["user"], pg["dbname"], migration, extra);
    return path;
  }

  // Records a test failure and returns null when Create fails. The options only hold a span, which
  // stays valid because kMigrations has static storage.
  std::shared_ptr<Application> Make(const std::string& migration, const std::string& dialect = "postgres") {
    auto app = Create(WriteConfig(migration, dialect), {.migrations = kMigrations});
    EXPECT_TRUE(app) << app.error().message();
    return app.value_or(nullptr);
  }

  std::filesystem::path dir_;
  std::unique_ptr<pellix::testing::TestDatabase> db_;
};

// Pins the target to version 1 of the two carried, and checks that settings and database appear
// only through Initialize.
TEST_F(ApplicationTest, InitializeMigratesAndBuildsTheSettingsView) {
  auto app = Make(R"({"version": 1})");
  auto settings = std::make_shared<TestSettings>();
  app->SetAppSettings(settings);
  EXPECT_FALSE(app->Settings());
  EXPECT_EQ(app->DBService(), nullptr);
  app->Initialize();
  ASSERT_NE(app->DBService(), nullptr);
  ASSERT_NE(app->DBMigrator(), nullptr);
  auto version = app->DBMigrator()->GetVersion(pellix::Context::Background());
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version, 1);

  auto view = app->Settings();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->GetString("applicationId"), "id-1");
  EXPECT_TRUE(view->GetBool("invoked"));
  view->Set("applicationId", "id-2");  // holders share the view
  // A fresh call to Settings sees "id-2" written through the earlier copy, in yet another letter
  // case, so both refer to one document.
  EXPECT_EQ(app->Settings()->GetString("APPLICATIONID"), "id-2");

  // A second call on the same application must return normally; the logs are read after both
  // calls.
  app->Initialize();
  std::string log = ReadFile(dir_ / "logs" / "app.log");
  EXPECT_NE(log.find("Initialize framework..."), std::string::npos);
  EXPECT_NE(log.find("Application has been initialized!"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "logs" / "migrator.log").find("database migration completed: now at v1"), std::string::npos);
}

TEST_F(ApplicationTest, WithoutAVersionTheNewestMigrationIsTheTarget) {
  auto app = Make("{}");
  app->Initialize();
  EXPECT_EQ(app->DBMigrator()->target_version(), 2);
  EXPECT_FALSE(app->Settings());  // no record was given
}

// Version 7 exists only in the folder, not in kMigrations, so the table can only come from the
// file written here.
TEST_F(ApplicationTest, AFolderNamedInTheConfigurationReplacesTheBuiltInMigrations) {
  auto folder = dir_ / "migrations";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "7_only.up.sql") << "CREATE TABLE only_one (id int);";
  auto app = Make(fmt::format(R"({{"path": "{}", "version": 7}})", folder.string()));
  app->Initialize();
  // to_regclass yields NULL for an unknown table, so the query returns a plain boolean instead of
  // failing.
  auto rows = app->DBService()->Query(pellix::Context::Background(), "SELECT to_regclass('only_one') IS NOT NULL");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(*(*rows)[0][0].Bool());
}

// Unlike a database failure, a failed settings read must let Initialize return: the process lives
// on, without a view and with the reason logged.
TEST_F(ApplicationTest, AFailedSettingsReadLeavesNoView) {
  auto app = Make("{}");
  app->SetAppSettings(std::make_shared<TestSettings>(true));
  app->Initialize();
  EXPECT_FALSE(app->Settings());
  EXPECT_NE(ReadFile(dir_ / "logs" / "app.log").find("load app settings failed: read failed"), std::string::npos);
}

// EXPECT_EXIT runs its statement in a child process, so the parent survives and can read the log
// the child left on disk. The empty pattern accepts any standard error output.
TEST_F(ApplicationTest, DatabaseFailuresStopTheProcess) {
  EXPECT_EXIT(Make("{}", "mysql")->Initialize(), ::testing::ExitedWithCode(1), "");
  EXPECT_NE(ReadFile(dir_ / "logs" / "app.log").find("Initialize database failed: Unsupported Dialect"), std::string::npos);
  // Version 5 is not among the carried migrations, whose highest is 2.
  EXPECT_EXIT(Make(R"({"version": 5})")->Initialize(), ::testing::ExitedWithCode(1), "");
}

// A server whose start raises: a fault on the thread of Start.
class FaultyServer final : public Server {
 public:
  // Throws instead of returning an error Status, to reach the handling of exceptions rather than
  // that of ordinary start failures.
  pellix::Status Start() override { throw std::runtime_error("listener exploded"); }
  void Shutdown(std::chrono::nanoseconds, std::chrono::nanoseconds) override {}
};

TEST_F(ApplicationTest, AFaultInsideStartIsLoggedAndReturnedAsAFailure) {
  auto app = Make("{}");
  app->Initialize();
  app->AddHTTPServer(std::make_shared<FaultyServer>(), false);
  // Without the fault this call would block until a stop signal, so its return already shows that
  // the wait was skipped.
  pellix::Status st = app->Start();
  ASSERT_FALSE(st) << "Start must report the fault, so the process can end with a non-zero status";
  EXPECT_NE(st.error().message().find("listener exploded"), std::string::npos) << st.error().message();
  std::string log = ReadFile(dir_ / "logs" / "app.log");
  EXPECT_NE(log.find("panic: listener exploded"), std::string::npos) << log;
  EXPECT_EQ(log.find("Started!"), std::string::npos) << "the rest of Start is skipped";
}

// Everything here is read before Initialize, so these getters must work from the constructed state
// alone.
TEST_F(ApplicationTest, GettersAndManifest) {
  auto app = Make("{}");
  EXPECT_EQ(app->GetConfig("http.internal")->GetInt("port"), 16080);
  EXPECT_FALSE(app->GetConfig("nosuch"));
  EXPECT_TRUE(app->GetConfig()->Has("database.db"));
  // The error-hook flag does not select a separate logger: one topic gives one object.
  EXPECT_EQ(app->Logger("x"), app->Logger("x", false));
  EXPECT_EQ(app->GetStatus().controller_status, "BUSY");
  Manifest m = app->GetManifest();
  EXPECT_EQ(m.name, "drive");
  EXPECT_EQ(m.ui_version, "1.0.0");  // falls back to the version
  EXPECT_EQ(m.ui_dir, "/srv/ui");
  EXPECT_EQ(m.port, 16080);
}

// The adoption manager's files default to the console's fixed folder under the host root:
// a run pointed at a sandbox keeps its autolink key there, not in the host's /srv.
TEST_F(ApplicationTest, AdoptionFilesLieUnderTheHostRoot) {
  // The test never creates this folder, so the key file can only exist if Initialize made the
  // whole path.
  const auto root = dir_ / "host";
  // WriteConfig inserts this text as a format argument, so its braces are copied and not parsed a
  // second time; the doubling is for the fmt::format call here.
  auto app = Create(WriteConfig(R"({"version": 1})", "postgres",
                                fmt::format(R"(, "hostRoot": "{}", "adoption": {{"enable": true}})", root.string())),
                    {.migrations = kMigrations});
  ASSERT_TRUE(app);
  (*app)->Initialize();
  ASSERT_NE((*app)->AdoptionManager(), nullptr);
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "srv/.tavix-drive/adoption/autolink.key"));
  EXPECT_EQ(std::filesystem::file_size(root / "srv/.tavix-drive/adoption/autolink.key"), 32u);
}

// Builds two applications over the same database, one without and one with the adoption and
// firmware sections. The second finds the database already at version 1.
TEST_F(ApplicationTest, DeviceFeaturesFollowTheirSections) {
  auto plain = Create(WriteConfig(R"({"version": 1})"), {.migrations = kMigrations});
  ASSERT_TRUE(plain);
  (*plain)->Initialize();
  EXPECT_EQ((*plain)->DiscoveryManager(), nullptr);
  EXPECT_EQ((*plain)->AdoptionManager(), nullptr);
  // The firmware manager exists even without its section; the absence shows as an error from the
  // call, not as a null manager.
  auto no_client = (*plain)->FirmwareManager().Compare("1.0.0", "cam");
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error().message(), "fw client unavailable, likely due to lack of config");

  auto with = Create(WriteConfig(R"({"version": 1})", "postgres",
                                 R"(, "adoption": {"enable": true}, "firmware": {"dir": "/tmp/fw", "SKU": {"Cam": {"product": "camera"}}})"),
                     {.migrations = kMigrations});
  ASSERT_TRUE(with);
  (*with)->Initialize();
  EXPECT_NE((*with)->DiscoveryManager(), nullptr);
  EXPECT_NE((*with)->AdoptionManager(), nullptr);
  // The section spells the SKU "Cam", the call "CAM", and the message "cam": the lookup ignores
  // case. It gets as far as the entry and stops at the constraint the entry lacks.
  auto no_constraint = (*with)->FirmwareManager().Compare("1.0.0", "CAM");
  ASSERT_FALSE(no_constraint);
  EXPECT_EQ(no_constraint.error().message(), "comparing fw versions: sku[cam]: constraint not found in config");
}

TEST(ManifestTest, UiFolderIsAnchoredToTheWorkingDirectory) {
  // An empty dir gives the working directory itself, a relative one is joined to it ("ui" becomes
  // "/work/ui"), and an absolute one is kept.
  struct Case {
    const char* dir;
    const char* want;
  } cases[] = {{"", "/work"}, {"ui", "/work/ui"}, {"/abs/ui", "/abs/ui"}};
  for (const auto& c : cases) {
    // The two versions differ so that the check on "9" proves the ui's own version wins over the
    // manifest's.
    auto cfg = Config::Parse(fmt::format(R"({{"manifest": {{"ui": {{"dir": "{}", "version": "9"}}, "version": "1"}}}})", c.dir));
    Manifest m = Manifest::From(*cfg, "/work");
    EXPECT_EQ(m.ui_dir, c.want) << c.dir;
    EXPECT_EQ(m.ui_version, "9");
  }
}

// Compares serialized text, so the order of the keys is checked along with their names. The empty
// case shows that zero values are written, not left out.
TEST(ManifestTest, WireFormKeepsEveryFieldInItsPlace) {
  struct Case {
    const char* name;
    Manifest in;
    const char* want;
  } cases[] = {
      {"empty", Manifest{},
       R"({"name":"","type":"","port":0,"uiDir":"","uiCdn":"","uiIndex":"","uiVersion":"","version":"",)"
       R"("swaiVersion":0,"features":[]})"},
      {"every field",
       Manifest{.name = "drive",
                .type = "app",
                .port = 8080,
                .ui_dir = "/w/ui",
                .ui_cdn = "https://cdn",
                .ui_index = "index.html",
                .ui_version = "9",
                .version = "1.2",
                .swai_version = 3,
                .features = {"a", "b"}},
       R"({"name":"drive","type":"app","port":8080,"uiDir":"/w/ui","uiCdn":"https://cdn","uiIndex":"index.html",)"
       R"("uiVersion":"9","version":"1.2","swaiVersion":3,"features":["a","b"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(c.in)), c.want) << c.name;
  }
}

TEST(ApplicationNewTest, UnreadableConfigurationStopsWithItsReason) {
  EXPECT_FALSE(Create("/nonexistent/config.json"));
  // The anchored pattern allows nothing else on standard error. The quoted reason is the open
  // error of Config::Load, passed on without a prefix.
  EXPECT_EXIT(New("/nonexistent/config.json"), ::testing::ExitedWithCode(1),
              "^core/loadConfig: \"open /nonexistent/config.json: No such file or directory\"\n$");
}

}  // namespace
}  // namespace brevane::application
