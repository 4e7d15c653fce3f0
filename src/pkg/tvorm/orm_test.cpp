/*
 * Exercises the record mapper and its codecs against a real PostgreSQL server. The fixture opens a
 * service for each test, and the tests do their work inside transactions that Begin hands out.
 * Codecs are checked first on bare SELECTs, then record types with their own Table descriptions go
 * through insert, read, save, upsert and delete. Records are mostly compared whole, so values made
 * by hooks or by the database must find their way back into the record that was passed in. A
 * failed statement aborts a PostgreSQL transaction, which is why provoked server errors come last
 * in a test or sit behind a savepoint.
 */
#include "pkg/tvorm/orm.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "pellix/logger/logger.h"
#include "pellix/testing/counting_querier.h"
#include "pellix/testing/pgtest.h"

namespace tavix::tvorm {
namespace {

class OrmTest : public pellix::testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // Dsn() is read after the base class has set up. A failed ASSERT here keeps the test body from
    // running, so tests can use svc_ without checking it.
    auto svc = db::Open({.dsn = Dsn(), .logger = pellix::logger::Discard()});
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
  }
  // ASSERT macros need a function that returns void, so a failure to begin is only recorded with
  // EXPECT before the transaction is moved out.
  db::Tx Begin() {
    auto tx = svc_->Begin(pellix::Context::Background());
    EXPECT_TRUE(tx) << tx.error().message();
    return std::move(*tx);
  }
  // Belongs to the fixture, so it outlives the transactions, which are locals of the test bodies.
  std::shared_ptr<db::Service> svc_;
};

// Every codec through the real server: write a value as a parameter, read it back.
template <typename T>
void RoundTrip(db::Querier& q, std::string_view sql_type, const T& value) {
  // The helper runs many times within one test; the trace puts the SQL type into a failure message
  // that would otherwise point at the same line for all of them.
  SCOPED_TRACE(std::string(sql_type));
  // The cast fixes the type of the parameter, for example SELECT $1::uuid AS v, so the server has
  // to accept the encoded form and print its own form for Decode.
  auto rows = q.Exec("SELECT $1::" + std::string(sql_type) + " AS v", Params(value));
  ASSERT_TRUE(rows) << rows.error().message();
  T back{};
  auto st = Codec<T>::Decode((*rows)[0][0], back);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(back, value);
}

