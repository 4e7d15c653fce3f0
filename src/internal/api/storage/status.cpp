/*
 * Answers the storage status request, lists shared drives for managers, and lets managers take
 * away the content of deactivated ones as a zip or a background archive. Status runs from the pool
 * figures through StorageStatus to the client's word, and HasUsage reads that word to decide
 * whether the quota groups are queried. Streaming and archive creation share UnusedSharedDrive,
 * which makes the checks and yields the folder to pack. A helper that yields nothing has already
 * answered, so the handler just returns.
 */
#include "internal/api/storage/status.h"

#include <algorithm>
#include <map>
#include <string_view>

#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>

#include "internal/api/errors.h"
#include "internal/api/storage/common.h"
#include "internal/api/storage/answers.h"
#include "internal/tvpath/drivepath.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::storage {

namespace json = boost::json;
namespace resp = pellix::http::responses;
using pellix::http::router::Context;
using namespace internal;

std::string StorageStatus(const PoolFigures& pool) {
  static const std::map<std::string_view, std::string_view> kByPoolStatus = {
      {"fullyOperational", "healthy"},     {"atRisk", "at_risk"},
      {"raidBadBlocksAtRisk", "at_risk"},  {"raidBadBlocksDetected", "at_risk"},
      {"failed", "failed"},                {"erasing", "erasing"},
      {"syncing", "syncing"},              {"expanding", "expanding"},
      {"repairing", "repairing"},          {"suspended", "suspended"},
      {"formatting", "formatting"},        {"storageNotFound", "no_disk"},
      {"knavStorageFound", "incompatible"}, {"korvStorageFound", "incompatible"},
  };
  // Provisioning is looked at before the table: a pool with "storageNotFound" that is still being
  // provisioned gives "initializing", not "no_disk".
  if (pool.provision == PoolFigures::Provision::kProvisioning) return "initializing";
  if (pool.provision == PoolFigures::Provision::kFailed) return "failed";
  // The lookup is exact, case included. An unlisted or empty status becomes "not_setup", so a new
  // pool status needs a row above to be shown.
  auto it = kByPoolStatus.find(pool.status);
  return std::string(it == kByPoolStatus.end() ? std::string_view("not_setup") : it->second);
}

