// The migrated schema against the manifest of the shared tables, and the way down and up again.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/logger/logger.h"

namespace tavix::model {
namespace {

namespace db = pellix::database;

// Tables created by the framework's own migrations; the manifest does not list them.
constexpr const char* kCatalogue = R"(
WITH t AS (
  SELECT c.oid, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = 'public' AND c.relkind = 'r'
    AND NOT (c.relname = ANY($1)))
SELECT 'column ' || t.relname || ' ' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod) ||
       CASE WHEN a.attnotnull THEN ' not-null' ELSE ' null' END ||
       COALESCE(' default ' || pg_get_expr(d.adbin, d.adrelid), '')
FROM t JOIN pg_attribute a ON a.attrelid = t.oid
LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
WHERE a.attnum > 0 AND NOT a.attisdropped
UNION ALL
SELECT CASE WHEN i.indisprimary THEN 'primary ' ELSE 'unique ' END || t.relname || ' ' ||
       (SELECT string_agg(a.attname, ',' ORDER BY k.n) FROM unnest(i.indkey) WITH ORDINALITY AS k(attnum, n)
        JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum)
FROM t JOIN pg_index i ON i.indrelid = t.oid WHERE i.indisunique)";

// Bound as $1 in kCatalogue, which drops these tables along with their columns and indexes. A
// manifest line for one of them would be reported as missing in the database.
const std::vector<std::string> kFrameworkTables = {"schema_migrations", "settings", "remote_backup_tasks",
                                                   "m365_backup_tasks", "m365_task_service_cloud_backup_states"};

// Each line states one fact in the exact text kCatalogue builds, for example "column t id uuid
// not-null". Lines are compared whole, so spacing counts, while order and repeats do not matter in
// a set.
std::set<std::string> Manifest() {
  std::ifstream in(std::string(TAVIX_MODEL_TESTDATA) + "/schema.manifest");
  // ASSERT_TRUE can't be used in a function that returns a value. An unreadable file gives an
  // empty set, which the test rejects before comparing.
  EXPECT_TRUE(in) << "schema.manifest missing";
  std::set<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.insert(line);
  }
  return lines;
}

// When the query fails, the set stays empty and each manifest line is then reported as missing,
// after the query's own error.
std::set<std::string> Catalogue(db::Service& svc) {
  auto rows = svc.Query(pellix::Context::Background(), kCatalogue, db::Param(kFrameworkTables));
  EXPECT_TRUE(rows) << rows.error().message();
  std::set<std::string> lines;
  if (rows) {
    for (const auto& row : *rows) lines.insert(std::string(row[0].Text()));
  }
  return lines;
}

// Checks both directions instead of set equality, so each stray line is named. A column whose type
// changed appears twice: the expected line as missing, the actual one as not in the manifest.
void ExpectSameSchema(const std::set<std::string>& want, const std::set<std::string>& got) {
  for (const auto& l : want) EXPECT_TRUE(got.contains(l)) << "missing in the database: " << l;
  for (const auto& l : got) EXPECT_TRUE(want.contains(l)) << "not in the manifest: " << l;
}

// Builds on PostgresTest, not MigratedTest, because the test runs the migrations itself and needs
// to watch them go down and up.
class SchemaTest : public pellix::testing::PostgresTest {};

TEST_F(SchemaTest, MigrationsBuildTheManifestGoDownToZeroAndUpAgain) {
  auto svc = db::Open({.dsn = Dsn(), .logger = pellix::logger::Discard()});
  ASSERT_TRUE(svc) << svc.error().message();
  auto migrations = modeltest::SourceMigrations();
  ASSERT_TRUE(migrations) << migrations.error().message();
  std::int64_t latest = modeltest::LatestVersion(*migrations);
  db::Migrator migrator(*svc, *migrations, latest, pellix::logger::Discard());
  const auto ctx = pellix::Context::Background();

  ASSERT_TRUE(migrator.EnsureMigrations(ctx));
  const auto manifest = Manifest();
  ASSERT_FALSE(manifest.empty());
  // Repeated after the way down and up, where it shows whether the down steps left something that
  // alters the next build.
  ExpectSameSchema(manifest, Catalogue(**svc));

  auto down = migrator.Migrate(ctx, 0);
  ASSERT_TRUE(down) << down.error().message();
  // Counts tables, views and sequences. The framework tables hidden from kCatalogue count here
  // too, so their migrations must also be undone; only the migrator's own schema_migrations may
  // stay.
  auto left = (*svc)->Query(ctx,
                            "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                            "WHERE n.nspname = 'public' AND c.relkind IN ('r', 'v', 'S') "
                            "AND c.relname <> 'schema_migrations'");
  ASSERT_TRUE(left);
  EXPECT_EQ(*(*left)[0][0].Int(), 0) << "tables left after migrating down to zero";

  ASSERT_TRUE(migrator.EnsureMigrations(ctx));
  ExpectSameSchema(manifest, Catalogue(**svc));
  auto version = migrator.GetVersion(ctx);
  ASSERT_TRUE(version);
  // A matching schema is not enough: the recorded version must be the newest one and not be marked
  // dirty.
  EXPECT_EQ(version->version, latest);
  EXPECT_FALSE(version->dirty);
}

class SeedTest : public modeltest::MigratedTest {};

