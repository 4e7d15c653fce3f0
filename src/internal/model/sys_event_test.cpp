#include "internal/model/sys_event.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavix::model {
namespace {

TEST(SysEventType, TriggerIds) {
  struct Case {
    std::string type, id;
  } cases[] = {
      {"storagePoolFailed", "storage.pool.failed"},
      {"storageCacheNotFound", "storage.cache.not.found"},
      {"remoteBackupTaskRunB2LimitExceeded", "settings.remote.backup.task.run.b2.limit.exceeded"},
      {"webAccessUnauthenticated", "activity.web.access.unauthenticated"},
      {"iscsiLunCreated", "activity.iscsi.lun.created"},
      {"m365TaskEncrypted", "settings.m365.task.encrypted"},
      {"m365TaskEncryptedMultiple", "settings.m365.task.encrypted"},
      {"drivesEncrypted", "settings.drives.encrypted"},
      {"remoteBackupTaskDstDirRenameFailed", "settings.remote.backup.dst.dir.rename.failed"},
      {"scheduledSharedDriveSnapshotFailedAllLocked", "settings.scheduled.drive.snapshot.failed.all.locked"},
      {"userLoggedIn", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToAlarmEventID(c.type), c.id) << c.type;
  auto table = SysEventTypeToTriggerIDMap();
  EXPECT_EQ(table.size(), 93u);
  table["storagePoolFailed"] = "changed";
  EXPECT_EQ(ToAlarmEventID("storagePoolFailed"), "storage.pool.failed");
  EXPECT_EQ(SysEventTypeFromTriggerID("settings.drives.encrypted"), "driveEncrypted");
  EXPECT_EQ(SysEventTypeFromTriggerID("storage.pool.failed"), "storagePoolFailed");
  EXPECT_EQ(SysEventTypeFromTriggerID("nope"), "");
}

TEST(SysEvent, RenderAndJson) {
  SysEventData data = {{"user", {{.text = "Alice"}, {}}}, {"sharedDrive", {{"d1", "Docs", "sharedDrive"}, {}}}};
  EXPECT_EQ(Render(data, "{user} opened {sharedDrive}; {user} again; {missing}"), "Alice opened Docs; Alice again; {missing}");
  EXPECT_EQ(Render({}, "{user}"), "{user}");

  SysEvent e{.type = "sharedDriveAdded", .data = data};
  e.data["admin"].sub_text_ids = {{.id = "u1", .text = "Ann"}};
  auto text = boost::json::serialize(boost::json::value_from(e));
  auto back = ParseSysEvent(boost::json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(e).as_object().at("data").at("user")), R"({"text":"Alice"})");
}

TEST(SysLog, Rendering) {
  SysLog log;
  log.id = kAdminRoleID;
  log.category = "storage";
  log.event = tvorm::Json{boost::json::object()};
  log.template_text = "Pool {pool} failed";
  auto o = SysLogToBrief(log);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->as_object().at("event").as_object().empty());
  EXPECT_FALSE(o->as_object().contains("message"));
  log.event = tvorm::Json{boost::json::value(3)};
  EXPECT_FALSE(SysLogToBrief(log));
  auto ev = GetEvent(log);
  ASSERT_FALSE(ev);
  EXPECT_TRUE(ev.error().message().starts_with("unmarshal sys event err: "));
}

TEST(ResourceNotification, AddsOldPathAndFetchFlag) {
  ResourceNotification n{.resource = {.need_fetch_items = true}};
  auto o = boost::json::value_from(n).as_object();
  EXPECT_EQ(o.at("oldPath").as_string(), "");
  EXPECT_TRUE(o.at("needFetchItems").as_bool());
}

}  // namespace
}  // namespace tavix::model
