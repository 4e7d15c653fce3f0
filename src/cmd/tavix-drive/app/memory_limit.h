// The process's soft memory limit.
//
// A limit comes from the environment (TAVIX_MEMORY_LIMIT: bytes, or a number with
// KiB, MiB, GiB, KB, MB or GB) and is then kept. Otherwise machines with less than
// 4096 MB get 1536 MB and larger ones none. While the resident memory is above the
// limit, freed heap memory is handed back to the system eagerly; no allocation
// ever fails because of the limit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::cmd::memory {

inline constexpr std::uint64_t kMiB = 1ull << 20;
inline constexpr std::uint64_t kThreshold = 4096 * kMiB;
inline constexpr std::uint64_t kDefaultLimit = 1536 * kMiB;
inline constexpr const char* kLimitVariable = "TAVIX_MEMORY_LIMIT";

// The three operations the rule needs; tests replace them.
struct Ops {
  std::function<std::optional<std::uint64_t>()> current_limit;
  std::function<void(std::uint64_t)> set_limit;
  std::function<pellix::Result<std::uint64_t>()> total_memory;
};

// The process's own operations: the environment's limit, the reclaimer, /proc/meminfo.
Ops ProcessOps();

// Parses "1610612736", "1536MiB", "2GB".
[[nodiscard]] pellix::Result<std::uint64_t> ParseSize(std::string_view text);

// Applies the rule and logs what it did.
void SetMemoryLimit(const pellix::logger::LoggerPtr& logger, const Ops& ops = ProcessOps());

}  // namespace tavix::cmd::memory
