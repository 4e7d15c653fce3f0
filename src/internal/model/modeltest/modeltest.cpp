/*
 * Gives a test suite one PostgreSQL database brought to the newest migration, with helpers to run
 * SQL on it. Suite setup opens the service, migrates, and publishes the service only at the end;
 * an earlier error leaves it null and keeps a message instead. Each test's setup then checks the
 * service and reports that message. Tests of one suite see each other's rows unless they clear
 * them.
 */
#include "internal/model/modeltest/modeltest.h"

#include <algorithm>

#include "pellix/logger/logger.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model::modeltest {

namespace db = pellix::database;

pellix::Result<std::vector<db::Migration>> SourceMigrations() { return db::LoadMigrations(TAVIX_MIGRATIONS_DIR); }

std::int64_t LatestVersion(const std::vector<db::Migration>& migrations) {
  std::int64_t latest = 0;
  for (const auto& m : migrations) latest = std::max(latest, m.version);
  return latest;
}

// A function-local static is one object for all suites in the process, so teardown resets it and
// the next suite starts from null.
std::shared_ptr<db::Service>& MigratedTest::Db() {
  static std::shared_ptr<db::Service> svc;
  return svc;
}

std::string& MigratedTest::Failure() {
  static std::string failure;
  return failure;
}

void MigratedTest::SetUpTestSuite() {
  PostgresTest::SetUpTestSuite();
  Failure().clear();
  auto svc = db::Open({.dsn = Dsn(), .logger = pellix::logger::Discard()});
  if (!svc) {
    Failure() = svc.error().message();
    return;
  }
  auto migrations = SourceMigrations();
  if (!migrations) {
    Failure() = migrations.error().message();
    return;
  }
  // Must be computed before the next statement moves the list into the migrator.
  std::int64_t latest = LatestVersion(*migrations);
  db::Migrator migrator(*svc, std::move(*migrations), latest, pellix::logger::Discard());
  if (auto st = migrator.EnsureMigrations(pellix::Context::Background()); !st) {
    Failure() = "migrate: " + st.error().message();
    return;
  }
  Db() = *svc;
}

void MigratedTest::TearDownTestSuite() {
  if (Db()) Db()->Stop();
  Db().reset();
  PostgresTest::TearDownTestSuite();
}

void MigratedTest::SetUp() {
  PostgresTest::SetUp();
  // A fatal failure in SetUp makes GoogleTest skip the test body, so tests need no null check of
  // their own.
  ASSERT_TRUE(Db() != nullptr) << Failure();
}

void MigratedTest::ExecScript(const std::string& sql) {
  ASSERT_NE(Db(), nullptr) << "no database to run the script";
  auto conn = Db()->Acquire(pellix::Context::Background());
  ASSERT_TRUE(conn) << conn.error().message();
  auto r = conn->ExecScript(sql);
  ASSERT_TRUE(r) << r.error().message();
}

void MigratedTest::ClearDrivesAndUsers() {
  ExecScript("TRUNCATE policies, users, groups_users, shared_drives, shared_drives_users_roles, groups_drives_roles CASCADE");
}

std::vector<std::string> MigratedTest::Strings(const std::string& sql) {
  if (!Db()) {
    ADD_FAILURE() << "no database to run " << sql;
    return {};
  }
  auto conn = Db()->Acquire(pellix::Context::Background());
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return {};
  auto got = tvorm::Pluck<std::string>(*conn, sql);
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : std::vector<std::string>{};
}

}  // namespace tavix::model::modeltest
