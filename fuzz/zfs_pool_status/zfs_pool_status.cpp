// The storage-core tool's pool status document: any bytes either parse into pools or fail
// with the reader's error, and a parsed pool runs through the group, health and cache
// rules without a division by zero or a figure past its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/storage/zfs/status.h"

namespace zfs = tavix::pkg::storage::zfs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = zfs::ParseTavstgcorePoolStatus(text);
  if (!got) {
    if (got.error().message().rfind("failed to unmarshal tavstgcore pool status: ", 0) != 0) std::abort();
    return 0;
  }
  for (const auto& [name, p] : *got) {
    auto root = p.vdevs.find(name);
    if (root == p.vdevs.end()) continue;
    std::vector<zfs::ZfsRaidGroup> groups;
    int number = 0;
    for (const auto& [k, v] : root->second.vdevs) {
      auto g = zfs::CreateRaidGroupFromVdev(v.name, ++number, p.raidz_expand_stats, p.scan_stats,
                                            zfs::MapZFSStateToHealth(p.state), v, 1700000000, {});
      if (g.progress < 0 || g.progress > 100 || g.estimate < 0) std::abort();
      if (g.current_protection > g.expected_protection) std::abort();
      groups.push_back(std::move(g));
    }
    std::vector<const zfs::ZfsRaidGroup*> data;
    for (const auto& g : groups) data.push_back(&g);
    (void)zfs::DeterminePoolStatusFromGroups(data, {}, p.state, false);
    auto cache = zfs::CreateZfsCacheFromL2Cache(p.l2cache, {1, 1, 1});
    if (cache.read_hit_rate < 0 || cache.read_hit_rate > 100) std::abort();
  }
  return 0;
}
