#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/pkg/yspv4/yspv4.h"
#include "internal/acl/service.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/notification/subscribers.h"
#include "internal/storage/multipool/multipool.h"
#include "pkg/storage/bus.h"
#include "pkg/storage/events.h"
#include "pkg/storage/storagetest/fake.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;
namespace storage = pkg::storage;
namespace events = pkg::storage::events;

const std::string kBoss = "3f1e2d3c-4b5a-4c6d-8e7f-0a1b2c3d4e5f";

// One connected administrator; records the names of the events it receives.
class Inbox final : public brevane::notification::Manager {
 public:
  std::vector<std::string> Clients() const override { return {key_}; }
  pellix::Result<brevane::ws::ClientInfo> GetClientInfoFromKey(std::string_view key) const override {
    return brevane::ws::GetClientInfoFromKey(key);
  }
  pellix::Result<std::string> GetUserIDFromKey(std::string_view key) const override {
    PX_ASSIGN_OR_RETURN(auto k, brevane::ws::ParseWSKey(key));
    return k.user_id;
  }
  bool KeyBelongsToUser(std::string_view user_id, std::string_view key) const override {
    auto k = brevane::ws::ParseWSKey(key);
    return k && k->user_id == user_id;
  }
  void Notify(const std::string&, std::string_view data) override {
    auto m = brevane::yspv4::CreateMessage(data);
    ASSERT_TRUE(m && m->Header());
    names.emplace_back(m->Header()->Extra("name")->as_string());
    if (const auto* v = std::get_if<json::value>(&m->Body())) bodies.push_back(*v);
  }
  void NotifyAll(std::string_view data) override { Notify(key_, data); }

  std::vector<std::string> names;
  std::vector<json::value> bodies;

 private:
  std::string key_ = brevane::ws::WSKey{kBoss, "127.0.0.1", "web", std::chrono::system_clock::now()}.String();
};

std::shared_ptr<const storage::EventBus> BothStacks() {
  storage::EventBus::Builder b;
  (void)storage::AddLvmSubjects(b);
  (void)storage::AddZfsSubjects(b);
  return b.Build();
}

class SubscribersTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("TRUNCATE groups_users, users CASCADE");
    Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'boss')", kBoss);
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", tvorm::ToString(model::kManagerGroupID),
         kBoss);
  }
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  ManagerPtr m_ = std::make_shared<Manager>(Deps{.clients = inbox_, .db = Db()});
  storage::storagetest::FakeService svc_{BothStacks()};
};

const auto kT = storage::Time{} + std::chrono::seconds(1);

struct BusCase {
  std::string what;
  std::function<void(storage::storagetest::FakeService&)> publish;
  std::string lvm;  // the event on the LVM/Btrfs stack; empty: none
  std::string zfs;  // on ZFS
};

