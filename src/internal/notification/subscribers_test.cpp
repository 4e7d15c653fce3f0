#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/acl/service.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/notification/notificationtest/clients.h"
#include "internal/notification/notificationtest/quiet_deps.h"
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

// One connected administrator; what its connection received, as names and bodies.
struct Inbox {
  Inbox() { key = clients->Connect(kBoss); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& bytes : Messages()) out.emplace_back(notificationtest::Decode(bytes).header.at("name").as_string());
    return out;
  }
  std::vector<json::value> Bodies() const {
    std::vector<json::value> out;
    for (const auto& bytes : Messages()) out.push_back(notificationtest::Decode(bytes).body);
    return out;
  }
  std::vector<std::string> Messages() const {
    auto it = clients->sent.find(key);
    return it == clients->sent.end() ? std::vector<std::string>{} : it->second;
  }
  void Clear() { clients->sent.clear(); }

  std::shared_ptr<notificationtest::FakeClients> clients = std::make_shared<notificationtest::FakeClients>();
  std::string key;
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
  Inbox inbox_;
  ManagerPtr m_ = std::make_shared<Manager>(notificationtest::Quiet(Deps{.clients = inbox_.clients, .db = Db()}));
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
      Inbox inbox;
      auto m = std::make_shared<Manager>(notificationtest::Quiet(Deps{.clients = inbox.clients, .db = Db()}));
      storage::storagetest::FakeService svc(BothStacks());
      if (zfs) {
        OnZFSStorageV2Changed(m, svc);
      } else {
        OnStorageV2Changed(m, svc);
      }
      c.publish(svc);
      const std::string& want = zfs ? c.zfs : c.lvm;
      if (want.empty()) {
        EXPECT_TRUE(inbox.Names().empty());
      } else {
        EXPECT_EQ(inbox.Names(), std::vector<std::string>{want});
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
  EXPECT_EQ(inbox_.Names(), std::vector<std::string>(5, "STORAGE_DISK_IOSTAT_UPDATED"));
  const auto bodies = inbox_.Bodies();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[2].at("writeKBPS").to_number<double>(), 20.0);
  EXPECT_EQ(bodies[3].at("isCacheSlots"), true);
}

TEST_F(SubscribersTest, EveryProvisioningStateChangePushesOneStatus) {
  auto cb = OnProvisionStateUpdated(m_);
  const auto ctx = pellix::Context::Background();
  cb(ctx, {.id = "p1", .state = multipool::ProvisionState::kProvisioning});
  cb(ctx, {.id = "p1", .state = multipool::ProvisionState::kProvisioned, .is_tavix_storage_found = true});
  cb(ctx, {.id = "p2", .state = multipool::ProvisionState::kFailed});
  EXPECT_EQ(inbox_.Names(), std::vector<std::string>(3, "STORAGE_POOL_INIT_STATUS_UPDATED"));
  const auto bodies = inbox_.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1], (json::object{{"storagePoolId", "p1"}, {"status", "restricted"}}));
  EXPECT_EQ(bodies[2], (json::object{{"storagePoolId", "p2"}, {"status", "failed"}}));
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
    inbox_.Clear();
    acl::JobEvent e{.kind = c.kind};
    e.job.id = tvorm::NewUuid();
    e.job.type = c.type;
    e.job.status = "in-progress";
    e.job_id = tvorm::NewUuid();
    on(e);
    if (c.want.empty()) {
      EXPECT_TRUE(inbox_.Names().empty());
    } else {
      EXPECT_EQ(inbox_.Names(), std::vector<std::string>{c.want});
    }
  }
}

}  // namespace
}  // namespace tavix::notification
