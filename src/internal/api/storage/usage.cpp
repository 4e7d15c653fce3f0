// The space breakdown of every pool ("/usage") and the restore source of one pool: what
// personal drives, shared drives, snapshots and the Microsoft 365 backup take of a pool,
// from the configuration service's quota and snapshot-coverage figures, and which console
// last backed its configuration up onto the pool. Only the first pool or storage query
// fails a request; every later failure is logged and leaves its figure out (or at 0).
#include <filesystem>
#include <numeric>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/storage/pools.h"
#include "internal/api/timeformat.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"

namespace tavix::api::storage {

namespace json = boost::json;

namespace {

// The drives of a pool that count: active shared and personal drives, in query order.
struct CountedDrive {
  std::string path;
  bool personal = false;
};

class UsageHandler {
 public:
  explicit UsageHandler(std::shared_ptr<const PoolDeps> d) : d_(std::move(d)), abort_(d_->log) {}

  void GetPoolUsage(tree::Context& c) const {
    auto pools = d_->all_pools();
    if (!pools) return abort_.AbortWithError(c, 500, "failed to get storage pools", &pools.error());
    // By pool id, in the order the pools are listed.
    json::object out;
    for (const auto& p : *pools) {
      const auto& id = p.pool.id;
      auto info = d_->zfs ? ZFSPool(c.Req.ctx, p.pool) : BtrfsPool(c.Req.ctx, p.pool);
      if (!info) {
        d_->log->Warn("failed to build usage info for pool {}: {}", id, info.error());
        continue;
      }
      out[id] = pellix::http::router::ToAnswer(*info);
    }
    c.JSON(200, std::move(out));
  }

  void GetPoolRestoreSource(tree::Context& c) const {
    const auto pool_id = c.Param("poolId");
    auto storage = d_->storage->GetStorage();
    if (!storage) return abort_.AbortWithInternalError(c, 500, "internal server error", &storage.error());
    const bool exists = std::any_of(storage->pools.begin(), storage->pools.end(),
                                    [&](const auto& p) { return p.id == pool_id; });
    if (!exists) return abort_.AbortWithError(c, 404, "pool not found", nullptr);
    auto meta = d_->backup_metadata ? d_->backup_metadata(pool_id) : backup::ReadDiskMetadataByStoragePoolID(pool_id);
    if (!meta) {
      if (!pellix::Is(meta.error(), backup::kNoBackupMetadata))
        d_->log->Warn("failed to read backup metadata on pool {}, reporting console unknown: {}", pool_id, meta.error());
      return c.JSON(200, pellix::http::router::ToAnswer(RestoreSourceAnswer{.known = false, .backupCount = 0}));
    }
    const auto e = meta->Latest();
    RestoreSourceAnswer o{.known = true};
    auto text = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
    o.mac = text(e.mac);
    o.consoleDeviceId = text(e.console_device_id);
    o.hardwareId = text(e.hardware_id);
    o.consoleName = text(e.console_name);
    o.consoleModel = text(e.console_model);
    o.firmwareVersion = text(e.firmware_version);
    o.appVersion = text(e.app_version);
    if (e.created_at != brevane::util::Time{}) {
      o.createdAt = TimeJSON(
          JSONTime::From(std::chrono::time_point_cast<std::chrono::nanoseconds>(e.created_at)), TimeFormatOf(c.Req));
    }
    if (e.tavcore_created_at != 0) o.tavcoreCreatedAt = e.tavcore_created_at;
    o.backupCount = meta->backup_history.size();
    c.JSON(200, pellix::http::router::ToAnswer(o));
  }

 private:
  using Drives = std::vector<drives::DriveQueryResult>;

  pellix::Result<Drives> PoolDrives(const pellix::Context& ctx, const std::string& pool_id) const {
    auto got = d_->pool_drives(ctx, pool_id);
    if (!got) return pellix::Fail(pellix::Wrap(std::move(got).error(), "failed to get drives"));
    return got;
  }

  static std::vector<CountedDrive> Counted(const std::string& pool_id, const Drives& drives) {
    std::vector<CountedDrive> out;
    for (const auto& d : drives) {
      if (d.status != "active") continue;
      if (d.type == "shared") {
        out.push_back({tvpath::NewSharedDrivePath(pool_id, d.DirName())->String(), false});
      } else if (d.type == "personal") {
        out.push_back({tvpath::NewPersonalDrivePath(pool_id, d.name)->String(), true});
      }
    }
    return out;
  }

  pellix::Result<PoolUsageAnswer> ZFSPool(const pellix::Context& ctx, const pkg::storage::Pool& pool) const {
    PX_ASSIGN_OR_RETURN(auto drives, PoolDrives(ctx, pool.id));
    std::uint64_t used = pool.usage, capacity = pool.capacity;
    if (d_->zfs_root_space) {
      if (auto root = d_->zfs_root_space(ctx, pool.id)) {
        used = root->used;
        capacity = root->capacity;
      } else {
        d_->log->Debug("pool root dataset unreadable for pool {}, reporting cached figures: {}", pool.id, root.error());
      }
    }
    PoolUsageAnswer o{.poolId = pool.id, .used = used, .available = used < capacity ? capacity - used : 0, .capacity = capacity};
    o.iscsiInfo = PoolISCSIInfo(*d_, ctx, pool.id);
    const bool dedup = std::any_of(drives.begin(), drives.end(), [](const auto& d) { return d.deduplication_ever_enabled; });
    // Deduplicated blocks belong to no one drive, so a pool that ever had it shows no breakdown.
    if (!dedup) Breakdown(ctx, o, pool.id, drives, true);
    M365(ctx, o, pool.id);
    o.deduplicationEverEnabled = dedup;
    return o;
  }