std::vector<BusCase> BusCases() {
  using S = storage::storagetest::FakeService;
  return {
      {"pool added", [](S& s) { s.Publish(events::kPoolAdded, storage::PoolAddedEvent{.pool_id = "p", .timestamp = kT}); },
       "STORAGE_POOL_ADDED", "STORAGE_POOL_ADDED"},
      {"pool updated", [](S& s) { s.Publish(events::kPoolUpdated, storage::PoolUpdatedEvent{.pool_id = "p", .timestamp = kT}); },
       "STORAGE_POOL_UPDATED", "STORAGE_POOL_UPDATED"},
      {"pool removed", [](S& s) { s.Publish(events::kPoolRemoved, storage::PoolRemovedEvent{.pool_id = "p", .timestamp = kT}); },
       "STORAGE_POOL_REMOVED", "STORAGE_POOL_REMOVED"},
      {"raid group removed: LVM only",
       [](S& s) { s.Publish(events::kRaidGroupRemoved, storage::RaidGroupRemovedEvent{.pool_id = "p", .timestamp = kT}); },
       "STORAGE_RAID_GROUP_REMOVED", ""},
      {"hot spare removed", [](S& s) { s.Publish(events::kDiskHotSpareUpdated, storage::DiskHotSpareUpdatedEvent{.action = "removed", .timestamp = kT}); },
       "STORAGE_DISK_HOT_SPARE_REMOVED", "STORAGE_DISK_HOT_SPARE_REMOVED"},
      {"hot spare assigned", [](S& s) { s.Publish(events::kDiskHotSpareUpdated, storage::DiskHotSpareUpdatedEvent{.action = "assigned", .timestamp = kT}); },
       "STORAGE_DISK_HOT_SPARE_ASSIGNED", "STORAGE_DISK_HOT_SPARE_ASSIGNED"},
      {"hot spare converted", [](S& s) { s.Publish(events::kDiskHotSpareUpdated, storage::DiskHotSpareUpdatedEvent{.action = "converted", .timestamp = kT}); },
       "STORAGE_DISK_HOT_SPARE_CONVERTED", "STORAGE_DISK_HOT_SPARE_CONVERTED"},
      {"hot spare, another action: nothing", [](S& s) { s.Publish(events::kDiskHotSpareUpdated, storage::DiskHotSpareUpdatedEvent{.action = "Removed", .timestamp = kT}); },
       "", ""},
      {"pool status", [](S& s) { s.Publish(events::kPoolStatusChanged, storage::PoolStatusChangedEvent{.status = "atRisk", .timestamp = kT}); },
       "STORAGE_POOL_STATUS_UPDATED", "STORAGE_POOL_STATUS_UPDATED"},
      {"disk state", [](S& s) { s.Publish(events::kDiskStateChanged, storage::DiskStateChangedEvent{.slot_id = "1", .new_state = "atRisk"}); },
       "STORAGE_DISK_STATE_UPDATED", "STORAGE_DISK_STATE_UPDATED"},
      {"disk replaced: ZFS only", [](S& s) { s.Publish(events::kDiskReplaced, storage::DiskReplacedEvent{.timestamp = kT}); },
       "", "STORAGE_DISK_REPLACED"},
      {"disk offlined: ZFS only", [](S& s) { s.Publish(events::kDiskOfflined, storage::DiskOfflinedEvent{.timestamp = kT}); },
       "", "STORAGE_DISK_OFFLINED"},
      {"disk onlined: ZFS only", [](S& s) { s.Publish(events::kDiskOnlined, storage::DiskOnlinedEvent{.timestamp = kT}); },
       "", "STORAGE_DISK_ONLINED"},
      {"cache added", [](S& s) { s.Publish(events::kCacheAdded, storage::CacheAddedEvent{.timestamp = kT}); },
       "STORAGE_CACHE_ADDED", "STORAGE_CACHE_ADDED"},
      {"cache updated", [](S& s) { s.Publish(events::kCacheUpdated, storage::CacheUpdatedEvent{.timestamp = kT}); },
       "STORAGE_CACHE_UPDATED", "STORAGE_CACHE_UPDATED"},
      {"cache removed", [](S& s) { s.Publish(events::kCacheRemoved, storage::CacheRemovedEvent{.timestamp = kT}); },
       "STORAGE_CACHE_REMOVED", "STORAGE_CACHE_REMOVED"},
      {"cache status: LVM only", [](S& s) { s.Publish(events::kCacheStatusChanged, storage::CacheStatusChangedEvent{.old_status = "a", .status = "b"}); },
       "STORAGE_CACHE_STATUS_UPDATED", ""},
      {"cache slot state", [](S& s) { s.Publish(events::kCacheSlotStateChanged, storage::DiskStateChangedEvent{.slot_id = "1", .new_state = "x"}); },
       "STORAGE_CACHE_SLOT_STATE_UPDATED", "STORAGE_CACHE_SLOT_STATE_UPDATED"},
      {"expansion connected: ZFS only", [](S& s) { s.Publish(events::kExpansionConnected, storage::ExpansionConnectedEvent{.expansion_index = 1, .timestamp = kT}); },
       "", "STORAGE_EXPANSION_CONNECTED"},
      {"expansion disconnected: ZFS only", [](S& s) { s.Publish(events::kExpansionDisconnected, storage::ExpansionDisconnectedEvent{.expansion_index = 1, .timestamp = kT}); },
       "", "STORAGE_EXPANSION_DISCONNECTED"},
      {"expansion status: ZFS only", [](S& s) { s.Publish(events::kExpansionStatusChanged, storage::ExpansionStatusChangedEvent{.expansion_index = 1, .timestamp = kT}); },
       "", "STORAGE_EXPANSION_STATUS_CHANGED"},
      {"expansion connection state: ZFS only", [](S& s) { s.Publish(events::kExpansionConnectionStateChanged, storage::ExpansionConnectionStateChangedEvent{.expansion_index = 1, .timestamp = kT}); },
       "", "STORAGE_EXPANSION_CONNECTION_STATE_CHANGED"},
      {"smart test", [](S& s) { s.Publish(events::kDiskSmartTestUpdated, storage::DiskSmartTestUpdatedEvent{.slot_id = "1"}); },
       "STORAGE_DISK_SMART_TEST_UPDATED", "STORAGE_DISK_SMART_TEST_UPDATED"},
      {"pool action expanding", [](S& s) { s.Publish(events::kPoolActionCompleted, storage::PoolActionCompletedEvent{.pool_number = 2, .pool_id = "p", .pool_action = 4, .timestamp = kT}); },
       "STORAGE_POOL_EXPANDED", "STORAGE_POOL_EXPANDED"},
      {"pool action syncing: nothing", [](S& s) { s.Publish(events::kPoolActionCompleted, storage::PoolActionCompletedEvent{.pool_action = 2, .timestamp = kT}); },
       "", ""},
  };
}

