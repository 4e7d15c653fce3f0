/*
 * Exercises the set first from one thread, then from several writers and readers sharing one
 * instance. The threaded test makes no check on order: it relies on every key being written by one
 * thread only, so the final contents are known once the threads are joined.
 */
#include "pkg/syncmap/set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace tavix::syncmap {
namespace {

TEST(SetTest, MembersAddRemoveAndClear) {
  auto s = NewSet<std::string>();
  EXPECT_TRUE(s->Items().empty());
  s->Add("pool-1");
  s->Add("pool-1");  // again: no error
  s->Add("pool-2");
  s->Remove("pool-9");  // a non-member: no error
  EXPECT_EQ(s->Len(), 2u);
  EXPECT_TRUE(s->Contains("pool-1"));
  EXPECT_FALSE(s->Contains("pool-9"));
  auto items = s->Items();
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"pool-1", "pool-2"}));
  items.clear();  // a copy: the set keeps its members
  EXPECT_EQ(s->Len(), 2u);
  s->Remove("pool-1");
  EXPECT_FALSE(s->Contains("pool-1"));
  s->Clear();
  EXPECT_EQ(s->Len(), 0u);
}

TEST(SetTest, ConcurrentWritersAndReaders) {
  Set<std::string> s;
  constexpr int kWriters = 4, kReaders = 4, kPerWriter = 500;
  // The count must equal the number of threads started below; with fewer arrivals all of them
  // would block here for good.
  std::latch go(kWriters + kReaders);
  {
    // Declared in an inner scope because leaving it joins the threads, so the checks below see a
    // set at rest.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        go.arrive_and_wait();
        for (int i = 0; i < kPerWriter; ++i) {
          const auto key = std::to_string(w) + "/" + std::to_string(i);
          s.Add(key);
          s.Add("shared");
          if (i % 2 == 1) s.Remove(key);
        }
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < kPerWriter; ++i) {
          auto items = s.Items();
          // Items and Len are separate calls and writers run between them, hence the slack of
          // 2000.
          EXPECT_LE(items.size(), s.Len() + kWriters * kPerWriter);
          (void)s.Contains("shared");
        }
      });
    }
  }
  // Each writer keeps its even keys; "shared" is there once.
  EXPECT_EQ(s.Len(), static_cast<size_t>(kWriters * kPerWriter / 2 + 1));
  EXPECT_TRUE(s.Contains("3/498"));
  EXPECT_FALSE(s.Contains("3/499"));
}

}  // namespace
}  // namespace tavix::syncmap