TEST_F(OrmTest, CodecsRoundTripThroughTheServer) {
  auto tx = Begin();
  RoundTrip(tx, "boolean", true);
  RoundTrip(tx, "smallint", std::int16_t{-12});
  RoundTrip(tx, "integer", std::int32_t{-2147483647});
  // This is 2^53 + 1, the first positive integer a double cannot hold: a codec passing through
  // floating point would return 9007199254740992.
  RoundTrip(tx, "bigint", std::int64_t{9007199254740993});
  // The largest uint64 exceeds the bigint maximum of 9223372036854775807, so the codec must carry
  // it as a value in the signed range, such as -1, which has the same 64 bits.
  RoundTrip(tx, "bigint", std::uint64_t{18446744073709551615ull});
  RoundTrip(tx, "double precision", 0.1);
  RoundTrip(tx, "text", std::string("quote ' and \\ backslash"));
  RoundTrip(tx, "uuid", NewUuid());
  // The comparison is exact and PostgreSQL keeps microseconds, so Now() must not carry anything
  // finer.
  RoundTrip(tx, "timestamptz", Now());
  RoundTrip(tx, "timestamptz", kZeroTime);
  RoundTrip(tx, "timestamp", kZeroTime);
  RoundTrip(tx, "jsonb", Json{boost::json::parse(R"({"a":[1,2,{"b":null}],"c":"\u00e9\n\"q\""})")});
  // jsonb prints objects with its own spacing and key order; a bare 1 comes back as the same text,
  // which suits a comparison of raw JSON.
  RoundTrip(tx, "jsonb", RawJson{"1"});
  // Boost.JSON parses at most 32 nested levels by default, so 33 is the first depth that needs a
  // raised limit, and kMaxJsonDepth tests the far end.
  for (std::size_t depth : {std::size_t{33}, kMaxJsonDepth}) {
    boost::json::value deep = boost::json::array{};
    // The innermost empty array is already level one, hence the start at 1. A depth of 3 gives
    // [[[],1],1].
    for (std::size_t i = 1; i < depth; ++i) deep = boost::json::array{std::move(deep), 1};
    RoundTrip(tx, "jsonb", Json{std::move(deep)});
  }
  // Zero bytes at the start and in the middle catch code that treats the value as a C string, and
  // 0xff is not valid UTF-8.
  RoundTrip(tx, "bytea", Bytes{std::byte{0}, std::byte{'a'}, std::byte{0}, std::byte{0xff}});
  RoundTrip(tx, "bytea", Bytes{});
  // The whole list travels as one text value, so separators, quotes, a leading space, an empty
  // element and a newline inside the elements must not change how it splits.
  RoundTrip(tx, "text", SliceString{{"a", "b c", "x,y", "say \"hi\"", " lead", "", "multi\nline"}});
  RoundTrip(tx, "text", SliceString{});
  // An empty optional travels as NULL and must come back empty, unlike a plain int, which reads
  // NULL as 0.
  RoundTrip(tx, "integer", std::optional<int>{});
  RoundTrip(tx, "integer", std::optional<int>{7});
  RoundTrip(tx, "text", std::optional<SliceString>{});
  RoundTrip(tx, "uuid[]", std::vector<Uuid>{NewUuid(), NewUuid()});
}

TEST_F(OrmTest, ZeroTimeReadsBackInAnySessionTimeZone) {
  for (std::string zone : {"America/New_York", "Asia/Taipei", "Pacific/Chatham", "UTC"}) {
    auto tx = Begin();
    // SET LOCAL lasts until the transaction ends, so each zone gets a transaction of its own. The
    // server prints timestamptz in the session's zone, so one instant reaches Decode as different
    // text on each pass.
    ASSERT_TRUE(tx.ExecScript("SET LOCAL TimeZone = '" + zone + "'"));
    auto rows = tx.Query("SELECT $1::timestamptz AS z, $2::timestamptz AS n", Bind(kZeroTime), Bind(Time{}));
    ASSERT_TRUE(rows) << rows.error().message();
    // Each variable starts with the value expected of the other, so a Decode that succeeds without
    // writing anything is caught.
    Time z{}, n = kZeroTime;
    ASSERT_TRUE(Codec<Time>::Decode((*rows)[0][0], z)) << zone << " " << (*rows)[0][0].Text();
    ASSERT_TRUE(Codec<Time>::Decode((*rows)[0][1], n));
    EXPECT_EQ(z, kZeroTime) << zone << " " << (*rows)[0][0].Text();
    EXPECT_EQ(n, Time{}) << zone;
  }
}

TEST_F(OrmTest, NullColumnsReadAsZeroValuesButNotAsLists) {
  auto tx = Begin();
  auto nulls = tx.Query("SELECT NULL::uuid AS u, NULL::timestamptz AS t, NULL::text AS s, NULL::int AS i, NULL::bool AS b");
  ASSERT_TRUE(nulls);
  // The targets start with values other than zero, which proves that NULL resets them instead of
  // leaving them alone.
  Uuid id = NewUuid();
  Time t = Now();
  std::string s = "x";
  int i = 3;
  bool b = true;
  ASSERT_TRUE(Codec<Uuid>::Decode((*nulls)[0][0], id));
  ASSERT_TRUE(Codec<Time>::Decode((*nulls)[0][1], t));
  ASSERT_TRUE(Codec<std::string>::Decode((*nulls)[0][2], s));
  ASSERT_TRUE(Codec<int>::Decode((*nulls)[0][3], i));
  ASSERT_TRUE(Codec<bool>::Decode((*nulls)[0][4], b));
  EXPECT_EQ(id, kNilUuid);
  EXPECT_EQ(t, kZeroTime);
  EXPECT_EQ(s, "");
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(b);

  auto rows = tx.Query("SELECT NULL::text AS l");
  ASSERT_TRUE(rows);
  SliceString list{{"keep"}};
  // A list treats NULL as an error, where the types above read it as their zero value. Columns
  // holding a SliceString are therefore declared NOT NULL in the schema below.
  auto st = Codec<SliceString>::Decode((*rows)[0][0], list);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kNotText));
  EXPECT_EQ(st.error().message(), "src value cannot cast to string");
}

