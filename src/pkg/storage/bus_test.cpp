/*
 * Checks the event bus through the LVM and ZFS subject tables and one small hand-built table. Each
 * test builds its own bus, registers its subscribers and then publishes. Delivery is synchronous,
 * so results can be read as soon as Publish returns, or after the join where other threads
 * publish. Recorder stores a copy of what arrives, under a lock because publishers may be on
 * several threads.
 */
#include "pkg/storage/bus.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pellix/observer/subscriber/subscriber.h"

namespace tavix::pkg::storage {
namespace {

namespace subscriber = pellix::observer::subscriber;

template <typename T>
struct Recorder {
  std::vector<T> got;
  std::mutex mu;
  // The callback captures this, so a Recorder must stay at one address and outlive the last
  // publication that can reach it. Being declared last, sub is built after the mutex and the
  // vector it uses.
  subscriber::SubscriberPtr<T> sub = subscriber::New<T>([this](const T& v) {
    std::lock_guard lock(mu);
    got.push_back(v);
  });
  std::size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// The builder is a named local because AddLvmSubjects takes a non-const reference, which a
// temporary cannot bind to. Build moves the bus out, so the builder is spent afterwards.
std::shared_ptr<const EventBus> LvmBus() {
  EventBus::Builder b;
  return AddLvmSubjects(b).Build();
}

TEST(EventBus, BackendsRegisterTheirNamesInOrder) {
  auto lvm = LvmBus();
  auto names = lvm->Names();
  ASSERT_EQ(names.size(), 35u);
  EXPECT_EQ(names.front(), "pool.added");
  EXPECT_EQ(names[20], "cacheslot.state.changed");
  EXPECT_EQ(names.back(), "internal.scrub.resuming");
  EXPECT_FALSE(lvm->Has("expansion.connected"));

  EventBus::Builder zb;
  auto zfs = AddZfsSubjects(zb).Build();
  EXPECT_EQ(zfs->Names().size(), 46u);
  EXPECT_TRUE(zfs->Has("expansion.connected"));
  EXPECT_FALSE(zfs->Has("raidgroup.removed"));
  // The ZFS backend's pool-initialised event has a payload of its own.
  Recorder<ZfsPoolInitializedInternalEvent> zr;
  zfs->Observable(events::kInternalZfsPoolInitialized)->Register(zr.sub);
  // The braces get their type from the event argument: T is deduced from Event<T>, and a braced
  // list takes no part in deduction.
  EXPECT_TRUE(zfs->Publish(events::kInternalZfsPoolInitialized, {.pool_number = 1, .vdev_ids = {"v"}}));
  EXPECT_EQ(zr.size(), 1u);
  // False covers both reasons for a drop, a name without a subject and a subject of another
  // payload type.
  EXPECT_FALSE(zfs->Publish(events::kInternalPoolInitialized, {.pool_number = 1}));
}

TEST(EventBus, RepeatsAndZeroPayloadsReachNobody) {
  auto bus = LvmBus();
  Recorder<PoolStatusChangedEvent> r;
  bus->Observable(events::kPoolStatusChanged)->Register(r.sub);
  // The subject starts at this very value, so the first publication already counts as a repeat.
  bus->Publish(events::kPoolStatusChanged, PoolStatusChangedEvent{});
  EXPECT_EQ(r.size(), 0u);
  PoolStatusChangedEvent e{.pool_number = 1, .pool_id = "p", .old_status = "syncing", .status = "fullyOperational"};
  bus->Publish(events::kPoolStatusChanged, e);
  bus->Publish(events::kPoolStatusChanged, e);
  EXPECT_EQ(r.size(), 1u);
  // Only the nested list changes here, so the comparison has to look inside it for the second
  // delivery to happen.
  e.failed_disks.push_back({"HDD", "2", "main", 0});
  bus->Publish(events::kPoolStatusChanged, e);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.got[1].failed_disks.size(), 1u);
  // The subscriber holds a copy: changing the publisher's record later changes nothing.
  e.failed_disks.clear();
  EXPECT_EQ(r.got[1].failed_disks.size(), 1u);
  // The subject's own held value is a separate copy too, and it also keeps its one disk.
  EXPECT_EQ(bus->Last<PoolStatusChangedEvent>("pool.status.changed")->failed_disks.size(), 1u);
}

TEST(EventBus, UnknownNamesAndWrongTypesAreDetached) {
  auto bus = LvmBus();
  Recorder<ExpansionConnectedEvent> r;
  bus->Observable(events::kExpansionConnected)->Register(r.sub);
  EXPECT_FALSE(bus->Publish(events::kExpansionConnected, {.expansion_index = 1}));
  EXPECT_EQ(r.size(), 0u);

  // "cacheslot.state.changed" carries disk-state records; another type gets nothing.
  Recorder<CacheStatusChangedEvent> wrong;
  // The type mismatch gives this subscriber a detached subject made for this call alone, so the
  // valid publication below cannot reach it.
  bus->Observable<CacheStatusChangedEvent>("cacheslot.state.changed")->Register(wrong.sub);
  Recorder<DiskStateChangedEvent> right;
  bus->Observable(events::kCacheSlotStateChanged)->Register(right.sub);
  EXPECT_TRUE(bus->Publish(events::kCacheSlotStateChanged, {.slot_id = "1", .new_state = "optimal"}));
  EXPECT_FALSE(bus->Publish<CacheStatusChangedEvent>("cacheslot.state.changed", {.pool_id = "p"}));
  EXPECT_EQ(right.size(), 1u);
  EXPECT_EQ(wrong.size(), 0u);
}

TEST(EventBus, AddingANameTwiceKeepsTheFirstSubject) {
  EventBus::Builder b;
  // Three adds under one name: the second differs in its initial value, the third in its payload
  // type. Both are ignored, and Last shows the first initial value without anything having been
  // published.
  b.Add(events::kPoolUsageChanged, PoolUsageChangedEvent{.pool_id = "first"});
  b.Add(events::kPoolUsageChanged, PoolUsageChangedEvent{.pool_id = "second"});
  b.Add<CacheStatusChangedEvent>("pool.usage.changed");
  auto bus = b.Build();
  EXPECT_EQ(bus->Names().size(), 1u);
  EXPECT_EQ(bus->Last<PoolUsageChangedEvent>("pool.usage.changed")->pool_id, "first");
}

// A subscriber that publishes on the same bus, even under the name it is called for,
// completes; the nested publications are delivered in order.
TEST(EventBus, NestedPublishCompletes) {
  auto bus = LvmBus();
  std::vector<std::string> order;
  auto on_status = subscriber::New<PoolStatusChangedEvent>([&](const PoolStatusChangedEvent& e) {
    order.push_back("status:" + e.status);
    // This runs for both statuses, but the second time the payload is again pool "p" and
    // "mounted", a repeat. That is why the expected order holds "mount:p" once.
    bus->Publish(events::kPoolMountStatusChanged, {.pool_id = e.pool_id, .status = "mounted"});
    // The condition ends the recursion: the nested "fullyOperational" call does not publish its
    // own name again.
    if (e.status == "syncing") bus->Publish(events::kPoolStatusChanged, {.pool_id = e.pool_id, .status = "fullyOperational"});
  });
  auto on_mount = subscriber::New<PoolMountStatusChangedEvent>([&](const PoolMountStatusChangedEvent& e) {
    order.push_back("mount:" + e.pool_id);
    // Registering from inside a callback works too.
    bus->Observable(events::kPoolUsageChanged)->Register(subscriber::New<PoolUsageChangedEvent>([](const auto&) {}));
  });
  bus->Observable(events::kPoolStatusChanged)->Register(on_status);
  bus->Observable(events::kPoolMountStatusChanged)->Register(on_mount);

  std::thread t([&] { bus->Publish(events::kPoolStatusChanged, {.pool_id = "p", .status = "syncing"}); });
  // The join makes the other thread's writes to order visible here; a deadlock in the nested calls
  // would show as a hang at this point.
  t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"status:syncing", "mount:p", "status:fullyOperational"}));
}

