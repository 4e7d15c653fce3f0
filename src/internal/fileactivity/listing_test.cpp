#include <gtest/gtest.h>

#include <set>

#include "internal/fileactivity/fixture_test.h"

namespace tavix::fileactivity {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;

class Listing : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    StartService();
  }
  // Stores a row directly; gives its id.
  std::int64_t Add(const std::string& drive, bool shared, int action, std::uint64_t ino, std::uint64_t dir_ino,
                   std::optional<std::uint64_t> previous_dir_ino = std::nullopt,
                   const std::string& at = "2026-12-01 10:00:00+00", const std::string& user = "") {
    auto id = Db()->QueryRow(pellix::Context::Background(),
                             "INSERT INTO file_activities (created_at, user_id, action, is_shared_drive, drive_id, ino, "
                             "dir_ino, previous_dir_ino, source, path) VALUES ($1::timestamptz, $2::uuid, $3, $4, "
                             "$5::uuid, $6, $7, $8, 1, '/p') RETURNING id",
                             at, user.empty() ? alice_ : user, action, shared, drive, static_cast<long long>(ino),
                             static_cast<long long>(dir_ino),
                             previous_dir_ino ? std::optional<long long>(static_cast<long long>(*previous_dir_ino))
                                              : std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    return id && *id ? std::stoll(std::string((**id)[0].Text())) : 0;
  }
  static std::vector<std::int64_t> Ids(const pellix::Result<std::vector<FileActivity>>& rows) {
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::int64_t> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.ID);
    }
    return out;
  }
};

// A folder's history holds its own rows, its children's and those of items moved out
// of it; a file's only its own. Drive-level rows join only when asked for.
TEST_F(Listing, ItemHistory) {
  const auto self = Add(team_, true, 2, 10, 1);
  const auto child = Add(team_, true, 1, 11, 10);
  const auto moved_out = Add(team_, true, 3, 12, 20, 10);
  Add(team_, true, 2, 13, 20);                  // elsewhere in the drive
  Add(other_, true, 2, 10, 1);                  // the same inode on another drive
  const auto snap = Add(team_, true, 6, 0, 0);  // a snapshot taken
  const auto lock = Add(team_, true, 16, 0, 0);
  const auto copy_src = Add(team_, true, 18, 0, 0);
  EXPECT_EQ(Ids(svc_->ListActivitiesForFile({.DriveID = team_, .Ino = 10})), (std::vector<std::int64_t>{self}));
  EXPECT_EQ(Ids(svc_->ListActivitiesForFile({.DriveID = team_, .IsDir = true, .Ino = 10})),
            (std::vector<std::int64_t>{moved_out, child, self}));
  EXPECT_EQ(Ids(svc_->ListActivitiesForFile({.DriveID = team_,
                                             .IsDir = true,
                                             .Ino = 1,
                                             .WithTakeSnapshot = true,
                                             .WithSnapshotLock = true,
                                             .WithSnapshotCopySource = true})),
            (std::vector<std::int64_t>{copy_src, lock, snap, self}));
  EXPECT_EQ(Ids(svc_->ListActivitiesForFile({.DriveID = team_, .IsDir = true, .Ino = 10, .StartID = moved_out})),
            (std::vector<std::int64_t>{child, self}));
  EXPECT_EQ(Ids(svc_->ListActivitiesForFile({.DriveID = team_, .IsDir = true, .Ino = 10, .Limit = 1})),
            (std::vector<std::int64_t>{moved_out}));
}

TEST_F(Listing, LimitZeroMeansOneHundred) {
  Exec("INSERT INTO file_activities (created_at, user_id, action, drive_id, ino) "
       "SELECT now(), $1::uuid, 2, $2::uuid, 7 FROM generate_series(1, 150)",
       alice_, team_);
  EXPECT_EQ(Ids(svc_->ListActivitiesForFile({.DriveID = team_, .Ino = 7})).size(), 100u);
  EXPECT_EQ(Ids(svc_->ListActivitiesForSysLog(pellix::Context::Background(), {})).size(), 0u)
      << "personal-flagged rows stay out of the system log";
}

