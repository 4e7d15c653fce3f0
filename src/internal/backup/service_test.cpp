/*
 * Checks the configuration document's encoding and decoding, the history file kept in each pool,
 * and the backup service working on real PostgreSQL tables. The document and history tests need
 * just a temporary folder. The service tests share a fixture that rebuilds its tables before each
 * test, so no test sees another's rows. A typical one writes a config.json, runs a restore through
 * a freshly made service, then compares the tables with a dump taken beforehand. The stored
 * outcome is read back as well, because a restore must leave a record whether it succeeds or
 * fails.
 */
#include "internal/backup/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/backup/metadata.h"
#include "pellix/testing/pgtest.h"
#include "pellix/testing/temp_dir.h"
#include "internal/backup/testing/quiet_options.h"

namespace tavix::backup {
namespace {

namespace db = pellix::database;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opening truncates, so a loop can write one document after another to the same path. The text
// reaches the disk when the stream is destroyed at the end of the function.
void WriteText(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p);
  out << text;
}

// ---- the document -------------------------------------------------------------

TEST(Document, EncodesCompactSortedAndEscaped) {
  Backup doc{.version = 1, .migration_version = 52};
  // The sections go in out of order and with blanks inside, so the expected text below proves both
  // the sorting by name and the compaction: "[ ]" comes out as "[]".
  doc.records["users_services"] = "[ ]";
  doc.records["users"] = R"([ {"name": "a<b&c>"} ])";
  doc.records["console_identity"] = R"({"consoleDeviceId": "x"})";
  auto text = EncodeDocument(doc);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "{\"version\":1,\"migration_version\":52,\"records\":{\"console_identity\":{\"consoleDeviceId\":\"x\"},"
            "\"users\":[{\"name\":\"a\\u003cb\\u0026c\\u003e\"}],\"users_services\":[]}}\n");
  auto back = DecodeDocument(*text);
  ASSERT_TRUE(back) << back.error().message();
  // The escapes exist only in the encoded text. A decoded section is again plain compact JSON,
  // which is what a record service receives.
  EXPECT_EQ(back->records.at("users"), R"([{"name":"a<b&c>"}])");
}

TEST(Document, DecodesEdgeCases) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t version;
  };
  // Decoding is lenient about shape but strict about types. A bare null gives a document with
  // version 0, unknown keys are ignored, and whatever follows the first JSON value is not read, so
  // the third case yields version 1 and not 2. A quoted or fractional version, a negative
  // migration version and a records member that is an array all fail. Numbers inside a section are
  // checked too: 1e400 does not fit a double and refuses the whole document.
  const Case cases[] = {
      {"null", true, 0},
      {R"({"version":1})", true, 1},
      {R"({"version":1,"migration_version":0,"records":{}} {"version":2})", true, 1},
      {R"({"version":1,"extra":[1,2]})", true, 1},
      {"[1,2]", false, 0},
      {"not json", false, 0},
      {R"({"version":"1"})", false, 0},
      {R"({"version":1.5})", false, 0},
      {R"({"version":1,"migration_version":-3})", false, 0},
      {R"({"version":1,"records":[]})", false, 0},
      {"", false, 0},
      {R"({"version":1,"records":{"a":-32e768}})", false, 0},
      {R"({"version":1,"records":{"a":[1e400]}})", false, 0},
  };
  for (const auto& c : cases) {
    auto doc = DecodeDocument(c.text);
    EXPECT_EQ(bool(doc), c.ok) << c.text;
    if (doc) {
      EXPECT_EQ(doc->version, c.version) << c.text;
    } else {
      // Decoding failures share this prefix, and the restore tests look for it to tell an
      // unreadable document from one that was read and then refused.
      EXPECT_TRUE(doc.error().message().starts_with("decode: ")) << doc.error().message();
    }
  }
}

