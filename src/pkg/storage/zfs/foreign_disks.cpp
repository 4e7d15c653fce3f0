#include "pkg/storage/zfs/foreign_disks.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pellix/jsonlimit/jsonlimit.h"
#include "pkg/storage/zfs/status.h"

namespace tavix::pkg::storage::zfs {

namespace {

using namespace std::chrono_literals;

std::string TextField(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

pellix::Result<DiskLabel> ParseDiskLabel(std::string_view output) {
  boost::system::error_code ec;
  auto doc = pellix::jsonlimit::Parse(output, ec);
  if (ec) return pellix::Failf("{}", ec.message());
  if (!doc.is_object()) return pellix::Failf("disk label is not an object");
  const auto& o = doc.as_object();
  for (auto key : {"name", "hostname", "pool_guid"})
    if (const auto* v = o.if_contains(key); v && !v->is_string() && !v->is_null())
      return pellix::Failf("disk label field {} is not text", key);
  return DiskLabel{TextField(o, "name"), TextField(o, "hostname"), TextField(o, "pool_guid")};
}

ForeignDiskDetector::ForeignDiskDetector(Deps deps) : d_((pellix::MustHave(deps.Check()), std::move(deps))) {
  if (!d_.clock) d_.clock = &pellix::clock::System();
}

void ForeignDiskDetector::Start(const std::function<void()>& refresh) {
  if (refresh) {
    d_.log->Debug("refreshing pool cache before starting foreign disk detection");
    refresh();
  }
  for (bool cache : {false, true})
    if (!d_.go([this, cache](const pellix::Context& ctx) { Work(ctx, cache); }))
      d_.log->Error("failed to start the foreign disk {}worker", cache ? "cache " : "");
}

void ForeignDiskDetector::Enqueue(Queue& q, std::vector<ZfsDiskPtr> batch, std::string_view full_warning) {
  if (batch.empty() || closed_) return;
  const std::size_t n = batch.size();
  if (!q.TryPush(std::move(batch)) && !q.Closed()) d_.log->Warn(fmt::runtime(full_warning), n);
}

void ForeignDiskDetector::CheckDisks(std::vector<ZfsDiskPtr> disks) {
  Enqueue(disks_, std::move(disks), "check queue full, skipping check for {} disks");
}

void ForeignDiskDetector::CheckCacheDisks(std::vector<ZfsDiskPtr> slots) {
  Enqueue(cache_, std::move(slots), "cache check queue full, skipping check for {} cache disks");
}

void ForeignDiskDetector::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  disks_.Close();
  cache_.Close();
  cv_.notify_all();
}

bool ForeignDiskDetector::StartCheck(const pellix::Context& ctx, std::function<void(const pellix::Context&)> check) {
  {
    std::unique_lock lock(mu_);
    if (!pellix::Wait(ctx, cv_, lock, [&] { return closed_ || running_ < kMaxForeignChecks; }) || closed_) return false;
    ++running_;
  }
  auto done = [this] {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    cv_.notify_all();
  };
  if (!d_.go([check = std::move(check), done](const pellix::Context& c) {
        check(c);
        done();
      })) {
    done();
    return false;
  }
  return true;
}

void ForeignDiskDetector::Work(const pellix::Context& ctx, bool cache) {
  auto& q = cache ? cache_ : disks_;
  while (true) {
    // Batches still queued when the detector closes are not checked.
    auto batch = q.Pop(ctx);
    if (!batch || closed_) return;
    for (const auto& d : *batch) {
      if (!d) continue;
      std::string slot_id, state, dev_id;
      std::vector<std::string> pool_ids;
      {
        std::shared_lock lock(d->mu);
        slot_id = d->slot_id;
        state = d->EffectiveStateFromSmart();
        dev_id = d->dev_id;
        pool_ids = cache ? d->pool_ids : std::vector<std::string>();
        if (!cache && !d->pool_id.empty()) pool_ids = {d->pool_id};
      }
      if (!pool_ids.empty()) {
        if (cache)
          d_.log->Debug("skipping cache disk {}: already assigned to pools [{}]", slot_id, fmt::join(pool_ids, " "));
        else
          d_.log->Debug("skipping disk {}: already assigned to pool {}", slot_id, pool_ids[0]);
        continue;
      }
      if (state != disk_state::kOptimal) {
        d_.log->Info("skipping {} {}: state {} is not optimal, will check when it becomes optimal",
                     cache ? "cache disk" : "disk", slot_id, state);
        continue;
      }
      if (cache && dev_id.empty()) {
        d_.log->Debug("skipping cache disk {}: no devID", slot_id);
        continue;
      }
      if (!StartCheck(ctx, [this, d, cache](const pellix::Context& c) {
            if (cache)
              (void)CheckCacheDisk(c, *d);
            else
              (void)CheckDisk(c, *d);
          }))
        return;
    }
  }
}

Tools::Output ForeignDiskDetector::RunWithRetry(const pellix::Context& ctx, const std::vector<std::string>& args) {
  auto [c, cancel] = pellix::WithTimeout(ctx, kForeignCheckDeadline);
  pellix::clock::Backoff backoff({.initial = 1s, .max = 3s, .multiplier = 1.5, .jitter = 0.5}, *d_.clock);
  Tools::Output out;
  for (int attempt = 0;; ++attempt) {
    out = d_.run(c, args);
    if (out.status || attempt == kForeignCheckRetries) break;
    auto wait = backoff.Next();
    if (!wait || !d_.clock->Sleep(c, *wait)) {
      out.status = pellix::Fail(c.Err());
      break;
    }
  }
  cancel();
  return out;
}

bool ForeignDiskDetector::CheckDisk(const pellix::Context& ctx, ZfsDisk& disk) {
  std::string slot_id;
  std::vector<std::string> args = {"disk", "super"};
  {
    std::shared_lock lock(disk.mu);
    slot_id = disk.slot_id;
    args.push_back(std::to_string(disk.slot_index));
    args.insert(args.end(), {"--type", "disk"});
    if (disk.enclosure_type == enclosure_type::kExpansion) {
      args.emplace_back("--enclosure");
      args.push_back(std::to_string(disk.enclosure_index));
    }
  }
  d_.log->Info("checking disk {} for ZFS data", slot_id);
  bool foreign = false;
  auto out = RunWithRetry(ctx, args);
  if (!out.status) {
    d_.log->Warn("failed to check disk {} for ZFS data after retries (disk may be clean or command failed): {}, output: {}",
                 slot_id, out.status.error().message(), out.text);
  } else {
    d_.log->Debug("disk {} check output: {}", slot_id, out.text);
    auto label = ParseDiskLabel(out.text);
    if (!label) {
      d_.log->Warn("failed to parse disk super output for slot {}: {}, output: {}", slot_id, label.error().message(),
                   out.text);
    } else if (label->name.empty()) {
      d_.log->Debug("disk {} has no pool name in output", slot_id);
    } else if (d_.known_pool(label->name)) {
      d_.log->Debug("disk {} has ZFS data from known pool {}, skipping", slot_id, label->name);
    } else {
      d_.log->Info("disk {} has ZFS data from foreign pool {}", slot_id, label->name);
      foreign = true;
    }
  }
  disk.UpdateHasZFSData(foreign, *d_.bus);
  return foreign;
}

bool ForeignDiskDetector::CheckCacheDisk(const pellix::Context& ctx, ZfsDisk& slot) {
  std::string slot_id, dev_id;
  {
    std::shared_lock lock(slot.mu);
    slot_id = slot.slot_id;
    dev_id = slot.dev_id;
  }
  d_.log->Info("checking cache disk {} (devID: {}) for foreign ZFS data", slot_id, dev_id);
  bool foreign = false;
  auto out = RunWithRetry(ctx, {"cache-disk", "get-partition", dev_id});
  if (!out.status) {
    d_.log->Warn(
        "failed to check cache disk {} for partitions after retries (disk may be clean or command failed): {}, output: {}",
        slot_id, out.status.error().message(), out.text);
  } else {
    d_.log->Debug("cache disk {} partition output: {}", slot_id, out.text);
    auto parts = ParseCachePartitions(out.text);
    if (!parts) {
      d_.log->Warn("failed to parse cache partition output for slot {}: {}", slot_id, parts.error().message());
    } else if (parts->empty()) {
      d_.log->Debug("cache disk {} has no partitions", slot_id);
    } else {
      for (const auto& [name, info] : *parts) {
        if (info.part_label.empty()) {
          d_.log->Debug("cache disk {} partition {} has no label, skipping", slot_id, name);
        } else if (d_.known_pool(info.part_label)) {
          d_.log->Debug("cache disk {} partition {} belongs to known pool {}", slot_id, name, info.part_label);
        } else {
          d_.log->Info("cache disk {} has partition {} with foreign pool label {}", slot_id, name, info.part_label);
          foreign = true;
          break;
        }
      }
    }
  }
  {
    std::unique_lock lock(slot.mu);
    slot.has_zfs_data = foreign;
  }
  if (foreign)
    d_.log->Info("cache disk {} has foreign ZFS data", slot_id);
  else
    d_.log->Debug("cache disk {} has no foreign ZFS data", slot_id);
  return foreign;
}

}  // namespace tavix::pkg::storage::zfs