// The system log lists shared drives only, by time and then id; with both cursors,
// rows of the cursor's time and a smaller id are in, those with a larger id out.
TEST_F(Listing, SystemLogCursor) {
  const auto early = Add(team_, true, 2, 1, 0, std::nullopt, "2026-12-01 09:00:00+00");
  const auto a = Add(team_, true, 2, 1, 0, std::nullopt, "2026-12-01 10:00:00+00");
  const auto b = Add(other_, true, 2, 1, 0, std::nullopt, "2026-12-01 10:00:00+00");
  const auto c = Add(team_, true, 2, 1, 0, std::nullopt, "2026-12-01 10:00:00+00");
  Add(personal_, false, 2, 1, 0, std::nullopt, "2026-12-01 10:00:00+00");
  const auto late = Add(team_, true, 2, 1, 0, std::nullopt, "2026-12-01 11:00:00+00");
  const auto ctx = pellix::Context::Background();
  EXPECT_EQ(Ids(svc_->ListActivitiesForSysLog(ctx, {})), (std::vector<std::int64_t>{late, c, b, a, early}));
  auto at = *tvorm::ParseTimestamp("2026-12-01 10:00:00+00");
  const WallTime ten = std::chrono::time_point_cast<WallTime::duration>(at);
  EXPECT_EQ(Ids(svc_->ListActivitiesForSysLog(ctx, {.StartID = b, .Before = ten})),
            (std::vector<std::int64_t>{a, early}));
  EXPECT_EQ(Ids(svc_->ListActivitiesForSysLog(ctx, {.Before = ten})), (std::vector<std::int64_t>{early}));
  EXPECT_EQ(Ids(svc_->ListActivitiesForSysLog(ctx, {.DriveID = team_, .After = ten})),
            (std::vector<std::int64_t>{late, c, a}));
}

// Both listings read through their indexes on a table of some size (the index
// statistics count the scans the listings made).
TEST_F(Listing, ListingsUseTheirIndexes) {
  Exec("INSERT INTO file_activities (created_at, user_id, action, is_shared_drive, drive_id, ino, dir_ino, source) "
       "SELECT now() - g * interval '1 second', $1::uuid, 2, g % 3 <> 0, md5((g % 100)::text)::uuid, g, g / 10, 1 "
       "FROM generate_series(1, 30000) g",
       alice_);
  Exec("ANALYZE file_activities");
  auto scans = [](const std::string& index) {
    auto v = Strings("SELECT coalesce((SELECT idx_scan::text FROM pg_stat_user_indexes WHERE indexrelname = '" + index +
                     "'), '0')");
    return v.empty() ? -1 : std::stoll(v[0]);
  };
  const auto drive = Strings("SELECT md5('17')::uuid::text")[0];
  const auto item_before = scans("idx_file_activities_drive_ino");
  const auto log_before = scans("idx_file_activities_shared_created");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(svc_->ListActivitiesForFile({.DriveID = drive, .Ino = 117}));
    ASSERT_TRUE(svc_->ListActivitiesForSysLog(pellix::Context::Background(), {}));
  }
  EXPECT_TRUE(pellix::testing::Eventually([&] {
    return scans("idx_file_activities_drive_ino") > item_before && scans("idx_file_activities_shared_created") > log_before;
  })) << "index scans: " << scans("idx_file_activities_drive_ino") << " " << scans("idx_file_activities_shared_created");
}

class Migration : public Fixture {
 protected:
  // `n` shared-drive rows, `per_second` of them sharing each second.
  void Fill(int n, int per_second = 1) {
    Exec("INSERT INTO file_activities (created_at, user_id, action, is_shared_drive, drive_id, path, source) "
         "SELECT timestamptz '2026-12-01 00:00:00+00' + ((i / $4::int) * interval '1 second'), $1::uuid, 2, true, "
         "$2::uuid, '/f' || i, 1 FROM generate_series(1, $3::int) AS i",
         alice_, team_, n, per_second);
  }
  std::string Marker(const std::string& key) {
    auto v = Strings("SELECT value::text FROM key_values WHERE key = '" + key + "'");
    return v.empty() ? "" : v[0];
  }
};