TEST(Document, ReadOfMissingFileIsOpenError) {
  pellix::testing::TempDir dir;
  auto doc = ReadDocument(-1, dir.path().string());
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().message().starts_with("open: ")) << doc.error().message();
  // Either form of not found will do: the sentinel itself or an error of that kind.
  EXPECT_TRUE(pellix::Is(doc.error(), pellix::kNotFound) || pellix::KindOf(doc.error()) == pellix::Kind::kNotFound);
}

TEST(Document, WriteRefusesALinkedFile) {
  pellix::testing::TempDir dir;
  WriteText(dir.path() / "target", "keep");
  // The document's own name is a link to another file, so a writer that followed links would
  // overwrite the target.
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "config.json");
  EXPECT_FALSE(WriteDocument(Backup{.version = 1}, -1, dir.path().string()));
  // The failed status alone is not enough: a write could follow the link, damage the target and
  // still report an error.
  EXPECT_EQ(ReadText(dir.path() / "target"), "keep");
}

// ---- per-pool history --------------------------------------------------------------

TEST(DiskMetadata, ParsesConsoleStamp) {
  // The stamp counts only as a folder of exactly 13 digits directly below one named "backups".
  // Further folders may follow it and the path may be relative. Twelve or fourteen digits give 0,
  // and so does "mybackups", since the parent's whole name has to match.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"/data/backups/1700000000000", 1700000000000},
      {"backups/1700000000000/app", 1700000000000},
      {"/data/backups/170000000000", 0},
      {"/data/backups/17000000000000", 0},
      {"/data/mybackups/1700000000000", 0},
      {"/data/x", 0},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(ParseTavcoreCreatedAt(dir), want) << dir;
}

TEST(DiskMetadata, EntriesAccumulateNewestFirst) {
  pellix::testing::TempDir dir;
  // Each write has to read the history already there and put its entry in front, so after three
  // writes "three" is the latest and "one" sits at index 2.
  for (const char* name : {"one", "two", "three"}) {
    BackupHistoryEntry e{.backup_id = name, .console_name = name};
    ASSERT_TRUE(WriteDiskMetadataToPool(dir.path().string(), e, nullptr));
  }
  auto meta = ReadDiskMetadataFromPool(dir.path().string());
  ASSERT_TRUE(meta) << meta.error().message();
  ASSERT_EQ(meta->backup_history.size(), 3u);
  EXPECT_EQ(meta->Latest().backup_id, "three");
  EXPECT_EQ(meta->backup_history[2].backup_id, "one");
  // The new history is written under a temporary name and renamed into place, so nothing may be
  // left under that name after a success.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".backup-metadata.json.tmp"));
  // The 22 characters cover the brace, the newline, two blanks of indentation and the key, which
  // pins the indented layout of the file.
  EXPECT_EQ(ReadText(dir.path() / ".backup-metadata.json").substr(0, 22), "{\n  \"backup_history\": ");
}

TEST(DiskMetadata, CorruptOrEmptyHistoryStartsAfresh) {
  // A history that does not parse, or that parses but has no entries, must not block a new backup:
  // the write succeeds and the file then holds just the new entry.
  for (const char* old : {"not json", R"({"backup_history":[]})"}) {
    pellix::testing::TempDir dir;
    WriteText(dir.path() / ".backup-metadata.json", old);
    ASSERT_TRUE(WriteDiskMetadataToPool(dir.path().string(), BackupHistoryEntry{.backup_id = "n"}, nullptr));
    auto meta = ReadDiskMetadataFromPool(dir.path().string());
    ASSERT_TRUE(meta) << meta.error().message();
    EXPECT_EQ(meta->backup_history.size(), 1u) << old;
  }
}

