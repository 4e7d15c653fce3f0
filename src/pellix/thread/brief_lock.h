// Takes a mutex that its holders keep for a few steps only (a look-up in a map, a line
// appended to a queue), shared by the threads that serve requests: a while of tries
// first, then the ordinary wait. A wait in the kernel, and the wake-up its holder then
// owes the waiter, cost far more than such a hold, and under load they come with every
// few requests.
//
//   pellix::thread::LockBriefly(mu_);
//   std::lock_guard lock(mu_, std::adopt_lock);
#pragma once

#include <mutex>

namespace pellix::thread {

inline void LockBriefly(std::mutex& mu) {
  for (int i = 0; i < 64; ++i) {
    if (mu.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  mu.lock();
}

}  // namespace pellix::thread