// Rows recorded before sources existed get the system's source for the nil user and
// the web's otherwise; a finished back-fill is not run again.
TEST_F(Migration, BackfillStampsSources) {
  StartService();
  Exec("INSERT INTO file_activities (created_at, user_id, action, drive_id, source) "
       "SELECT now(), CASE WHEN i % 3 = 0 THEN $1::uuid ELSE $2::uuid END, 2, $3::uuid, 0 "
       "FROM generate_series(1, 25000) AS i",
       std::string(kSystemUserID), alice_, team_);
  ASSERT_TRUE(svc_->backfillSource(pellix::Context::Background()));
  EXPECT_EQ(Strings("SELECT source || ':' || count(*) FROM file_activities GROUP BY source ORDER BY source"),
            (std::vector<std::string>{"1:16667", "2:8333"}));
  EXPECT_NE(Marker("file_activity_source_backfill").find("true"), std::string::npos);
  Exec("UPDATE file_activities SET source = 0 WHERE id = (SELECT min(id) FROM file_activities)");
  ASSERT_TRUE(svc_->backfillSource(pellix::Context::Background()));
  EXPECT_EQ(Strings("SELECT count(*) FROM file_activities WHERE source = 0"), (std::vector<std::string>{"1"}))
      << "a finished back-fill does nothing";
}

// The replay reports one event per stored shared-drive row in pages of 100 and then
// marks itself finished; rows sharing the time of a page's last row are replayed too.
TEST_F(Migration, ReplayCoversEveryRowOnce) {
  struct Case {
    std::string name;
    int rows, per_second;
  };
  for (const auto& c : std::vector<Case>{{"250 rows", 250, 1}, {"exactly 100", 100, 1}, {"ties at page ends", 250, 7}}) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM file_activities");
    Exec("DELETE FROM key_values WHERE key LIKE 'file_activity_%'");
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    StartService();
    Fill(c.rows, c.per_second);
    svc_->Migrate(pellix::Context::Background());
    auto events = Events();
    EXPECT_EQ(events.size(), static_cast<std::size_t>(c.rows));
    std::set<std::string> distinct(events.begin(), events.end());
    EXPECT_EQ(distinct.size(), events.size()) << "no row is replayed twice";
    EXPECT_NE(Marker("file_activity_system_event_migration").find("\"Finished\": true"), std::string::npos)
        << Marker("file_activity_system_event_migration");
    // A second start does nothing.
    svc_->Migrate(pellix::Context::Background());
    EXPECT_EQ(Events().size(), events.size());
    svc_->Stop();
    svc_.reset();
  }
}

// The two records of a move between shared drives give one event in the replay.
TEST_F(Migration, CrossDriveMoveReplaysOnce) {
  StartService({.to_event = [](const FileActivity& a) -> Event {
    auto ev = std::make_unique<TakeSnapshot>();
    ev->set_snapshot_id("moved " + a.Path);  // both halves tell the same move
    return ev;
  }});
  Exec("INSERT INTO file_activities (created_at, user_id, action, sub_action, is_shared_drive, drive_id, path, source) "
       "VALUES (now(), $1::uuid, 1, 2, true, $2::uuid, '/x', 1), (now(), $1::uuid, 4, 1, true, $3::uuid, '/x', 1)",
       alice_, other_, team_);
  svc_->Migrate(pellix::Context::Background());
  EXPECT_EQ(Events().size(), 1u);
}

// A replay cut short by its context keeps the page undone, so a later start replays it.
TEST_F(Migration, CancelledPageIsNotStoredAsDone) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  int seen = 0;
  StartService({.to_event = [&seen, cancel = cancel](const FileActivity& a) mutable {
    if (++seen == 30) cancel();
    return testing::TestEvent(a);
  }});
  Fill(50);
  svc_->Migrate(ctx);
  EXPECT_EQ(Events().size(), 30u);
  EXPECT_NE(Marker("file_activity_system_event_migration").find("\"Finished\": false"), std::string::npos);
  svc_->Migrate(pellix::Context::Background());
  EXPECT_EQ(Events().size(), 80u) << "the interrupted page is replayed whole";
  EXPECT_NE(Marker("file_activity_system_event_migration").find("\"Finished\": true"), std::string::npos);
}

}  // namespace
}  // namespace tavix::fileactivity