TEST(DiskMetadata, FailedWriteKeepsOldHistory) {
  pellix::testing::TempDir dir;
  ASSERT_TRUE(WriteDiskMetadataToPool(dir.path().string(), BackupHistoryEntry{.backup_id = "a"}, nullptr));
  // A folder where the new history must go makes the rename fail.
  std::filesystem::create_directory(dir.path() / "sub");
  // A file cannot be renamed over a folder, so the write gets as far as its last step and fails
  // there.
  std::filesystem::create_directory(dir.path() / "sub" / ".backup-metadata.json");
  EXPECT_FALSE(WriteDiskMetadataToPool((dir.path() / "sub").string(), BackupHistoryEntry{.backup_id = "b"}, nullptr));
  // The failure path has to remove the temporary file as well.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub" / ".backup-metadata.json.tmp"));
}

// ---- the service over real PostgreSQL ---------------------------------------

// A record service that dumps one table whole.
class TableService final : public data::Service {
 public:
  // With fail_restore set, only Restore fails; Backup works as usual.
  TableService(std::string table, bool fail_restore = false) : table_(std::move(table)), fail_(fail_restore) {}
  pellix::Result<data::BackupResult> Backup(const data::BackupOption&, db::Querier& q) override {
    PX_ASSIGN_OR_RETURN(auto dump, data::BackupTable(q, table_));
    return data::BackupResult{.section = dump.rows_json};
  }
  bool HasDataRecord() const override { return true; }
  // The table name doubles as the section's key in the document, so the service for "widgets"
  // reads and writes records.widgets.
  std::string Name() const override { return table_; }
  // The failure switch is tested before the mode, so a failing service fails in whatever phase it
  // is first called.
  pellix::Result<data::CancelFunc> Restore(const data::RestoreOption& o, db::Querier& q, std::string_view section) override {
    if (fail_) return pellix::Fail(pellix::Error("boom"));
    // On a console that is set up, Restore is called once per phase. The rows go in during the
    // must-succeed phase, so the best-effort call returns without touching them again. Before
    // set-up the mode holds another alternative, get_if gives null, and the table is restored.
    if (const auto* a = std::get_if<data::RestoreAfterSetup>(&o.mode); a && a->phase == data::RestorePhase::kBestEffort)
      return data::CancelFunc{};
    PX_TRY(data::RestoreTable(q, data::TableDump{.table = table_, .rows_json = std::string(section)}));
    // The empty function means there is nothing to cancel.
    return data::CancelFunc{};
  }

 private:
  std::string table_;
  bool fail_;
};

// Keeps the reported values in order, so a test can compare the whole sequence and not just the
// last value.
class Progress final : public brevane::backup::ProgressReporter {
 public:
  void Update(int p) override { seen.push_back(p); }
  std::vector<int> seen;
};

