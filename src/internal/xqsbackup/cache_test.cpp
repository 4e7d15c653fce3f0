// The browse caches: one load per key however many callers, errors and uncacheable
// values never stored, invalidation winning over a load under way, and the count, byte
// and lifetime bounds of the stores.
#include "internal/xqsbackup/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/join_guard.h"
#include "pellix/testing/matchers.h"

namespace tavix::xqsbackup {
namespace {

using namespace std::chrono_literals;
using Value = std::shared_ptr<const std::string>;
using pellix::testing::JoinGuard;

// Makes a new object per call, so equal pointers prove that two readers share one load.
Value V(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Sets neither budget nor lifetime, which selects the count-bounded store; entries must be at
// least 1.
std::unique_ptr<Cache<Value>> CountCache(int entries) {
  auto c = Cache<Value>::New({.entries = entries});
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// One unit per character, so the sums expected below are plain string lengths.
std::int64_t Weight(const Value& v) { return static_cast<std::int64_t>(v->size()); }

const pellix::Context& Ctx() {
  static const pellix::Context ctx = pellix::Context::Background();
  return ctx;
}

// Covers the three refusals of New: a lifetime without weigh, a budget without weigh, and a plain
// store with no capacity.
TEST(BrowseCache, ConstructionNeedsAWeighForBudgetsAndAPositiveCount) {
  auto ttl_only = Cache<Value>::New({.entries = 4, .ttl = 1s});
  ASSERT_FALSE(ttl_only);
  EXPECT_EQ(ttl_only.error().message(), "xqsbackup: new cache: byte/ttl cache needs a Weigh func");
  auto bytes_only = Cache<Value>::New({.entries = 4, .max_bytes = 10});
  ASSERT_FALSE(bytes_only);
  auto zero = Cache<Value>::New({.entries = 0});
  ASSERT_FALSE(zero);
  EXPECT_THAT(zero.error().message(), ::testing::StartsWith("xqsbackup: new cache: "));
  // A byte/ttl store takes the entry cap unchanged: 0 keeps nothing.
  auto keeps_nothing = Cache<Value>::New({.entries = 0, .ttl = 1s, .weigh = Weight});
  ASSERT_TRUE(keeps_nothing);
  int loads = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*keeps_nothing)->Get(Ctx(), "k", [&](const pellix::Context&) -> pellix::Result<Value> {
      ++loads;
      return V("v");
    }));
  }
  // With a capacity of 0 each Add evicts its own entry at once (1 > 0), so the second Get misses
  // and loads again.
  EXPECT_EQ(loads, 2);
  EXPECT_EQ((*keeps_nothing)->Len(), 0u);
}

// The gate holds the first load open until the second caller has joined it, which makes the
// overlap certain instead of a matter of timing.
TEST(BrowseCache, ConcurrentCallersShareOneLoad) {
  auto cache = CountCache(8);
  pellix::testing::Gate release;
  std::atomic<int> loads{0};
  auto loader = [&](const pellix::Context&) -> pellix::Result<Value> {
    ++loads;
    release.Wait();
    return V("tree");
  };
  // Both results start as errors, so a thread that never assigned its result fails the checks
  // below.
  pellix::Result<Value> first = pellix::Fail(pellix::Error("unset"));
  pellix::Result<Value> second = pellix::Fail(pellix::Error("unset"));
  std::thread a([&] { first = cache->Get(Ctx(), "k", loader); });
  // If an ASSERT leaves the test early, the guard opens the gate; otherwise the loader would stay
  // blocked and the thread could not be joined.
  JoinGuard join_a(a, [&] { release.Open(); });
  ASSERT_TRUE(pellix::testing::Eventually([&] { return loads.load() == 1; }));
  std::thread b([&] { second = cache->Get(Ctx(), "k", loader); });
  JoinGuard join_b(b, [&] { release.Open(); });
  // Waiting counts the callers that joined, not the one that loads. Opening the gate before this
  // point could let the second caller find the stored value, and loads would be 1 without any
  // sharing.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return cache->Waiting("k") == 1; }));
  release.Open();
  a.join();
  b.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(loads.load(), 1);
  // Comparing the text would not be enough, since two separate loads would give equal strings.
  EXPECT_EQ(first->get(), second->get());  // the same shared object
  EXPECT_EQ(cache->Len(), 1u);
}

// The calls run one after the other: the first load is finished and forgotten before the second
// begins, so the second loader call shows that the error was not kept.
TEST(BrowseCache, ErrorsAreSharedAndNeverStored) {
  auto cache = CountCache(8);
  int loads = 0;
  auto failing = [&](const pellix::Context&) -> pellix::Result<Value> {
    ++loads;
    return pellix::Fail(pellix::Error("cloud down"));
  };
  EXPECT_FALSE(cache->Get(Ctx(), "k", failing));
  EXPECT_FALSE(cache->Get(Ctx(), "k", failing));
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(cache->Len(), 0u);
}

// Uses GetFunc because Get marks whatever its loader returns as cacheable.
TEST(BrowseCache, UncacheableValuesLoadEveryTime) {
  auto cache = CountCache(8);
  int loads = 0;
  auto running = [&](const pellix::Context&) -> pellix::Result<Cache<Value>::Loaded> {
    ++loads;
    return Cache<Value>::Loaded{V("in flight"), false};
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(**cache->GetFunc(Ctx(), "snap", running), "in flight");
  EXPECT_EQ(loads, 3);
}

// The generation counter is shared by all keys. The load of "a" starts at generation 0,
// Invalidate("other") raises it to 1, and the mismatch makes Load skip the store.
TEST(BrowseCache, InvalidateOfAnyKeyKeepsARunningLoadFromStoring) {
  auto cache = CountCache(8);
  pellix::testing::Gate release;
  std::atomic<bool> started{false};
  std::atomic<int> loads{0};
  auto slow = [&](const pellix::Context&) -> pellix::Result<Value> {
    ++loads;
    started = true;
    release.Wait();
    return V("old");
  };
  pellix::Result<Value> got = pellix::Fail(pellix::Error("unset"));
  std::thread a([&] { got = cache->Get(Ctx(), "a", slow); });
  JoinGuard join(a, [&] { release.Open(); });
  // Once the loader runs, its caller has already read the generation. An earlier Invalidate could
  // come before that read, and the value would then be stored.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return started.load(); }));
  cache->Invalidate("other");
  release.Open();
  a.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, "old");  // the caller still gets its value
  EXPECT_EQ(cache->Len(), 0u);
  auto again = cache->Get(Ctx(), "a", [&](const pellix::Context&) -> pellix::Result<Value> {
    ++loads;
    return V("new");
  });
  EXPECT_EQ(**again, "new");
  // The second load happens because the first one left nothing behind.
  EXPECT_EQ(loads.load(), 2);
}

// Invalidate also forgets the running load. Without that, the second Get would wait for a load
// whose gate this same thread opens only afterwards, and the test would hang.
TEST(BrowseCache, InvalidateLetsTheNextCallerStartAFreshLoad) {
  auto cache = CountCache(8);
  pellix::testing::Gate release;
  std::atomic<bool> started{false};
  pellix::Result<Value> stale = pellix::Fail(pellix::Error("unset"));
  std::thread a([&] {
    stale = cache->Get(Ctx(), "k", [&](const pellix::Context&) -> pellix::Result<Value> {
      started = true;
      release.Wait();
      return V("before");
    });
  });
  JoinGuard join(a, [&] { release.Open(); });
  ASSERT_TRUE(pellix::testing::Eventually([&] { return started.load(); }));
  cache->Invalidate("k");
  // Does not join the load that began before the invalidation.
  auto fresh = cache->Get(Ctx(), "k", [&](const pellix::Context&) -> pellix::Result<Value> { return V("after"); });
  release.Open();
  a.join();
  EXPECT_EQ(**fresh, "after");
  // The first caller still receives what its own load read; only storing it is barred.
  EXPECT_EQ(**stale, "before");
  // The older load ended last and must not have replaced the fresh value.
  EXPECT_EQ(**cache->Get(Ctx(), "k", [&](const pellix::Context&) -> pellix::Result<Value> { return V("x"); }),
            "after");
}

TEST(BrowseCache, CountStoreDropsTheLeastRecentlyUsed) {
  auto cache = CountCache(2);
  // The loaded text differs from the key on later calls, so a result of "a" proves a hit and
  // "reloaded" proves a miss.
  auto load = [](std::string v) {
    return [v](const pellix::Context&) -> pellix::Result<Value> { return V(v); };
  };
  ASSERT_TRUE(cache->Get(Ctx(), "a", load("a")));
  ASSERT_TRUE(cache->Get(Ctx(), "b", load("b")));
  ASSERT_TRUE(cache->Get(Ctx(), "a", load("a2")));  // hit: a becomes most recent
  ASSERT_TRUE(cache->Get(Ctx(), "c", load("c")));   // drops b
  EXPECT_EQ(cache->Len(), 2u);
  // Checked before b on purpose: reloading b evicts the least recently used entry, which would be
  // a if this read had not moved it to the front.
  EXPECT_EQ(**cache->Get(Ctx(), "a", load("reloaded")), "a");
  EXPECT_EQ(**cache->Get(Ctx(), "b", load("reloaded")), "reloaded");
}

// Drives the store directly, without a Cache around it: at most 4 entries, 100 units of weight and
// 10 minutes of life.
class ByteStore : public ::testing::Test {
 protected:
  // Declared before store_, which keeps a reference to it.
  pellix::clock::FakeClock clock_;
  LruBackend<Value> store_{4, 100, 10min, Weight, clock_};
};

// The sum goes 30, 60, 560; dropping a and b leaves 500, still over 100, but the last entry is
// spared. Adding c makes two entries and 510, so the heavy one leaves and 10 remains.
TEST_F(ByteStore, AHeavyEntryPushesOutEveryOtherAndStaysAlone) {
  store_.Add("a", V(std::string(30, 'a')));
  store_.Add("b", V(std::string(30, 'b')));
  store_.Add("huge", V(std::string(500, 'h')));
  EXPECT_EQ(store_.Length(), 1u);
  EXPECT_TRUE(store_.Get("huge"));
  EXPECT_EQ(store_.SumBytes(), 500);
  store_.Add("c", V(std::string(10, 'c')));  // the next add pushes the heavy one out
  EXPECT_FALSE(store_.Get("huge"));
  EXPECT_EQ(store_.SumBytes(), 10);
}

// Six units are far below the byte budget, so the cap of 4 alone drops the two oldest.
TEST_F(ByteStore, EntryCountBoundsToo) {
  for (int i = 0; i < 6; ++i) store_.Add(std::to_string(i), V("x"));
  EXPECT_EQ(store_.Length(), 4u);
  EXPECT_FALSE(store_.Get("0"));
  EXPECT_FALSE(store_.Get("1"));
  EXPECT_EQ(store_.SumBytes(), 4);
}

TEST_F(ByteStore, EntriesExpireAfterTheirLifetimeNotAtIt) {
  store_.Add("a", V("1234"));
  clock_.Advance(10min);
  EXPECT_TRUE(store_.Get("a"));  // valid at exactly its expiry; reading does not extend it
  clock_.Advance(1ns);
  // This read removes the entry as well as missing it, hence the zero length and sum below.
  EXPECT_FALSE(store_.Get("a"));
  EXPECT_EQ(store_.Length(), 0u);
  EXPECT_EQ(store_.SumBytes(), 0);
}

// Three entries and 7 units break neither bound, so only expiry can explain the removal.
TEST_F(ByteStore, AnAddSweepsExpiredEntriesFromTheOldEnd) {
  store_.Add("old1", V("11"));
  store_.Add("old2", V("22"));
  clock_.Advance(11min);
  store_.Add("new", V("333"));
  EXPECT_EQ(store_.Length(), 1u);
  EXPECT_EQ(store_.SumBytes(), 3);
}

TEST_F(ByteStore, ReplacingAKeyAdjustsTheSumAndMakesItMostRecent) {
  store_.Add("a", V(std::string(10, 'a')));
  store_.Add("b", V(std::string(10, 'b')));
  store_.Add("a", V(std::string(40, 'a')));
  // Replacing adds the difference alone: 20 + (40 - 10) = 50.
  EXPECT_EQ(store_.SumBytes(), 50);
  EXPECT_EQ(store_.Length(), 2u);
  store_.Add("c", V(std::string(55, 'c')));  // 105 > 100: the least recent (b) goes first
  EXPECT_FALSE(store_.Get("b"));
  EXPECT_TRUE(store_.Get("a"));
  // 105 less the 10 of b; the loop stops there because 95 fits the budget.
  EXPECT_EQ(store_.SumBytes(), 95);
  store_.Remove("a");
  EXPECT_EQ(store_.SumBytes(), 55);
}

}  // namespace
}  // namespace tavix::xqsbackup
