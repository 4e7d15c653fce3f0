/*
 * Exercises the database package against a live PostgreSQL server, through the same calls its
 * users make. The fixture opens a pool and rebuilds one small table before each test that uses it,
 * so a test starts from no rows and whatever it reads back is its own work. Tests check failures
 * by sentinel, kind and SQLSTATE, and most check contents by reading the table again over a pooled
 * connection. Limits, observers and broken connections are set up on the fixture's own service, so
 * they do not carry over to the next test. A few tests need no server and check text validation,
 * connection settings and parameter text.
 */
#include "pellix/database/database.h"

#include <gtest/gtest.h>

#include <thread>

#include "pellix/database/log_adapter.h"
#include "pellix/testing/pgtest.h"
#include "pellix/testing/timezone.h"

namespace pellix::database {
namespace {

using namespace std::chrono_literals;

// Holds what the server tests share: a started service and a context without a deadline. A wait
// under that context ends only when the wait itself succeeds or fails.
class DatabaseTest : public pellix::testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // More than one connection must be allowed: the cancellation test keeps one busy in a long
    // statement while a second one watches the server.
    auto svc = Open({.dsn = Dsn(), .max_open_conns = 4, .max_idle_conns = 2});
    ASSERT_TRUE(svc) << svc.error().message();
    db_ = *svc;
    // This connection goes back to the pool when SetUp returns, so a test that counts connections
    // in use starts from zero.
    auto conn = db_->Acquire(ctx_);
    ASSERT_TRUE(conn);
    // Two statements in one string need ExecScript. The DROP comes first so that a table left by
    // an earlier test cannot bring its rows along.
    ASSERT_TRUE(conn->ExecScript("DROP TABLE IF EXISTS items; CREATE TABLE items (id bigint PRIMARY KEY, name text NOT NULL)"));
  }

  // Counts through the pool and not through a test's open transaction, so only committed rows show
  // up. A failed query gives -1, which no real count equals, so the caller's comparison fails too.
  std::int64_t Count() {
    auto rows = db_->Query(ctx_, "SELECT count(*) FROM items");
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *(*rows)[0][0].Int() : -1;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<Service> db_;
};

TEST_F(DatabaseTest, ParametersRoundTripAsBoundValues) {
  const std::string hostile = "x'); DROP TABLE items; --";
  auto when = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h + 20min + 30s + 123456us;
  // Each placeholder covers one conversion of Param. The empty optional leaves the parameter
  // without text, which is sent as NULL. The list holds a comma, a quote and braces, the
  // characters that mean something in an array literal: if "a,b" were not quoted it would split in
  // two, and cardinality would be 4 instead of 3.
  auto rows = db_->Query(ctx_,
                         "SELECT $1::text, $2::bigint, $3::boolean, $4::text IS NULL, $5::bytea, $6::timestamptz::text,"
                         " $7::double precision, cardinality($8::text[]), 'b\"c' = ANY($8::text[]), 3 = ANY($9::bigint[])",
                         hostile, std::int64_t{-42}, true, std::optional<std::string>(), Bytes{std::byte{0}, std::byte{0xff}},
                         when, 2.5, std::vector<std::string>{"a,b", "b\"c", "{}"}, std::vector<std::int64_t>{1, 3});
  ASSERT_TRUE(rows) << rows.error().message();
  Row r = (*rows)[0];
  EXPECT_EQ(*r[0].String(), hostile);
  EXPECT_EQ(*r[1].Int(), -42);
  EXPECT_TRUE(*r[2].Bool());
  EXPECT_TRUE(*r[3].Bool());
  EXPECT_EQ(*r[4].Blob(), (Bytes{std::byte{0}, std::byte{0xff}}));
  EXPECT_EQ(*r[5].String(), "2024-05-01 10:20:30.123456+00");  // sessions run in UTC
  EXPECT_DOUBLE_EQ(*r[6].Double(), 2.5);
  EXPECT_EQ(*r[7].Int(), 3);
  EXPECT_TRUE(*r[8].Bool());
  EXPECT_TRUE(*r[9].Bool());
}

TEST_F(DatabaseTest, FieldReadsReportNullsAndColumns) {
  auto rows = db_->Query(ctx_, "SELECT NULL::bigint AS n, 'abc' AS s");
  ASSERT_TRUE(rows);
  Row r = (*rows)[0];
  EXPECT_TRUE(r[0].IsNull());
  // A NULL read as a number is an error and not 0; 'abc' below fails the same way because it does
  // not parse.
  EXPECT_FALSE(r[0].Int().has_value());
  EXPECT_EQ(r.Get("s")->Text(), "abc");
  EXPECT_FALSE(r[1].Int().has_value());
  auto missing = r.Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kNotFound));
}