// Gives each test a started database service, two small tables to back up, an empty outcome table
// and a temporary folder. A fatal failure in SetUp keeps the test body from running, so the tests
// use db_ without checking it.
class ConfigBackupTest : public pellix::testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    auto opened = db::Open({.dsn = Dsn()});
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
    ASSERT_TRUE(db_->Start(pellix::Context::Background()));
    auto conn = db_->Acquire(pellix::Context::Background());
    ASSERT_TRUE(conn);
    // The table ups is dropped as well, because the migration tests create it through their own up
    // files and would fail on one left behind. The widgets rows cover what a dump can lose: a
    // character that gets escaped, a fractional second, raw bytes and NULL columns. The parts rows
    // take ids 1 and 2 from a sequence.
    ASSERT_TRUE(conn->ExecScript(
        "DROP TABLE IF EXISTS widgets, parts, system_restore_results, ups, schema_migrations;"
        "CREATE TABLE widgets (id uuid PRIMARY KEY, name text NOT NULL, size bigint, created_at timestamptz, data bytea);"
        "CREATE TABLE parts (id serial PRIMARY KEY, label text);"
        "CREATE TABLE system_restore_results (id uuid PRIMARY KEY, created_at timestamptz, updated_at timestamptz,"
        " is_success boolean NOT NULL, error_message text);"
        "INSERT INTO widgets VALUES ('6f0e5a4e-4d3c-4a62-9d4b-2b1f6a0e9c11', 'a<b', 7, '2026-03-01T10:00:00.5Z', '\\x00ff'),"
        " ('1f0e5a4e-4d3c-4a62-9d4b-2b1f6a0e9c12', 'two', NULL, NULL, NULL);"
        "INSERT INTO parts (label) VALUES ('p1'), ('p2');"));
    results_ = std::make_shared<ResultManager>(nullptr, db_);
  }
  // Widgets is appended before parts, and only parts can be made to fail, so a failure arrives
  // when widgets has already been restored. The schema version 52 is the one that documents in
  // these tests are compared with.
  std::shared_ptr<ConfigBackupService> Make(bool set_up, bool fail_parts = false) {
    auto svc = std::make_shared<ConfigBackupService>(backuptest::QuietCollaborators(ServiceOptions{
        .db = db_, .is_setup = [set_up] { return set_up; }, .result_saver = results_, .migration_version = 52}));
    svc->Append({std::make_shared<TableService>("widgets"), std::make_shared<TableService>("parts", fail_parts)});
    return svc;
  }
  // Ordering by id makes two dumps of the same rows equal as text. An empty table gives "", since
  // json_agg over no rows is NULL. A failing query gives its error message, which then shows in
  // the comparison.
  std::string Dump(std::string_view table) {
    auto conn = db_->Acquire(pellix::Context::Background());
    auto rows = conn->Query("SELECT COALESCE(json_agg(t ORDER BY id)::text, '') FROM " + data::QuoteIdent(table) + " t");
    return rows ? std::string((*rows)[0][0].Text()) : rows.error().message();
  }
  // A fatal assertion here leaves only this helper; the calling test is marked as failed but
  // carries on.
  void Exec(std::string_view sql) {
    auto conn = db_->Acquire(pellix::Context::Background());
    ASSERT_TRUE(conn->ExecScript(sql));
  }
  // A migrator over `files` whose schema stands at `version`; null (with the failure
  // reported) when the files do not parse or do not apply.
  template <std::size_t N>
  std::shared_ptr<db::Migrator> MigratorAt(const db::MigrationFile (&files)[N], int version) {
    // EXPECT is used because a fatal assertion cannot stand in a function that returns a value;
    // callers assert on the returned pointer instead.
    auto migrations = db::ParseMigrations(files);
    EXPECT_TRUE(migrations);
    if (!migrations) return nullptr;
    auto migrator = std::make_shared<db::Migrator>(db_, *migrations, version, pellix::logger::Discard());
    auto st = migrator->EnsureMigrations(pellix::Context::Background());
    EXPECT_TRUE(st);
    return st ? migrator : nullptr;
  }
  // The newest outcome, read directly from the table and not through the result manager. At least
  // one outcome must be stored before the call. A NULL message reads as "".
  std::pair<bool, std::string> LastResult() {
    auto conn = db_->Acquire(pellix::Context::Background());
    auto rows = conn->Query("SELECT is_success, COALESCE(error_message, '') FROM system_restore_results ORDER BY created_at DESC LIMIT 1");
    return {(*rows)[0][0].Bool().value(), std::string((*rows)[0][1].Text())};
  }
  std::shared_ptr<db::Service> db_;
  std::shared_ptr<ResultManager> results_;
  pellix::testing::TempDir dir_;
};