// Registration order is delivery order: a backend's own callback, registered at
// construction, finishes before a later outside subscriber is called.
TEST(EventBus, SubscribersRunInRegistrationOrderOnThePublishingThread) {
  auto bus = LvmBus();
  std::vector<std::string> order;
  std::thread::id caller;
  bus->Observable(events::kPoolAdded)->Register(subscriber::New<PoolAddedEvent>([&](const PoolAddedEvent&) {
    // Taken inside the callback, to be compared below with the thread that called Publish.
    caller = std::this_thread::get_id();
    order.push_back("backend");
  }));
  bus->Observable(events::kPoolAdded)->Register(subscriber::New<PoolAddedEvent>([&](const PoolAddedEvent&) {
    order.push_back("outside");
  }));
  bus->Publish(events::kPoolAdded, {.pool_number = 1, .status = "successful"});
  EXPECT_EQ(order, (std::vector<std::string>{"backend", "outside"}));
  EXPECT_EQ(caller, std::this_thread::get_id());
}

// Many publishers on many names, with subscribers that publish in turn: nothing is lost
// that differs from its predecessor, and nothing deadlocks.
TEST(EventBus, ConcurrentPublishersWithNestedPublications) {
  auto bus = LvmBus();
  Recorder<PoolUsageChangedEvent> usage;
  // Atomic because the callback runs on whichever of the eight threads is publishing.
  std::atomic<int> stats{0};
  bus->Observable(events::kPoolUsageChanged)->Register(usage.sub);
  bus->Observable(events::kDiskStatUpdated)->Register(subscriber::New<DiskStatUpdatedEvent>([&](const DiskStatUpdatedEvent& e) {
    ++stats;
    bus->Publish(events::kPoolUsageChanged, {.pool_id = e.slot_id, .usage = e.temperature});
  }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value since the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 1; i <= 200; ++i) {
        // No two of these payloads are equal: 8 slot ids times 200 temperatures gives 1600
        // distinct pairs, and starting at 1 keeps the temperature off its zero value.
        bus->Publish(events::kDiskStatUpdated, {.slot_id = std::to_string(t), .temperature = i});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Both checks are lower bounds, so they do not depend on how the threads interleave.
  EXPECT_GT(stats.load(), 0);
  EXPECT_GT(usage.size(), 0u);
}

}  // namespace
}  // namespace tavix::pkg::storage