TEST_F(OrmTest, ListParametersMatchWithAny) {
  auto tx = Begin();
  // Each name needs quoting or escaping inside an array literal. An unquoted NULL would become an
  // SQL NULL that matches nothing, and the count would be 3 instead of 4; the fifth row, x, is not
  // in the list.
  std::vector<std::string> names{"a\"b", "c,d", "e\\f", "NULL"};
  auto rows = tx.Query("SELECT count(*) FROM unnest(ARRAY['a\"b','c,d','e\\f','NULL','x']) AS n WHERE n = ANY($1)",
                       Bind(names));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*(*rows)[0][0].Int(), 4);
}

// The general test record: it has two hooks for the mapper, a nullable column, a list, a JSON
// value and a column that the database fills.
struct Widget {
  Uuid id{};
  Time created_at = kZeroTime;
  Time updated_at = kZeroTime;
  std::string name;
  std::optional<std::string> note;
  SliceString tags;
  Json meta{nullptr};
  std::int64_t serial = 0;  // generated by the database

  // Fills only what the caller left unset, so an id chosen beforehand survives the insert.
  pellix::Status BeforeCreate() {
    if (id == kNilUuid) id = NewUuid();
    if (IsZero(created_at)) created_at = Now();
    return pellix::Ok();
  }
  // Overwrites the time unconditionally and returns nothing, whereas BeforeCreate returns a
  // Status; the mapper accepts hooks of either form.
  void BeforeSave() { updated_at = Now(); }
  bool operator==(const Widget&) const = default;
};

// Built on the first call and shared by the tests from then on. The column order is free, since
// results are matched by name.
const Table<Widget>& Widgets() {
  static const Table<Widget> t("widgets", {
                                              Col<Widget>("id", kPrimaryKey, &Widget::id),
                                              Col<Widget>("created_at", kNoUpdate, &Widget::created_at),
                                              Col<Widget>("updated_at", &Widget::updated_at),
                                              Col<Widget>("name", &Widget::name),
                                              Col<Widget>("note", &Widget::note),
                                              Col<Widget>("tags", &Widget::tags),
                                              Col<Widget>("meta", &Widget::meta),
                                              Col<Widget>("serial", kReadOnly, &Widget::serial),
                                          });
  return t;
}

// UNIQUE on name provides the conflict that the upsert and duplicate tests rely on, and the
// reference from parts makes a row for an unknown widget fail.
constexpr const char* kWidgetSchema = R"(
  CREATE TABLE widgets (
    id uuid PRIMARY KEY, created_at timestamptz, updated_at timestamptz,
    name text NOT NULL UNIQUE, note text, tags text NOT NULL, meta jsonb,
    serial bigserial);
  CREATE TABLE parts (widget_id uuid NOT NULL REFERENCES widgets(id)))";

TEST_F(OrmTest, RecordsInsertReadSaveUpsertAndDelete) {
  auto tx = Begin();
  ASSERT_TRUE(tx.ExecScript(kWidgetSchema));

  Widget w{.name = "one", .tags = {{"x,y", "z"}}, .meta = {boost::json::parse(R"({"k":1})")}};
  ASSERT_TRUE(Insert(tx, Widgets(), w));
  EXPECT_NE(w.id, kNilUuid);
  EXPECT_GT(w.serial, 0) << "read-only column filled from RETURNING";
  auto got = First(tx, Widgets(), "WHERE id = $1", w.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, w);

  Widget chosen{.id = NewUuid(), .name = "two"};
  ASSERT_TRUE(Insert(tx, Widgets(), chosen));
  EXPECT_EQ(First(tx, Widgets(), "WHERE name = $1", std::string("two"))->id, chosen.id);

  // Copied before Save, because the hooks may change the times in w itself.
  Time created = w.created_at, updated = w.updated_at;
  w.note = "changed";
  auto saved = Save(tx, Widgets(), w);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, 1);
  got = First(tx, Widgets(), "WHERE id = $1", w.id);
  EXPECT_EQ(got->note, std::optional<std::string>("changed"));
  EXPECT_EQ(got->created_at, created);
  // Not strictly greater, because two calls of Now() can give the same time.
  EXPECT_GE(got->updated_at, updated);

  // Stays at the end of the test, since the server refuses further statements in this transaction
  // after the violation.
  Widget dup{.name = "one"};
  auto st = Insert(tx, Widgets(), dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsUniqueViolation(st.error())) << st.error().message();
  EXPECT_EQ(db::SqlState(st.error()), "23505");
}

