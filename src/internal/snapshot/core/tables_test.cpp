/*
 * Checks ReadRetentionState against a migrated test database, for personal and shared drives, with
 * and without the lock on the setting row. Helpers insert settings and snapshots directly; the
 * test then reads three drives over one connection: one with snapshots, one with only a setting
 * and one with only snapshots.
 */
#include "internal/snapshot/core/tables.h"

#include <utility>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::core {
namespace {

// The drive's limit and snapshots as a take's retention reads them, for both drive kinds:
// the limit comes from the drive's own setting row, the rows only from the drive's own
// snapshots, and a drive without a setting row has no limit.
class SnapshotRetentionStateTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript(
        "DELETE FROM shared_drive_snapshots; DELETE FROM shared_drive_snapshot_settings; DELETE FROM shared_drives; "
        "DELETE FROM personal_drive_snapshots; DELETE FROM personal_drive_snapshot_settings;");
  }
  // Only max matters to these tests; the schedule values just fill the remaining columns.
  void Setting(bool personal, const model::Uuid& drive, int max) {
    Exec(fmt::format("INSERT INTO {} (id, created_at, updated_at, schedule_interval, schedule_weekdays, "
                     "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, "
                     "max_snapshots, {}) VALUES (gen_random_uuid(), now(), now(), 60, '*', '', '00:00', '23:59', false, "
                     "false, $1, $2::uuid)",
                     personal ? "personal_drive_snapshot_settings" : "shared_drive_snapshot_settings",
                     personal ? "user_id" : "shared_drive_id"),
         max, tvorm::ToString(drive));
  }
  // The new id also serves as the name, so each snapshot has its own. For a personal drive the
  // worm argument is ignored, as that insert names no such column. For a shared drive an empty
  // string is stored as NULL.
  model::Uuid Snap(bool personal, const model::Uuid& drive, bool locked, const std::string& worm = "") {
    const auto id = tvorm::NewUuid();
    if (personal) {
      Exec("INSERT INTO personal_drive_snapshots (id, created_at, updated_at, name, description, locked, user_id) "
           "VALUES ($1::uuid, now(), now(), $1, '', $2, $3::uuid)",
           tvorm::ToString(id), locked, tvorm::ToString(drive));
    } else {
      Exec("INSERT INTO shared_drive_snapshots (id, created_at, updated_at, name, description, locked, shared_drive_id, "
           "worm) VALUES ($1::uuid, now(), now(), $1, '', $2, $3::uuid, $4::jsonb)",
           tvorm::ToString(id), locked, tvorm::ToString(drive),
           worm.empty() ? pellix::database::Param(nullptr) : pellix::database::Param(worm));
    }
    return id;
  }
  void SharedDrive(const model::Uuid& id, const std::string& name) {
    Exec("INSERT INTO shared_drives (id, quota, name) VALUES ($1::uuid, 0, $2)", tvorm::ToString(id), name);
  }
};

// Of the four drives, drive has limit 7 and two snapshots, other has limit 2 and one snapshot that
// must not show up in drive's result, bare has a snapshot but no setting, and empty has limit 4
// and no snapshot.
TEST_F(SnapshotRetentionStateTest, LimitAndRowsOfTheDriveOnly) {
  for (const bool personal : {true, false}) {
    for (const bool share : {false, true}) {
      SCOPED_TRACE(std::string(personal ? "personal" : "shared") + (share ? ", locking the setting" : ""));
      // SetUp runs once for all four rounds, so each round uses new ids to keep the rows of
      // earlier rounds out of its results.
      const auto drive = tvorm::NewUuid(), other = tvorm::NewUuid(), bare = tvorm::NewUuid(), empty = tvorm::NewUuid();
      if (!personal) {
        SharedDrive(drive, "d" + tvorm::ToString(drive));
        SharedDrive(other, "o" + tvorm::ToString(other));
        SharedDrive(bare, "b" + tvorm::ToString(bare));
        SharedDrive(empty, "e" + tvorm::ToString(empty));
      }
      Setting(personal, drive, 7);
      Setting(personal, other, 2);
      Setting(personal, empty, 4);
      const auto a = Snap(personal, drive, false);
      // Locked in both kinds, but only the shared one also has a worm lock, which shows that
      // locked and worm are read separately.
      const auto b = Snap(personal, drive, true, personal ? "" : R"({"lockKind":"immutable"})");
      (void)Snap(personal, other, false);
      (void)Snap(personal, bare, false);  // snapshots but no setting row

      auto conn = Db()->Acquire(pellix::Context::Background());
      ASSERT_TRUE(conn) << conn.error().message();
      auto state = ReadRetentionState(*conn, personal, drive, share);
      ASSERT_TRUE(state) << state.error().message();
      ASSERT_TRUE(state->max.has_value());
      EXPECT_EQ(*state->max, 7);
      ASSERT_EQ(state->rows.size(), 2u);
      auto rows = state->rows;
      // The query has no ORDER BY, so the two rows may come either way round; they are matched by
      // id before the fields are compared.
      if (rows[0].id != a) std::swap(rows[0], rows[1]);
      EXPECT_EQ(rows[0].id, a);
      EXPECT_FALSE(rows[0].locked);
      EXPECT_FALSE(rows[0].worm.has_value());
      EXPECT_EQ(rows[1].id, b);
      EXPECT_TRUE(rows[1].locked);
      // Personal rows come with a NULL in place of worm, so the lock must be absent there and
      // present for a shared drive.
      EXPECT_EQ(rows[1].worm.has_value(), !personal);
      if (!personal && rows[1].worm) {
        EXPECT_EQ(rows[1].worm->lock_kind, "immutable");
      }

      // With no snapshot the left join still returns one row with a NULL id. It has to yield the
      // limit without adding an empty retention row.
      auto none = ReadRetentionState(*conn, personal, empty, share);
      ASSERT_TRUE(none) << none.error().message();
      ASSERT_TRUE(none->max.has_value());
      EXPECT_EQ(*none->max, 4);
      EXPECT_TRUE(none->rows.empty());

      // Without a setting row the join has nothing to start from, so the snapshot that bare does
      // have is not reported either. An absent limit therefore comes with an empty list, and that
      // list does not mean the drive has no snapshots.
      auto unset = ReadRetentionState(*conn, personal, bare, share);
      ASSERT_TRUE(unset) << unset.error().message();
      EXPECT_FALSE(unset->max.has_value());
      EXPECT_TRUE(unset->rows.empty());
    }
  }
}

}  // namespace
}  // namespace tavix::snapshot::core
