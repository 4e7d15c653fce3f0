#include "pellix/database/readcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "pellix/testing/pgtest.h"

namespace pellix::database {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChannel = "readcache_test_changed";

// Counts the statements a service runs.
class Counter final : public LogAdapter {
 public:
  void Trace(std::string_view, std::chrono::steady_clock::duration, std::int64_t, const Error*) override { ++n; }
  std::atomic<int> n{0};
};

class ReadCacheTest : public pellix::testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    auto plain = Open({.dsn = Dsn()});
    ASSERT_TRUE(plain) << plain.error().message();
    other_ = *plain;
    ASSERT_TRUE(other_->Acquire(ctx_)->ExecScript(
        "DROP TABLE IF EXISTS facts; CREATE TABLE facts (k text PRIMARY KEY, v text NOT NULL);"
        "INSERT INTO facts VALUES ('a', 'one'), ('b', 'two');"
        "CREATE OR REPLACE FUNCTION readcache_test_notify() RETURNS trigger LANGUAGE plpgsql AS $$ "
        "BEGIN PERFORM pg_notify('readcache_test_changed', TG_TABLE_NAME); RETURN NULL; END; $$;"
        "CREATE TRIGGER facts_changed AFTER INSERT OR UPDATE OR DELETE ON facts "
        "FOR EACH STATEMENT EXECUTE FUNCTION readcache_test_notify();"));
    auto watched = Open({.dsn = Dsn(), .change_channel = std::string(kChannel)});
    ASSERT_TRUE(watched) << watched.error().message();
    db_ = *watched;
    db_->SetLogAdapter(counter_);
    ASSERT_TRUE(Await([&] { return db_->Changes().live; })) << "the listening session never listened";
  }

  // Waits for the condition for at most 20 s.
  static bool Await(const std::function<bool()>& cond) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return cond();
  }

  std::string Read(ReadCache& cache, std::string_view k) {
    auto row = cache.QueryRow(ctx_, "SELECT v FROM facts WHERE k = $1", k);
    EXPECT_TRUE(row) << row.error().message();
    if (!row || !*row) return "<none>";
    return std::string((**row)[0].Text());
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<Service> other_;  // another client of the database, watching nothing
  std::shared_ptr<Service> db_;
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
};

TEST_F(ReadCacheTest, AKeptAnswerIsServedWithoutAStatement) {
  ReadCache cache(db_, {});
  EXPECT_EQ(Read(cache, "a"), "one");
  const int after_first = counter_->n;
  EXPECT_EQ(Read(cache, "a"), "one");
  EXPECT_EQ(Read(cache, "a"), "one");
  EXPECT_EQ(counter_->n, after_first);
  // Other parameters are another statement.
  EXPECT_EQ(Read(cache, "b"), "two");
  EXPECT_EQ(Read(cache, "zz"), "<none>");
  EXPECT_EQ(counter_->n, after_first + 2);
}

TEST_F(ReadCacheTest, AChangeOfThisServiceShowsOnTheVeryNextRead) {
  ReadCache cache(db_, {});
  struct Case {
    const char* name;
    const char* sql;
    std::string a;  // what "a" reads right after
  };
  const Case cases[] = {
      {"update", "UPDATE facts SET v = 'uno' WHERE k = 'a'", "uno"},
      {"delete", "DELETE FROM facts WHERE k = 'a'", "<none>"},
      {"insert", "INSERT INTO facts VALUES ('a', 'eins')", "eins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Read(cache, "a");
    ASSERT_TRUE(db_->Query(ctx_, c.sql));
    EXPECT_EQ(Read(cache, "a"), c.a);
  }
  // A change inside a transaction counts from its commit on.
  (void)Read(cache, "a");
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Query("UPDATE facts SET v = 'ein' WHERE k = 'a'"));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(Read(cache, "a"), "ein");
}

TEST_F(ReadCacheTest, AChangeOfAnotherClientShowsOnceItIsHeard) {
  ReadCache cache(db_, {});
  EXPECT_EQ(Read(cache, "b"), "two");
  const auto before = db_->Changes().changes;
  ASSERT_TRUE(other_->Query(ctx_, "UPDATE facts SET v = 'dos' WHERE k = 'b'"));
  ASSERT_TRUE(Await([&] { return db_->Changes().changes != before; }));
  EXPECT_EQ(Read(cache, "b"), "dos");
}

TEST_F(ReadCacheTest, NothingIsKeptWithoutAListeningSession) {
  other_->SetLogAdapter(counter_);
  ReadCache unwatched(other_, {});
  EXPECT_FALSE(other_->Changes().live);
  ReadCache none(db_, {.capacity = 0});
  for (auto* cache : {&unwatched, &none}) {
    const int before = counter_->n;
    EXPECT_EQ(Read(*cache, "a"), "one");
    EXPECT_EQ(Read(*cache, "a"), "one");
    EXPECT_EQ(counter_->n, before + 2);
    EXPECT_EQ(cache->Size(), 0u);
  }
}

TEST_F(ReadCacheTest, TheLeastRecentlyUsedAnswerGoesFirst) {
  ReadCache cache(db_, {.capacity = 2});
  (void)Read(cache, "a");
  (void)Read(cache, "b");
  (void)Read(cache, "a");   // "a" is now the most recent
  (void)Read(cache, "c");   // "b" goes
  EXPECT_EQ(cache.Size(), 2u);
  const int before = counter_->n;
  (void)Read(cache, "a");
  EXPECT_EQ(counter_->n, before);
  (void)Read(cache, "b");
  EXPECT_EQ(counter_->n, before + 1);
}

