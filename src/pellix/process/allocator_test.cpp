#include "pellix/process/allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace pellix::process {
namespace {

// The tests' programs are not linked with jemalloc: the C library's allocator (or the
// sanitizers' in front of it) serves them, and the calls act on it without harm.
TEST(Allocator, WithoutJemallocTheCLibrarysServesAndItsCallsAreHarmless) {
  EXPECT_EQ(AllocatorName(), "glibc");
  LimitArenas(8);
  std::vector<void*> blocks;
  for (int i = 0; i < 10000; ++i) blocks.push_back(std::malloc(512));
  for (void* b : blocks) std::free(b);
  ReleaseFreeMemory();
  void* again = std::malloc(512);  // the heap still serves after the trim
  ASSERT_NE(again, nullptr);
  std::free(again);
}

}  // namespace
}  // namespace pellix::process
