// The legacy trash routes under "/api": restoring one item of a drive's trash to the
// folder it was deleted from, and deleting items of the trash for good (the whole trash
// when the path is the trash's root). Answers use the legacy envelope.
//
// A restore goes back to the folder the item's "deleted from" attribute names only when
// that folder lies in the same drive's data: the attribute is a user attribute that file
// sharing clients can set, so any other value falls back to the folder of the same path
// in the data as the item's folder in the trash.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/api/filters.h"
#include "internal/drives/drives.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"

namespace tavix::api::trashroutes {

struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const drives::Drives> drives;
  std::shared_ptr<const Filters> filters;  // the found-pool check by name
  // True while at least one storage pool is provisioned; absent: always.
  std::function<bool()> storage_ready;
};

struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};
// "restoreTrashResources" and "deleteTrashResources".
[[nodiscard]] std::vector<NamedRoute> TrashRoutes(std::shared_ptr<const Deps> deps);

// Moves the trash item back into its drive's data: into the folder its attribute names
// (same drive only) or the mirrored folder, or the data's root when that folder is gone;
// a taken name gets a " (n)" suffix unless `override`. Both deletion attributes are
// removed from the restored item. Returns where it went.
[[nodiscard]] pellix::Result<tvpath::DriveFilePath> Restore(const pellix::Context& ctx, const drives::Drives& drives,
                                                            std::string_view username, const tvpath::DriveFilePath& item,
                                                            bool override, const pellix::logger::LoggerPtr& log);

}  // namespace tavix::api::trashroutes