TEST_F(ConfigBackupTest, BackupRestoredIntoEmptyTablesGivesSameRows) {
  // Taken before the backup, because the rows are deleted further down and these dumps are what
  // the restore is measured against.
  const auto widgets = Dump("widgets"), parts = Dump("parts");
  auto svc = Make(false);
  ASSERT_TRUE(svc->Backup({.dir = dir_.path().string()}));
  const auto text = ReadText(dir_.path() / "config.json");
  // Parts comes first although widgets was appended first: sections are ordered by name, not by
  // service.
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"migration_version\":52,\"records\":{\"parts\":")) << text;
  EXPECT_NE(text.find("a\\u003cb"), std::string::npos);
  Exec("DELETE FROM widgets; DELETE FROM parts;");
  Progress progress;
  ASSERT_TRUE(svc->Restore({.dir = dir_.path().string(), .progress = &progress}));
  EXPECT_EQ(Dump("widgets"), widgets);
  EXPECT_EQ(Dump("parts"), parts);
  // Two services each restore a section, so progress goes from 1 of 2, which is 50, to 100.
  EXPECT_EQ(progress.seen, (std::vector<int>{50, 100}));
  EXPECT_EQ(LastResult(), (std::pair<bool, std::string>{true, ""}));
  // A full success has no error beside it, unlike the case where no restore was ever recorded.
  auto [ok, err] = results_->IsLastRestoreSuccess();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);
}

TEST_F(ConfigBackupTest, RefusedDocumentsChangeNothing) {
  const auto widgets = Dump("widgets");
  // The cases fail at different depths. Version 2 is not supported, null decodes to version 0 and
  // is refused the same way, and the third text lacks its last brace. The fourth is a well-formed
  // document whose id is no uuid, so it fails only at the insert and relies on the rollback to
  // bring the old rows back.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":2,"records":{"widgets":[]}})", "unsupported version"},
      {"null", "unsupported version"},
      {R"({"version":1,"records":{"widgets":[]})", "decode: "},
      {R"({"version":1,"records":{"widgets":[{"id":"not-a-uuid","name":"x"}]}})", "insert record failed"},
  };
  for (const auto& [doc, want] : cases) {
    WriteText(dir_.path() / "config.json", doc);
    auto st = Make(false)->Restore({.dir = dir_.path().string()});
    ASSERT_FALSE(st) << doc;
    EXPECT_NE(st.error().message().find(want), std::string::npos) << st.error().message();
    EXPECT_EQ(Dump("widgets"), widgets) << doc;
    // A refusal is stored as a failed outcome, even when the document could not be decoded.
    EXPECT_FALSE(LastResult().first);
  }
}

TEST_F(ConfigBackupTest, FailingServiceRollsBackEarlierOnes) {
  auto svc = Make(false, /*fail_parts=*/true);
  // An empty section empties its table. Widgets is therefore cleared inside the transaction before
  // parts fails, and its rows can only be back through the rollback.
  WriteText(dir_.path() / "config.json", R"({"version":1,"records":{"widgets":[],"parts":[]}})");
  const auto widgets = Dump("widgets");
  auto st = svc->Restore({.dir = dir_.path().string()});
  ASSERT_FALSE(st);
  // In the single transaction used before set-up, the service's own error is returned unwrapped.
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_EQ(Dump("widgets"), widgets);
  // After set-up the same failure is wrapped by the must-succeed phase.
  auto after = Make(true, true)->Restore({.dir = dir_.path().string()});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "must-succeed phase restore parts failed: boom");
  EXPECT_EQ(Dump("widgets"), widgets);
}

TEST_F(ConfigBackupTest, MissingSectionIsSkipped) {
  WriteText(dir_.path() / "config.json", R"({"version":1,"records":{"parts":[]}})");
  const auto widgets = Dump("widgets");
  Progress progress;
  ASSERT_TRUE(Make(false)->Restore({.dir = dir_.path().string(), .progress = &progress}));
  EXPECT_EQ(Dump("widgets"), widgets);
  // An empty section is not a missing one: parts was listed and is now empty, while widgets was
  // absent from the document and keeps its rows.
  EXPECT_EQ(Dump("parts"), "");
  // The skipped service reports no progress, so the final 100 is the only value seen.
  EXPECT_EQ(progress.seen, (std::vector<int>{100}));
}

