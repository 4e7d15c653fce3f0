// The event-log migrations and retention against the real PostgreSQL.
#include "internal/sysevent/maintenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sysevent/lines_test.h"

#include "activity_userAndDriveManagement.pb.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/matchers.h"
#include "testing_events.pb.h"

namespace tavix::sysevent {
namespace {

using ::testing::HasSubstr;
namespace db = pellix::database;

// Copies by length rather than up to a terminator, because serialized messages can hold zero
// bytes.
db::Bytes B(const std::string& s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return db::Bytes(p, p + s.size());
}
std::string S(const db::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Gives each test a migrated database with both log tables emptied, and a logger that writes into
// memory so that Logged can search what the code under test reported.
class MaintenanceTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The catalogue readies the schemas the event messages' descriptors need.
    ASSERT_FALSE(GetAllEventDefinitions().empty());
    // Restarting the identity makes generated ids begin at 1. The tests depend on that when they
    // name record 152 or select id > 150.
    Exec("TRUNCATE system_events, sys_logs RESTART IDENTITY");
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
  }
  // Reads the first column of the first row, so it also serves for a plain column lookup such as
  // the event_type of one id. No rows gives -1, which no expected count equals.
  static std::int64_t Count(const std::string& sql) {
    auto v = Strings(sql);
    return v.empty() ? -1 : std::stoll(v.front());
  }
  bool Logged(std::string_view text) const { return HasLine(*lines_, text); }
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  pellix::logger::LoggerPtr log_;
};

TEST_F(MaintenanceTest, PanelDataMigrationSplitsRowsOfTheOlderLayout) {
  const auto ctx = pellix::Context::Background();
  // With the column in place nothing happens.
  ASSERT_THAT(MigratePanelDataColumn(ctx, *Db(), *log_), pellix::testing::IsOk());
  EXPECT_FALSE(Logged("Migrate system_events table"));

  // Recreates the older layout, in which the data column held the whole event message instead of
  // its data part.
  Exec("ALTER TABLE system_events DROP COLUMN panel_data");
  pb::UserAddedV1 whole;
  whole.mutable_data()->set_admin("Ann");
  whole.mutable_data()->set_user("Bo");
  whole.mutable_panel_data()->mutable_targetuser()->set_id("00000000-0000-0000-0000-000000000002");
  // These bytes carry both data and panel_data in one message. The migration has to split them
  // into the two columns.
  const std::string bytes = whole.SerializeAsString();
  // 150 unconvertible rows first (an unknown name), so one whole page has nothing to
  // convert, then two rows of the older layout.
  Exec("INSERT INTO system_events (created_at, event_type, event_name, severity, data) "
       "SELECT now(), 2, 'NoLongerKnownV1', 1, '\\x0102'::bytea FROM generate_series(1, 150)");
  // The 150 rows above took ids 1 to 150, so these two get 151 (convertible) and 152 (known name,
  // unparsable bytes).
  Exec("INSERT INTO system_events (created_at, event_type, event_name, severity, data) "
       "VALUES (now(), 2, 'UserAddedV1', 1, $1), (now(), 2, 'UserAddedV1', 1, $2)",
       B(bytes), B("\xff\xff garbage"));

  // Neither the unknown names nor the broken bytes may fail the migration as a whole; they are
  // only logged.
  ASSERT_THAT(MigratePanelDataColumn(ctx, *Db(), *log_), pellix::testing::IsOk());
  EXPECT_TRUE(Logged("Migrate system_events table to add panel_data column"));
  EXPECT_TRUE(Logged("failed: event definition 'NoLongerKnownV1' not found"));
  EXPECT_TRUE(Logged("parse event proto bytes for record 152 failed"));

  auto rows = Db()->Query(ctx, "SELECT id, data, panel_data FROM system_events WHERE id > 150 ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  // Row 151 now holds the inner data message alone, and its panel_data column holds the inner
  // panel message.
  EXPECT_EQ(S((*rows)[0][1].Blob().value()), whole.data().SerializeAsString());
  EXPECT_EQ(S((*rows)[0][2].Blob().value()), whole.panel_data().SerializeAsString());
  // A row that can't be parsed keeps its original bytes and a null panel_data, so nothing stored
  // is lost.
  EXPECT_EQ(S((*rows)[1][1].Blob().value()), "\xff\xff garbage");
  EXPECT_TRUE((*rows)[1][2].IsNull());
  // The rows with an unknown name also stay as they were, and the page they fill didn't stop the
  // migration from reaching 151 and 152.
  EXPECT_EQ(Count("SELECT count(*) FROM system_events WHERE data = '\\x0102'::bytea"), 150);
}

TEST_F(MaintenanceTest, ParseEventProtoBytesNamesWhatFailed) {
  EXPECT_THAT(ParseEventProtoBytes("NoSuchV1", "").error().message(), HasSubstr("event definition 'NoSuchV1' not found"));
  // A lone 0xff byte is a varint that promises another byte, so it can't be parsed as a message.
  EXPECT_THAT(ParseEventProtoBytes("UserAddedV1", "\xff").error().message(), HasSubstr("failed to unmarshal event UserAddedV1"));
  pb::UserAddedV1 m;
  m.mutable_data()->set_user("Bo");
  auto parsed = ParseEventProtoBytes("UserAddedV1", m.SerializeAsString());
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)->SerializeAsString(), m.SerializeAsString());
}