TEST_F(OrmTest, UpsertPluckUpdateColumnsAndDelete) {
  auto tx = Begin();
  ASSERT_TRUE(tx.ExecScript(kWidgetSchema));
  Widget a{.name = "a", .note = "first"};
  ASSERT_TRUE(Upsert(tx, Widgets(), a, {"name"}, {"note", "updated_at"}));
  // The name is taken, so this call updates note and updated_at on the row of a. The id is not in
  // the update list, so the row keeps it, and it replaces whatever again held.
  Widget again{.name = "a", .note = "second"};
  ASSERT_TRUE(Upsert(tx, Widgets(), again, {"name"}, {"note", "updated_at"}));
  EXPECT_EQ(again.id, a.id) << "the existing row is returned";
  EXPECT_EQ(again.note, std::optional<std::string>("second"));
  // An error from the server would abort the transaction and fail the Insert below, so the unknown
  // conflict column has to be turned down without spoiling it.
  EXPECT_FALSE(Upsert(tx, Widgets(), again, {"nope"}, {}));

  Widget b{.name = "b"};
  ASSERT_TRUE(Insert(tx, Widgets(), b));
  auto names = Pluck<std::string>(tx, "SELECT name FROM widgets WHERE id = ANY($1) ORDER BY name",
                                  std::vector<Uuid>{a.id, b.id});
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

  // The condition counts its own parameters from $1, although the new value for note is a
  // parameter too; the mapper has to keep the two sets apart.
  auto n = UpdateColumns(tx, Widgets(), {{"note", db::Param("bulk")}}, "name = ANY($1)",
                         {Bind(std::vector<std::string>{"a", "b"})});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  // This call too must fail and leave the transaction usable, as the Delete and First below run in
  // it.
  EXPECT_FALSE(UpdateColumns(tx, Widgets(), {{"note; DROP TABLE widgets", db::Param("x")}}, ""));

  auto removed = Delete(tx, Widgets(), b);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  // No matching row is an error of its own, kRecordNotFound, and not an empty record.
  auto missing = First(tx, Widgets(), "WHERE id = $1", b.id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kRecordNotFound));
}

TEST_F(OrmTest, ForeignKeyViolationIsClassifiedAndSavepointKeepsTheTransaction) {
  auto tx = Begin();
  ASSERT_TRUE(tx.ExecScript(kWidgetSchema));
  Widget w{.name = "kept"};
  ASSERT_TRUE(Insert(tx, Widgets(), w));
  {
    // Without the savepoint the failed INSERT would abort the whole transaction; rolling back to
    // it makes the First and Commit below possible.
    auto sp = tx.BeginSavepoint();
    ASSERT_TRUE(sp);
    auto bad = Exec(tx, "INSERT INTO parts (widget_id) VALUES ($1)", NewUuid());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(IsForeignKeyViolation(bad.error())) << bad.error().message();
    EXPECT_FALSE(IsUniqueViolation(bad.error()));
    ASSERT_TRUE(sp->Rollback());
  }
  auto still = First(tx, Widgets(), "WHERE name = $1", std::string("kept"));
  ASSERT_TRUE(still) << still.error().message();
  ASSERT_TRUE(tx.Commit());
}

