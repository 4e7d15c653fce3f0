// Throwaway PostgreSQL databases for tests.
//
// scripts/test starts a private PostgreSQL cluster and exports its connection
// string in TAVIX_TEST_PG_DSN (without dbname). Each test program works in a
// database of its own, created here and dropped when the owner goes away.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace pellix::testing {

// The cluster's connection string without a database name, from TAVIX_TEST_PG_DSN.
Result<std::string> ClusterDsn();

class TestDatabase {
 public:
  // Creates an empty database (or a copy of `template_db`) whose name starts with `hint`.
  static Result<std::unique_ptr<TestDatabase>> Create(std::string_view hint, std::string_view template_db = "");
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // A libpq connection string for this database.
  std::string dsn() const;

 private:
  TestDatabase(std::string cluster_dsn, std::string name) : cluster_dsn_(std::move(cluster_dsn)), name_(std::move(name)) {}
  std::string cluster_dsn_;
  std::string name_;
};

// A fixture whose suite shares one fresh database. A missing server fails the suite.
class PostgresTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  static const std::string& Dsn();

 private:
  static std::unique_ptr<TestDatabase>& Db();
  static std::string& SetupError();
};

}  // namespace pellix::testing
