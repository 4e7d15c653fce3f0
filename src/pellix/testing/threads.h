// The threads of this process by name (pellix::thread::SetName, a pool's worker names):
// a test checks that a thread starts, or does not, without counting the others. And the
// thread stacks it holds, those of threads that ended and were not joined among them.
#pragma once

#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace pellix::testing {

// The threads of this process named `name` now.
inline int ThreadsNamed(std::string_view name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    n += got == name ? 1 : 0;
  }
  return n;
}

// The thread stacks the process holds: its mappings of the default stack's size. A thread
// that ended keeps its stack mapped (its top pages and thread-local storage resident)
// until it is joined; the C library keeps a few joined ones for reuse (40 MiB of them,
// kCachedStacks of the default size).
inline constexpr int kCachedStacks = 5;
inline int ThreadStacks() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (::pthread_getattr_default_np(&attr) == 0) {
    (void)::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
  }
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && std::string_view(perms) == "rw-p" &&
        to - from == size) {
      ++n;
    }
  }
  return n;
}

}  // namespace pellix::testing
