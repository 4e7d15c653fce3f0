// The legacy trash routes under "/api": listing a folder of a drive's trash, restoring
// one item of the trash to the folder it was deleted from, and deleting items of the
// trash for good (the whole trash when the path is the trash's root); "trash/shared"
// lists the caller's shared drives whose trash holds something. Answers use the legacy
// envelope.
//
// A restore goes back to the folder the item's "deleted from" attribute names only when
// that folder lies in the same drive's data: the attribute is a user attribute that file
// sharing clients can set, so any other value falls back to the folder of the same path
// in the data as the item's folder in the trash.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/api/filters.h"
#include "internal/drives/drives.h"
#include "internal/model/file_item.h"
#include "internal/model/shared_drive.h"
#include "internal/model/trash_event.h"
#include "internal/observer/stream.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::acl {
class CoreService;
}

namespace tavix::fileactivity {
class Client;
}

namespace tavix::api::trashroutes {

// Required: log, db, drives, filters, full_names, shared_drives, pool_statuses, trash_removed,
// thumbnail_removed, restored, removed (Check, when the routes are built); the others say what
// their absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const drives::Drives> drives;
  std::shared_ptr<const Filters> filters;  // the found-pool check by name
  // True while at least one storage pool is provisioned; absent: always.
  std::function<bool()> storage_ready;
  // The users shown beside files by system account name.
  std::function<pellix::Result<model::NameMap>()> full_names;
  // The account name of a numeric user id (owners and deleters), as the host lists its
  // accounts; absent: the system's user database.
  std::function<pellix::Result<std::string>(std::uint32_t uid)> account_name;
  // The active shared drives the user reaches, with their encryption status.
  std::function<pellix::Result<std::vector<model::SharedDrive>>(const pellix::Context&, const model::Uuid& user)>
      shared_drives;
  // Every storage pool's status by pool id.
  std::function<pellix::Result<std::map<std::string, std::string>>()> pool_statuses;
  // Where an entry that left a shared drive's trash (restored, or deleted for good) is told.
  std::shared_ptr<observer::Stream<model::TrashRemovedEvent>> trash_removed;
  // The advanced ACL service: on a drive it manages, the trash's composed descriptors
  // decide (listing: read on the folder, and only readable entries are shown; restore
  // and delete: delete on the item) instead of the drive's roles. Absent: roles decide.
  std::shared_ptr<tavix::acl::CoreService> acl;
  // Records restores and deletions for good in the file-activity log; absent: not recorded.
  std::shared_ptr<fileactivity::Client> activity;
  // Told of every trash item deleted for good (its trash path, and whether it was a folder), so its
  // thumbnails go with it, as the batch deletions' do.
  std::function<void(const tvpath::DriveFilePath& item, bool is_dir)> thumbnail_removed;
  // Tells the drive's people of an item restored from the trash (its former web path in the trash,
  // and where it is now).
  std::function<void(const std::string& old_web_path, const tvpath::DriveFilePath& restored)> restored;
  // Tells the drive's people of a trash item deleted for good by the caller (user id text).
  std::function<void(const tvpath::DriveFilePath& item, const std::string& user_id)> removed;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::trashroutes::Deps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(drives), PX_MEMBER(filters), PX_MEMBER(full_names),
                                   PX_MEMBER(shared_drives), PX_MEMBER(pool_statuses), PX_MEMBER(trash_removed),
                                   PX_MEMBER(thumbnail_removed), PX_MEMBER(restored), PX_MEMBER(removed)});
  }
};

struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};
// "getTrashResources", "restoreTrashResources" and "deleteTrashResources".
[[nodiscard]] std::vector<NamedRoute> TrashRoutes(std::shared_ptr<const Deps> deps);

// Moves the trash item back into its drive's data: into the folder its attribute names
// (same drive only) or the mirrored folder, or the data's root when that folder is gone;
// a taken name gets a " (n)" suffix unless `override`. Both deletion attributes are
// removed from the restored item. Returns where it went.
[[nodiscard]] pellix::Result<tvpath::DriveFilePath> Restore(const pellix::Context& ctx, const drives::Drives& drives,
                                                            std::string_view username, const tvpath::DriveFilePath& item,
                                                            bool override, const pellix::logger::LoggerPtr& log);

// The account name of a numeric user id.
using AccountOf = std::function<pellix::Result<std::string>(std::uint32_t uid)>;

// The trash folder `folder` (a trash path) with its entries in directory order, each
// with its owner, deletion time (status change), "deleted from" attribute and deleter
// (the nearest deleted folder's deleter, else the entry's own attribute), paths as web
// paths; at the trash's root the folder is named after its web path. A file is listed
// alone. Everything is read beneath the trash's root: links inside the folder are
// listed as links, never followed, and the folder's path may not leave the trash.
[[nodiscard]] pellix::Result<model::Trash> ListTrash(const pellix::Context& ctx, const tvpath::DriveFilePath& folder,
                                                     const model::NameMap& names, const AccountOf& account);

// The item at `at` (any drive path) as the legacy routes show it: a file's details, or
// a folder with its entries in directory order and their counts; links are shown as
// links, never followed, and nothing is read outside the root. A folder with more than
// `max_children` entries comes without its entries (only their counts), and none of
// them is opened.
[[nodiscard]] pellix::Result<model::Resource> ReadResource(const pellix::Context& ctx, const tvpath::DriveFilePath& at,
                                                           const model::NameMap& names, const AccountOf& account,
                                                           std::size_t max_children = SIZE_MAX);
// The item at `at` alone: a folder comes without its entries and their counts, and is
// not opened for reading (what a caller who may not list it can still be shown).
[[nodiscard]] pellix::Result<model::Resource> ReadResourceWithoutChildren(const pellix::Context& ctx,
                                                                          const tvpath::DriveFilePath& at,
                                                                          const model::NameMap& names,
                                                                          const AccountOf& account);
// The same for the item at `path` beneath the folder `root_dir`, whose paths `web` turns
// into web paths ("/" is the root itself).
using WebPathOf = std::function<std::string(const std::string& path_in_root)>;
[[nodiscard]] pellix::Result<model::Resource> ReadResourceBeneath(const pellix::Context& ctx, const std::string& root_dir,
                                                                  std::string_view path, const WebPathOf& web,
                                                                  const model::NameMap& names, const AccountOf& account,
                                                                  std::size_t max_children = SIZE_MAX);

}  // namespace tavix::api::trashroutes