TEST_F(DatabaseTest, TransactionCommitsOnlyWhenAsked) {
  {
    // Uses id 1, as the next transaction does. If this insert survived, the second one would hit
    // the primary key as well as spoil the count.
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Query("INSERT INTO items VALUES ($1, $2)", 1, "dropped"));
  }  // destroyed without Commit
  EXPECT_EQ(Count(), 0);

  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Query("INSERT INTO items VALUES ($1, $2)", 1, "kept"));
  ASSERT_TRUE(tx->Commit());
  // A finished transaction reports kTxDone on a second Commit, and the row is still counted once.
  EXPECT_TRUE(Is(tx->Commit().error(), kTxDone));
  EXPECT_EQ(Count(), 1);

  // The insert itself succeeds; it is the Status returned by the function that decides. The
  // failure rolls row 2 back, so the count stays 1.
  auto failed = db_->WithTx(ctx_, [](Tx& t) -> Status {
    PX_TRY(t.Query("INSERT INTO items VALUES ($1, $2)", 2, "two"));
    return Failf("changed my mind");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(Count(), 1);
}

// A Savepoint keeps a plain pointer to its Tx, so each one lives in an inner block that ends
// before the transaction does.
TEST_F(DatabaseTest, SavepointUndoesOnlyItsOwnWork) {
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Query("INSERT INTO items VALUES (1, 'a')"));
  {
    auto sp = tx->BeginSavepoint();
    ASSERT_TRUE(sp);
    ASSERT_TRUE(tx->Query("INSERT INTO items VALUES (2, 'b')"));
    // After an error PostgreSQL refuses further statements in the transaction until it is rolled
    // back to a savepoint. The end of this block does that, which is why the later inserts and the
    // Commit work.
    auto dup = tx->Query("INSERT INTO items VALUES (1, 'again')");  // fails and aborts up to the savepoint
    ASSERT_FALSE(dup);
  }  // rolled back to the savepoint
  {
    auto sp = tx->BeginSavepoint();
    ASSERT_TRUE(sp);
    ASSERT_TRUE(tx->Query("INSERT INTO items VALUES (3, 'c')"));
    ASSERT_TRUE(sp->Release());
  }
  ASSERT_TRUE(tx->Commit());
  auto rows = db_->Query(ctx_, "SELECT id FROM items ORDER BY id");
  ASSERT_TRUE(rows);
  // Row 1 predates the first savepoint and row 3 was released; row 2 went with the undone
  // savepoint.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*(*rows)[0][0].Int(), 1);
  EXPECT_EQ(*(*rows)[1][0].Int(), 3);
}

TEST_F(DatabaseTest, ServerErrorsKeepTheirState) {
  ASSERT_TRUE(db_->Query(ctx_, "INSERT INTO items VALUES (1, 'a')"));
  struct Case {
    const char* sql;
    // Null when the state has no sentinel of its own. Such an error still carries its SQLSTATE,
    // but its kind is kNone, as for the syntax error 42601.
    const Sentinel* sentinel;
    const char* state;
    Kind kind;
  } cases[] = {
      {"INSERT INTO items VALUES (1, 'b')", &kUniqueViolation, "23505", Kind::kConflict},
      {"INSERT INTO items VALUES (5, NULL)", &kNotNullViolation, "23502", Kind::kInvalid},
      {"SELECT * FROM no_such_table", &kUndefinedTable, "42P01", Kind::kInternal},
      {"SELEC 1", nullptr, "42601", Kind::kNone},
  };
  for (const auto& c : cases) {
    auto r = db_->Query(ctx_, c.sql);
    ASSERT_FALSE(r) << c.sql;
    // Wrapping first shows that the state, the detail, the kind and the sentinel are all found
    // down the chain and not just on the outermost error.
    Error wrapped = Wrap(r.error(), "outer");
    EXPECT_EQ(SqlState(wrapped), c.state) << wrapped.message();
    ASSERT_NE(DetailOf<ServerError>(wrapped), nullptr) << wrapped.message();
    EXPECT_EQ(DetailOf<ServerError>(wrapped)->sqlstate, c.state);
    EXPECT_EQ(KindOf(wrapped), c.kind) << wrapped.message();
    if (c.sentinel) {
      EXPECT_TRUE(Is(wrapped, *c.sentinel)) << wrapped.message();
    }
  }
  EXPECT_EQ(SqlState(Error("plain")), "");
  // The state is the server's, never read back out of a message.
  EXPECT_EQ(SqlState(Error("value was 'x (SQLSTATE 23505)'")), "");
}