// Without keep_empty an answer without rows is asked for again on every read and takes no
// room from the kept answers: rows another client adds show on the very next read,
// before their change is heard.
TEST_F(ReadCacheTest, AnEmptyAnswerIsAskedAgainWhenEmptiesAreNotKept) {
  struct Case {
    const char* name;
    bool keep_empty;
    int statements;  // that a second read of a missing row runs
  };
  const Case cases[] = {{"empties kept", true, 0}, {"empties not kept", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadCache cache(db_, {.capacity = 2, .keep_empty = c.keep_empty});
    EXPECT_EQ(Read(cache, "zz"), "<none>");
    const int before = counter_->n;
    EXPECT_EQ(Read(cache, "zz"), "<none>");
    EXPECT_EQ(counter_->n, before + c.statements);
  }

  ReadCache cache(db_, {.capacity = 2, .keep_empty = false});
  EXPECT_EQ(Read(cache, "a"), "one");
  EXPECT_EQ(Read(cache, "b"), "two");
  EXPECT_EQ(Read(cache, "zz"), "<none>");
  EXPECT_EQ(Read(cache, "zz"), "<none>");
  EXPECT_EQ(cache.Size(), 2u);
  int before = counter_->n;
  EXPECT_EQ(Read(cache, "a"), "one");
  EXPECT_EQ(Read(cache, "b"), "two");
  EXPECT_EQ(counter_->n, before) << "an empty answer took the room of a kept one";

  const auto changes = db_->Changes().changes;
  ASSERT_TRUE(other_->Query(ctx_, "INSERT INTO facts VALUES ('zz', 'late')"));
  EXPECT_EQ(Read(cache, "zz"), "late");
  // Once found, the row is kept as any other answer: once the insert's change has been
  // heard (a notice that comes in while the row is read leaves that answer unkept, so a
  // read may have to come again), a read of it runs no statement.
  ASSERT_TRUE(Await([&] { return db_->Changes().changes != changes; }));
  EXPECT_TRUE(Await([&] {
    if (Read(cache, "zz") != "late") return false;
    const int n = counter_->n;
    return Read(cache, "zz") == "late" && counter_->n == n;
  }));
}

TEST_F(ReadCacheTest, ParametersAreKeptApart) {
  ReadCache cache(db_, {});
  // Two parameters whose texts joined would be the same, and a NULL beside an empty text.
  auto pair = [&](const Param& x, const Param& y) {
    const Param params[] = {x, y};
    auto rows = cache.Exec(ctx_, "SELECT coalesce($1, '<null>') || '|' || coalesce($2, '<null>')", params);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::string((*rows)[0][0].Text()) : std::string();
  };
  EXPECT_EQ(pair("a", "bc"), "a|bc");
  EXPECT_EQ(pair("ab", "c"), "ab|c");
  EXPECT_EQ(pair(nullptr, "x"), "<null>|x");
  EXPECT_EQ(pair("", "x"), "|x");
}

// A kept answer is found again for exactly its own parameters, also when their texts
// hold what looks like the cache's own separators.
TEST_F(ReadCacheTest, EachAnswerIsFoundAgainForItsOwnParameters) {
  ReadCache cache(db_, {});
  struct Case {
    std::optional<std::string> x, y;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a", "bc", "a|bc"},
      {"ab", "c", "ab|c"},
      {std::nullopt, "x", "<null>|x"},
      {"", "x", "|x"},
      {"x", std::nullopt, "x|<null>"},
      {"\x02" "1:x", "y", "\x02" "1:x|y"},
      {"\x02", "1:xy", "\x02|1:xy"},
      {"\x01", "\x01", "\x01|\x01"},
      {"12:", ":", "12:|:"},
  };
  auto pair = [&](const Case& c) {
    const Param params[] = {c.x, c.y};
    auto rows = cache.Exec(ctx_, "SELECT coalesce($1, '<null>') || '|' || coalesce($2, '<null>')", params);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::string((*rows)[0][0].Text()) : std::string();
  };
  for (const auto& c : cases) EXPECT_EQ(pair(c), c.want);
  const int read = counter_->n;
  EXPECT_EQ(cache.Size(), cases.size());
  for (const auto& c : cases) EXPECT_EQ(pair(c), c.want);
  EXPECT_EQ(counter_->n, read) << "a kept answer was not found again";
}

// Each thread is served from copies of its own: they follow a change made on another
// thread at once, and an answer let go for room on another thread is read again.
TEST_F(ReadCacheTest, ThreadsCopiesFollowChangesAndAnswersLetGoElsewhere) {
  ASSERT_TRUE(db_->Query(ctx_, "INSERT INTO facts VALUES ('c', 'three')"));
  ReadCache cache(db_, {.capacity = 2});
  auto on_thread = [&](auto&& f) { std::thread(f).join(); };
  on_thread([&] {
    EXPECT_EQ(Read(cache, "a"), "one");
    EXPECT_EQ(Read(cache, "a"), "one");  // from this thread's copy now
  });
  // A change this service made, on another thread: every thread's next read shows it.
  ASSERT_TRUE(db_->Query(ctx_, "UPDATE facts SET v = 'uno' WHERE k = 'a'"));
  on_thread([&] { EXPECT_EQ(Read(cache, "a"), "uno"); });
  EXPECT_EQ(Read(cache, "a"), "uno");
  // "a" was read here last; another thread reads "b" and then "c", letting "a" go.
  on_thread([&] { EXPECT_EQ(Read(cache, "b"), "two"); });
  on_thread([&] {
    EXPECT_EQ(Read(cache, "b"), "two");
    EXPECT_EQ(Read(cache, "c"), "three");
  });
  EXPECT_EQ(cache.Size(), 2u);
  const int before = counter_->n;
  EXPECT_EQ(Read(cache, "a"), "uno");  // not from this thread's copy: it was let go
  EXPECT_EQ(counter_->n, before + 1);
}

}  // namespace
}  // namespace pellix::database
