/*
 * Drives a BrokenPoolWatcher against a fake storage service and the real table, and judges it by
 * the rows it leaves there. Changes reach the watcher by three roads: the scan after Start,
 * published status events and direct calls of OnProvisionStateUpdated. The delay given to the
 * constructor separates them: 50 milliseconds lets the scan run, while an hour keeps it out, so
 * that rows come from the other two.
 */
#include "internal/filesharing/broken_pools.h"

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/eventually.h"
#include "pkg/storage/storagetest/fake.h"

namespace tavix::filesharing {
namespace {

namespace storage = pkg::storage;

// The watcher over a fake storage service and the real table.
class BrokenPoolWatcherTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The tests compare the whole table, so a row left over from elsewhere would fail them.
    Exec("DELETE FROM file_sharing_broken_storage_pool_times");
    svc_->SetStorage({.pools = {{.number = 1, .id = "p1", .status = "fullyOperational"},
                                {.number = 2, .id = "p2", .status = "storageNotFound"}}});
  }
  // "<pool> <since as epoch seconds>" of every record.
  std::vector<std::string> Records() {
    // The cast to whole seconds means that two writes within the same second can look alike here.
    return Strings("SELECT storage_pool_id || ' ' || extract(epoch FROM since)::bigint FROM "
                   "file_sharing_broken_storage_pool_times ORDER BY storage_pool_id");
  }
  std::vector<std::string> Pools() {
    return Strings("SELECT storage_pool_id FROM file_sharing_broken_storage_pool_times ORDER BY storage_pool_id");
  }
  // A failed ASSERT_TRUE leaves just this helper; the calling test runs on.
  void Publish(const std::string& pool, const std::string& status) {
    ASSERT_TRUE(svc_->Publish(storage::events::kPoolStatusChanged, {.pool_id = pool, .status = status}));
  }

  std::shared_ptr<storage::storagetest::FakeService> svc_ = std::make_shared<storage::storagetest::FakeService>();
};

TEST_F(BrokenPoolWatcherTest, PoolsBrokenAtTheStartAreRecordedAfterTheDelayWithoutAnEvent) {
  BrokenPoolWatcher w(pellix::logger::Discard(), Db(), std::chrono::milliseconds(50));
  w.Start(svc_);
  EXPECT_TRUE(pellix::testing::Eventually([&] { return Pools() == std::vector<std::string>{"p2"}; }));
  w.Stop();
}

TEST_F(BrokenPoolWatcherTest, TheFirstBrokenMomentStaysUntilThePoolIsProvisioned) {
  // p2 is broken from the start, so a scan during the test would add it to the lists compared
  // below.
  BrokenPoolWatcher w(pellix::logger::Discard(), Db(), std::chrono::hours(1));
  w.Start(svc_);
  Publish("p1", "suspended");
  ASSERT_EQ(Pools(), std::vector<std::string>{"p1"});
  // Moved an hour back, so that a later write of the current time would show up in Records.
  Exec("UPDATE file_sharing_broken_storage_pool_times SET since = now() - interval '1 hour'");
  const auto first = Records();
  // Later failures, a healthy status and a provisioning in progress keep the record as it is.
  Publish("p1", "failed");
  Publish("p1", "fullyOperational");
  w.OnProvisionStateUpdated("p1", PoolProvision::kOther);
  EXPECT_EQ(Records(), first);
  // Provisioned again: the record goes; a failed provisioning makes one.
  w.OnProvisionStateUpdated("p1", PoolProvision::kProvisioned);
  EXPECT_TRUE(Pools().empty());
  // The storage fake has no p3: the id passed in is enough for a record.
  w.OnProvisionStateUpdated("p3", PoolProvision::kFailed);
  EXPECT_EQ(Pools(), std::vector<std::string>{"p3"});
  // Statuses that are not broken record nothing.
  for (const auto* status : {"atRisk", "syncing", "removed", "mounting"}) Publish("p4", status);
  EXPECT_EQ(Pools(), std::vector<std::string>{"p3"});
}

TEST_F(BrokenPoolWatcherTest, AfterTheStopNothingIsRecorded) {
  BrokenPoolWatcher w(pellix::logger::Discard(), Db(), std::chrono::hours(1));
  w.Start(svc_);
  // The destructor stops the watcher again, so a second Stop has to be harmless.
  w.Stop();
  Publish("p1", "failed");
  w.OnProvisionStateUpdated("p5", PoolProvision::kFailed);
  EXPECT_TRUE(Pools().empty());
}

}  // namespace
}  // namespace tavix::filesharing
