/*
 * Exercises database opening, schema migration, transactions and prepared statements against real
 * SQLite files in a temporary folder made for each test. A test opens a file through the fixture,
 * hands the handle and the same path to the migration, then reads user_version and the tables back
 * to see what was really committed. Where retries matter, the sleep callback is replaced, so the
 * waits are recorded, or used to release a lock, instead of being spent.
 */
#include "pkg/safesqlite/safesqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

namespace tavix::safesqlite {
namespace {

using namespace std::chrono;

// Records the lines written to it.
class Lines : public pellix::logger::Writer {
 public:
  pellix::Status Write(std::string_view line) override {
    // Copies the text out of the view, so what is kept does not depend on how long the caller's
    // buffer lives.
    lines.emplace_back(line);
    return pellix::Ok();
  }
  std::vector<std::string> lines;
};

class SafeSqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so this must be a writable array and dir_ can be set
    // only after the call.
    char tmpl[] = "/tmp/safesqlite-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Runs after the test body has returned, so database handles held in its locals are closed
  // before their files are removed.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Gives null when the open fails. The failure is recorded with EXPECT because the fatal ASSERT
  // macros cannot be used in a function that returns a value.
  std::unique_ptr<DB> OpenFile(const std::string& name) {
    auto db = Open(dir_ / name, {WithWAL(), WithBusyTimeout(60000)});
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  std::filesystem::path dir_;
};

// Step 2 cannot run twice, since the column would already exist, which exposes any repeated step.
// Step 3 has no body and only moves the version, so a full run ends at 3.
std::vector<Step> ThreeSteps() {
  return {{1, ExecSQL("CREATE TABLE a (x INTEGER)")},
          {2, ExecSQL("ALTER TABLE a ADD COLUMN y TEXT")},
          {3, {}}};
}

TEST_F(SafeSqliteTest, OpensWithWalAndMigratesOnce) {
  auto db = OpenFile("state.db");
  ASSERT_TRUE(db);
  // QueryInt reads an integer, so the text setting is checked by counting matching rows: 1 in WAL
  // mode. A failed query becomes 0 and fails the check too.
  EXPECT_EQ(db->QueryInt("SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'").value_or(0), 1);
  ASSERT_TRUE(Migrate(*db, dir_ / "state.db", ThreeSteps()));
  EXPECT_EQ(*db->QueryInt("PRAGMA user_version"), 3);
  EXPECT_TRUE(*ColumnExists(*db, "a", "y"));
  EXPECT_FALSE(*ColumnExists(*db, "a", "z"));
  EXPECT_FALSE(*ColumnExists(*db, "missing", "y"));
  // Nothing is applied again: step 2 would fail on a second run.
  db.reset();
  db = OpenFile("state.db");
  ASSERT_TRUE(Migrate(*db, dir_ / "state.db", ThreeSteps()));
}

TEST_F(SafeSqliteTest, InvalidSchemaIsRefusedBeforeTheFileIsRead) {
  auto db = OpenFile("s.db");
  // The third entry has version 4 where 3 is due; the first two are in order.
  std::vector<Step> gap = {{1, {}}, {2, {}}, {4, {}}};
  auto st = Migrate(*db, dir_ / "s.db", gap);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid schema: step has version 4, want 3");
  // Still 0 although steps 1 and 2 were valid: the whole list is checked before the first step is
  // applied.
  EXPECT_EQ(*db->QueryInt("PRAGMA user_version"), 0);
}

TEST_F(SafeSqliteTest, NewerFileIsUsedAsItIs) {
  auto db = OpenFile("n.db");
  // Puts the file two versions ahead of the schema used below, which ends at 3.
  ASSERT_TRUE(db->Exec("PRAGMA user_version = 5"));
  auto lines = std::make_shared<Lines>();
  ASSERT_TRUE(Migrate(*db, dir_ / "n.db", ThreeSteps(),
                      {.logger = pellix::logger::NewWithWriter(pellix::logger::Level::kWarn, lines)}));
  EXPECT_EQ(*db->QueryInt("PRAGMA user_version"), 5);
  ASSERT_EQ(lines->lines.size(), 1u);
  EXPECT_NE(lines->lines[0].find("is at schema version 5, newer than supported 3, opening anyway"), std::string::npos);
}

TEST_F(SafeSqliteTest, BusyStepsAreRetriedWithBackOff) {
  auto db = OpenFile("b.db");
  std::vector<milliseconds> waits;
  int calls = 0;
  std::vector<Step> schema = {{1, [&](DB& d) -> pellix::Status {
                                 // Attempts 1 and 2 report busy and attempt 3 creates the table,
                                 // so exactly two waits are expected, the second twice the first.
                                 if (++calls <= 2) return pellix::Fail(pellix::Error(kBusy, "database is locked"));
                                 return d.Exec("CREATE TABLE t (x)");
                               }}};
  ASSERT_TRUE(Migrate(*db, dir_ / "b.db", schema, {.sleep = [&](milliseconds d) { waits.push_back(d); }}));
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds{250}, milliseconds{500}}));
  EXPECT_EQ(*db->QueryInt("PRAGMA user_version"), 1);

  // Always busy: given up after the fourth attempt; the version stays.
  auto other = OpenFile("c.db");
  waits.clear();
  calls = 0;
  std::vector<Step> stuck = {{1, [&](DB&) -> pellix::Status {
                                ++calls;
                                // kLocked is retried just as kBusy is. Four attempts have three
                                // waits between them, 250, 500 and 1000 ms, and none follows the
                                // last.
                                return pellix::Fail(pellix::Error(kLocked, "database table is locked"));
                              }}};
  auto st = Migrate(*other, dir_ / "c.db", stuck, {.sleep = [&](milliseconds d) { waits.push_back(d); }});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("apply step 1: ")) << st.error().message();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds{250}, milliseconds{500}, milliseconds{1000}}));
  EXPECT_EQ(*other->QueryInt("PRAGMA user_version"), 0);
}

