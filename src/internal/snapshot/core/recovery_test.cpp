/*
 * Runs the recovery and the clean-up of snapshot rows against migrated SQL tables and a temporary
 * directory tree, and checks the helpers beside them: the default maximum, the entry names and the
 * metadata text. The fixture points the process-wide path settings at that tree and inserts one
 * shared drive, Team, in pool p1. A database test then lays out folders and rows that agree or
 * disagree, runs a SnapshotsRecoverCore for one pool and reads the tables back. A folder and a row
 * belong together through the UUID, which is both the folder's name and the row's id.
 */
#include "internal/snapshot/core/recovery.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/core/drive_core.h"
#include "internal/snapshot/path/path.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::core {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The expected value is n + 10, capped at 128 for a personal drive and 256 for a shared one, then
// at what sum leaves of 4096, but at least 1. For n = 3, a sum of 4083 leaves exactly 13, 4084
// leaves 12, and 5000 leaves less than nothing, so 1 comes out.
TEST(SnapshotRecoveryDefaultMax, Table) {
  struct Case {
    std::int64_t n, sum;
    bool personal;
    std::int64_t max;
  };
  const Case cases[] = {
      {3, 100, true, 13},   {3, 100, false, 13},  {200, 0, true, 128},  {200, 0, false, 210},
      {300, 0, false, 256}, {3, 4090, true, 6},   {3, 4096, true, 1},   {3, 5000, false, 1},
      {0, 0, true, 10},     {3, 4083, true, 13},  {3, 4084, true, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultMaxSnapshots(c.n, c.sum, c.personal), c.max) << c.n << " " << c.sum << " " << c.personal;
  }
}

// A folder name counts as an id only in the lower-case, hyphenated form. Upper case, missing
// hyphens and braces are common spellings of the same UUID; accepting them would let several
// folder names stand for one row id.
TEST(SnapshotRecoveryEntryNames, OnlyCanonicalUUIDs) {
  EXPECT_TRUE(SnapshotEntryID("0f8fad5b-d9cb-469f-a165-70867728950e").has_value());
  for (const std::string_view bad : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                                     "{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a165-70867728950", "",
                                     "meta.json", "0f8fad5b-d9cb-469f-a165-70867728950g", "0f8fad5b-d9cb-469f-a165_70867728950e"}) {
    EXPECT_FALSE(SnapshotEntryID(bad).has_value()) << bad;
  }
}

class SnapshotRecoveryTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The tests read whole tables without filtering by drive, so rows left over from elsewhere
    // would change their counts and lists.
    ExecScript("DELETE FROM shared_drive_snapshots; DELETE FROM shared_drive_snapshot_settings; "
               "DELETE FROM shared_drive_snapshot_removals; DELETE FROM shared_drives; DELETE FROM personal_drive_snapshots; "
               "DELETE FROM personal_drive_snapshot_settings; DELETE FROM personal_drive_snapshot_removals; "
               "DELETE FROM users; DELETE FROM policies;");
    tvpath::SetHostRoot(tmp_.path().string());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    // Gone is known to the path lookups but gets neither a shared_drives row nor a folder here. A
    // test that inserts the row therefore has a drive whose snapshot root is missing.
    lookups->shared = {{"Team", {"p1", "team"}}, {"Gone", {"p1", "gone"}}};
    lookups->users = {{"alice", "p1"}};
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string("p1")); });
    path::SetMetadataDir(".snapmeta");
    srv_ = (tmp_.path() / "volume/p1/.srv/.tavix-drive").string();
    // Team's snapshot root exists from the start, so a Team row without a folder means a missing
    // snapshot, not a missing root.
    stdfs::create_directories(srv_ + "/.snapshot/team");
    Exec("INSERT INTO shared_drives (id, quota, name, on_disk_name, storage_pool_id) VALUES ($1::uuid, 0, 'Team', 'team', 'p1')",
         tvorm::ToString(team_));
    cleaner_ = cleaner::NewResourceCleaner(Db(), nullptr, pellix::logger::Discard());
  }
  // Both settings are process-wide and would otherwise still point at this test's tree when later
  // tests run.
  void TearDown() override {
    path::SetMetadataDir("");
    tvpath::SetHostRoot("/");
  }
  // holds stays unset, so these tests run without reconciling WORM locks. The cleaner is shared
  // with the fixture, while each call builds a new set of deps.
  RecoveryDeps Deps() { return RecoveryDeps{.db = Db(), .logger = pellix::logger::Discard(), .cleaner = cleaner_}; }
  // A snapshot folder with a metadata file of that time.
  model::Uuid Folder(const std::string& drive_rel, const std::string& meta_rel, model::Time at) {
    auto id = tvorm::NewUuid();
    const std::string s = tvorm::ToString(id);
    // Data and metadata lie in two separate trees under the same UUID, for example
    // .snapshot/team/ID/.data and .snapmeta/team/ID/meta.json. The creation time is written only
    // to the second.
    stdfs::create_directories(srv_ + "/.snapshot/" + drive_rel + "/" + s + "/.data");
    stdfs::create_directories(srv_ + "/.snapmeta/" + meta_rel + "/" + s);
    std::ofstream(srv_ + "/.snapmeta/" + meta_rel + "/" + s + "/meta.json") << EncodeMetadata(at);
    return id;
  }
  // Table and column names cannot be bound as SQL parameters, so they are joined into the text,
  // while the values are bound. The empty description tells such a row from a recovered one, which
  // carries kRecoveredDescription.
  void Row(const std::string& table, const std::string& key, const model::Uuid& drive, const model::Uuid& id, model::Time at) {
    Exec("INSERT INTO " + table + " (id, created_at, updated_at, name, description, locked, " + key +
             ") VALUES ($1::uuid, $2::timestamptz, now(), 'kept', '', false, $3::uuid)",
         tvorm::ToString(id), tvorm::FormatTimestamp(at), tvorm::ToString(drive));
  }
  void Setting(const std::string& table, const std::string& key, const model::Uuid& drive, int max) {
    Exec("INSERT INTO " + table + " (id, created_at, updated_at, schedule_interval, schedule_weekdays, schedule_monthdays, "
         "schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, max_snapshots, " + key +
             ") VALUES (gen_random_uuid(), now(), now(), 0, '', '', '', '', false, false, $1, $2::uuid)",
         max, tvorm::ToString(drive));
  }

  pellix::testing::TempDir tmp_{"snaprecover"};
  std::string srv_;
  model::Uuid team_ = tvorm::NewUuid();
  std::shared_ptr<cleaner::ResourceCleaner> cleaner_;
  // Taken once per fixture object, so the folders and rows of a test share one base time. The
  // offsets of up to four hours added below still lie in the past.
  const model::Time t0_ = tvorm::Now() - 100h;
};

// Three folders must come back as rows. The folder listed for removal and the two entries without
// a canonical name must get none, and the row without a folder must go, which leaves exactly 3.
TEST_F(SnapshotRecoveryTest, DeletedRowsComeBackWithADefaultSetting) {
  std::vector<model::Uuid> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(Folder("team", "team", t0_ + std::chrono::hours(i)));
  const auto listed = Folder("team", "team", t0_);  // on its way out
  stdfs::create_directories(srv_ + "/.snapshot/team/not-a-uuid");
  stdfs::create_directories(srv_ + "/.snapshot/team/" + [] {
    auto s = tvorm::ToString(tvorm::NewUuid());
    for (auto& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  }());
  {
    // The listed snapshot still has its folder on disk, so without this entry it would return as a
    // fourth row. The block also ends the lifetime of conn before the recovery starts.
    auto conn = Db()->Acquire(pellix::Context::Background());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(cleaner::AddRemovals(*conn, false, team_, {listed}));
  }
  const auto stale = tvorm::NewUuid();  // a row whose folder is gone
  Row("shared_drive_snapshots", "shared_drive_id", team_, stale, t0_);
  // A total of 100 leaves 3996 of the 4096, so the limit on the sum does not bite and the new
  // setting follows from the number of recovered snapshots alone.
  Exec("INSERT INTO personal_drive_snapshot_settings (id, created_at, updated_at, schedule_interval, schedule_weekdays, "
       "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, max_snapshots, user_id) "
       "VALUES (gen_random_uuid(), now(), now(), 0, '', '', '', '', false, false, 100, gen_random_uuid())");

  SnapshotsRecoverCore core(Deps(), false, "p1");
  auto mismatches = core.RecoverSnapshots();
  ASSERT_TRUE(mismatches) << mismatches.error().message();
  EXPECT_TRUE(mismatches->empty());
  // Each row is flattened into one string so that a single comparison covers id, description,
  // lock, absent WORM lock and time. The order by created_at matches ids, whose times are one hour
  // apart.
  const auto rows = Strings("SELECT id::text || ' ' || description || ' ' || locked::text || ' ' || (worm IS NULL)::text || ' ' || "
                            "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM shared_drive_snapshots "
                            "ORDER BY created_at");
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // to_char prints whole seconds, so the expected time is floored to seconds too. From a text
    // such as 2026-12-19T10:00:00Z, substr(0, 10) takes the date and substr(11, 8) the time of
    // day. The match shows that created_at comes from the metadata file and not from the moment of
    // recovery.
    const auto at = t0_ + std::chrono::hours(i);
    EXPECT_EQ(rows[static_cast<std::size_t>(i)],
              tvorm::ToString(ids[static_cast<std::size_t>(i)]) + " Recovered from the Previous System false true " +
                  model::FormatRFC3339(model::Time(std::chrono::floor<std::chrono::seconds>(at))).substr(0, 10) + " " +
                  model::FormatRFC3339(model::Time(std::chrono::floor<std::chrono::seconds>(at))).substr(11, 8));
  }
  // 3 recovered with 100 elsewhere: 13.
  EXPECT_EQ(Strings("SELECT max_snapshots::text FROM shared_drive_snapshot_settings"), std::vector<std::string>{"13"});
  // A second run adds nothing and keeps the setting.
  SnapshotsRecoverCore again(Deps(), false, "p1");
  ASSERT_TRUE(again.RecoverSnapshots());
  EXPECT_EQ(Strings("SELECT count(*)::text FROM shared_drive_snapshots"), std::vector<std::string>{"3"});
}

