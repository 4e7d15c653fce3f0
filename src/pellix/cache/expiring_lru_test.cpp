/*
 * Drives a size-bounded cache whose entries expire through a clock moved by hand, so ages are
 * exact and no test sleeps; the last test alone uses the system clock, with real threads. Each of
 * the others fills a cache, then moves the clock, overfills it or removes keys, and reads the
 * outcome through lookups, the length or the eviction callback. The order of lines matters: a
 * lookup renews an entry's recency and drops it once expired, so a check can change the state the
 * next one sees.
 */
#include "pellix/cache/expiring_lru.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pellix::cache {
namespace {

using namespace std::chrono_literals;

TEST(ExpiringLRU, EntriesLiveForTheirTimeToLive) {
  clock::FakeClock clock;
  ExpiringLRU<int> lru(8, 5min, clock);
  lru.Put("a", 1);
  const auto stored = clock.Now();
  clock.Advance(5min - 1s);
  auto hit = lru.Get("a");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->value, 1);
  EXPECT_EQ(hit->stored_at, stored);
  // This step lands exactly on five minutes, so an age equal to the time to live already counts as
  // expired.
  clock.Advance(1s);
  EXPECT_FALSE(lru.Get("a")) << "gone at the time to live";
  EXPECT_EQ(lru.Len(), 0u) << "an expired entry that was noticed is removed";
  // A replaced entry is stamped again.
  lru.Put("b", 1);
  clock.Advance(4min);
  lru.Put("b", 2);
  // Eight minutes after the first Put of b but four after the second: the hit needs the age to
  // count from the replacement.
  clock.Advance(4min);
  ASSERT_TRUE(lru.Get("b"));
  EXPECT_EQ(lru.Get("b")->value, 2);
}

TEST(ExpiringLRU, TheLeastRecentlyUsedEntryMakesRoom) {
  clock::FakeClock clock;
  ExpiringLRU<int> lru(3, 1h, clock);
  lru.Put("a", 1);
  lru.Put("b", 2);
  lru.Put("c", 3);
  ASSERT_TRUE(lru.Get("a"));  // a is now the most recent; b the least
  lru.Put("d", 4);
  EXPECT_FALSE(lru.Get("b"));
  EXPECT_TRUE(lru.Get("a"));
  EXPECT_TRUE(lru.Get("c"));
  EXPECT_TRUE(lru.Get("d"));
  EXPECT_EQ(lru.Len(), 3u);
  lru.Put("c", 30);  // a replacement makes no room
  EXPECT_EQ(lru.Len(), 3u);
  ExpiringLRU<int> tiny(0, 1h, clock);  // zero keeps one entry
  tiny.Put("x", 1);
  tiny.Put("y", 2);
  EXPECT_EQ(tiny.Len(), 1u);
  EXPECT_TRUE(tiny.Get("y"));
}

TEST(ExpiringLRU, RemovalsTakeExactlyTheirKeys) {
  clock::FakeClock clock;
  ExpiringLRU<int> lru(16, 1h, clock);
  for (std::string k : {"user:1:a", "user:1:b", "user:12:a", "group:1"}) lru.Put(k, 0);
  // The closing colon matters: user:12:a begins with "user:1" too, and stays only because the
  // prefix ends the number.
  lru.RemoveIf([](std::string_view k) { return k.starts_with("user:1:"); });
  EXPECT_FALSE(lru.Get("user:1:a"));
  EXPECT_FALSE(lru.Get("user:1:b"));
  EXPECT_TRUE(lru.Get("user:12:a"));
  EXPECT_TRUE(lru.Get("group:1"));
  lru.Remove("group:1");
  // A key that isn't there is ignored; the one entry left is user:12:a.
  lru.Remove("nosuch");
  EXPECT_EQ(lru.Len(), 1u);
  lru.Clear();
  EXPECT_EQ(lru.Len(), 0u);
}

TEST(ExpiringLRU, TheEvictionCallbackSeesEveryEntryThatLeaves) {
  clock::FakeClock clock;
  std::vector<std::string> evicted;
  ExpiringLRU<int> lru(2, 30min, clock, [&](const std::string& key, int& value) {
    evicted.push_back(key + "=" + std::to_string(value));
  });
  lru.Put("a", 1);
  lru.Put("b", 2);
  lru.Put("b", 3);  // replaced under its own key: not an eviction
  EXPECT_TRUE(evicted.empty());
  lru.Put("c", 4);  // pushes out the least recently used
  EXPECT_EQ(evicted, (std::vector<std::string>{"a=1"}));
  // Reports the replacement's value, 3, and leaves c alone for the purge to count.
  lru.Remove("b");
  EXPECT_EQ(evicted.back(), "b=3");
  clock.Advance(30min);
  EXPECT_EQ(lru.PurgeExpired(), 1u);
  EXPECT_EQ(evicted.back(), "c=4");
  EXPECT_EQ(lru.Len(), 0u);
  // An expired entry noticed by a lookup is reported too.
  lru.Put("d", 5);
  clock.Advance(31min);
  EXPECT_FALSE(lru.Get("d"));
  EXPECT_EQ(evicted.back(), "d=5");
  EXPECT_EQ(evicted.size(), 4u);
  // Entries taken by a predicate are reported, each once, and the others stay.
  evicted.clear();
  lru.Put("x:1", 6);
  lru.Put("y:1", 7);
  lru.RemoveIf([](std::string_view k) { return k.starts_with("x:"); });
  EXPECT_EQ(evicted, (std::vector<std::string>{"x:1=6"}));
  EXPECT_TRUE(lru.Get("y:1"));
}

TEST(ExpiringLRU, PutIfAbsentStoresOncePerLifetime) {
  clock::FakeClock clock;
  ExpiringLRU<bool> set(1024, 3s, clock);
  EXPECT_TRUE(set.PutIfAbsent("k", true));
  EXPECT_FALSE(set.PutIfAbsent("k", true));
  EXPECT_TRUE(set.Contains("k"));
  clock.Advance(3s - 1ms);
  // At 2.999 s the key is still held. Had this refusal restarted the lifetime, the key would last
  // until 5.999 s and the check at 3 s would find it.
  EXPECT_FALSE(set.PutIfAbsent("k", true)) << "a refusal does not restart the lifetime";
  clock.Advance(1ms);
  EXPECT_FALSE(set.Contains("k"));
  EXPECT_TRUE(set.PutIfAbsent("k", true));
}

TEST(ExpiringLRU, SafeFromManyThreads) {
  ExpiringLRU<int> lru(64, 1h, clock::System());
  std::vector<std::jthread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&lru, t] {
      for (int i = 0; i < 2000; ++i) {
        // Keys run from 0 to 99, more than the 64 places, so threads meet on the same keys while
        // evictions go on; i = 20 with t = 3 gives 143 % 100 = 43.
        const std::string key = std::to_string((i * 7 + t) % 100);
        lru.Put(key, i);
        (void)lru.Get(key);
        if (i % 50 == 0) lru.RemoveIf([&](std::string_view k) { return k == key; });
      }
    });
  }
  // Destroying a jthread joins it, so the length is read after the last write.
  workers.clear();
  EXPECT_LE(lru.Len(), 64u);
}

}  // namespace
}  // namespace pellix::cache