TEST_F(SafeSqliteTest, FailedStepRollsBackAndIsNotRetried) {
  auto db = OpenFile("f.db");
  int calls = 0;
  std::vector<Step> schema = {{1, ExecSQL("CREATE TABLE one (x)")},
                              {2, [&](DB& d) -> pellix::Status {
                                 ++calls;
                                 // This statement succeeds inside the step's transaction, so the
                                 // table's absence afterwards proves a rollback.
                                 PX_TRY(d.Exec("CREATE TABLE two (x)"));
                                 return d.Exec("THIS IS NOT SQL");
                               }}};
  // A syntax error is neither busy nor locked, so a call to sleep would itself fail the test.
  auto st = Migrate(*db, dir_ / "f.db", schema, {.sleep = [](milliseconds) { FAIL() << "no retry expected"; }});
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  // Step 1 was committed in its own transaction, so its table and version survive the failure of
  // step 2.
  EXPECT_EQ(*db->QueryInt("PRAGMA user_version"), 1);
  EXPECT_FALSE(*ColumnExists(*db, "two", "x")) << "the failed step left nothing";
  EXPECT_TRUE(*ColumnExists(*db, "one", "x"));
}

TEST_F(SafeSqliteTest, RealContentionIsAbsorbedByRetry) {
  auto db = Open(dir_ / "r.db", {WithWAL()});  // no busy timeout: contention surfaces as busy
  ASSERT_TRUE(db);
  auto holder = OpenFile("r.db");
  // Takes the write lock on a second connection, so the migration's own BEGIN IMMEDIATE meets real
  // contention.
  ASSERT_TRUE(holder->Exec("BEGIN IMMEDIATE"));
  bool released = false;
  auto st = Migrate(**db, dir_ / "r.db", {{1, ExecSQL("CREATE TABLE t (x)")}}, {.sleep = [&](milliseconds) {
                      // Commits on the first wait only; a second COMMIT would fail with no
                      // transaction open.
                      if (!released) {
                        ASSERT_TRUE(holder->Exec("COMMIT"));
                        released = true;
                      }
                    }});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(released);
  EXPECT_EQ(*(*db)->QueryInt("PRAGMA user_version"), 1);
}

TEST_F(SafeSqliteTest, FreeSpaceGuard) {
  auto probe = [](std::uint64_t free) {
    return WithFreeSpaceProbe([free](const std::filesystem::path&) -> pellix::Result<std::uint64_t> { return free; });
  };
  // The bound is inclusive: 67108863 free bytes are refused, while exactly 67108864 are enough
  // further down.
  auto low = Open(dir_ / "g.db", {probe(kDefaultMinFree - 1)});
  ASSERT_FALSE(low);
  EXPECT_TRUE(pellix::Is(low.error(), kNoSpace));
  EXPECT_EQ(low.error().message(), "insufficient space at " + dir_.string() + ": require 67108864 bytes, have 67108863: " +
                                       "no space left on device");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "g.db")) << "nothing is written before the check";
  EXPECT_TRUE(Open(dir_ / "g.db", {probe(kDefaultMinFree)}));
  auto missing = Open(dir_ / "nowhere" / "x.db");
  EXPECT_FALSE(missing);
}

TEST_F(SafeSqliteTest, StatementsBindValuesAndTransactionsRollBack) {
  auto db = OpenFile("s.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (k text PRIMARY KEY, n integer)"));
  {
    auto ins = Statement::Prepare(*db, "INSERT INTO t VALUES (?, ?)");
    ASSERT_TRUE(ins);
    ins->Bind(1, std::string_view{}).Bind(2, std::int64_t{7});  // an empty text is text, not NULL
    ASSERT_TRUE(ins->Run());
  }
  // Would count 0 if the empty text had been stored as NULL, because NULL = '' is not true in SQL.
  EXPECT_EQ(*db->QueryInt("SELECT count(*) FROM t WHERE k = ''"), 1);
  auto failed = InTransaction(*db, [&]() -> pellix::Status {
    PX_TRY(db->Exec("INSERT INTO t VALUES ('a', 1)"));
    return pellix::Failf("stop");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(*db->QueryInt("SELECT count(*) FROM t"), 1) << "the failed transaction left nothing";
  ASSERT_TRUE(InTransaction(*db, [&] { return db->Exec("INSERT INTO t VALUES ('b', 2)"); }));
  // Both rows, ('', 7) and ('b', 2), have n above 1. The empty key sorts first, so the steps give
  // '', then 'b', then false.
  auto sel = Statement::Prepare(*db, "SELECT k, n FROM t WHERE n > ? ORDER BY k");
  ASSERT_TRUE(sel);
  sel->Bind(1, std::int64_t{1});
  ASSERT_TRUE(*sel->Step());
  EXPECT_EQ(sel->Text(0), "");
  ASSERT_TRUE(*sel->Step());
  EXPECT_EQ(sel->Text(0), "b");
  EXPECT_EQ(sel->Int(1), 2);
  EXPECT_FALSE(*sel->Step());
  EXPECT_FALSE(Statement::Prepare(*db, "SELEC nonsense"));
}

TEST(LockIndex, IsTheLowByteOfTheCrc) {
  EXPECT_EQ(LockIndex("123456789"), 0x26u);  // CRC-32 of "123456789" is 0xCBF43926
  EXPECT_LT(LockIndex("/pool/m365/user.db"), 256u);
}

}  // namespace
}  // namespace tavix::safesqlite
