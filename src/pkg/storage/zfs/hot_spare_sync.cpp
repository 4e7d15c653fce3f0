/*
 * Spreads available spares over the pools of each location. Trigger sets a flag under the mutex
 * and wakes Run, which clears the flag and calls Pass; Tick does no syncing itself, it just calls
 * Trigger on its interval. Pass groups a snapshot of the pools by location and hands each group to
 * SyncLocation, which works out what is lacking before it adds anything.
 */
#include "pkg/storage/zfs/hot_spare_sync.h"

#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavix::pkg::storage::zfs {

namespace {

std::string Joined(const std::vector<std::string>& errors) { return fmt::format("{}", fmt::join(errors, "\n")); }

}  // namespace

void HotSpareSynchroniser::Trigger() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

void HotSpareSynchroniser::Run(const pellix::Context& ctx) {
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (!pellix::Wait(ctx, cv_, lock, [&] { return pending_; })) return;
      // Cleared before the pass, not after it: a request that arrives while Pass runs sets it
      // again and gets the next turn of the loop.
      pending_ = false;
    }
    if (auto st = Pass(ctx); !st) d_.log->Error("sync global hot spare failed: {}", st.error().message());
  }
}

void HotSpareSynchroniser::Tick(const pellix::Context& ctx, pellix::clock::Clock& clock) {
  while (clock.Sleep(ctx, d_.interval)) Trigger();
}

pellix::Status HotSpareSynchroniser::Pass(const pellix::Context& ctx) {
  auto spares = d_.spare_map ? d_.spare_map() : std::map<std::string, std::map<std::string, ZfsSpare>>{};
  std::map<std::string, std::map<std::string, std::map<std::string, ZfsSpare>>> by_location;
  for (auto& [pool, pool_spares] : spares) {
    auto at = d_.location ? d_.location(pool) : pellix::Result<std::string>(pellix::Failf("poolLocationGetter not available"));
    if (!at) {
      d_.log->Debug("failed to get location for pool {}: {}, skipping", pool, at.error().message());
      continue;
    }
    // A pool without spares gets an entry too, which is what makes it a target in SyncLocation.
    by_location[*at][pool] = std::move(pool_spares);
  }
  std::vector<std::string> errors;
  for (const auto& [location, pools] : by_location)
    if (auto st = SyncLocation(ctx, location, pools); !st) errors.push_back(st.error().message());
  // Runs even when locations failed, since other adds of the same pass may have succeeded.
  if (d_.refresh) d_.refresh();
  if (!errors.empty()) return pellix::Failf("{}", Joined(errors));
  d_.log->Debug("sync global hot spare successfully");
  return pellix::Ok();
}

pellix::Status HotSpareSynchroniser::SyncLocation(const pellix::Context& ctx, const std::string& location,
                                                  const std::map<std::string, std::map<std::string, ZfsSpare>>& pools) {
  std::set<std::string> available;
  for (const auto& [pool, spares] : pools)
    for (const auto& [name, s] : spares)
      if (s.state == "AVAIL") available.insert(name);
  d_.log->Debug("processing location {} with {} pools and {} available spares", location, pools.size(),
                available.size());
  // With A holding S as AVAIL, B empty and D holding T as INUSE, available is {S} and lacking
  // becomes {S: [B, D]}. The lookup goes by name alone, so a pool that holds the spare in another
  // state is not given it again.
  std::map<std::string, std::vector<std::string>> lacking;
  for (const auto& spare : available)
    for (const auto& [pool, spares] : pools)
      if (!spares.contains(spare)) lacking[spare].push_back(pool);
  d_.log->Debug("location {} lacked spare pool map: {}", location, lacking);
  std::vector<std::string> errors;
  for (const auto& [spare, targets] : lacking) {
    bool all = true;
    for (const auto& pool : targets) {
      if (ctx.Done()) return pellix::Failf("zfs hot spare manager is closing, err: {}", Joined(errors));
      if (auto st = d_.add_spare(ctx, pool, spare); !st) {
        errors.push_back(st.error().message());
        all = false;
      }
    }
    if (all) d_.log->Info("assign spare: {} as global hot spare for location {} successfully", spare, location);
  }
  if (!errors.empty()) return pellix::Failf("location {} hot spare sync errors: {}", location, Joined(errors));
  return pellix::Ok();
}

}  // namespace tavix::pkg::storage::zfs
