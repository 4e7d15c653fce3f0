// Scrub rules and result readers shared by the backends and the scrubbing manager: which
// RAID levels a scrub reads, whether a pool has a group a scrub may start on, which groups
// are paused, and the figures of a finished scrub as the storage tools report them (the md
// scrub statistics of tavstackctl, the scan statistics and damaged-file list of the ZFS
// storage-core tool).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/storage/records.h"
#include "pkg/storage/tools.h"

namespace tavix::pkg::storage {

// raid5 and raid6 always; raid1 and raid10 only when the pool's bad blocks are at the
// warning level.
[[nodiscard]] bool ScrubbableLevel(std::string_view level, bool bad_blocks_warning);
// raid1, raid5, raid6, raid10.
[[nodiscard]] bool RedundantLevel(std::string_view level);

// A data group of two members or more at a scrubbable level.
[[nodiscard]] bool HasScrubStartableRaidGroup(const Pool& pool);
// The devices of the redundant data groups whose md sync state the reader gives as "frozen",
// in the record's order.
[[nodiscard]] std::vector<std::string> FrozenDevicesForPool(const Pool& pool,
                                                            const std::function<std::string(const std::string&)>& read);

struct ScrubStats {
  std::int64_t repaired = 0;
  std::int64_t uncorrectable = 0;
  std::int64_t errors = 0;
  bool operator==(const ScrubStats&) const = default;
};
struct ZFSPoolErrors {
  std::int64_t error_count = 0;
  std::vector<std::string> paths;
  bool operator==(const ZFSPoolErrors&) const = default;
};

// The readers of the tools' output, apart for testing and fuzzing.
[[nodiscard]] pellix::Result<ScrubStats> ParseScrubStat(std::string_view output);
[[nodiscard]] pellix::Result<ScrubStats> ParseZFSScrubStat(std::string_view output, const std::string& pool_name);
[[nodiscard]] pellix::Result<ZFSPoolErrors> ParseZFSPoolErrors(std::string_view output);

// `sudo tavstackctl scrub-stat --volume <volume>`, standard output only.
[[nodiscard]] pellix::Result<ScrubStats> RunScrubStat(const pellix::Context& ctx, const Tools& tools,
                                                      const std::string& volume);
// `sudo tavstgcore pool status <pool>`.
[[nodiscard]] pellix::Result<ScrubStats> RunZFSScrubStat(const pellix::Context& ctx, const Tools& tools,
                                                         const std::string& pool_name);
// `sudo tavstgcore pool errors <pool>`.
[[nodiscard]] pellix::Result<ZFSPoolErrors> RunZFSPoolErrors(const pellix::Context& ctx, const Tools& tools,
                                                             const std::string& pool_name);

}  // namespace tavix::pkg::storage
