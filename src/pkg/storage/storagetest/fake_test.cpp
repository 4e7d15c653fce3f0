// The fake as another package's tests use it: a small subscriber that follows pool
// states through the service's observables, driven by publications made by name.
#include "pkg/storage/storagetest/fake.h"

#include <gtest/gtest.h>

#include "pellix/observer/subscriber/subscriber.h"

namespace tavix::pkg::storage::storagetest {
namespace {

namespace subscriber = pellix::observer::subscriber;

// Follows which pools exist and their status, as a pool-readiness manager would.
class PoolFollower {
 public:
  // Fills the map from the current picture before registering, so later events change known pools.
  // A failed GetStorage leaves the map empty and the follower still subscribes. The seeding needs
  // no lock, since no callback is registered yet.
  explicit PoolFollower(Service& svc) : svc_(svc) {
    auto storage = svc.GetStorage();
    if (storage) {
      for (const auto& p : storage->pools) status_[p.id] = p.status;
    }
    svc.EventObservable(events::kPoolStatusChanged)->Register(on_status_);
    svc.EventObservable(events::kPoolRemoved)->Register(on_removed_);
    svc.EventObservable(events::kPoolLegacyPoolMigrated)->Register(on_migrated_);
  }
  // The callbacks capture this, so they are unregistered before the members go. The service is
  // held by reference and must outlive the follower; the tests declare it first for that reason.
  ~PoolFollower() {
    svc_.EventObservable(events::kPoolStatusChanged)->Unregister(on_status_);
    svc_.EventObservable(events::kPoolRemoved)->Unregister(on_removed_);
    svc_.EventObservable(events::kPoolLegacyPoolMigrated)->Unregister(on_migrated_);
  }
  // Returns a copy, so callers read it without holding the lock.
  std::map<std::string, std::string> status() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  Service& svc_;
  // Guards the status map, which the callbacks write and status() reads.
  std::mutex mu_;
  std::map<std::string, std::string> status_;
  subscriber::SubscriberPtr<PoolStatusChangedEvent> on_status_ =
      subscriber::New<PoolStatusChangedEvent>([this](const PoolStatusChangedEvent& e) {
        std::lock_guard lock(mu_);
        status_[e.pool_id] = e.status;
      });
  subscriber::SubscriberPtr<PoolRemovedEvent> on_removed_ =
      subscriber::New<PoolRemovedEvent>([this](const PoolRemovedEvent& e) {
        // A removal event also reports failures, and the pool still exists after one, so only
        // success drops the entry.
        if (e.status != operation_status::kSuccessful) return;
        std::lock_guard lock(mu_);
        status_.erase(e.pool_id);
      });
  subscriber::SubscriberPtr<PoolLegacyPoolMigratedEvent> on_migrated_ =
      subscriber::New<PoolLegacyPoolMigratedEvent>([this](const PoolLegacyPoolMigratedEvent& e) {
        std::lock_guard lock(mu_);
        // Moves the entry to its new key and keeps its status: "legacy" becomes "fs-uuid", still
        // fully operational. An unknown old id gives an empty node and changes nothing.
        auto node = status_.extract(e.old_pool_id);
        if (!node.empty()) {
          node.key() = e.pool_id;
          status_.insert(std::move(node));
        }
      });
};

TEST(FakeService, DrivesASubscriberThroughPublicationsByName) {
  FakeService svc;
  svc.SetStorage({.pools = {{.number = 1, .id = "p1", .status = "fullyOperational"},
                            {.number = 2, .id = "legacy", .status = "fullyOperational"}}});
  PoolFollower follower(svc);
  EXPECT_EQ(follower.status().at("p1"), "fullyOperational");

  EXPECT_TRUE(svc.Publish<PoolStatusChangedEvent>("pool.status.changed", {.pool_id = "p1", .status = "atRisk"}));
  // Read straight after publishing with no wait, so the test relies on delivery being finished
  // when Publish returns.
  EXPECT_EQ(follower.status().at("p1"), "atRisk");

  EXPECT_TRUE(svc.Publish(events::kPoolLegacyPoolMigrated, {.old_pool_id = "legacy", .pool_id = "fs-uuid"}));
  EXPECT_TRUE(follower.status().contains("fs-uuid"));
  EXPECT_FALSE(follower.status().contains("legacy"));

  // A failed removal leaves the pool; a successful one drops it.
  svc.Publish(events::kPoolRemoved, {.pool_id = "p1", .status = "failed"});
  EXPECT_TRUE(follower.status().contains("p1"));
  svc.Publish(events::kPoolRemoved, {.pool_id = "p1", .status = "successful"});
  EXPECT_FALSE(follower.status().contains("p1"));

  // Names the backend does not have are silent on both sides.
  EXPECT_FALSE(svc.Publish<ExpansionConnectedEvent>("expansion.connected", {.expansion_index = 1}));
}

TEST(FakeService, ScriptedErrorsAndTheCallLog) {
  FakeService svc;
  // Two failures are scripted, so the loop below uses them up and the third CreatePool succeeds.
  svc.FailNext("CreatePool", pellix::Error(ErrTaskIsProcessing), 2);
  // A negative count lasts through all three GetStorage calls below and ends only with
  // ClearFailures.
  svc.FailNext("GetStorage", pellix::Error("firmware away"), -1);
  PoolCreateOpts opts{.prefer_level = "raid5", .raid_groups = {{.slot_ids = {"1", "2", "3"}}}};
  for (int i = 0; i < 2; ++i) {
    auto st = svc.CreatePool(opts);
    ASSERT_FALSE(st);
    EXPECT_TRUE(pellix::Is(st.error(), ErrTaskIsProcessing));
  }
  EXPECT_TRUE(svc.CreatePool(opts));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(svc.GetStorage());
  svc.ClearFailures();
  EXPECT_TRUE(svc.GetStorage());

  ASSERT_TRUE(svc.CreateSmartTest(pellix::Context::Background(), "3", false, "quick"));
  // The two failed calls are logged along with the successful one, which makes three.
  EXPECT_EQ(svc.CallsOf("CreatePool").size(), 3u);
  EXPECT_EQ(svc.CallsOf("CreatePool").front(), (FakeService::Call{"CreatePool", {"raid5", "1,2,3"}}));
  // The arguments follow the order of the call without the context, with the cache flag written as
  // text.
  EXPECT_EQ(svc.Calls().back(), (FakeService::Call{"CreateSmartTest", {"3", "false", "quick"}}));

  ASSERT_TRUE(svc.Connect());
  EXPECT_TRUE(svc.Connected());
  svc.Disconnect();
  EXPECT_FALSE(svc.Connected());
}

TEST(FakeService, FoundPoolsAreReadOnly) {
  FakeService svc;
  // The second pool leaves the found flag at its default, so it counts as the console's own.
  svc.SetStorage({.pools = {{.id = "found", .is_tavix_storage_found = true}, {.id = "own"}}});
  auto st = svc.CheckPoolNotStorageFound("found");
  ASSERT_FALSE(st);
  // The error is wrapped with the pool id, yet Is still finds the original beneath it, so callers
  // can test for the kind without reading the text.
  EXPECT_TRUE(pellix::Is(st.error(), ErrPoolReadOnly));
  EXPECT_EQ(st.error().message(), "pool found: pool holds Tavix storage found on the installed drives and is read-only");
  EXPECT_TRUE(svc.CheckPoolNotStorageFound("own"));
  // An id that is in no pool succeeds: this check answers only whether a pool is a found one, not
  // whether it exists.
  EXPECT_TRUE(svc.CheckPoolNotStorageFound("no-such-pool"));
}

}  // namespace
}  // namespace tavix::pkg::storage::storagetest