TEST_F(DatabaseTest, TextTheDatabaseCannotHoldIsInvalidInput) {
  using namespace std::string_literals;
  ASSERT_TRUE(db_->Query(ctx_, "INSERT INTO items VALUES (1, 'a')"));
  struct Case {
    std::string name;
    std::string sql;
    // Ready-made parameters for Exec, since the cases differ in number and type. The texts use the
    // s suffix because a plain literal would be read as a C string and "a\0b" would arrive as "a".
    std::vector<Param> params;
    std::string state;  // the server's, when it was the server that refused
  };
  const std::vector<Case> cases = {
      {"not UTF-8", "SELECT id FROM items WHERE name = $1", {Param("\xff"s)}, "22021"},
      {"a surrogate", "SELECT id FROM items WHERE name = $1", {Param("\xed\xa0\x80"s)}, "22021"},
      {"not UTF-8, written", "INSERT INTO items VALUES (2, $1)", {Param("caf\xe9"s)}, "22021"},
      // A NUL would end the parameter's text early: the look-up would find "a".
      {"NUL", "SELECT id FROM items WHERE name = $1", {Param("a\0b"s)}, ""},
      {"NUL, written", "INSERT INTO items VALUES (3, $1)", {Param("a\0b"s)}, ""},
      {"NUL in a later parameter", "SELECT id FROM items WHERE id = $1 AND name = $2", {Param(1), Param("a\0"s)}, ""},
      {"NUL in a list", "SELECT id FROM items WHERE name = ANY($1)", {Param(std::vector<std::string>{"b"s, "a\0x"s})}, ""},
  };
  for (const auto& c : cases) {
    auto conn = db_->Acquire(ctx_);
    ASSERT_TRUE(conn);
    auto r = conn->Exec(c.sql, c.params);
    // The row count is read only if the statement unexpectedly succeeded, when r does hold a
    // result.
    ASSERT_FALSE(r) << c.name << ": " << r->size() << " rows";
    EXPECT_TRUE(Is(r.error(), kCharacterNotInRepertoire)) << c.name << ": " << r.error().message();
    EXPECT_EQ(KindOf(Wrap(r.error(), "outer")), Kind::kInvalid) << c.name;
    // An empty state marks the cases stopped before sending: they carry the same sentinel and
    // message as the server's refusal but no ServerError.
    EXPECT_EQ(SqlState(r.error()), c.state) << c.name;
    EXPECT_NE(r.error().message().find("invalid byte sequence for encoding \"UTF8\""), std::string::npos)
        << c.name << ": " << r.error().message();
  }
  // A jsonb text cannot keep U+0000, though the JSON escapes it.
  auto nul_json = db_->Query(ctx_, "SELECT $1::jsonb", R"({"a": "x\u0000y"})");
  // The raw string sends a backslash, u and four zeros, not a NUL byte, so the parameter passes
  // the check before sending. The server refuses it while converting to jsonb, hence 22P05 and not
  // 22021.
  ASSERT_FALSE(nul_json);
  EXPECT_TRUE(Is(nul_json.error(), kUntranslatableCharacter)) << nul_json.error().message();
  EXPECT_EQ(KindOf(nul_json.error()), Kind::kInvalid);
  EXPECT_EQ(SqlState(nul_json.error()), "22P05");
  EXPECT_EQ(Count(), 1) << "nothing was written";
  // The connection stays usable.
  auto ok = db_->Query(ctx_, "SELECT name FROM items WHERE name = $1", "a");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 1u);
}

TEST(DatabaseValidText, UTF8WithoutNUL) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view in;
    bool want;
  };
  // The accepted accent takes two bytes and the emoji four. The sv suffix keeps the bytes from the
  // NUL on; without it "a\0b" would be the valid text "a". The bytes f4 90 80 80 would decode to
  // U+110000, one past the last code point.
  const Case cases[] = {
      {"", true},
      {"Marketing Team", true},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"caf\xe9", false},
      {"\xc0\xaf", false},        // overlong "/"
      {"\xed\xa0\x80", false},    // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"a\0b"sv, false},
      {"\0"sv, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidText(c.in), c.want) << ::testing::PrintToString(std::string(c.in));
  // A list keeps the texts a column can hold, in order.
  const std::vector<std::string> list = {"b", std::string("a\0b", 3), "\xff", "a", "caf\xc3\xa9"};
  EXPECT_EQ(ValidTexts(list), (std::vector<std::string>{"b", "a", "caf\xc3\xa9"}));
}

