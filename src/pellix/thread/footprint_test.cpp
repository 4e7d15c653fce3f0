/*
 * Runs the parser on fixed texts, then checks the live figures by starting one more thread.
 */
#include "pellix/thread/footprint.h"

#include <gtest/gtest.h>

#include <thread>

namespace pellix::thread {
namespace {

TEST(FootprintTest, ReadsThreadsAndResidentMemoryOfAStatusText) {
  // The first row has the fields in the opposite order to the one they are asked for in, and a
  // similar VmHWM line before VmRSS, so a value must be found by its key and not by its place.
  struct Case {
    const char* name;
    const char* text;
    int threads;
    std::uint64_t rss_kib;
  } cases[] = {
      {"both", "Name:\tx\nVmHWM:\t  9000 kB\nVmRSS:\t    5120 kB\nThreads:\t7\n", 7, 5120},
      {"missing fields", "Name:\tx\n", 0, 0},
      {"a longer key is another key", "VmRSSx:\t1 kB\nThreadsX:\t3\nThreads:\t2\n", 2, 0},
      {"no final newline", "Threads:\t12", 12, 0},
  };
  for (const auto& c : cases) {
    auto f = ParseStatus(c.text);
    EXPECT_EQ(f.threads, c.threads) << c.name;
    EXPECT_EQ(f.rss_kib, c.rss_kib) << c.name;
  }
}

TEST(FootprintTest, CountsAThreadOfOurOwn) {
  const auto before = SelfFootprint();
  EXPECT_GT(before.threads, 0);
  EXPECT_GT(before.rss_kib, 0u);
  std::jthread extra([](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
  });
  // The new thread counts from its creation, whether or not it has run yet, and it spins until
  // extra's destructor requests a stop. The sum holds only while no other thread starts or ends in
  // between.
  EXPECT_EQ(SelfFootprint().threads, before.threads + 1);
}

}  // namespace
}  // namespace pellix::thread
