#include "internal/migration/migration.h"

#include <gtest/gtest.h>

#include "internal/migration/embedded.h"
#include "pellix/testing/pgtest.h"

namespace tavix::migration {
namespace {

using pellix::Context;
namespace db = pellix::database;

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto test_db = pellix::testing::TestDatabase::Create("migration");
    ASSERT_TRUE(test_db) << test_db.error().message();
    test_db_ = std::move(*test_db);
    auto svc = db::Open({.dsn = test_db_->dsn()});
    ASSERT_TRUE(svc) << svc.error().message();
    db_ = *svc;
  }

  bool ColumnExists(const char* table, const char* column) {
    auto r = db_->Query(ctx_, "SELECT count(*) FROM information_schema.columns WHERE table_name = $1 AND column_name = $2",
                        table, column);
    EXPECT_TRUE(r) << r.error().message();
    return r && *(*r)[0][0].Int() == 1;
  }

  db::Migrator Latest() {
    auto all = Numbered();
    EXPECT_TRUE(all) << all.error().message();
    return db::Migrator(db_, all.value_or(std::vector<db::Migration>{}), LatestVersion(), nullptr);
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<pellix::testing::TestDatabase> test_db_;
  std::shared_ptr<db::Service> db_;
};

TEST_F(MigrationTest, BuiltInMigrationsGoUpAndDownCleanly) {
  ASSERT_GE(LatestVersion(), 3);
  auto m = Latest();
  ASSERT_TRUE(m.EnsureMigrations(ctx_));
  auto row = db_->Query(ctx_, "SELECT application_id::text, invoked FROM settings");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->size(), 1u);  // the row exists from the first migration on
  EXPECT_EQ((*row)[0][0].Text(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(*(*row)[0][1].Bool());

  ASSERT_TRUE(m.Migrate(ctx_, 0));
  auto tables = db_->Query(ctx_, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename <> 'schema_migrations'");
  ASSERT_TRUE(tables);
  EXPECT_EQ(*(*tables)[0][0].Int(), 0);
  ASSERT_TRUE(m.EnsureMigrations(ctx_));
}

TEST_F(MigrationTest, StagingIsRepeatSafeOnAMigratedDatabase) {
  auto m = Latest();
  ASSERT_TRUE(m.EnsureMigrations(ctx_));
  ASSERT_TRUE(db_->Acquire(ctx_)->ExecScript(
      "ALTER TABLE remote_backup_tasks DROP COLUMN storage_usage;"
      "ALTER TABLE m365_backup_tasks DROP COLUMN local_deleted_at"));
  for (int run = 0; run < 2; ++run) {
    auto st = ApplyStaging(*db_, ctx_);
    ASSERT_TRUE(st) << st.error().message();
  }
  EXPECT_TRUE(ColumnExists("remote_backup_tasks", "storage_usage"));
  EXPECT_TRUE(ColumnExists("m365_task_service_cloud_backup_states", "storage_usage"));
  EXPECT_TRUE(ColumnExists("m365_task_service_cloud_backup_states", "data_deleting_at"));
  EXPECT_TRUE(ColumnExists("m365_backup_tasks", "local_deleted_at"));
  EXPECT_TRUE(ColumnExists("m365_backup_tasks", "xqs_data_deleting_at"));
}

TEST_F(MigrationTest, StagingFailureNamesTheScriptAndLeavesNothingBehind) {
  // Only the first script's table exists: the second script fails.
  ASSERT_TRUE(db_->Acquire(ctx_)->ExecScript("CREATE TABLE remote_backup_tasks (id int)"));
  auto st = ApplyStaging(*db_, ctx_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("apply staging/release-4.4.x-0002-m365-cloud-backup-states-storage-usage.sql: "),
            std::string::npos)
      << st.error().message();
  EXPECT_FALSE(ColumnExists("remote_backup_tasks", "storage_usage"));
}

TEST(StagingFilesTest, OnlySqlScriptsRunInNameOrder) {
  bool readme = false;
  for (const auto& f : StagingFiles()) readme |= f.name == "README.md";
  EXPECT_TRUE(readme);  // shipped beside the scripts

  auto test_db = pellix::testing::TestDatabase::Create("staging_order");
  ASSERT_TRUE(test_db) << test_db.error().message();
  auto svc = db::Open({.dsn = (*test_db)->dsn()});
  ASSERT_TRUE(svc);
  const db::MigrationFile files[] = {
      {"b-0002.sql", "ALTER TABLE t ADD COLUMN IF NOT EXISTS b int;"},
      {"notes.md", "this is not SQL"},
      {"a-0001.sql", "CREATE TABLE IF NOT EXISTS t (a int);"},
  };
  auto st = ApplyScripts(**svc, Context::Background(), files);
  EXPECT_TRUE(st) << st.error().message();
}

}  // namespace
}  // namespace tavix::migration