TEST_F(DatabaseTest, QueryOneReportsMissingRows) {
  // The temporary connection lives until the end of this statement, long enough for the query, and
  // is then returned. The query succeeds with no rows, and QueryOne turns that into the error.
  auto r = db_->Acquire(ctx_)->QueryOne("SELECT id FROM items WHERE id = $1", 99);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kResourceNotFound));
}

TEST_F(DatabaseTest, PoolBoundsOpenConnectionsAndWaitsForReturns) {
  db_->SetMaxOpenConns(2);
  db_->SetMaxIdleConns(1);
  auto a = db_->Acquire(ctx_);
  auto b = db_->Acquire(ctx_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(db_->GetStats().in_use, 2);

  // Both allowed connections are held, so this Acquire can only wait; after 50 ms its context ends
  // the wait.
  auto [short_ctx, cancel] = WithTimeout(ctx_, 50ms);
  auto c = db_->Acquire(short_ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), kDeadlineExceeded));

  // The connection is moved into another thread and destroyed there, so its return comes from a
  // thread that did not acquire it. The join makes sure that has happened before the next Acquire.
  std::jthread giver([conn = std::move(*a)]() mutable { Conn done = std::move(conn); });
  giver.join();
  // With b still held and a limit of 2, this succeeds only because a's connection came back.
  auto d = db_->Acquire(ctx_);
  ASSERT_TRUE(d) << d.error().message();
  *b = std::move(*d);  // returns b's connection; the pool keeps at most one idle
  auto stats = db_->GetStats();
  EXPECT_LE(stats.open, 2);
  EXPECT_LE(stats.idle, 1);
}

