// The disk cache's merge of fresh slot lists: the events it publishes, and a reading blamed
// on SMART access held back for one debounce period on a clock the test moves.
#include "pkg/storage/lvm/disk_cache.h"

#include <gtest/gtest.h>

#include "pellix/observer/subscriber/subscriber.h"

namespace tavix::pkg::storage::lvm {
namespace {

using namespace std::chrono_literals;
namespace subscriber = pellix::observer::subscriber;

DiskRecord Record(std::string slot, std::string device, std::string serial, SmartHealthSample sample,
                  std::string pool = "") {
  DiskRecord d;
  d.slot_id = slot;
  d.enclosure_type = "main";
  d.device = device;
  d.serial = serial;
  d.type = "HDD";
  d.raw_state = sample.reported;
  d.new_sample = sample;
  d.pool_id = pool;
  return d;
}

class DiskCacheTest : public ::testing::Test {
 protected:
  DiskCacheTest() {
    EventBus::Builder b;
    bus_ = AddLvmSubjects(b).Build();
    bus_->Observable(events::kDiskStateChanged)->Register(on_disk_);
    bus_->Observable(events::kCacheSlotStateChanged)->Register(on_slot_);
  }
  std::shared_ptr<const EventBus> bus_;
  std::vector<DiskStateChangedEvent> disk_events_, slot_events_;
  std::vector<std::string> probed_;
  subscriber::SubscriberPtr<DiskStateChangedEvent> on_disk_ =
      subscriber::New<DiskStateChangedEvent>([this](const DiskStateChangedEvent& e) { disk_events_.push_back(e); });
  subscriber::SubscriberPtr<DiskStateChangedEvent> on_slot_ =
      subscriber::New<DiskStateChangedEvent>([this](const DiskStateChangedEvent& e) { slot_events_.push_back(e); });
  SmartSupportProbe probe_ = [this](const std::string& dev) {
    probed_.push_back(dev);
    return dev != "sdz";
  };
};

const SmartHealthSample kHealthy{"optimal", "", false};
const SmartHealthSample kQueryFailed{"atRisk", "optimal", true};
const SmartHealthSample kBadSectors{"atRisk", "", false};

TEST_F(DiskCacheTest, AReadingBlamedOnSmartAccessShowsOnlyAfterThePeriod) {
  DiskCache cache(false, 2min, probe_);
  const SteadyTime t0{1h};
  cache.UpdateDisks({Record("1", "sda", "S1", kHealthy, "p1")}, *bus_, {.pool_numbers = {{"p1", 3}}}, t0);
  EXPECT_TRUE(disk_events_.empty()) << "a new slot publishes nothing";
  cache.UpdateDisks({Record("1", "sda", "S1", kQueryFailed, "p1")}, *bus_, {.pool_numbers = {{"p1", 3}}}, t0 + 1s);
  EXPECT_EQ(cache.Get("1")->State(), "optimal");
  EXPECT_EQ(cache.OpenSmartHealthWindows(), std::vector<std::string>{"1"});
  EXPECT_TRUE(disk_events_.empty());
  cache.UpdateDisks({Record("1", "sda", "S1", kQueryFailed, "p1")}, *bus_, {.pool_numbers = {{"p1", 3}}},
                    t0 + 1s + 2min);
  EXPECT_EQ(cache.Get("1")->State(), "atRisk");
  EXPECT_TRUE(cache.OpenSmartHealthWindows().empty());
  ASSERT_EQ(disk_events_.size(), 1u);
  EXPECT_EQ(disk_events_[0].old_state, "optimal");
  EXPECT_EQ(disk_events_[0].new_state, "atRisk");
  EXPECT_EQ(disk_events_[0].pool_number, 3);
  EXPECT_EQ(disk_events_[0].pool_id, "p1");
}

TEST_F(DiskCacheTest, AConfirmedRiskShowsAtOnceAndANewDiskStartsAfresh) {
  DiskCache cache(false, 2min, probe_);
  const SteadyTime t0{1h};
  cache.UpdateDisks({Record("1", "sda", "S1", kHealthy)}, *bus_, {}, t0);
  cache.UpdateDisks({Record("1", "sda", "S1", kBadSectors)}, *bus_, {}, t0 + 1s);
  ASSERT_EQ(disk_events_.size(), 1u);
  EXPECT_EQ(disk_events_[0].new_state, "atRisk");

  // Another disk in the slot: its SMART-access reading opens a window of its own.
  cache.UpdateDisks({Record("1", "sdz", "S2", kQueryFailed)}, *bus_, {}, t0 + 2s);
  EXPECT_EQ(cache.Get("1")->State(), "optimal");
  EXPECT_FALSE(cache.Get("1")->smart_test_supported);
  ASSERT_EQ(disk_events_.size(), 2u);
  EXPECT_EQ(disk_events_[1].old_state, "atRisk");
  EXPECT_EQ(disk_events_[1].new_state, "optimal");
  EXPECT_EQ(probed_, (std::vector<std::string>{"sda", "sdz"})) << "probed once per disk, not per list";
}

TEST_F(DiskCacheTest, CacheSlotsPublishUnderTheirOwnName) {
  DiskCache cache(true, 2min, probe_);
  cache.UpdateDisks({Record("1", "nvme0n1", "N1", kHealthy)}, *bus_, {});
  cache.UpdateDisks({Record("1", "", "", {"empty", "", false})}, *bus_, {});
  EXPECT_TRUE(disk_events_.empty());
  ASSERT_EQ(slot_events_.size(), 1u);
  EXPECT_EQ(slot_events_[0].new_state, "empty");
  EXPECT_EQ(cache.ToCacheSlots().size(), 1u);
}

}  // namespace
}  // namespace tavix::pkg::storage::lvm
