// Space a folder tree takes on disk (allocated blocks, hard-linked files counted once),
// with running totals that other threads may read while the walk goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::dirusage {

struct Usage {
  std::int64_t on_disk_bytes = 0;
  std::int64_t files = 0;
  std::int64_t dirs = 0;
  bool operator==(const Usage&) const = default;
};

// Running totals a walk publishes after every counted entry.
class Progress {
 public:
  // Each value is exact; the three need not come from the same instant.
  Usage Snapshot() const {
    return {on_disk_bytes_.load(std::memory_order_relaxed), files_.load(std::memory_order_relaxed),
            dirs_.load(std::memory_order_relaxed)};
  }
  void Store(const Usage& u) {
    on_disk_bytes_.store(u.on_disk_bytes, std::memory_order_relaxed);
    files_.store(u.files, std::memory_order_relaxed);
    dirs_.store(u.dirs, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> on_disk_bytes_{0}, files_{0}, dirs_{0};
};

struct WalkResult {
  Usage usage;
  std::int64_t skipped = 0;  // entries below the root that could not be read
};

// The usage of everything below `root` (the root itself not counted). A root that does
// not exist gives zero and no failure; any other failure on the root ends the walk with
// an empty usage. Links are counted as themselves, never followed.
[[nodiscard]] pellix::Result<WalkResult> WalkContext(const pellix::Context& ctx, const std::string& root,
                                                     Progress* progress = nullptr);

}  // namespace tavix::dirusage