  pellix::Result<PoolUsageAnswer> BtrfsPool(const pellix::Context& ctx, const pkg::storage::Pool& pool) const {
    PX_ASSIGN_OR_RETURN(auto drives, PoolDrives(ctx, pool.id));
    if (!d_->quota) return pellix::Failf("failed to get workspace quota: no configuration service");
    auto q = d_->quota->DriveQuotaGroupGet(ctx, tvpath::GetServicePathByStoragePoolID(pool.id).String(),
                                           tvdc::quota::Group::kGlobal, true);
    if (!q) return pellix::Fail(pellix::Wrap(std::move(q).error(), "failed to get workspace quota"));
    const std::uint64_t used = pool.usage;
    const std::uint64_t available = q->avail > 0 ? static_cast<std::uint64_t>(q->avail) : 0;
    PoolUsageAnswer o{.poolId = pool.id, .used = used, .available = available, .capacity = used + available};
    Breakdown(ctx, o, pool.id, drives, false);
    M365(ctx, o, pool.id);
    return o;
  }

  // "usedBySnapshots" (ZFS, when not 0), "usedByPersonalDrives" and "usedBySharedDrives".
  // On ZFS a drive's usage holds its snapshots' bytes, which are taken off again; one
  // coverage request of all counted drives gives both.
  void Breakdown(const pellix::Context& ctx, PoolUsageAnswer& o, const std::string& pool_id, const Drives& drives,
                 bool zfs) const {
    const auto counted = Counted(pool_id, drives);
    std::vector<std::int64_t> snapshot_bytes(counted.size(), 0);
    if (zfs && !counted.empty()) {
      std::vector<std::string> paths;
      for (const auto& d : counted) paths.push_back(d.path);
      auto coverage = d_->coverage ? tvdc::snapshot::RequestCoverage(ctx, *d_->coverage, paths, d_->coverage_retry)
                                   : pellix::Result<std::vector<tvdc::snapshot::Coverage>>(
                                         pellix::Fail(pellix::Errorf("no configuration service")));
      if (!coverage) {
        d_->log->Error("failed to get snapshot usage for pool {}: {}", pool_id,
                       pellix::Wrap(coverage.error(), "failed to get snapshot coverage"));
        d_->log->Error("failed to get snapshot coverage for drives: {}", coverage.error());
      } else {
        for (std::size_t i = 0; i < coverage->size() && i < counted.size(); ++i)
          snapshot_bytes[i] = std::max<std::int64_t>((*coverage)[i].unprotected_bytes, 0);
      }
      const auto total = std::accumulate(snapshot_bytes.begin(), snapshot_bytes.end(), std::int64_t{0});
      if (total != 0) o.usedBySnapshots = total;
    }
    std::int64_t personal = 0, shared = 0;
    for (std::size_t i = 0; i < counted.size(); ++i) {
      auto add = DriveBytes(ctx, counted[i].path, snapshot_bytes[i]);
      (counted[i].personal ? personal : shared) += add;
    }
    o.usedByPersonalDrives = personal;
    o.usedBySharedDrives = shared;
  }

  // A drive's usage less its snapshot bytes; nothing when that is not positive.
  std::int64_t DriveBytes(const pellix::Context& ctx, const std::string& path, std::int64_t snapshot) const {
    if (!d_->quota) return 0;
    auto q = d_->quota->DriveQuotaGet(ctx, path, true);
    if (!q) {
      d_->log->Warn("failed to get quota for drive {}: {}", path, q.error());
      return 0;
    }
    if (snapshot < q->usage) return q->usage - snapshot;
    // An empty drive without snapshots is no surprise; only a snapshot figure past the
    // usage is worth a line.
    if (snapshot > 0) d_->log->Warn("drive {}: snapshot usage ({}) >= total usage ({})", path, snapshot, q->usage);
    return 0;
  }

  // "usedByM365": the backup tasks' folders below the pool's service directory.
  void M365(const pellix::Context& ctx, PoolUsageAnswer& o, const std::string& pool_id) const {
    if (!d_->quota) return;
    namespace fs = std::filesystem;
    const fs::path tasks = fs::path(tvpath::GetServicePathByStoragePoolID(pool_id).String()) / ".m365_backups" / "tasks";
    std::error_code ec;
    fs::directory_iterator it(tasks, ec);
    if (ec) return;
    std::int64_t sum = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // A link planted among the tasks is no task folder.
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      auto q = d_->quota->DriveQuotaGet(ctx, it->path().string(), true);
      if (!q) {
        d_->log->Warn("failed to get quota for M365 task {}: {}", it->path().filename().string(), q.error());
        continue;
      }
      if (q->usage > 0) sum += q->usage;
    }
    if (sum != 0) o.usedByM365 = sum;
  }

  std::shared_ptr<const PoolDeps> d_;
  Aborter abort_;
};

}  // namespace

api::Handlers UsageHandlers(std::shared_ptr<const PoolDeps> deps) {
  auto h = std::make_shared<const UsageHandler>(std::move(deps));
  api::Handlers out;
  out[{"storage", "getPoolUsage"}] = [h](tree::Context& c) { h->GetPoolUsage(c); };
  out[{"storage", "getPoolRestoreSource"}] = [h](tree::Context& c) { h->GetPoolRestoreSource(c); };
  return out;
}

}  // namespace tavix::api::storage
