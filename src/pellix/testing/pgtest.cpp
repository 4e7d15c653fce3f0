/*
 * Gives each suite built on PostgresTest a database of its own in the cluster named by
 * TAVIX_TEST_PG_DSN. SetUpTestSuite creates it through TestDatabase::Create and stores either the
 * owner or the error text in function statics. SetUp checks the owner before each test, and
 * TearDownTestSuite resets it, so that its destructor drops the database.
 */
#include "pellix/testing/pgtest.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <pqxx/pqxx>

namespace pellix::testing {

Result<std::string> ClusterDsn() {
  const char* dsn = std::getenv("TAVIX_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    return Failf("TAVIX_TEST_PG_DSN is not set: run the tests through scripts/test, which starts PostgreSQL");
  }
  return std::string(dsn);
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(std::string_view hint, std::string_view template_db) {
  PX_ASSIGN_OR_RETURN(std::string cluster, ClusterDsn());
  static std::atomic<int> counter{0};
  std::string name = "t_";
  // Forty characters of hint leave room for the rest: PostgreSQL cuts names at 63 bytes, and
  // losing the counter at the end could make two names collide. The hint "iso_a" gives "t_iso_a_",
  // the pid, four hex digits, then "_0" if it is the process's first.
  for (char c : hint.substr(0, 40)) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : '_';
  }
  // The process id alone is not unique where test programs run in PID namespaces of
  // their own (scripts/acl-smbd-suite): a random part keeps names of parallel runs apart.
  static const std::string run = fmt::format("{:04x}", std::random_device{}() & 0xffff);
  name += "_" + std::to_string(::getpid()) + run + "_" + std::to_string(counter++);
  try {
    pqxx::connection admin(cluster + " dbname=postgres");
    // CREATE DATABASE cannot run inside a transaction block, which pqxx::work would open.
    pqxx::nontransaction tx(admin);
    std::string sql = "CREATE DATABASE " + admin.quote_name(name);
    if (!template_db.empty()) sql += " TEMPLATE " + admin.quote_name(std::string(template_db));
    tx.exec0(sql);
  } catch (const std::exception& e) {
    return Failf("create test database {}: {}", name, e.what());
  }
  return std::unique_ptr<TestDatabase>(new TestDatabase(std::move(cluster), std::move(name)));
}

TestDatabase::~TestDatabase() {
  try {
    pqxx::connection admin(cluster_dsn_ + " dbname=postgres");
    pqxx::nontransaction tx(admin);
    // FORCE ends sessions still connected, which would otherwise make the drop fail.
    tx.exec0("DROP DATABASE IF EXISTS " + admin.quote_name(name_) + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The cluster is thrown away after the run; a leftover database does no harm.
  }
}

std::string TestDatabase::dsn() const { return cluster_dsn_ + " dbname=" + name_; }

std::unique_ptr<TestDatabase>& PostgresTest::Db() {
  static std::unique_ptr<TestDatabase> db;
  return db;
}

std::string& PostgresTest::SetupError() {
  static std::string err;
  return err;
}

void PostgresTest::SetUpTestSuite() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_suite();
  auto db = TestDatabase::Create(info ? info->name() : "suite");
  if (!db) {
    SetupError() = db.error().message();
    return;
  }
  Db() = std::move(*db);
}

void PostgresTest::TearDownTestSuite() { Db().reset(); }

void PostgresTest::SetUp() {
  // A fatal failure here keeps the test body from running without a database.
  ASSERT_TRUE(Db() != nullptr) << SetupError();
}

const std::string& PostgresTest::Dsn() {
  // The returned reference stays valid, but the next call on the same thread rewrites the string.
  static thread_local std::string dsn;
  dsn = Db() ? Db()->dsn() : std::string();
  return dsn;
}

}  // namespace pellix::testing