TEST_F(SeedTest, RolesHoldTheirPermissions) {
  // The first eight characters of twelve permission ids, sorted and joined by commas, which is the
  // form the query below returns. Adding a permission means extending this list and the count of
  // 12 in the next test.
  const std::string all = "1d58ff64,41853ab5,6c2102e9,72b1120b,73c275a2,98139261,a1b2c3d4,e6ddf4fa,eda2f3ad,f51cd412,f9b76e9b,fa6452a0";
  struct Case {
    std::string role_id, name, permissions;
  } cases[] = {
      {"a66506d2-a4d0-4f8d-8df8-78f7f1109d9f", "", all},
      {"f22a210c-01ed-490f-abc8-86d26c0295a7", "admin", all},
      {"c4657e88-ff2d-44f5-8c44-2d838bae7e49", "owner", all},
      {"9ffe20a8-70d1-4717-830a-5935c5737f3a", "editor", "1d58ff64,73c275a2,e6ddf4fa,eda2f3ad,f51cd412"},
      {"6b6a37e5-d7f6-4316-98d1-93dab88a9472", "viewer", "73c275a2,eda2f3ad"},
  };
  for (const auto& c : cases) {
    // The inner join gives no row for a role without permissions, so that case fails the size
    // check. Sorting by the full id makes the joined text stable, and comparing it whole catches
    // both missing and extra permissions.
    auto rows = Db()->Query(pellix::Context::Background(),
                            "SELECT r.name, string_agg(left(p.permission_id::text, 8), ',' ORDER BY p.permission_id::text) "
                            "FROM roles r JOIN roles_permissions p ON p.role_id = r.id WHERE r.id = $1 GROUP BY r.name",
                            c.role_id);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u) << c.name;
    EXPECT_EQ((*rows)[0][0].Text(), c.name);
    EXPECT_EQ((*rows)[0][1].Text(), c.permissions) << c.name;
  }
  auto managers = Db()->Query(pellix::Context::Background(), "SELECT count(*) FROM groups WHERE id = $1",
                              "26e6e0b2-53fc-4b59-a5a3-01f644778383");
  ASSERT_TRUE(managers);
  EXPECT_EQ(*(*managers)[0][0].Int(), 1);
}

TEST_F(SeedTest, IdentityNumbersAndPermissionRows) {
  const auto ctx = pellix::Context::Background();
  auto tx = Db()->Begin(ctx);
  ASSERT_TRUE(tx);
  auto perms = tx->Query("SELECT count(*) FROM permissions");
  ASSERT_TRUE(perms);
  EXPECT_EQ(*(*perms)[0][0].Int(), 12);
  {
    // PostgreSQL refuses further statements in a transaction after an error. Rolling back to the
    // savepoint undoes just the failed insert, so `tx` can go on.
    auto sp = tx->BeginSavepoint();
    // The role is the seeded viewer, so the violation can only come from the unknown permission
    // id.
    auto unknown = tx->Query("INSERT INTO roles_permissions (role_id, permission_id) VALUES ($1, $2)",
                             "6b6a37e5-d7f6-4316-98d1-93dab88a9472", "00000000-0000-0000-0000-000000000001");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(pellix::Is(unknown.error(), db::kForeignKeyViolation));
    ASSERT_TRUE(sp->Rollback());
  }
  // The group service's allocation: once per group, from its own range.
  const std::string group = "8e0e1f2a-0000-4000-8000-000000000001";
  // The second pass must meet ON CONFLICT and keep the first numbers. nextval still runs then, so
  // the sequences skip a value while the rows stay as they are.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(tx->Query("INSERT INTO group_rids (group_id, rid) VALUES ($1, nextval('group_rids_seq')) "
                          "ON CONFLICT (group_id) DO NOTHING",
                          group));
    ASSERT_TRUE(tx->Query("INSERT INTO group_gids (group_id, gid) VALUES ($1, nextval('groups_gid_seq')) "
                          "ON CONFLICT (group_id) DO NOTHING",
                          group));
    ASSERT_TRUE(tx->Query("INSERT INTO user_rids (user_id, rid) VALUES ($1, nextval('user_rid_seq')) "
                          "ON CONFLICT (user_id) DO NOTHING",
                          group));
  }
  // Each scalar subquery raises an error if its table has more than one row, so this also fails if
  // the second pass added any.
  auto ids = tx->Query("SELECT (SELECT rid FROM group_rids), (SELECT gid FROM group_gids), (SELECT rid FROM user_rids), "
                       "(SELECT count(*) FROM group_rids)");
  ASSERT_TRUE(ids) << ids.error().message();
  // Group rids must lie between 100000000 and 199999999 and user rids start at 1000000000, so the
  // two ranges can't meet.
  EXPECT_GE(*(*ids)[0][0].Int(), 100000000);
  EXPECT_LE(*(*ids)[0][0].Int(), 199999999);
  EXPECT_GE(*(*ids)[0][1].Int(), 1000000);
  EXPECT_GE(*(*ids)[0][2].Int(), 1000000000);
  EXPECT_EQ(*(*ids)[0][3].Int(), 1);
  ASSERT_TRUE(tx->Query("UPDATE group_gids SET linux_name = 'group_1000000'"));
  // Group id and gid 5 are both new, which leaves linux_name as the only value that can clash. It
  // is the last statement, so the aborted transaction needs no savepoint.
  auto clash = tx->Query("INSERT INTO group_gids (group_id, gid, linux_name) VALUES ($1, 5, 'group_1000000')",
                         "8e0e1f2a-0000-4000-8000-000000000002");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(pellix::Is(clash.error(), db::kUniqueViolation));
}

}  // namespace
}  // namespace tavix::model
