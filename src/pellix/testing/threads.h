// The threads of this process by name (pellix::thread::SetName, a pool's worker names):
// a test checks that a thread starts, or does not, without counting the others.
#pragma once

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

}  // namespace pellix::testing