// Even ids get type 16 and odd ids type 20, so both older types occur throughout the range of
// 25,000 rows.
TEST_F(MaintenanceTest, BackupsTypeMovesInWindowsNewestFirst) {
  const auto ctx = pellix::Context::Background();
  ASSERT_THAT(MigrateBackupsEventType(ctx, *Db(), *log_), pellix::testing::IsOk());
  EXPECT_FALSE(Logged("moved"));
  // Ids 1 to 25,000 in scope: Microsoft 365 and cloud-storage backup events stored under
  // their older types. Beside them a row of type 16 that is no backups event, a backups
  // row already on its type and a remote backup event, which never had another type.
  Exec("INSERT INTO system_events (id, created_at, event_type, event_name, severity) "
       "SELECT g, now(), CASE WHEN g % 2 = 0 THEN 16 ELSE 20 END, "
       "CASE WHEN g % 2 = 0 THEN 'M365BackupTaskCreatedV1' ELSE 'BackupTaskRestorationFailedV1' END, 3 "
       "FROM generate_series(1, 25000) g");
  Exec("INSERT INTO system_events (id, created_at, event_type, event_name, severity) VALUES "
       "(25001, now(), 16, 'UserAddedV1', 1), (25002, now(), 9, 'BackupTaskFailedInsufficientSpaceV1', 3), "
       "(25003, now(), 9, 'BackupTaskCompletedV1', 1)");
  // Rows inserted with explicit ids don't advance the sequence, so it is moved on by hand to the
  // highest id used.
  Exec("SELECT setval('system_events_id_seq', 25003)");
  ASSERT_THAT(MigrateBackupsEventType(ctx, *Db(), *log_), pellix::testing::IsOk());
  // The 25,000 moved rows plus 25002 and 25003, which had type 9 from the start, make 25,002.
  EXPECT_EQ(Count("SELECT count(*) FROM system_events WHERE event_type = 9"), 25002);
  EXPECT_EQ(Count("SELECT count(*) FROM system_events WHERE event_type IN (16, 20) AND id <= 25000"), 0);
  // The type alone doesn't decide a move. This row has type 16 but the name of another event, so
  // it stays; Count returns the type itself here.
  EXPECT_EQ(Count("SELECT event_type FROM system_events WHERE id = 25001"), 16);
  EXPECT_TRUE(Logged("moved 25000 system events to the backups type"));
  // Run again, there is nothing to move.
  lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  // A new writer drops the first run's lines, otherwise the "moved" message from it would still be
  // found below.
  log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
  ASSERT_THAT(MigrateBackupsEventType(ctx, *Db(), *log_), pellix::testing::IsOk());
  EXPECT_FALSE(Logged("moved"));
}

// The cap counts both tables together. Rows of sys_logs go first, and system_events lose their
// oldest rows only for what is still in excess.
TEST_F(MaintenanceTest, RetentionKeepsBothTablesUnderTheCap) {
  const auto ctx = pellix::Context::Background();
  // Each case gives the rows before, the cap and the rows after. With 90 events, 20 logs and a cap
  // of 100 the excess is 10, taken from the logs alone. With 105 and 2 the excess is 7: both logs
  // go, then the 5 oldest events.
  struct Case {
    std::string name;
    int events, logs, cap;
    int events_left, logs_left;
    bool logged;
  } cases[] = {
      {"legacy rows cover the excess", 90, 20, 100, 90, 10, true},
      {"all legacy rows, then the oldest events", 105, 2, 100, 100, 0, true},
      {"exactly at the cap", 60, 40, 100, 60, 40, false},
      {"below the cap", 10, 0, 100, 10, 0, false},
      {"no legacy rows", 12, 0, 10, 10, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("TRUNCATE system_events, sys_logs");
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
    // Row g is stamped g minutes after the base time, so a row's age follows from its number.
    Exec("INSERT INTO system_events (created_at, event_type, event_name, severity) "
         "SELECT timestamp '2026-01-01' + g * interval '1 minute', 2, 'UserAddedV1', 1 FROM generate_series(1, $1::int) g",
         c.events);
    Exec("INSERT INTO sys_logs (id, category, template_revision, message, created_at) "
         "SELECT gen_random_uuid(), 'storage', 1, 'm', timestamp '2026-01-01' + g * interval '1 minute' "
         "FROM generate_series(1, $1::int) g",
         c.logs);
    ASSERT_THAT(Retention(ctx, *Db(), c.cap, *log_), pellix::testing::IsOk());
    EXPECT_EQ(Count("SELECT count(*) FROM system_events"), c.events_left);
    EXPECT_EQ(Count("SELECT count(*) FROM sys_logs"), c.logs_left);
    // A run that removes nothing, at or below the cap, must also log nothing.
    EXPECT_EQ(Logged("[Retention]"), c.logged);
    // What is left is the newest.
    if (c.events_left > 0) {
      // If the oldest n rows went, those left are stamped later than base plus n minutes. For 105
      // events cut to 100, rows 6 to 105 remain, all later than minute 5. Had a newer row been
      // removed instead, this count would fall short.
      EXPECT_EQ(Count("SELECT count(*) FROM system_events WHERE created_at > timestamp '2026-01-01' + " +
                      std::to_string(c.events - c.events_left) + " * interval '1 minute'"),
                c.events_left);
    }
    if (c.logs_left > 0) {
      EXPECT_EQ(Count("SELECT count(*) FROM sys_logs WHERE created_at > timestamp '2026-01-01' + " +
                      std::to_string(c.logs - c.logs_left) + " * interval '1 minute'"),
                c.logs_left);
    }
  }
  EXPECT_EQ(kDefaultRowCap, 5'000'000);
}

}  // namespace
}  // namespace tavix::sysevent