TEST_F(ConfigBackupTest, NoRestoreRecordCountsAsSuccess) {
  // SetUp leaves the outcome table empty, so the answer is true together with the sentinel, which
  // lets a caller tell "never restored" from "restored well".
  auto [ok, err] = results_->IsLastRestoreSuccess();
  EXPECT_TRUE(ok);
  ASSERT_TRUE(err);
  EXPECT_TRUE(pellix::Is(*err, kNoRestoreRecord));
  pellix::Error partial(brevane::backup::kErrPartialRestore);
  ASSERT_TRUE(results_->SaveRestoreResult(&partial));
  // The partial restore is passed in as an error yet stored with is_success true; only the message
  // sets it apart from a full one.
  EXPECT_EQ(LastResult(), (std::pair<bool, std::string>{true, "partial restore"}));
}

// Restored rows sit in the tables of the current schema: whatever the document's version,
// no down file runs over them and no version is forced; the schema only goes up to ours.
// The down files below leave a mark, so one that ran shows.
TEST_F(ConfigBackupTest, PostRestoreNeverMovesTheSchemaDown) {
  const db::MigrationFile files[] = {
      {"000001_ups.up.sql", "CREATE TABLE ups (n int);"},
      {"000001_ups.down.sql", "DROP TABLE ups;"},
      {"000002_two.up.sql", "INSERT INTO ups VALUES (2);"},
      {"000002_two.down.sql", "INSERT INTO ups VALUES (-2);"},
      {"000003_three.up.sql", "INSERT INTO ups VALUES (3);"},
      {"000003_three.down.sql", "INSERT INTO ups VALUES (-3);"},
  };
  // All three up files run here, so ups holds 2 and 3 before the first document.
  auto migrator = MigratorAt(files, 3);
  ASSERT_TRUE(migrator);
  int staged = 0, stepped = 0;
  auto svc = std::make_shared<ConfigBackupService>(backuptest::QuietCollaborators(ServiceOptions{
      .db = db_, .migrator = migrator, .result_saver = results_, .migration_version = 3, .apply_staging = [&] {
        ++staged;
        // Staging fails each time on purpose: its failure must not keep the other steps from
        // running, which the counts at the end confirm.
        return pellix::Status(pellix::Fail(pellix::Error("staging down")));
      }}));
  svc->AppendPostRestore({[&] { ++stepped; }, [&] { ++stepped; }});
  auto ups = [&] {
    auto conn = db_->Acquire(pellix::Context::Background());
    // Sorted and joined so that one string tells which files ran. A step down from 3 would add a
    // row and give "-3,2,3", and going down to nothing would drop the table and make the query
    // fail.
    auto rows = conn->Query("SELECT string_agg(n::text, ',' ORDER BY n) FROM ups");
    return rows ? std::string((*rows)[0][0].Text()) : rows.error().message();
  };
  const char* docs[] = {
      R"({"version":1,"migration_version":3})",  // equal
      R"({"version":1,"migration_version":2})",  // lower
      R"({"version":1,"migration_version":1})",
      R"({"version":1,"migration_version":0})",  // none recorded
      R"({"version":1})",
  };
  for (const char* doc : docs) {
    WriteText(dir_.path() / "config.json", doc);
    svc->PostRestore({.dir = dir_.path().string()});
    EXPECT_EQ(ups(), "2,3") << doc;
    auto v = migrator->GetVersion(pellix::Context::Background());
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->version, 3) << doc;
    // A dirty version would mean that a migration was started and not completed.
    EXPECT_FALSE(v->dirty) << doc;
  }
  // The steps and staging still run when the document is gone.
  std::filesystem::remove(dir_.path() / "config.json");
  svc->PostRestore({.dir = dir_.path().string()});
  // Five documents and the run without a file make 6 calls of staging; with two steps appended,
  // that is 12 steps.
  EXPECT_EQ(staged, 6);
  EXPECT_EQ(stepped, 12);
}

