/*
 * Checks the two ways to get a database: PostgresTest's one per suite, shared by its tests, and
 * TestDatabase::Create called directly, where the owner's scope decides when the database is
 * dropped.
 */
#include "pellix/testing/pgtest.h"

#include <pqxx/pqxx>

namespace pellix::testing {
namespace {

class PerSuiteDatabaseTest : public PostgresTest {};

TEST_F(PerSuiteDatabaseTest, WritesAndReadsBack) {
  pqxx::connection conn(Dsn());
  pqxx::work tx(conn);
  tx.exec0("CREATE TABLE IF NOT EXISTS notes (id serial PRIMARY KEY, body text NOT NULL)");
  tx.exec_params0("INSERT INTO notes (body) VALUES ($1)", std::string("hello\x01 'quoted'"));
  tx.commit();

  pqxx::work rd(conn);
  // exec1 throws unless exactly one row comes back, which holds because this test makes the only
  // insert into the suite's fresh database.
  auto row = rd.exec1("SELECT body, current_database() FROM notes");
  EXPECT_EQ(row[0].as<std::string>(), "hello\x01 'quoted'");
  // rfind from position 0 can match only at the start, so this tests the prefix: "t_" and the
  // suite's name in lower case.
  EXPECT_EQ(row[1].as<std::string>().rfind("t_persuitedatabasetest_", 0), 0u);
}

TEST_F(PerSuiteDatabaseTest, SessionTimeZoneIsUtc) {
  pqxx::connection conn(Dsn());
  pqxx::work tx(conn);
  EXPECT_EQ(tx.exec1("SHOW TimeZone")[0].as<std::string>(), "UTC");
}

TEST(TestDatabaseTest, SeparateDatabasesAreIsolated) {
  auto a = TestDatabase::Create("iso_a");
  auto b = TestDatabase::Create("iso_b");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE((*a)->name(), (*b)->name());
  {
    pqxx::connection ca((*a)->dsn());
    pqxx::work tx(ca);
    tx.exec0("CREATE TABLE only_in_a (x int)");
    tx.commit();
  }
  pqxx::connection cb((*b)->dsn());
  pqxx::work tx(cb);
  EXPECT_EQ(tx.exec1("SELECT count(*) FROM pg_tables WHERE tablename = 'only_in_a'")[0].as<int>(), 0);
}

TEST(TestDatabaseTest, DroppedWhenOwnerGoesAway) {
  std::string name;
  {
    auto db = TestDatabase::Create("dropped");
    ASSERT_TRUE(db) << db.error().message();
    // Copied, because the object that owns the name is gone after the block.
    name = (*db)->name();
  }
  auto cluster = ClusterDsn();
  ASSERT_TRUE(cluster);
  pqxx::connection admin(*cluster + " dbname=postgres");
  pqxx::work tx(admin);
  EXPECT_EQ(tx.exec_params1("SELECT count(*) FROM pg_database WHERE datname = $1", name)[0].as<int>(), 0);
}

}  // namespace
}  // namespace pellix::testing