// All five rows have folders, so none is redundant. With a maximum of 3 the excess is 5 - 3 = 2,
// and the report names the two earliest, at t0_ and one hour later.
TEST_F(SnapshotRecoveryTest, DriveOverItsMaximumIsReportedWithItsOldest) {
  std::vector<model::Uuid> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(Folder("team", "team", t0_ + std::chrono::hours(i)));
    Row("shared_drive_snapshots", "shared_drive_id", team_, ids.back(), t0_ + std::chrono::hours(i));
  }
  Setting("shared_drive_snapshot_settings", "shared_drive_id", team_, 3);
  SnapshotsRecoverCore core(Deps(), false, "p1");
  auto mismatches = core.RecoverSnapshots();
  ASSERT_TRUE(mismatches) << mismatches.error().message();
  ASSERT_EQ(mismatches->size(), 1u);
  const auto& m = (*mismatches)[0];
  EXPECT_EQ(m.drive_type, "shared");
  EXPECT_EQ(m.drive_id, team_);
  EXPECT_EQ(m.drive_name, "Team");
  ASSERT_EQ(m.snapshots.size(), 2u);
  EXPECT_EQ(m.snapshots[0].id, ids[0]);
  EXPECT_EQ(m.snapshots[1].id, ids[1]);
  EXPECT_EQ(Strings("SELECT count(*)::text FROM shared_drive_snapshots"), std::vector<std::string>{"5"});  // nothing deleted
}

// A missing snapshot root is treated differently by drive type. For a personal drive it means that
// no snapshot is left, so the rows go; for a shared drive that still has rows it is an error, and
// the rows stay.
TEST_F(SnapshotRecoveryTest, MissingRootsPersonalAgainstShared) {
  const auto alice = tvorm::NewUuid();
  const auto policy = tvorm::NewUuid();
  // The policy's pool and the fake lookup agree that alice belongs to p1.
  Exec("INSERT INTO policies (id, name, storage_pool_id) VALUES ($1::uuid, 'default', 'p1')", tvorm::ToString(policy));
  Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'alice', $2::uuid)", tvorm::ToString(alice),
       tvorm::ToString(policy));
  Row("personal_drive_snapshots", "user_id", alice, tvorm::NewUuid(), t0_);
  SnapshotsRecoverCore personal(Deps(), true, "p1");
  ASSERT_TRUE(personal.RecoverSnapshots());
  EXPECT_TRUE(Strings("SELECT id::text FROM personal_drive_snapshots").empty());  // no root: every row was redundant

  const auto gone = tvorm::NewUuid();
  Exec("INSERT INTO shared_drives (id, quota, name, on_disk_name, storage_pool_id) VALUES ($1::uuid, 0, 'Gone', 'gone', 'p1')",
       tvorm::ToString(gone));
  const auto kept = tvorm::NewUuid();
  Row("shared_drive_snapshots", "shared_drive_id", gone, kept, t0_);
  SnapshotsRecoverCore shared(Deps(), false, "p1");
  auto r = shared.RecoverSnapshots();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to remove redundant db snapshots")) << r.error().message();
  // The failed run must leave the row in place: a root that cannot be found is no proof that the
  // snapshots are gone.
  EXPECT_EQ(Strings("SELECT id::text FROM shared_drive_snapshots"), std::vector<std::string>{tvorm::ToString(kept)});
}

