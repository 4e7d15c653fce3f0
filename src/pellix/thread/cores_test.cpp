/*
 * Compares ProcessCores with the test thread's own affinity, then asks again from a helper thread
 * bound to a single core.
 */
#include "pellix/thread/cores.h"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace pellix::thread {
namespace {

TEST(ProcessCores, CountsTheProcessesCoresFromAThreadBoundToOne) {
  cpu_set_t process;
  CPU_ZERO(&process);
  ASSERT_EQ(::sched_getaffinity(0, sizeof process, &process), 0);
  const int want = CPU_COUNT(&process);
  EXPECT_EQ(ProcessCores(), want);
  int seen = 0;
  std::thread([&] {
    // Core 0 may be outside the allowed set, so the first permitted one is looked up.
    int first = 0;
    while (!CPU_ISSET(first, &process)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // An id of 0 binds the calling thread alone. A failed assertion leaves just this lambda; seen
    // then stays 0 and the check below fails.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    seen = ProcessCores();
  }).join();
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace pellix::thread