// Loads its tag count for a whole result at once.
struct Batched {
  Uuid id{};
  std::string name;
  std::int64_t tags = 0;  // not stored
  static pellix::Status AfterFindAll(db::Querier& q, std::span<Batched> all) {
    std::vector<Uuid> ids;
    for (const auto& b : all) ids.push_back(b.id);
    // One statement covers all the records. Widgets without parts produce no group, so their tags
    // stay at the initial 0.
    PX_ASSIGN_OR_RETURN(auto rows, q.Exec("SELECT widget_id, count(*) FROM parts WHERE widget_id = ANY($1) "
                                          "GROUP BY widget_id",
                                          Params(ids)));
    for (const auto& row : rows) {
      for (auto& b : all) {
        // Ids are compared as text, so ToString must give the lower-case hyphenated form in which
        // PostgreSQL prints a uuid.
        if (ToString(b.id) == row[0].Text()) b.tags = *row[1].Int();
      }
    }
    return pellix::Ok();
  }
};
// Loads its tag count row by row.
struct PerRow {
  Uuid id{};
  std::string name;
  std::int64_t tags = 0;
  pellix::Status AfterFind(db::Querier& q) {
    PX_ASSIGN_OR_RETURN(auto n, Pluck<std::int64_t>(q, "SELECT count(*) FROM parts WHERE widget_id = $1", id));
    // A count without GROUP BY returns exactly one row, even when nothing matches, so front() is
    // valid here.
    tags = n.front();
    return pellix::Ok();
  }
};

TEST_F(OrmTest, AfterFindAllRunsOnceForAWholeResult) {
  static const Table<Batched> batched("widgets", {Col<Batched>("id", kPrimaryKey, &Batched::id),
                                                  Col<Batched>("name", &Batched::name)});
  static const Table<PerRow> per_row("widgets", {Col<PerRow>("id", kPrimaryKey, &PerRow::id),
                                                 Col<PerRow>("name", &PerRow::name)});
  auto tx = Begin();
  ASSERT_TRUE(tx.ExecScript(kWidgetSchema));
  for (int i = 0; i < 5; ++i) {
    Widget w{.name = "w" + std::to_string(i)};
    ASSERT_TRUE(Insert(tx, Widgets(), w));
    // Widget number i gets i parts: w0 none, w3 three. The digit in the name is thus the expected
    // count.
    for (int j = 0; j < i; ++j) ASSERT_TRUE(Exec(tx, "INSERT INTO parts (widget_id) VALUES ($1)", w.id));
  }
  struct Case {
    std::string tail;
    int batched_statements, per_row_statements;
  } cases[] = {
      {"ORDER BY name", 2, 6},
      {"WHERE name = 'w3'", 2, 2},
      {"WHERE name = 'none'", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    // Both counters wrap the same transaction, so the two ways see the same rows while their
    // statements are counted apart.
    pellix::testing::CountingQuerier a(tx), b(tx);
    auto all = Find(a, batched, c.tail);
    auto each = Find(b, per_row, c.tail);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_TRUE(each) << each.error().message();
    EXPECT_EQ(a.statements, c.batched_statements);
    EXPECT_EQ(b.statements, c.per_row_statements);
    ASSERT_EQ(all->size(), each->size());
    for (std::size_t i = 0; i < all->size(); ++i) {
      EXPECT_EQ((*all)[i].tags, (*each)[i].tags);
      EXPECT_EQ((*all)[i].tags, (*all)[i].name[1] - '0') << (*all)[i].name;
    }
  }
}

TEST_F(OrmTest, ScanFollowsTheResultsColumnsWhateverTheirOrder) {
  auto tx = Begin();
  ASSERT_TRUE(tx.ExecScript(kWidgetSchema));
  Widget w{.name = "one", .note = "n", .tags = {{"a"}}};
  ASSERT_TRUE(Insert(tx, Widgets(), w));
  // The columns are shuffled and two of them, extra and other, are unknown to the table. Scan maps
  // by name, so the first go to their fields and the others are skipped.
  auto got = Query(tx, Widgets(),
                   "SELECT 42 AS extra, tags, note, name, serial, id, 'x' AS other, created_at, updated_at, meta "
                   "FROM widgets");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), w);
  // Columns missing from the result keep the record's initial value: note stays empty although the
  // row holds n.
  auto partial = Query(tx, Widgets(), "SELECT name, id FROM widgets");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->front().name, "one");
  EXPECT_EQ(partial->front().id, w.id);
  EXPECT_EQ(partial->front().note, std::nullopt);
}

struct Job {
  std::int64_t id = 0;
  Time started_at = kZeroTime;
  Uuid result_id{};
  bool operator==(const Job&) const = default;
};