// A shared drive that never had a snapshot has no snapshot folder and no rows: it keeps
// neither the recovery nor the clean-up of the other drives of its pool from running.
TEST_F(SnapshotRecoveryTest, DriveWithoutSnapshotsDoesNotStopThePool) {
  // Same drive without a root as in the test before, but with no rows, which is what turns the
  // error into a drive that is passed over.
  Exec("INSERT INTO shared_drives (id, quota, name, on_disk_name, storage_pool_id) VALUES ($1::uuid, 0, 'Gone', 'gone', 'p1')",
       tvorm::ToString(tvorm::NewUuid()));
  const auto on_disk = Folder("team", "team", t0_);
  const auto stale = tvorm::NewUuid();
  Row("shared_drive_snapshots", "shared_drive_id", team_, stale, t0_);
  SnapshotsRecoverCore core(Deps(), false, "p1");
  auto r = core.RecoverSnapshots();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Strings("SELECT id::text FROM shared_drive_snapshots"), std::vector<std::string>{tvorm::ToString(on_disk)});
  // The recovery has just deleted this row, so the same id can be inserted again to give the
  // clean-up a stale row of its own.
  Row("shared_drive_snapshots", "shared_drive_id", team_, stale, t0_);
  ASSERT_TRUE(core.CleanupSnapshots());
  EXPECT_EQ(Strings("SELECT id::text FROM shared_drive_snapshots"), std::vector<std::string>{tvorm::ToString(on_disk)});
}

// A row is redundant only if no drive of the pool has a folder with its id. Team's own root is
// empty here, so comparing the row with Team's folders alone would delete it.
TEST_F(SnapshotRecoveryTest, RowNamedUnderAnotherDriveOfThePoolStays) {
  const auto other = tvorm::NewUuid();
  Exec("INSERT INTO shared_drives (id, quota, name, on_disk_name, storage_pool_id) VALUES ($1::uuid, 0, 'Gone', 'gone', 'p1')",
       tvorm::ToString(other));
  stdfs::create_directories(srv_ + "/.snapshot/gone");
  const auto id = Folder("gone", "gone", t0_);
  Row("shared_drive_snapshots", "shared_drive_id", team_, id, t0_);  // its folder lies under the other drive
  SnapshotsRecoverCore core(Deps(), false, "p1");
  EXPECT_EQ(core.DriveType(), "shared drive");
  EXPECT_EQ(core.StoragePoolID(), "p1");
  ASSERT_TRUE(core.CleanupSnapshots());
  EXPECT_EQ(Strings("SELECT shared_drive_id::text FROM shared_drive_snapshots WHERE id = '" + tvorm::ToString(id) + "'"),
            std::vector<std::string>{tvorm::ToString(team_)});
}

// Team lies in p1, so p-empty has no drives at all; both operations must succeed with nothing to
// do.
TEST_F(SnapshotRecoveryTest, PoolWithoutDrivesChangesNothing) {
  SnapshotsRecoverCore core(Deps(), false, "p-empty");
  auto r = core.RecoverSnapshots();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(core.CleanupSnapshots());
}

}  // namespace
}  // namespace tavix::snapshot::core

namespace tavix::snapshot::core {
namespace {

TEST(SnapshotMetadataFile, ReadsOnlyRFC3339) {
  const auto at = tvorm::Now();
  auto back = DecodeMetadata(EncodeMetadata(at));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, at);
  // 12:00 at an offset of +02:00 is 10:00 UTC, so the offset is applied and not dropped.
  auto offset = DecodeMetadata(R"({"createdAt":"2026-12-19T12:00:00+02:00"})");
  ASSERT_TRUE(offset);
  EXPECT_EQ(model::FormatRFC3339(*offset), "2026-12-19T10:00:00Z");
  // Each text breaks one expectation: an era suffix with a shortened offset, a space in place of
  // the T, a five-digit year, a number for the time, an array for the object, no zone, and no JSON
  // at all.
  for (const std::string_view bad :
       {R"({"createdAt":"2026-12-19T10:00:00+02 BC"})", R"({"createdAt":"2026-12-19 10:00:00Z"})",
        R"({"createdAt":"12026-12-19T10:00:00Z"})", R"({"createdAt":5})", R"([])", R"({"createdAt":"2026-12-19T10:00:00"})",
        "not json"}) {
    EXPECT_FALSE(DecodeMetadata(bad)) << bad;
  }
  EXPECT_FALSE(DecodeMetadata(std::string(kMetadataReadLimit + 1, ' ')));
}

}  // namespace
}  // namespace tavix::snapshot::core
