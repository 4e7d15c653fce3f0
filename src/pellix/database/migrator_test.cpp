/*
 * Checks the parsing of migration files without a database, and the moves between versions against
 * a PostgreSQL database the fixture creates in SetUp. The database tests share one small set of
 * scripts and look at both the recorded version and the tables themselves, so a version that moved
 * without its script, or the other way round, shows up. Several of them build a second Migrator or
 * edit the version row by hand to set up a state that a plain upgrade does not reach.
 */
#include "pellix/database/migrator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pellix/testing/pgtest.h"
#include "pellix/testing/temp_dir.h"

namespace pellix::database {
namespace {

// Version 3 is absent, so it serves as the unknown version and makes the step from 4 down to 2
// cross a gap. Version 4 alters the table made by 2, so running them out of order fails.
const MigrationFile kFiles[] = {
    {"1_one.up.sql", "CREATE TABLE one (id int);"},
    {"1_one.down.sql", "DROP TABLE one;"},
    {"2_two.up.sql", "CREATE TABLE two (id int); INSERT INTO two VALUES (2);"},
    {"2_two.down.sql", "DROP TABLE two;"},
    {"4_four.up.sql", "ALTER TABLE two ADD COLUMN four int;"},
    {"4_four.down.sql", "ALTER TABLE two DROP COLUMN four;"},
    {"README.md", "not a migration"},
};

class MigratorTest : public pellix::testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    auto db = pellix::testing::TestDatabase::Create("migrator");
    ASSERT_TRUE(db) << db.error().message();
    testdb_ = std::move(*db);
    auto svc = Open({.dsn = testdb_->dsn()});
    ASSERT_TRUE(svc) << svc.error().message();
    db_ = *svc;
    auto parsed = ParseMigrations(kFiles);
    ASSERT_TRUE(parsed) << parsed.error().message();
    migrations_ = *parsed;
  }

  Migrator::Version At(Migrator& m) {
    auto v = m.GetVersion(ctx_);
    EXPECT_TRUE(v) << v.error().message();
    // After a failed read this value matches no version a test expects, so the comparisons fail
    // too instead of reading an empty result.
    return v.value_or(Migrator::Version{-1, true});
  }

  bool TableExists(const char* name) {
    // to_regclass gives NULL for a name that does not exist instead of raising an error, so a
    // missing table is an ordinary false.
    auto r = db_->Query(ctx_, "SELECT to_regclass($1) IS NOT NULL", name);
    return r && *(*r)[0][0].Bool();
  }

  Context ctx_ = Context::Background();
  // Declared before db_ because members are destroyed in reverse order: the fixture lets go of the
  // service before the database it is connected to.
  std::unique_ptr<pellix::testing::TestDatabase> testdb_;
  std::shared_ptr<Service> db_;
  std::vector<Migration> migrations_;
};

TEST(MigrationFilesTest, PairsFilesAndRejectsDuplicates) {
  auto parsed = ParseMigrations(kFiles);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[2].version, 4);
  EXPECT_EQ((*parsed)[2].title, "four");

  // Both prefixes parse to 3, so the zero-padded name collides with the plain one although the
  // strings differ.
  const MigrationFile twice[] = {{"000003_a.up.sql", "x"}, {"3_a.up.sql", "y"}};
  EXPECT_FALSE(ParseMigrations(twice));
  const MigrationFile down_only[] = {{"3_a.down.sql", "x"}};
  EXPECT_FALSE(ParseMigrations(down_only));
}

TEST(MigrationFilesTest, LoadsAFolder) {
  std::filesystem::path dir;
  {
    pellix::testing::TempDir tmp("migrations");
    dir = tmp.path();
    tmp.Write("000001_x.up.sql", "SELECT 1;");
    tmp.Write("000001_x.down.sql", "SELECT 2;");
    auto loaded = LoadMigrations(dir);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].up, "SELECT 1;");
  }
  // The folder went away with tmp at the end of the scope; only its path is left, and listing it
  // must be an error, not an empty list.
  EXPECT_FALSE(LoadMigrations(dir));
}