TEST_F(SubscribersTest, EachStackTurnsItsTopicsIntoTheirNotifications) {
  for (bool zfs : {false, true}) {
    for (const auto& c : BusCases()) {
      SCOPED_TRACE((zfs ? "ZFS: " : "LVM: ") + c.what);
      auto inbox = std::make_shared<Inbox>();
      auto m = std::make_shared<Manager>(Deps{.clients = inbox, .db = Db()});
      storage::storagetest::FakeService svc(BothStacks());
      if (zfs) {
        OnZFSStorageV2Changed(m, svc);
      } else {
        OnStorageV2Changed(m, svc);
      }
      c.publish(svc);
      const std::string& want = zfs ? c.zfs : c.lvm;
      if (want.empty()) {
        EXPECT_TRUE(inbox->names.empty());
      } else {
        EXPECT_EQ(inbox->names, std::vector<std::string>{want});
      }
    }
  }
}

TEST_F(SubscribersTest, DiskThroughputIsPushedWhenARateChanges) {
  OnStorageV2Changed(m_, svc_);
  auto stat = [&](std::string slot, bool cache, double r, double w, storage::Time at) {
    svc_.Publish(events::kDiskStatUpdated,
                 storage::DiskStatUpdatedEvent{.slot_id = std::move(slot), .is_cache_slots = cache,
                                               .io_stat = {.read_kbps = r, .write_kbps = w, .timestamp = at},
                                               .timestamp = at});
  };
  auto t = kT;
  auto next = [&] { return t += std::chrono::seconds(1); };
  stat("1", false, 10, 20, next());  // first: pushed
  stat("1", false, 10, 20, next());  // same rates: not
  stat("1", false, 10, 21, next());  // write changed: pushed
  stat("1", false, 10, 20, next());  // back to the first: pushed
  stat("1", true, 10, 20, next());   // the cache slot of that id is its own slot: pushed
  stat("1", true, 10, 20, next());   // not
  stat("2", false, 5, 5, storage::Time{});  // no sampling time: nothing, nothing kept
  stat("2", false, 5, 5, next());           // so this is the first for slot 2
  EXPECT_EQ(inbox_->names.size(), 5u);
  for (const auto& n : inbox_->names) EXPECT_EQ(n, "STORAGE_DISK_IOSTAT_UPDATED");
  ASSERT_EQ(inbox_->bodies.size(), 5u);
  EXPECT_EQ(inbox_->bodies[2].at("writeKBPS").to_number<double>(), 20.0);
  EXPECT_EQ(inbox_->bodies[3].at("isCacheSlots"), true);
}

TEST_F(SubscribersTest, EveryProvisioningStateChangePushesOneStatus) {
  auto cb = OnProvisionStateUpdated(m_);
  const auto ctx = pellix::Context::Background();
  cb(ctx, {.id = "p1", .state = multipool::ProvisionState::kProvisioning});
  cb(ctx, {.id = "p1", .state = multipool::ProvisionState::kProvisioned, .is_tavix_storage_found = true});
  cb(ctx, {.id = "p2", .state = multipool::ProvisionState::kFailed});
  EXPECT_EQ(inbox_->names, std::vector<std::string>(3, "STORAGE_POOL_INIT_STATUS_UPDATED"));
  ASSERT_EQ(inbox_->bodies.size(), 3u);
  EXPECT_EQ(inbox_->bodies[1], (json::object{{"storagePoolId", "p1"}, {"status", "restricted"}}));
  EXPECT_EQ(inbox_->bodies[2], (json::object{{"storagePoolId", "p2"}, {"status", "failed"}}));
}

TEST_F(SubscribersTest, ACLJobEventsByKindAndJobType) {
  auto on = OnACLJobEvents(m_);
  using Kind = acl::JobEvent::Kind;
  struct Case {
    Kind kind;
    std::string type;
    std::string want;  // empty: ignored
  };
  const std::vector<Case> cases = {
      {Kind::kProgress, "aclReplace", "ACL_REPLACING"},
      {Kind::kProgress, "aclUpdate", "ACL_UPDATING"},
      {Kind::kProgress, "driveMigration", "DRIVE_ACL_MIGRATING"},
      {Kind::kProgress, "somethingElse", ""},
      {Kind::kTerminal, "aclReplace", "ACL_REPLACE_COMPLETED"},
      {Kind::kTerminal, "aclUpdate", "ACL_UPDATE_COMPLETED"},
      {Kind::kTerminal, "driveMigration", "DRIVE_ACL_MIGRATION_COMPLETED"},
      {Kind::kServiceMigrating, "", "SERVICE_ACL_MIGRATING"},
      {Kind::kServiceMigrationCompleted, "", "SERVICE_ACL_MIGRATION_COMPLETED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.want);
    inbox_->names.clear();
    acl::JobEvent e{.kind = c.kind};
    e.job.id = tvorm::NewUuid();
    e.job.type = c.type;
    e.job.status = "in-progress";
    e.job_id = tvorm::NewUuid();
    on(e);
    if (c.want.empty()) {
      EXPECT_TRUE(inbox_->names.empty());
    } else {
      EXPECT_EQ(inbox_->names, std::vector<std::string>{c.want});
    }
  }
}

}  // namespace
}  // namespace tavix::notification
