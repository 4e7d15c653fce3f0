#include "pkg/postgresext/postgresext.h"

#include <gtest/gtest.h>

#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/testing/pgtest.h"

namespace tavix::postgresext {
namespace {

namespace db = pellix::database;

TEST(EscapeLike, EscapesWildcardsAndBackslash) {
  EXPECT_EQ(EscapeLike("50%_\\"), "50\\%\\_\\\\");
  EXPECT_EQ(EscapeLike("plain"), "plain");
  EXPECT_EQ(EscapeLike(""), "");
}

class PostgresExtTest : public pellix::testing::PostgresTest {};

TEST_F(PostgresExtTest, EscapedPatternMatchesOnlyItself) {
  auto svc = db::Open({.dsn = Dsn(), .logger = pellix::logger::Discard()});
  ASSERT_TRUE(svc) << svc.error().message();
  struct Case {
    std::string needle;
    int want;
  } cases[] = {{"50%", 1}, {"a_b", 1}, {"c\\d", 1}, {"%", 1}, {"_", 1}, {"q", 0}};
  for (const auto& c : cases) {
    auto rows = (*svc)->Query(pellix::Context::Background(),
                              "SELECT count(*) FROM unnest(ARRAY['50%', '500', 'a_b', 'axb', 'c\\d', 'cd']) AS v "
                              "WHERE v LIKE $1",
                              "%" + EscapeLike(c.needle) + "%");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*(*rows)[0][0].Int(), c.want) << c.needle;
  }
}

TEST_F(PostgresExtTest, ClassifiesConstraintViolations) {
  auto svc = db::Open({.dsn = Dsn(), .logger = pellix::logger::Discard()});
  ASSERT_TRUE(svc);
  auto tx = (*svc)->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->ExecScript("CREATE TABLE p (id int PRIMARY KEY); CREATE TABLE c (p int REFERENCES p (id));"
                             "INSERT INTO p VALUES (1);"));
  {
    auto sp = tx->BeginSavepoint();
    auto dup = tx->Query("INSERT INTO p VALUES (1)");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(IsDuplicatedKeyErr(pellix::Wrap(dup.error(), "create")));
    EXPECT_FALSE(IsForeignKeyViolationErr(dup.error()));
    ASSERT_TRUE(sp->Rollback());
  }
  auto fk = tx->Query("INSERT INTO c VALUES (2)");
  ASSERT_FALSE(fk);
  EXPECT_TRUE(IsForeignKeyViolationErr(pellix::Wrap(fk.error(), "link")));
  EXPECT_FALSE(IsDuplicatedKeyErr(fk.error()));
  EXPECT_FALSE(IsDuplicatedKeyErr(pellix::Error("duplicate key value violates unique constraint")));
}

}  // namespace
}  // namespace tavix::postgresext