TEST_F(OrmTest, NullIfZeroColumnsWriteNullAndReadTheZeroValue) {
  // An id of 0 is left out of the INSERT, so the sequence supplies it. The other two columns are
  // written as NULL while they hold their zero value.
  static const Table<Job> jobs("jobs", {Col<Job>("id", kPrimaryKey | kDbDefault, &Job::id),
                                        Col<Job>("started_at", kNullIfZero, &Job::started_at),
                                        Col<Job>("result_id", kNullIfZero, &Job::result_id)});
  auto tx = Begin();
  ASSERT_TRUE(tx.ExecScript("CREATE TABLE jobs (id bigserial PRIMARY KEY, started_at timestamptz DEFAULT NULL, "
                            "result_id uuid DEFAULT NULL)"));
  // Asks the server directly, because reading through the mapper yields the same zero value
  // whether the column holds NULL or a stored zero.
  auto nulls = [&](std::int64_t id) {
    auto rows = tx.Query("SELECT started_at IS NULL, result_id IS NULL FROM jobs WHERE id = $1", id);
    EXPECT_TRUE(rows);
    return std::make_pair(*(*rows)[0][0].Bool(), *(*rows)[0][1].Bool());
  };
  Job job;
  ASSERT_TRUE(Insert(tx, jobs, job));
  EXPECT_EQ(nulls(job.id), std::make_pair(true, true));
  EXPECT_EQ(*First(tx, jobs, "WHERE id = $1", job.id), job);

  job.started_at = Now();
  job.result_id = NewUuid();
  ASSERT_TRUE(Save(tx, jobs, job));
  EXPECT_EQ(nulls(job.id), std::make_pair(false, false));
  EXPECT_EQ(*First(tx, jobs, "WHERE id = $1", job.id), job);

  // Going back to zero must overwrite the stored values with NULL; a Save that left zero fields
  // out would keep the old ones.
  job.started_at = kZeroTime;
  job.result_id = kNilUuid;
  ASSERT_TRUE(Save(tx, jobs, job));
  EXPECT_EQ(nulls(job.id), std::make_pair(true, true));
  EXPECT_EQ(*First(tx, jobs, "WHERE id = $1", job.id), job);
}

// A column whose writing can fail.
struct Sealed {
  std::string text;
  bool operator==(const Sealed&) const = default;
};

}  // namespace

// A specialization has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed around it. It must also precede the Col calls that use it.
template <>
struct Codec<Sealed> {
  // Col picks TryEncode when a codec has one, and its error then takes the place of a parameter.
  static pellix::Result<db::Param> TryEncode(const Sealed& v) {
    if (v.text.empty()) return pellix::Failf("nothing to seal");
    return db::Param("sealed:" + v.text);
  }
  static pellix::Status Decode(const db::Field& f, Sealed& v) {
    // Drops the 7 characters of the prefix, so sealed:x gives x. A text shorter than that makes
    // substr throw.
    v.text = std::string(f.Text().substr(7));
    return pellix::Ok();
  }
};

namespace {

struct Vault {
  std::int64_t id = 0;
  Sealed secret;
  bool operator==(const Vault&) const = default;
};

TEST_F(OrmTest, FailingColumnWriteStopsTheStatement) {
  static const Table<Vault> vaults("vaults", {Col<Vault>("id", kPrimaryKey | kDbDefault, &Vault::id),
                                              Col<Vault>("secret", &Vault::secret)});
  auto tx = Begin();
  ASSERT_TRUE(tx.ExecScript("CREATE TABLE vaults (id bigserial PRIMARY KEY, secret text NOT NULL)"));
  Vault v{.secret = {"x"}};
  ASSERT_TRUE(Insert(tx, vaults, v));
  EXPECT_GT(v.id, 0) << "generated key read back";
  // Plucked as a plain string to see what is really stored; First would already have removed the
  // prefix.
  auto raw = Pluck<std::string>(tx, "SELECT secret FROM vaults");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->front(), "sealed:x");
  auto back = First(tx, vaults, "WHERE id = $1", v.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);

  Vault empty;
  auto st = Insert(tx, vaults, empty);
  ASSERT_FALSE(st);
  // The codec's message must reach the caller unchanged.
  EXPECT_EQ(st.error().message(), "nothing to seal");
  // The same refusal has to hold for an update of a row that exists.
  v.secret.text.clear();
  EXPECT_FALSE(Save(tx, vaults, v));
}

}  // namespace
}  // namespace tavix::tvorm
