#include "internal/model/snapshot.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {
namespace {

using namespace std::chrono;

TEST(SnapshotLock, RotationAndForcedDeletion) {
  Time now = tvorm::Now();
  auto lock = [](std::string kind, std::optional<Time> end) {
    return std::optional<SnapshotWormConfig>(SnapshotWormConfig{.lock_kind = std::move(kind), .expires_at = end});
  };
  struct Case {
    std::string name;
    bool locked;
    std::optional<SnapshotWormConfig> worm;
    bool rotation, forced, expired_render;
  } cases[] = {
      {"immutable without end", false, lock("immutable", std::nullopt), true, true, false},
      {"immutable expired", true, lock("immutable", now - hours{1}), false, false, true},
      {"immutable running", false, lock("immutable", now + hours{1}), true, true, false},
      {"standard locked", true, lock("standard", std::nullopt), true, false, false},
      {"standard unlocked", false, lock("standard", std::nullopt), false, false, false},
      {"no lock, locked flag", true, std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    SharedDriveSnapshot s;
    s.locked = c.locked;
    s.worm = c.worm;
    EXPECT_EQ(s.BlocksAutoRotation(now), c.rotation) << c.name;
    EXPECT_EQ(s.BlocksForcedDelete(now), c.forced) << c.name;
    auto r = s.ToBrief()->as_object();
    if (!c.worm) {
      EXPECT_FALSE(r.contains("worm")) << c.name;
    } else {
      EXPECT_EQ(r.at("worm").as_object().at("expired").as_bool(), c.expired_render) << c.name;
      EXPECT_EQ(r.at("locked").as_bool(), c.expired_render ? false : c.locked) << c.name;
    }
  }
  SnapshotWormConfig at_end{.lock_kind = "immutable", .expires_at = now};
  EXPECT_FALSE(at_end.Expired(now));
  EXPECT_FALSE(IsUnexpiredImmutable(at_end, now));
}

TEST(Snapshot, RenderingsAndUpdate) {
  PersonalDriveSnapshot p;
  p.user_id = tvorm::NewUuid();
  p.username = "ann";
  auto o = p.ToBrief()->as_object();
  EXPECT_FALSE(o.contains("userID"));
  EXPECT_FALSE(o.contains("username"));
  EXPECT_EQ(o.size(), 5u);

  EXPECT_EQ(boost::json::serialize(*SnapshotUpdate{.locked = false}.ToMap()), R"({"locked":false})");
  EXPECT_TRUE(SnapshotUpdate{}.ToMap()->empty());

  PersonalDriveSnapshotSummary s;
  auto brief = s.ToBrief()->as_object();
  EXPECT_FALSE(brief.contains("storageProfile"));
  EXPECT_TRUE(brief.at("nextSnapshotTime").is_null());
  EXPECT_TRUE(brief.at("settingId").is_null());
  EXPECT_FALSE(brief.contains("pauseReason"));
  auto detail = s.ToDetail()->as_object();
  EXPECT_EQ(boost::json::serialize(detail.at("storageProfile")),
            R"({"id":"00000000-0000-0000-0000-000000000000","enable":false})");
  EXPECT_TRUE(detail.at("lastSnapshotTime").is_null());
  EXPECT_TRUE(detail.contains("lockedCount"));

  TaskRun run;
  EXPECT_EQ(boost::json::serialize(run.ScheduleOverview()),
            R"({"createdAt":null,"startedAt":null,"updatedAt":null,"finishedAt":null,"status":""})");
  SnapshotOverview empty;
  EXPECT_EQ(boost::json::serialize(*empty.ToDetail()), R"({"personal":[],"shared":[]})");
}

class SnapshotDbTest : public modeltest::MigratedTest {};

TEST_F(SnapshotDbTest, SettingsLoadDriveAndUserNames) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tvorm::Exec(*tx, "INSERT INTO users (id, username) VALUES ($1, 'ann')", kAdminRoleID));
  PersonalDriveSnapshotSetting known;
  known.user_id = kAdminRoleID;
  known.schedule = {.interval = 60, .weekdays = "1,3", .first_run_time = "08:00", .last_run_time = "20:00"};
  PersonalDriveSnapshotSetting orphan;
  orphan.user_id = tvorm::NewUuid();
  ASSERT_TRUE(tvorm::Insert(*tx, PersonalDriveSnapshotSettingTable(), known));
  ASSERT_TRUE(tvorm::Insert(*tx, PersonalDriveSnapshotSettingTable(), orphan));
  auto got = tvorm::Find(*tx, PersonalDriveSnapshotSettingTable(), "ORDER BY schedule_interval DESC");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].username, "ann");
  EXPECT_EQ((*got)[1].username, "");
  EXPECT_EQ((*got)[0].ToBrief()->as_object().at("user").as_object().at("name").as_string(), "ann");
  EXPECT_EQ(*(*got)[0].schedule.GetWeekdays(), (std::vector<int>{1, 3}));

  SharedDriveSnapshotSetting shared;
  shared.shared_drive_id = tvorm::NewUuid();
  ASSERT_TRUE(tvorm::Insert(*tx, SharedDriveSnapshotSettingTable(), shared));
  auto s = tvorm::First(*tx, SharedDriveSnapshotSettingTable(), "WHERE id = $1", shared.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->shared_drive_name, "");
}

}  // namespace
}  // namespace tavix::model