TEST_F(DatabaseTest, CancellingTheContextStopsARunningStatement) {
  // Only the sleeping connection is bound to the cancellable context. The watcher uses ctx_, so
  // cancelling does not stop its own queries.
  auto [ctx, cancel] = WithCancel(ctx_);
  auto conn = db_->Acquire(ctx);
  ASSERT_TRUE(conn);
  // Declared after ctx and conn, so it is destroyed, and thereby joined, before the things it
  // refers to.
  std::jthread canceller([&] {
    // Wait until the statement is visible on the server, then cancel.
    auto watcher = db_->Acquire(ctx_);
    // Polls for about 5 seconds at most, then cancels anyway. The watcher's own query starts with
    // SELECT count, so the pattern does not match it.
    for (int i = 0; i < 500; ++i) {
      auto r = watcher->Query("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(30)%'");
      if (r && *(*r)[0][0].Int() > 0) break;
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto r = conn->Query("SELECT pg_sleep(30)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().message();
}

TEST_F(DatabaseTest, ADeadlineStopsARunningStatement) {
  auto [ctx, cancel] = WithTimeout(ctx_, 300ms);
  auto r = db_->Query(ctx, "SELECT pg_sleep(30)");
  ASSERT_FALSE(r);
  // The deadline is told apart from an explicit cancel, which gives kCanceled.
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(db_->Query(ctx_, "SELECT 1"));  // the connection is usable again
}

TEST_F(DatabaseTest, RowsOutliveTheirResult) {
  ASSERT_TRUE(db_->Query(ctx_, "INSERT INTO items VALUES (7, 'seven')"));
  // The connection and the Rows inside QueryRow are gone when it returns; the Row still reads
  // because it shares the result.
  auto row = db_->QueryRow(ctx_, "SELECT id, name FROM items WHERE id = $1", 7);
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ(*(**row)[1].String(), "seven");
  // No matching row is a success holding nullopt here, unlike QueryOne, which fails.
  auto none = db_->QueryRow(ctx_, "SELECT id FROM items WHERE id = $1", 8);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  std::vector<std::int64_t> ids;
  auto rows = db_->Query(ctx_, "SELECT id FROM items");
  ASSERT_TRUE(rows);
  // The iterator points at the Rows object itself, so the result is kept in a named variable for
  // the whole loop.
  for (Row r : *rows) ids.push_back(*r[0].Int());
  EXPECT_EQ(ids, std::vector<std::int64_t>{7});
}

TEST_F(DatabaseTest, ABrokenConnectionIsNotReused) {
  // libpqxx 6.4 leaks the result of a statement that meets a dead connection, so the
  // scenario runs in a child that leaves with _exit, before the leak check.
  auto scenario = [this] {
    db_->SetMaxOpenConns(1);
    {
      auto conn = db_->Acquire(ctx_);
      auto pid = conn->Query("SELECT pg_backend_pid()");
      // A second service does the killing, because this pool's single allowed connection is held
      // by conn.
      auto killer = pellix::database::Open({.dsn = Dsn()});
      if (!pid || !killer || !(*killer)->Query(ctx_, "SELECT pg_terminate_backend($1::int)", *(*pid)[0][0].Int())) {
        ::_exit(2);
      }
      auto r = conn->Query("SELECT 1");
      if (r || !Is(r.error(), kConnectionFailure)) ::_exit(3);
      if (conn->Query("SELECT 1")) ::_exit(5);  // no silent reconnect without the session's settings
    }
    ::_exit(db_->Query(ctx_, "SELECT 1") ? 0 : 4);  // a fresh connection, not the dead one
  };
  // The exit code names the step that went wrong: 2 the preparation, 3 the error of the first
  // statement, 5 a statement that worked on the dead connection, 4 the pool afterwards.
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DatabaseTest, StoppedServiceRefusesWork) {
  db_->Stop();
  auto c = db_->Acquire(ctx_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), kClosed));
}

TEST(DatabaseServiceTest, OnlyPostgresIsKnownAndBadHostsFailToStart) {
  auto other = GetDatabaseService({.dialect = "mysql"}, nullptr);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Unsupported Dialect");

  Settings s{.hostname = "/nonexistent-socket-dir", .port = 1, .username = "u", .password = "p'w", .database = "d"};
  // The quote in the password is written as \' inside the quoted value (the C++ literal doubles
  // the backslash), so it does not end the value early.
  EXPECT_EQ(s.Dsn(), "host='/nonexistent-socket-dir' port=1 dbname='d' user='u' password='p\\'w' sslmode=disable");
  auto svc = GetDatabaseService(s, nullptr);
  // An unreachable host is no error yet, since nothing connects before Start.
  ASSERT_TRUE(svc);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();  // no waiting between the attempts
  auto st = (*svc)->Start(ctx);
  EXPECT_FALSE(st);
}

TEST_F(DatabaseTest, LogAdapterWritesFailedAndSlowStatementsOnlyWhenTracing) {
  auto quiet = std::make_shared<logger::MemoryWriter>();
  // With false as the second argument neither the failed nor the slow statement is written.
  db_->SetLogAdapter(NewLogAdapter(quiet, false));
  (void)db_->Query(ctx_, "SELEC 1");
  (void)db_->Query(ctx_, "SELECT pg_sleep(0.25)");
  EXPECT_TRUE(quiet->Lines().empty());

  auto patient = std::make_shared<logger::MemoryWriter>();
  // A threshold of ten minutes keeps a slow machine from turning SELECT 1 into a slow statement.
  db_->SetLogAdapter(NewLogAdapter(patient, true, std::chrono::minutes(10)));
  ASSERT_TRUE(db_->Query(ctx_, "SELECT 1"));  // neither failed nor slow
  EXPECT_TRUE(patient->Lines().empty());

  auto traced = std::make_shared<logger::MemoryWriter>();
  db_->SetLogAdapter(NewLogAdapter(traced, true));
  (void)db_->Query(ctx_, "SELEC 1");
  ASSERT_TRUE(db_->Query(ctx_, "SELECT pg_sleep(0.25)"));
  auto lines = traced->Lines();
  // One entry for the failure and one for the 250 ms sleep, which passes the default threshold of
  // 200 ms. The failure has no row count and prints a dash; pg_sleep returns one row.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("syntax error"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("[rows:-] SELEC 1\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("SLOW SQL >= 200ms\n["), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("] [rows:1] SELECT pg_sleep(0.25)\n"), std::string::npos) << lines[1];
  db_->SetLogAdapter(nullptr);
}

}  // namespace
}  // namespace pellix::database

namespace pellix::database {
namespace {

// A time bound as a parameter means the same instant whatever the process's zone.
TEST(DatabaseParamTest, TimesAreWrittenInUTCWhateverTheLocalZone) {
  // Tokyo is nine hours ahead of UTC, so text written in local time would read 2027-01-01T08:30
  // and differ even in the year.
  pellix::testing::ZoneFor zone("Asia/Tokyo");
  // 1500 microseconds must come out as .001500: without the leading zeros the fraction would mean
  // another instant.
  const auto t = std::chrono::sys_days(std::chrono::year(2026) / 12 / 31) + std::chrono::hours(23) +
                 std::chrono::minutes(30) + std::chrono::microseconds(1500);
  EXPECT_EQ(Param(std::chrono::system_clock::time_point(t)).text(), "2026-12-31T23:30:00.001500Z");
}

}  // namespace
}  // namespace pellix::database
