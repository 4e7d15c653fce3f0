// The disk cache's merge of fresh slot lists: the events it publishes, and a reading blamed
// on SMART access held back for one debounce period on a clock the test moves.
#include "pkg/storage/lvm/disk_cache.h"

#include <condition_variable>
#include <mutex>
#include <thread>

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

// A clock whose sleeps wait until the test moves it past their end (or their context ends).
class GatedClock final : public pellix::clock::Clock {
 public:
  pellix::clock::TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(const pellix::Context& ctx, pellix::clock::Duration d) override {
    std::unique_lock lock(mu_);
    const auto until = now_ + d;
    ++sleepers_;
    cv_.notify_all();
    while (now_ < until && !ctx.Done()) cv_.wait_for(lock, 5ms);
    --sleepers_;
    return now_ >= until && !ctx.Done();
  }
  void Advance(pellix::clock::Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  int Sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  pellix::clock::TimePoint now_{std::chrono::hours(1)};
  int sleepers_ = 0;
};

// An assigned cache slot that serves no pool: the leftover of a cache.
DiskRecord Leftover(std::string slot, std::string device) {
  auto d = Record(slot, device, "N" + slot, kHealthy);
  d.type = "SSD";
  d.assignment_state = v2::DISK_ASSIGNMENT_STATE_ASSIGNED;
  return d;
}

class DanglingSlotTest : public DiskCacheTest {
 protected:
  DanglingSlotTest() { bus_->Observable(events::kCacheSlotStateChanged)->Register(on_change_); }
  std::vector<std::pair<std::string, std::string>> Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }
  bool Waiting(const GatedClock& clock, int n) {
    for (int i = 0; i < 2000 && clock.Sleepers() != n; ++i) std::this_thread::sleep_for(1ms);
    return clock.Sleepers() == n;
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> changes_;
  subscriber::SubscriberPtr<DiskStateChangedEvent> on_change_ =
      subscriber::New<DiskStateChangedEvent>([this](const DiskStateChangedEvent& e) {
        std::lock_guard lock(mu_);
        changes_.emplace_back(e.old_state, e.new_state);
      });
};

TEST_F(DanglingSlotTest, ALeftoverSlotShowsProcessingThenForeignAfterTenMinutes) {
  GatedClock clock;
  DiskCache cache(true, 2min, probe_, clock);
  cache.UpdateDisks({Leftover("1", "nvme0n1")}, *bus_, {});
  cache.UpdatePools({}, {}, bus_.get());
  EXPECT_EQ(cache.Get("1")->State(), "processing");
  ASSERT_TRUE(Waiting(clock, 1));
  // A second membership pass starts no second check.
  cache.UpdatePools({}, {}, bus_.get());
  clock.Advance(599s);
  EXPECT_EQ(cache.Get("1")->State(), "processing");
  clock.Advance(1s);
  ASSERT_TRUE(Waiting(clock, 0));
  for (int i = 0; i < 2000 && Changes().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(cache.Get("1")->State(), "foreign");
  EXPECT_EQ(Changes(), (std::vector<std::pair<std::string, std::string>>{{"optimal", "processing"},
                                                                         {"processing", "foreign"}}));
  // Once the slot serves a pool again it shows its own state.
  cache.UpdatePools({{"nvme0n1", "p1"}}, {}, bus_.get());
  EXPECT_EQ(cache.Get("1")->State(), "optimal");
}

TEST_F(DanglingSlotTest, ACacheBeingAddedSuspendsTheCheckAndAPoolCancelsAPendingOne) {
  GatedClock clock;
  DiskCache cache(true, 2min, probe_, clock);
  cache.UpdateDisks({Leftover("1", "nvme0n1")}, *bus_, {});
  cache.MarkCacheAdding(true);
  cache.UpdatePools({}, {}, bus_.get());
  EXPECT_EQ(cache.Get("1")->State(), "optimal") << "no check while a cache is being added";
  cache.MarkCacheAdding(false);
  cache.UpdatePools({}, {}, bus_.get());
  ASSERT_TRUE(Waiting(clock, 1));
  // The new cache takes the slot: the pending check goes and never fires.
  cache.UpdatePools({{"nvme0n1", "p1"}}, {}, bus_.get());
  ASSERT_TRUE(Waiting(clock, 0));
  clock.Advance(601s);
  cache.Stop();
  EXPECT_EQ(cache.Get("1")->State(), "optimal");
  EXPECT_EQ(Changes(), (std::vector<std::pair<std::string, std::string>>{{"optimal", "processing"},
                                                                         {"processing", "optimal"}}));
}

}  // namespace
}  // namespace tavix::pkg::storage::lvm
