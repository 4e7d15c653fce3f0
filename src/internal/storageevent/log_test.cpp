// Storage events through the event center into the real event log: what an
// administrator finds in the log after a disk goes at risk, is pulled or passes a
// self-test, and a writer that stalls without holding up the storage service.
#include <gtest/gtest.h>

#include <thread>

#include "internal/model/modeltest/modeltest.h"
#include "internal/storageevent/testing_test.h"
#include "internal/storageevent/translator.h"
#include "internal/sysevent/query.h"
#include "internal/sysevent/service.h"
#include "pellix/testing/eventually.h"

namespace tavix::storageevent {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using pellix::testing::Eventually;

// Drives storage events end to end: a test publishes on the bus, the translator reports to the
// center, and the center writes to a log service that stores its rows in the test database. SetUp
// empties the table, so row counts start from zero. Make wires the chain and may start the writer
// thread, Entries polls the table until enough rows are there, and TearDown takes the chain apart.
// Call Make once per test, before publishing; with its writer off, the queue can be filled on
// purpose.
class EventLogTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("TRUNCATE system_events");
    (void)sysevent::GetAllEventDefinitions();
  }
  void TearDown() override {
    // The center stops first so that it no longer feeds the log; then the writer is cancelled and
    // joined. cancel_ is set only when Make started a writer, which is what joinable() checks.
    if (center_) center_->Stop();
    if (writer_.joinable()) {
      cancel_();
      writer_.join();
    }
    // The log goes last because the center was given it as a raw pointer.
    bus_.reset();
    center_.reset();
    log_.reset();
  }

  // The log (its writer running when `start`), the center over it and the LVM/Btrfs
  // translator on a fresh bus.
  void Make(sysevent::Options o, bool start) {
    o.db = Db();
    log_ = std::make_unique<sysevent::Service>(std::move(o));
    center_ = std::make_shared<sysevent::Center>(sysevent::CenterOptions{.sweep_poll = 10ms});
    center_->SetLog(log_.get());
    st::EventBus::Builder b;
    bus_ = st::AddLvmSubjects(b).Build();
    OnStorageV2Changed({.reporter = CenterReporter(center_), .log = nullptr}, *bus_);
    log_->Init();
    if (start) {
      auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
      cancel_ = cancel;
      // The thread holds a raw pointer to the log, so it must be joined before log_ is reset.
      writer_ = std::thread([l = log_.get(), ctx = ctx] { l->Start(ctx); });
    }
  }

  // Waits for at least `want` rows and returns whatever the last good query held. A timeout fails
  // the test without ending it, so callers assert the size before they index.
  std::vector<sysevent::LogEntry> Entries(std::size_t want) {
    std::vector<sysevent::LogEntry> got;
    EXPECT_TRUE(Eventually([&] {
      auto r = sysevent::LogQuery(Db(), nullptr, std::chrono::system_clock::now() + 1h).WithLimit(100).Execute();
      if (!r) return false;
      got = std::move(*r);
      return got.size() >= want;
    }));
    std::reverse(got.begin(), got.end());  // oldest first
    return got;
  }

  std::unique_ptr<sysevent::Service> log_;
  std::shared_ptr<sysevent::Center> center_;
  std::shared_ptr<const st::EventBus> bus_;
  pellix::CancelFunc cancel_;
  std::thread writer_;
};

