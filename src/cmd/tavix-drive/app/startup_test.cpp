/*
 * Tests the id assignment and the connection limits of the start-up against a real PostgreSQL
 * database. Each test gets its own directory and database from the fixture, and Make builds an
 * application over them. Calling Make twice in one test therefore acts like a restart on the same
 * stored data.
 */
#include "cmd/tavix-drive/app/startup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/app/settings.h"
#include "internal/migration/embedded.h"
#include "pellix/testing/pgtest.h"

namespace tavix::cmd {
namespace {

namespace app = brevane::application;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/tavix-startup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = pellix::testing::TestDatabase::Create("startup");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An initialised application over the test database.
  std::shared_ptr<app::Application> Make() {
    auto pg = app::testing::DsnPairs(db_->dsn());
    auto path = dir_ / "config.json";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Create reads it. Doubled braces are literal ones for fmt.
    std::ofstream(path) << fmt::format(
        R"({{"log": {{"folder": "{}"}}, "database": {{"hostname": "{}", "port": {}, "username": "{}", "db": "{}"}}}})",
        (dir_ / "logs").string(), pg["host"], pg["port"], pg["user"], pg["dbname"]);
    auto a = app::Create(path.string(), {.migrations = migration::NumberedFiles()});
    EXPECT_TRUE(a) << a.error().message();
    (*a)->SetAppSettings(std::make_shared<Settings>());
    (*a)->Initialize();
    return *a;
  }

  // Reads the stored id directly, so that a test can compare the row with the settings view.
  pellix::Result<pellix::database::Rows> Ids(app::Application& a) {
    return a.DBService()->Query(pellix::Context::Background(), "SELECT application_id::text FROM settings");
  }

  std::filesystem::path dir_;
  std::unique_ptr<pellix::testing::TestDatabase> db_;
};

TEST_F(StartupTest, ANilIdIsReplacedOnceAndKept) {
  auto first = Make();
  EXPECT_EQ(first->Settings()->GetString("applicationId"), kNilUUID);
  InitAppID(*first);
  std::string id = first->Settings()->GetString("applicationId");
  EXPECT_NE(id, kNilUUID);
  // In the 8-4-4-4-12 layout the third group starts at index 8 + 1 + 4 + 1 = 14, and its first
  // digit is the version.
  EXPECT_EQ(id[14], '4');  // version 4
  auto rows = Ids(*first);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0][0].Text(), id);

  // The second application loads the id stored by the first; as it is no longer nil, InitAppID
  // returns without a write.
  auto second = Make();
  EXPECT_EQ(second->Settings()->GetString("applicationId"), id);
  InitAppID(*second);
  EXPECT_EQ(Ids(*second).value()[0][0].Text(), id);
}

TEST_F(StartupTest, AnEmptyOrUnreadIdIsLeftAlone) {
  auto a = Make();
  // Only the view is emptied while the row keeps the nil UUID, so any write by InitAppID would
  // show in the row.
  a->Settings()->Set("applicationId", "");
  InitAppID(*a);
  EXPECT_EQ(Ids(*a).value()[0][0].Text(), kNilUUID);
}

TEST_F(StartupTest, AMissingRowIsMadeAgainSoTheIdLasts) {
  auto a = Make();
  // Deleted after Make, so the view still holds the nil UUID and InitAppID goes ahead; its UPDATE
  // then matches no row and the INSERT has to run.
  ASSERT_TRUE(a->DBService()->Query(pellix::Context::Background(), "DELETE FROM settings"));
  InitAppID(*a);
  auto rows = Ids(*a);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0][0].Text(), a->Settings()->GetString("applicationId"));
}

TEST_F(StartupTest, ConnectionPoolLimits) {
  auto a = Make();
  SetDatabaseConnPool(*a);
  // The limits are read back from the database service, not from constants shared with the code
  // under test.
  auto stats = a->DBService()->GetStats();
  EXPECT_EQ(stats.max_open, 60);
  EXPECT_EQ(stats.max_idle, 30);
}

}  // namespace
}  // namespace tavix::cmd
