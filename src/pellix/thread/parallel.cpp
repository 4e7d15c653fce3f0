/*
 * Hands out indices from one atomic counter, so a thread that finishes early simply takes the next
 * one.
 */
#include "pellix/thread/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace pellix::thread {

void ForEachBounded(std::size_t count, std::size_t limit, const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) fn(i);
  };
  // A limit of 0 counts as 1. With count 3 and limit 10 this gives 3: two helpers and the caller.
  const std::size_t threads = std::min(std::max<std::size_t>(limit, 1), count);
  // Declared after next and work, so the helpers are joined before what they refer to is
  // destroyed.
  std::vector<std::jthread> helpers;
  if (threads > 1) helpers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
}  // the helpers are joined here

}  // namespace pellix::thread