TEST_F(EventLogTest, AMemberDiskAtRiskLogsTheDriveAndThePool) {
  Make({.cycle = 50ms}, true);
  auto disk = Disk(kHdd2, "healthy", "atRisk");
  disk.risk_reasons = {"SMART_CHECK_FAILED"};
  bus_->Publish(ev::kDiskStateChanged, disk);
  bus_->Publish(ev::kPoolStatusChanged, st::PoolStatusChangedEvent{
                                            .pool_number = 7, .pool_id = "p7", .status = "atRisk", .failed_disks = {kHdd2}});
  const auto got = Entries(2);
  ASSERT_EQ(got.size(), 2u);
  // Looked up by name, so the test does not depend on which of the two rows was stored first. The
  // pointers stay valid because `got` is const and outlives the map.
  std::map<std::string, const sysevent::LogEntry*> by_name;
  for (const auto& e : got) by_name[e.Name] = &e;
  ASSERT_TRUE(by_name.contains("DriveAtRiskV1"));
  ASSERT_TRUE(by_name.contains("StoragePoolArrayAtRiskSingleV1"));
  const auto& drive = *by_name["DriveAtRiskV1"];
  EXPECT_EQ(drive.Severity, "high");
  EXPECT_EQ(drive.Type, sysevent::pb::TYPE_DRIVE);
  EXPECT_EQ(drive.Data.at("drive").as_string(), "HDD 2 on console");
  ASSERT_TRUE(drive.PanelData.contains("drive"));
  EXPECT_EQ(drive.PanelData.at("drive").Type, "hardDrive");
  EXPECT_EQ(drive.PanelData.at("drive").Data.at("id").as_string(), "2");
  const auto& pool = *by_name["StoragePoolArrayAtRiskSingleV1"];
  EXPECT_EQ(pool.Severity, "very_high");
  EXPECT_EQ(pool.Data.at("storagePool").as_string(), "Storage Pool 7");
  EXPECT_EQ(pool.Data.at("drive").as_string(), "HDD 2");
  EXPECT_EQ(pool.PanelData.at("storagePool").Data.at("id").as_string(), "p7");
}

TEST_F(EventLogTest, APulledDiskAndAPassedSelfTest) {
  Make({.cycle = 50ms}, true);
  bus_->Publish(ev::kDiskStateChanged, Disk(kHdd2, "healthy", "empty"));
  bus_->Publish(ev::kDiskSmartTestUpdated, Smart("successful", "passed"));
  const auto got = Entries(2);
  ASSERT_EQ(got.size(), 2u);
  // Either row may come first, so the removal is picked by name and the other must be the
  // self-test.
  const auto& removed = got[0].Name == "DriveRemovedV1" ? got[0] : got[1];
  const auto& test = got[0].Name == "DriveRemovedV1" ? got[1] : got[0];
  EXPECT_EQ(removed.Name, "DriveRemovedV1");
  EXPECT_EQ(removed.Severity, "very_high");
  EXPECT_EQ(test.Name, "SmartTestCompletedV1");
  EXPECT_EQ(test.Severity, "low");
  EXPECT_EQ(test.Data.at("_slotId").as_string(), "3");
  EXPECT_EQ(test.Data.at("_serial").as_string(), "SN-9");
  EXPECT_EQ(test.Data.at("_isCacheSlots").as_bool(), false);
  EXPECT_EQ(test.Data.at("smartTestType").as_string(), "Quick");
}

// A writer that takes nothing (a hung database): each report waits its bounded time
// for room, then is dropped and counted, and the storage service keeps publishing.
TEST_F(EventLogTest, AStalledWriterDoesNotHoldUpThePublisher) {
  // With no writer, nothing leaves the queue: of eight reports two fit and six are dropped, which
  // is the kDisks - 2 expected below.
  Make({.queue_capacity = 2, .report_wait = 20ms}, false);
  ASSERT_TRUE(Eventually([&] { return center_->Pending() == 0; }));
  constexpr int kDisks = 8;
  for (int i = 1; i <= kDisks; ++i) {
    bus_->Publish(ev::kDiskStateChanged, Disk(DiskName{"HDD", std::to_string(i), "main", 0}, "healthy", "failed"));
  }
  EXPECT_TRUE(Eventually([&] { return log_->GetCounters().dropped_queue_full == kDisks - 2; }))
      << log_->GetCounters().dropped_queue_full;
  // One more event after the drops must still get through to the full queue and raise the count
  // from six to seven.
  bus_->Publish(ev::kDiskStateChanged, Disk(kHdd1, "failed", "empty"));
  EXPECT_TRUE(Eventually([&] { return log_->GetCounters().dropped_queue_full == kDisks - 1; }));
}

}  // namespace
}  // namespace tavix::storageevent
