#include "pellix/thread/cores.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace pellix::thread {

int ProcessCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The first thread's id is the process's.
  if (::sched_getaffinity(::getpid(), sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace pellix::thread