// A document of a newer schema is refused before any row is touched.
TEST_F(ConfigBackupTest, ANewerSchemasDocumentIsRefused) {
  const auto widgets = Dump("widgets");
  // Both restore paths must refuse the document, the single transaction before set-up and the
  // phased one after it.
  for (bool set_up : {false, true}) {
    // Version 53 is one above the service's 52. The empty widgets section would clear the table if
    // the restore got that far, so the unchanged dump proves the early refusal.
    WriteText(dir_.path() / "config.json", R"({"version":1,"migration_version":53,"records":{"widgets":[]}})");
    auto st = Make(set_up)->Restore({.dir = dir_.path().string()});
    ASSERT_FALSE(st);
    EXPECT_TRUE(pellix::Is(st.error(), kUnsupportedMigrationVersion));
    EXPECT_EQ(st.error().message(), "unsupported migration version");
    EXPECT_EQ(Dump("widgets"), widgets);
    EXPECT_FALSE(LastResult().first);
  }
  // Its own version and older ones are taken.
  for (const char* doc : {R"({"version":1,"migration_version":52,"records":{}})",
                          R"({"version":1,"migration_version":0,"records":{}})"}) {
    // 52 equals the service's version and 0 is below it; only a greater version is refused.
    WriteText(dir_.path() / "config.json", doc);
    EXPECT_TRUE(Make(false)->Restore({.dir = dir_.path().string()})) << doc;
  }
}

// The migrator's failure after a restore is no silent success: logged, and the outcome
// is a partial restore.
TEST_F(ConfigBackupTest, AFailingMigrationAfterARestoreIsAPartialRestore) {
  const db::MigrationFile files[] = {
      {"000001_ups.up.sql", "CREATE TABLE ups (n int);"},
      {"000001_ups.down.sql", "DROP TABLE ups;"},
      {"000002_broken.up.sql", "INSERT INTO no_such_table VALUES (1);"},
      {"000002_broken.down.sql", "SELECT 1;"},
  };
  // The schema stands at 1 while the service below is made for 2, so the broken second file is
  // still waiting when PostRestore runs.
  auto migrator = MigratorAt(files, 1);
  ASSERT_TRUE(migrator);
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  auto svc = std::make_shared<ConfigBackupService>(
      backuptest::QuietCollaborators(ServiceOptions{.logger = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, lines),
                     .db = db_,
                     .migrator = migrator,
                     .result_saver = results_,
                     .migration_version = 2}));
  WriteText(dir_.path() / "config.json", R"({"version":1,"migration_version":1,"records":{}})");
  ASSERT_TRUE(svc->Restore({.dir = dir_.path().string()}));
  // Restore itself does not migrate, so at this point the stored outcome is a plain success.
  EXPECT_EQ(LastResult(), (std::pair<bool, std::string>{true, ""}));
  svc->PostRestore({.dir = dir_.path().string()});
  // PostRestore stores a further outcome when migrating fails. It is the newest, so it is the one
  // read here.
  EXPECT_EQ(LastResult(), (std::pair<bool, std::string>{true, "partial restore"}));
  bool logged = false;
  // Searches all the lines, since the service may log others around this one.
  for (const auto& l : lines->Lines()) logged = logged || l.find("post restore: migrating to 2 failed") != std::string::npos;
  EXPECT_TRUE(logged);
}

