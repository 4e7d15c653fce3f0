/*
 * Carries out one clean-up run at a time: it picks the provisioned pools, refuses an unforced run
 * that comes too early, opens a run record, deletes due items, prunes pools over the limit and
 * closes the record. Housekeepers are made anew for the run and are asked for Usage before Clean
 * and Prune, which act on that listing. A map of byte counts per pool ties the steps together:
 * quota and usage fill it, and deletions raise its reduced count, from which the share is worked
 * out again.
 */
#include "internal/cleanup/cleanup.h"

#include <map>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "brevane/application/config.h"
#include "pkg/tvorm/codec.h"
#include "pellix/clock/utc.h"

namespace tavix::cleanup {

namespace {

constexpr std::chrono::hours kDefaultInterval{24};

// Bytes of one pool during a run.
struct PoolUsage {
  std::int64_t usage = 0;
  std::int64_t reduced = 0;
  std::optional<std::int64_t> total;  // unknown: the quota gives no limit
  // The pool's share, only from a known positive total.
  std::optional<double> Share() const {
    if (!total || *total <= 0) return std::nullopt;
    // With usage 950, reduced 10 and total 1000 the share is 0.94.
    return static_cast<double>(usage - reduced) / static_cast<double>(*total);
  }
};

std::string RFC3339(Clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", pellix::clock::UtcTm(t));
}

}  // namespace

// The comma expression runs Check on opts before opts is moved from.
Manager::Manager(Options opts) : opts_((pellix::MustHave(opts.Check()), std::move(opts))), interval_(kDefaultInterval) {
  // Must come before the interval is parsed, since a bad interval is logged through this pointer.
  if (!opts_.log) opts_.log = pellix::logger::Discard();
  auto d = brevane::application::ParseDuration(opts_.interval);
  if (!d || d->count() <= 0) {
    opts_.log->Error("failed to parse clean interval: {}; use default rule 24h0m0s",
                     d ? std::string("not a positive duration") : d.error().message());
  } else {
    interval_ = *d;
  }
}

void Manager::Append(std::shared_ptr<CleanService> service) {
  // A null service is dropped, so Clean can call each entry without a check.
  if (service) services_.push_back(std::move(service));
}

pellix::Result<std::optional<CleanupRecord>> Manager::Clean(const pellix::Context& ctx, bool force) {
  // Held for the whole run, so a second caller waits and then meets the first one's record in the
  // interval check.
  std::lock_guard lock(mu_);
  const auto& log = *opts_.log;
  auto all = opts_.pools(ctx);
  if (!all) {
    log.Error("failed to get storage pools: {}", all.error());
    return pellix::Fail(pellix::Wrap(all.error(), "get storage pools"));
  }
  std::vector<PoolInfo> pools;
  for (const auto& p : *all) {
    if (p.provisioned) pools.push_back(p);
  }
  if (pools.empty()) {
    log.Info("no available storage pools to clean");
    return std::optional<CleanupRecord>();
  }
  if (!force) {
    auto last = opts_.db->QueryRow(ctx,
                                   "SELECT (extract(epoch from created_at) * 1000000)::bigint FROM cleanups "
                                   "ORDER BY created_at DESC NULLS LAST LIMIT 1");
    if (!last) {
      log.Error("failed to get last cleanup record: {}", last.error());
      return pellix::Fail(pellix::Wrap(last.error(), "cleanup record"));
    }
    if (!*last) {
      log.Info("cleanup record not found");
    } else {
      const Clock::time_point created{std::chrono::microseconds((**last)[0].Int().value_or(0))};
      // Multiplied before dividing to stay in whole nanoseconds: 24h gives 22h48m, and a run at
      // exactly that age goes ahead.
      if (opts_.now() - created < interval_ * 95 / 100) {
        log.Info("cleanup called too early; last run: {}", RFC3339(created));
        return pellix::Fail(pellix::Error(kErrTooSoon));
      }
    }
  }
  CleanupRecord record{.id = tvorm::ToString(tvorm::NewUuid()), .created_at = opts_.now()};
  // Written before any work, so a run that fails later leaves a row without finished_at, and that
  // row still counts for the next interval check.
  if (auto r = opts_.db->Query(ctx, "INSERT INTO cleanups (id, created_at, updated_at) VALUES ($1::uuid, $2, $2)",
                               record.id, record.created_at);
      !r) {
    log.Error("failed to create cleanup record: {}", r.error());
    return pellix::Fail(pellix::Wrap(r.error(), "cleanup record"));
  }
  log.Info("start cleanup process");

  std::vector<std::string> ids;
  for (const auto& p : pools) ids.push_back(p.id);
  std::vector<std::unique_ptr<housekeeper::HouseKeeper>> keepers;
  for (const auto& s : services_) {
    // A service may return null, as FuncCleanService does for an empty function; it then takes no
    // part in the run.
    if (auto k = s->HouseKeeper(ids)) keepers.push_back(std::move(k));
  }

  std::map<std::string, PoolUsage> usage;
  for (const auto& p : pools) {
    auto limit = opts_.quota_limit(ctx, p.service_dir);
    // An unreadable quota ends the run before anything is deleted.
    if (!limit) {
      log.Error("failed to get total quota: {}", limit.error());
      return pellix::Fail(pellix::Wrap(limit.error(), fmt::format("{} quota group get", p.service_dir)));
    }
    usage[p.id].total = *limit;
  }
  for (auto& k : keepers) {
    auto u = k->Usage();
    if (!u) {
      log.Error("failed to get data retention usage: {}", u.error());
      // The housekeeper stays in the list; a StaticHouseKeeper has dropped its listing by now, so
      // its Clean and Prune find nothing.
      continue;
    }
    for (const auto& p : pools) {
      if (auto it = u->find(p.id); it != u->end()) usage[p.id].usage += it->second;
    }
  }
  auto report = [&](const PoolInfo& p, std::string_view after) {
    const PoolUsage& u = usage[p.id];
    if (auto share = u.Share()) {
      log.Info("storage pool {} data retention usage (bytes){}: {} / {} ({:.2f}%)", p.id, after, u.usage - u.reduced,
               *u.total, *share * 100);
    } else {
      log.Warn("storage pool {} data retention usage (bytes){}: {} / unknown: its quota gives no limit, nothing is "
               "pruned",
               p.id, after, u.usage - u.reduced);
    }
  };
  for (const auto& p : pools) report(p, "");

  // Every service removes its due items before any pruning, so optional items go only if that was
  // not enough.
  for (auto& k : keepers) {
    log.Debug("clean service {}", k->Name());
    auto [freed, st] = k->Clean();
    if (!st) log.Error("failed to clean service {}: {}", k->Name(), st.error());
    // Counted after an error too, because the bytes freed before the failure are gone.
    for (const auto& [pool, bytes] : freed) {
      if (auto it = usage.find(pool); it != usage.end()) it->second.reduced += bytes;
    }
  }

  for (const auto& p : pools) {
    PoolUsage& u = usage[p.id];
    const auto share = u.Share();
    // Past this line the share is known, and total does not change, so the loop below can
    // dereference it.
    if (!share || *share <= opts_.usage_limit) continue;
    log.Info("storage pool {} exceeds the limit {:.2f}%, prune to target rate {:.2f}%", p.id, opts_.usage_limit * 100,
             opts_.prune_target_rate * 100);
    for (auto& k : keepers) {
      auto pruner = k->Prune(p.id);
      if (!pruner) continue;
      // The share is read again after each item and is common to all services, so once one reaches
      // the target the next deletes nothing.
      while (*u.Share() > opts_.prune_target_rate) {
        auto r = pruner->Next();
        if (r.done) break;
        if (r.err) {
          log.Error("failed to prune service {}, storage pool {}: {}", k->Name(), p.id, *r.err);
          // Gives up on this service for this pool only; the failed item's size is not counted.
          break;
        }
        u.reduced += r.val;
      }
    }
  }
  for (const auto& p : pools) report(p, " after cleaning");

  const Clock::time_point finished = opts_.now();
  if (auto r = opts_.db->Query(ctx, "UPDATE cleanups SET finished_at = $2, updated_at = $2 WHERE id = $1::uuid",
                               record.id, finished);
      !r) {
    log.Error("failed to update cleanup record: {}", r.error());
    return pellix::Fail(pellix::Wrap(r.error(), "cleanup record"));
  }
  record.finished_at = finished;
  return std::optional<CleanupRecord>(std::move(record));
}

}  // namespace tavix::cleanup
