// Threads joined when the joiner goes: declared before a scope's lock, it joins what was
// moved into it under that lock once the lock is left. A thread found among them that is
// the caller itself (a thread-local destructor of an ending thread reaching its owner) is
// let go instead: it is ending anyway.
#pragma once

#include <thread>
#include <vector>

namespace pellix::thread {

struct Joiner {
  std::vector<std::thread> threads;

  Joiner() = default;
  Joiner(const Joiner&) = delete;
  Joiner& operator=(const Joiner&) = delete;
  ~Joiner() {
    for (auto& t : threads) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
};

}  // namespace pellix::thread
