// What the process holds now: its threads and its resident memory, read from the kernel's
// account of it (/proc/self/status), for start-up diagnostics and benchmarks.
#pragma once

#include <cstdint>
#include <string_view>

namespace pellix::thread {

struct Footprint {
  int threads = 0;             // "Threads:"
  std::uint64_t rss_kib = 0;   // "VmRSS:"
};

// Zeros when the file cannot be read.
[[nodiscard]] Footprint SelfFootprint();
// The same, from the text of a status file.
[[nodiscard]] Footprint ParseStatus(std::string_view status);

}  // namespace pellix::thread