TEST_F(MigratorTest, UpNoChangeAndDown) {
  Migrator m(db_, migrations_, 4, nullptr);
  EXPECT_EQ(At(m).version, 0);
  ASSERT_TRUE(m.EnsureMigrations(ctx_));
  EXPECT_EQ(At(m).version, 4);
  EXPECT_FALSE(At(m).dirty);
  EXPECT_TRUE(TableExists("two"));

  ASSERT_TRUE(m.EnsureMigrations(ctx_));  // already there
  auto again = m.Migrate(ctx_, 4);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kNoChange));

  // A lower target on the same database makes EnsureMigrations downgrade: 4 is undone first, then
  // 2, which drops the table.
  Migrator down(db_, migrations_, 1, nullptr);
  ASSERT_TRUE(down.EnsureMigrations(ctx_));
  EXPECT_EQ(At(down).version, 1);
  EXPECT_FALSE(TableExists("two"));
  EXPECT_TRUE(TableExists("one"));

  ASSERT_TRUE(down.Migrate(ctx_, 0));
  EXPECT_EQ(At(down).version, 0);
  EXPECT_FALSE(TableExists("one"));

  // The database is at 0 here, so 3 would be an upgrade; it is refused before any script runs
  // rather than stopping at 2.
  auto unknown = down.Migrate(ctx_, 3);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), kUnknownVersion));
}

TEST_F(MigratorTest, DirtyVersionIsRunAgainFromTheVersionBeforeIt) {
  Migrator m(db_, migrations_, 4, nullptr);
  ASSERT_TRUE(m.Migrate(ctx_, 1));
  // An older runner died half-way through version 2: its table exists, its row does not.
  ASSERT_TRUE(db_->Acquire(ctx_)->ExecScript(
      "CREATE TABLE two (id int); UPDATE schema_migrations SET version = 2, dirty = true"));
  ASSERT_FALSE(m.EnsureMigrations(ctx_));  // version 2 runs again and meets its own table
  EXPECT_EQ(At(m).version, 1);
  EXPECT_FALSE(At(m).dirty);

  ASSERT_TRUE(db_->Acquire(ctx_)->ExecScript("DROP TABLE two; UPDATE schema_migrations SET version = 2, dirty = true"));
  // With the leftover table gone, the version is forced back to 1 and both 2 and 4 run.
  ASSERT_TRUE(m.EnsureMigrations(ctx_));
  EXPECT_EQ(At(m).version, 4);
  auto rows = db_->Query(ctx_, "SELECT count(*) FROM two");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*(*rows)[0][0].Int(), 1);  // version 2's insert ran exactly once
}

TEST_F(MigratorTest, FailingFileLeavesThePreviousVersionClean) {
  auto broken = migrations_;
  // The first statement works and the second fails, so the column count of 0 below shows that the
  // whole script was rolled back, not just its last statement.
  broken[2].up = "ALTER TABLE two ADD COLUMN four int; SELECT no_such_function();";
  Migrator m(db_, broken, 4, nullptr);
  auto st = m.EnsureMigrations(ctx_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("4_four.up.sql"), std::string::npos) << st.error().message();
  // Versions 1 and 2 committed in steps of their own before 4 failed.
  EXPECT_EQ(At(m).version, 2);
  EXPECT_FALSE(At(m).dirty);
  auto cols = db_->Query(ctx_, "SELECT count(*) FROM information_schema.columns WHERE table_name = 'two' AND column_name = 'four'");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*(*cols)[0][0].Int(), 0);
}

TEST_F(MigratorTest, RefusesADatabaseNewerThanItsMigrations) {
  Migrator m(db_, migrations_, 4, nullptr);
  // Force takes a number no migration has, which stands in for a schema moved on by a newer set of
  // scripts.
  ASSERT_TRUE(m.Force(ctx_, 9));
  auto st = m.Migrate(ctx_, 4);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kUnknownVersion));
}

}  // namespace
}  // namespace pellix::database
