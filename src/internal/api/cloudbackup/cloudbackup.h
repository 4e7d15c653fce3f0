// The cloud backup routes of the daemon's router under "/api/v2/remote-backup", for
// console managers: a task's restorable versions, the drives of one version, a drive's
// folders and items, one file's bytes; zip archives of chosen items or drives (made,
// listed, downloaded and removed by the user who asked for them only); restorations
// into local drives (started, cancelled, and their per-drive error lists, again for the
// user who started them only); and the wipe of a task's cloud data. A personal drive of
// a snapshot is the business of its owner and of the console owner only: for any other
// manager it is not in the snapshot (left out of the drive list, 404 "drive not present"
// for its folders, items, bytes, archives and restorations, and left out of a whole-task
// archive or restoration). The handlers check
// the request and hand it to the cloud backup service; its errors become answers through
// MapServiceError. Without the service every route answers 503 before the manager check
// (the "cloud-service" filter).
//
//   for (auto& [key, h] : api::cloudbackup::Handlers(deps)) w.api_handlers[key] = std::move(h);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/api/cloudbackup/bodies.h"
#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/xqsbackup/archive.h"
#include "internal/xqsbackup/browse.h"
#include "internal/xqsbackup/listing.h"
#include "internal/xqsbackup/restore_manager.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/http/http.h"
#include "pellix/required.h"

namespace tavix::xqsbackup {
class Service;
}

namespace tavix::api::cloudbackup {

using xqsbackup::Uuid;

// What the routes call of the cloud backup service; one implementation over the
// service (ServiceBackend), others in tests.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual pellix::Result<xqsbackup::SummariesPtr> ListSnapshots(const pellix::Context& ctx, const Uuid& task) = 0;
  virtual pellix::Result<std::vector<xqsbackup::DriveSummary>> ListDrives(const pellix::Context& ctx, const Uuid& task,
                                                                          const Uuid& snapshot) = 0;
  // The drives the snapshot records, with their kind and owner.
  virtual pellix::Result<std::vector<xqsbackup::DriveEntry>> SnapshotDrives(const pellix::Context& ctx, const Uuid& task,
                                                                            const Uuid& snapshot) = 0;
  virtual pellix::Result<xqsbackup::FolderPage> GetFolder(const pellix::Context& ctx, const xqsbackup::ItemID& id,
                                                          const xqsbackup::FolderQuery& query, const Uuid& task,
                                                          const Uuid& snapshot) = 0;
  virtual pellix::Result<xqsbackup::FileInfo> GetItem(const pellix::Context& ctx, const xqsbackup::ItemID& id,
                                                      const Uuid& task, const Uuid& snapshot) = 0;
  virtual pellix::Status ServeFileContent(const pellix::Context& ctx, const xqsbackup::ItemID& id,
                                          pellix::http::ResponseWriter& w, const pellix::http::Request& r,
                                          const Uuid& task, const Uuid& snapshot) = 0;
  // A wipe of the task's cloud data runs or is recorded as unfinished.
  virtual bool IsTaskInDeleteFlow(const pellix::Context& ctx, const Uuid& task) = 0;
  virtual pellix::Status DeleteAllData(const pellix::Context& ctx, const Uuid& task) = 0;
  // The status of the task's queued or running restoration; empty when none.
  virtual pellix::Result<std::string> ActiveRestoreStatus(const pellix::Context& ctx, const Uuid& task) = 0;

  virtual pellix::Result<Uuid> CreateArchive(const pellix::Context& ctx, const Uuid& task, const Uuid& snapshot,
                                             const xqsbackup::Scope& scope, std::string_view name,
                                             std::string_view created_by) = 0;
  virtual std::vector<xqsbackup::ArchiveJob> ListArchives(std::string_view created_by) = 0;
  virtual pellix::Result<xqsbackup::ArchiveJob> GetArchive(const Uuid& id) = 0;
  virtual pellix::Status CancelArchive(const Uuid& id) = 0;
  virtual pellix::Status DownloadArchive(pellix::http::ResponseWriter& w, const pellix::http::Request& r,
                                         const Uuid& id) = 0;

  virtual pellix::Result<Uuid> CreateRestoration(const pellix::Context& ctx,
                                                 const xqsbackup::CreateRestorationRequest& req) = 0;
  virtual pellix::Status CancelRestoration(const pellix::Context& ctx, const Uuid& id) = 0;
  virtual pellix::Result<xqsbackup::RestorationRow> GetRestorationRow(const pellix::Context& ctx, const Uuid& id) = 0;
  virtual xqsbackup::RestoreManager::ErrorLog OpenDriveErrorLog(const pellix::Context& ctx, const Uuid& id,
                                                               const Uuid& drive) = 0;
};

// The routes over the daemon's service; null without a service. A part the service
// lacks (no archive or restore manager) answers as unavailable.
[[nodiscard]] std::shared_ptr<Backend> ServiceBackend(std::shared_ptr<xqsbackup::Service> service);

// Required: filters (Check, when the routes are built); the others say what their absence means.
struct Deps {
  std::shared_ptr<const Filters> filters;  // the answers and their log
  std::shared_ptr<Backend> backend;        // null: the cloud backup service is not set up

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("api::cloudbackup::Deps", {PX_MEMBER(filters)}); }
};

// The family "cloudbackup" of the route table, and the filter ("filter", "cloud-service").
[[nodiscard]] api::Handlers Handlers(std::shared_ptr<const Deps> deps);

// How a cloud-storage access state (expired or missing subscription, exceeded quota,
// suspended device, host conflict, refused credentials) is answered.
struct AccessState {
  int status = 0;
  std::string code;
  boost::json::object meta;
};
[[nodiscard]] std::optional<AccessState> XQSAccessStateRender(const pellix::Error& err);

// Answers a failure of the cloud backup service; `message` names what failed.
void MapServiceError(const Aborter& a, tree::Context& c, std::string_view message, const pellix::Error& err);

// "Mar-05-2025_14-03-09" of a UTC time.
[[nodiscard]] std::string ErrorListStamp(model::Time t);

}  // namespace tavix::api::cloudbackup
