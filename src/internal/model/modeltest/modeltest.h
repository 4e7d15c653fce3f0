// Test support: databases that carry the whole schema of the numbered migrations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pellix/database/database.h"
#include "pellix/database/migrator.h"
#include "pellix/testing/pgtest.h"

namespace tavix::model::modeltest {

// The migrations of the source tree.
[[nodiscard]] pellix::Result<std::vector<pellix::database::Migration>> SourceMigrations();
// The highest version among them.
[[nodiscard]] std::int64_t LatestVersion(const std::vector<pellix::database::Migration>& migrations);

// A fixture whose suite shares one fresh database migrated to the latest version and a
// database service over it.
class MigratedTest : public pellix::testing::PostgresTest {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  static std::shared_ptr<pellix::database::Service>& Db();
  // Runs one statement with bound parameters on the shared database; an error fails the test.
  template <typename... Args>
  static void Exec(std::string_view sql, const Args&... args) {
    ASSERT_NE(Db(), nullptr) << "no database to run " << sql;
    auto r = Db()->Query(pellix::Context::Background(), sql, args...);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Runs a script of statements on the shared database; an error fails the test.
  static void ExecScript(const std::string& sql);
  // Empties the users, personal drive policies, shared drives, memberships and role grants
  // (and the rows that hang on them), for a fixture that lays its own afresh in each test
  // while its suite shares the database.
  static void ClearDrivesAndUsers();
  // The first column of a query's rows as text; an error fails the test.
  static std::vector<std::string> Strings(const std::string& sql);

 private:
  static std::string& Failure();
};

}  // namespace tavix::model::modeltest