namespace {


// Takes the client's word, not the pool's: "at_risk" passes, "atRisk" does not. Call it on the
// result of StorageStatus.
bool HasUsage(std::string_view status) {
  return status == "at_risk" || status == "healthy" || status == "syncing" || status == "expanding" ||
         status == "repairing";
}

void GetStorageInfo(Context& c, const StorageDeps& d) {
  if (!Caller(c)) return;
  const bool detail = QueryValue(c.Req, "type") == "detail";
  std::vector<PoolFigures> pools;
  if (d.pools) {
    auto got = d.pools();
    if (!got) {
      d.log->Error("failed to get storage pool info: {}", got.error());
      return c.InternalError(pellix::Error(kInternal));
    }
    pools = std::move(*got);
  }
  StorageStatusAnswer out{.status = "not_setup"};
  std::int64_t total_quota = 0;
  StorageUsageAnswer usage_figures;
  // On an empty list min_element returns end(), so this check is what keeps the dereference below
  // valid.
  if (!pools.empty()) {
    // The lowest number; the first listed among equals.
    const auto& pool = *std::min_element(pools.begin(), pools.end(),
                                         [](const PoolFigures& a, const PoolFigures& b) { return a.number < b.number; });
    out.status = StorageStatus(pool);
    // The capacity is the total when the groups are not queried: a suspended pool of 4000 reports
    // 4000 with zero usage.
    total_quota = static_cast<std::int64_t>(pool.capacity);
    if (detail && HasUsage(out.status) && d.group_usage) {
      auto [usage, st] = d.group_usage(c.Req.ctx);
      // A failure is logged and the figures are used as they came; a group that failed counts as
      // zero in the sum.
      if (!st) d.log->Warn("get group usage err: {}", st.error());
      usage_figures = {.myDrives = usage.personal_usage,
                       .sharedDrives = usage.shared_usage,
                       .system = usage.other_usage,
                       .unassigned = usage.global_avail};
      // The sum replaces the capacity, so the total agrees with its parts: 100 + 0 + 30 + 870
      // gives 1000 even on a pool of 4000.
      total_quota = usage.personal_usage + usage.shared_usage + usage.other_usage + usage.global_avail;
    }
  }
  if (detail) {
    out.totalQuota = total_quota;
    out.usage = usage_figures;
  }
  c.JSON(200, resp::BaseResponse(resp::NewSingleArbitraryResponse(pellix::http::router::ToAnswer(out))));
}

// The caller is not looked at: a request without a user gets 501 too.
void SetupStorage(Context& c, const StorageDeps&) { Answer(c, 501, "unimplemented"); }

void GetSharedDrives(Context& c, const StorageDeps& d) {
  auto caller = Caller(c);
  if (!caller || !Manager(c, *d.log, *d.db, *caller)) return;
  if (!d.shared_drives) return c.InternalError(pellix::Errorf("no shared-drive manager"));
  auto drives =
      d.shared_drives->GetSharedDrives(c.Req.ctx, {.with_usage = true,
                                                   .with_encryption = true,
                                                   .include_nfs_isolated = true,
                                                   .with_snapshot = true,
                                                   .with_remote_backup = true});
  if (!drives) {
    d.log->Error("get shared drives err: {}", drives.error());
    return c.InternalError(drives.error());
  }
  json::array items;
  for (const auto& drive : *drives) {
    auto view = drive.ToDetail();
    if (!view) {
      d.log->Error("shared drive {} view err: {}", drive.name, view.error());
      // One drive that cannot be shown fails the whole list; a partial list is not sent.
      return c.InternalError(pellix::Error(kInternal));
    }
    items.push_back(std::move(*view));
  }
  c.JSON(200, resp::NewCollectionArbitraryResponse(std::move(items)));
}

// The deactivated shared drive of the route and its data root, for a manager; nullopt
// after answering (not a manager, no such drive, an active drive, a locked drive).
std::optional<std::string> UnusedSharedDrive(Context& c, const StorageDeps& d, const model::Uuid& caller) {
  if (!Manager(c, *d.log, *d.db, caller)) return std::nullopt;
  if (!d.shared_drives) {
    c.InternalError(pellix::Errorf("no shared-drive manager"));
    return std::nullopt;
  }
  const std::string name = c.Req.vars["sharedDriveName"];
  // The encryption state has to be asked for, because Locked reads it below.
  auto drive = d.shared_drives->GetSharedDrive(c.Req.ctx, name, {.with_encryption = true});
  if (!drive) {
    if (pellix::KindOf(drive.error()) == pellix::Kind::kNotFound) {
      c.NotFound(drive.error().message());
    } else {
      c.InternalError(drive.error());
    }
    // This takes the response, so it comes after the answer has been written.
    api::LogAnswered(*d.log, c.Resp, "get shared drive [{}] err: {}", name, drive.error());
    return std::nullopt;
  }
  // Checked before the lock: a drive that is both active and locked gives 403, not 423.
  if (drive->status != model::kSharedDriveDeactivated) {
    d.log->Warn("download shared drive [{}]: shared drive is not deactivated", name);
    c.Forbidden();
    return std::nullopt;
  }
  if (Locked(drive->encryption_status)) {
    d.log->Warn("shared drive {} is locked", name);
    c.JSON(423, nullptr);
    return std::nullopt;
  }
  // The folder comes from the stored pool id and on_disk_name, not from the name in the URL.
  return tvpath::NewSharedDrivePath(drive->storage_pool_id, drive->on_disk_name)->GetDataPath("").RootDir();
}

// A deactivated shared drive streamed as a zip, for a manager taking its content away.
void DownloadSharedDrive(Context& c, const StorageDeps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  auto root = UnusedSharedDrive(c, d, *caller);
  if (!root) return;
  StreamZip(c, *d.log, *root, c.Req.vars["sharedDriveName"], {}, {});
}

void CreateSharedDriveArchive(Context& c, const StorageDeps& d) {
  // ReadArchiveRequest also yields the caller, and it runs first, so a request it rejects is
  // answered before the manager check.
  auto req = ReadArchiveRequest(c);
  if (!req) return;
  auto root = UnusedSharedDrive(c, d, req->caller);
  if (!root) return;
  CreateDriveArchive(c, *d.log, d.archives, req->caller, *root, c.Req.vars["sharedDriveName"], {}, {}, req->algo,
                     req->async_id);
}

void DownloadSharedDriveArchive(Context& c, const StorageDeps& d) {
  auto caller = Caller(c);
  // The drive itself is not looked up here, so its present state does not matter to an archive
  // already built.
  if (!caller || !Manager(c, *d.log, *d.db, *caller)) return;
  DownloadDriveArchive(c, *d.log, d.archives, *caller);
}

void DeleteSharedDriveArchive(Context& c, const StorageDeps& d) {
  auto caller = Caller(c);
  if (!caller || !Manager(c, *d.log, *d.db, *caller)) return;
  DeleteDriveArchive(c, *d.log, d.archives, *caller);
}

}  // namespace

std::vector<NamedRoute> StorageRoutes(std::shared_ptr<const StorageDeps> deps) {
  pellix::MustHave(deps->Check());
  auto bind = [deps](void (*fn)(Context&, const StorageDeps&)) { return [deps, fn](Context& c) { fn(c, *deps); }; };
  // archivePath matches .*, so it may hold slashes; download and delete share that path and differ
  // in the method.
  return {
      {"getStorageInfo", {"GET", "/v1/systems/storage", bind(GetStorageInfo), false}},
      {"setupStorage", {"POST", "/v1/systems/storage", bind(SetupStorage), false}},
      {"getSharedDrives", {"GET", "/v1/systems/storage/shared", bind(GetSharedDrives), false}},
      {"downloadSharedDrive", {"GET", "/v1/systems/storage/shared/{sharedDriveName}/files", bind(DownloadSharedDrive), false}},
      {"createSharedDriveArchive",
       {"POST", "/v1/systems/storage/shared/{sharedDriveName}/archives", bind(CreateSharedDriveArchive), false}},
      {"downloadSharedDriveArchive",
       {"GET", "/v1/systems/storage/shared/{sharedDriveName}/archives/{archivePath:.*}", bind(DownloadSharedDriveArchive),
        false}},
      {"deleteSharedDriveArchive",
       {"DELETE", "/v1/systems/storage/shared/{sharedDriveName}/archives/{archivePath:.*}", bind(DeleteSharedDriveArchive),
        false}},
  };
}

}  // namespace tavix::api::storage