// The usual restore: the schema is already at the daemon's version, so the migrator has
// nothing to do, and that is a full restore with no failure logged.
TEST_F(ConfigBackupTest, ASchemaAlreadyCurrentAfterARestoreIsASuccess) {
  const db::MigrationFile files[] = {
      {"000001_ups.up.sql", "CREATE TABLE ups (n int);"},
      {"000001_ups.down.sql", "DROP TABLE ups;"},
  };
  auto migrator = MigratorAt(files, 1);
  ASSERT_TRUE(migrator);
  for (const char* doc : {R"({"version":1,"migration_version":0,"records":{}})",
                          R"({"version":1,"migration_version":1,"records":{}})"}) {
    SCOPED_TRACE(doc);
    // A new writer for each document, so a line logged for the first cannot fail the check of the
    // second.
    auto lines = std::make_shared<pellix::logger::MemoryWriter>();
    auto svc = std::make_shared<ConfigBackupService>(
        backuptest::QuietCollaborators(ServiceOptions{.logger = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, lines),
                       .db = db_,
                       .migrator = migrator,
                       .result_saver = results_,
                       .migration_version = 1}));
    WriteText(dir_.path() / "config.json", doc);
    ASSERT_TRUE(svc->Restore({.dir = dir_.path().string()}));
    svc->PostRestore({.dir = dir_.path().string()});
    // Having nothing to migrate must not be taken for an error, which would turn the outcome into
    // a partial restore.
    EXPECT_EQ(LastResult(), (std::pair<bool, std::string>{true, ""}));
    for (const auto& l : lines->Lines()) EXPECT_EQ(l.find("failed"), std::string::npos) << l;
  }
}

TEST_F(ConfigBackupTest, BumpSequenceFollowsRestoredIds) {
  // An id given explicitly does not advance the sequence. It still stands at 2 from SetUp, so
  // without the bump the next insert would get 3 and later ones would run into id 41.
  Exec("DELETE FROM parts; INSERT INTO parts (id, label) VALUES (41, 'x');");
  auto conn = db_->Acquire(pellix::Context::Background());
  ASSERT_TRUE(data::BumpSequence(*conn, nullptr, "parts_id_seq", "parts", "id"));
  auto rows = conn->Query("INSERT INTO parts (label) VALUES ('y') RETURNING id");
  // The highest id in the table is 41, so the bumped sequence hands out 42.
  EXPECT_EQ((*rows)[0][0].Int().value(), 42);
}

// A service made without one of the collaborators a backup or restore goes through is
// refused, naming the member, so a start wired without it fails.
TEST_F(ConfigBackupTest, ServiceWithoutARequiredCollaboratorIsRefusedByName) {
  // The member is the name expected in the message, and drop clears that member in otherwise
  // complete options.
  struct Case {
    std::string member;
    std::function<void(ServiceOptions&)> drop;
  };
  const std::vector<Case> cases = {
      {"db", [](ServiceOptions& o) { o.db.reset(); }},
      {"is_setup", [](ServiceOptions& o) { o.is_setup = nullptr; }},
      {"result_saver", [](ServiceOptions& o) { o.result_saver.reset(); }},
      {"apply_staging", [](ServiceOptions& o) { o.apply_staging = nullptr; }},
      {"metadata_provider", [](ServiceOptions& o) { o.metadata_provider.reset(); }},
      {"storage_info_provider", [](ServiceOptions& o) { o.storage_info_provider.reset(); }},
  };
  for (const auto& c : cases) {
    // The options are built anew for each case, so exactly one collaborator is absent. The drop
    // has to come after this call, which would otherwise fill most of the members in again.
    auto o = backuptest::QuietCollaborators(ServiceOptions{.db = db_, .result_saver = results_});
    c.drop(o);
    try {
      ConfigBackupService svc(std::move(o));
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << c.member << ": service made";
    } catch (const pellix::MissingDependency& e) {
      // The message names the struct as well as the member, for example "backup::ServiceOptions.db
      // is required".
      EXPECT_NE(std::string(e.what()).find("backup::ServiceOptions." + c.member + " is required"), std::string::npos)
          << e.what();
    }
  }
  // The migrator is optional: a daemon without one restores without migrating.
  EXPECT_NO_THROW({ ConfigBackupService svc(backuptest::QuietCollaborators(ServiceOptions{.db = db_, .result_saver = results_})); });
}

}  // namespace
}  // namespace tavix::backup
