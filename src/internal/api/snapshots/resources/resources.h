// Looking inside snapshots and copying items out of them, as rows of the framework's
// legacy table under "/api": the item a snapshot URL path names (a file's details or a
// folder with its entries), the restoration of one item into the live drive, and the
// snapshot deletions still pending. A user reaches the own personal drive's snapshots;
// shared-drive snapshots are for system managers.
//
// Every path is resolved beneath the snapshot's root: ".." stops at the root and a link
// planted inside a snapshot never leads out of it (nor out of the live drive on restore).
//
//   for (auto& r : resources::Routes(deps)) routes.push_back(std::move(r.api));
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/drives/drives.h"
#include "internal/drivepath/drivepath.h"
#include "internal/fileops/fileops.h"
#include "internal/model/file_item.h"
#include "internal/snapshot/deletion/deletion.h"
#include "pellix/database/database.h"
#include "pellix/http/router/context.h"
#include "pellix/http/router/schema.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::fileactivity {
class Client;
}

namespace tavix::api::snapshots::resources {

// The body of a restoration: the snapshot URL path of the item.
struct RestoreSnapshotResourceReq {
  std::string URLPath;
  [[nodiscard]] pellix::Status Validate() const {
    if (pellix::http::router::IsBlank(URLPath)) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "URLPath is required"));
    return pellix::Ok();
  }
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"urlPath"},
            .about = {{"urlPath", "the item's snapshot URL path: \"/mydrive/<snapshot id>/<path>\" or "
                                  "\"/shared/<drive name>/<snapshot id>/<path>\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(RestoreSnapshotResourceReq, (), (URLPath))

// Required: log, db, drives, unlock, full_names, on_found_pool, pool_status, name_of_uid,
// uid_of_name, acl_plan, resource_created, resource_updated, activity, pending_deletions, deletions
// (Check, when the routes are built); the others say what their absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const drives::Drives> drives;
  // True while at least one storage pool is provisioned; optional, absent: always (a
  // daemon without pool readiness).
  std::function<bool()> storage_ready;
  // Unlocks an encrypted drive or snapshot before it is read.
  std::function<pellix::Status(const pellix::Context&, const drivepath::PathHelper&)> unlock;
  // The users shown beside files by account name.
  std::function<pellix::Result<model::NameMap>()> full_names;
  // Whether a shared drive is on a found, read-only pool.
  std::function<bool(const pellix::Context&, const drives::Drive&)> on_found_pool;
  // The status of a storage pool by id ("suspended" refuses its drives).
  std::function<pellix::Result<std::string>(const std::string& pool_id)> pool_status;
  // Bytes a drive may still take; optional, absent: not checked (the configuration
  // service's client could not be made from its settings).
  std::function<pellix::Result<std::int64_t>(const pellix::Context&, const drives::Drive&)> available_bytes;
  // Account names of numeric ids and back, for the restored entries' owner.
  std::function<pellix::Result<std::string>(uid_t uid)> name_of_uid;
  std::function<pellix::Result<std::string>(const std::string& name)> uid_of_name;
  // After a restoration: the access lists of what it made (shared drives), and the
  // drive's people told of a new or a replaced item (full paths on disk), and the
  // file-activity log of the restorations.
  std::function<void(const pellix::Context&, const drives::Drive&, const fileops::Outcome&)> acl_plan;
  std::function<void(const std::string& full_path)> resource_created;
  std::function<void(const std::string& full_path)> resource_updated;
  std::shared_ptr<fileactivity::Client> activity;
  // The deferred deletions still queued (names), and the tracker that counts them per
  // drive for a user; the deletion route answers 500 without them.
  std::function<pellix::Result<std::vector<std::string>>()> pending_deletions;
  std::shared_ptr<snapshot::deletion::DeletionManager> deletions;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers(
        "api::snapshots::resources::Deps",
        {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(drives), PX_MEMBER(unlock), PX_MEMBER(full_names), PX_MEMBER(on_found_pool),
         PX_MEMBER(pool_status), PX_MEMBER(name_of_uid), PX_MEMBER(uid_of_name), PX_MEMBER(acl_plan),
         PX_MEMBER(resource_created), PX_MEMBER(resource_updated), PX_MEMBER(activity), PX_MEMBER(pending_deletions),
         PX_MEMBER(deletions)});
  }
};

struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};

// "getResources" and "restoreResource".
[[nodiscard]] std::vector<NamedRoute> ResourceRoutes(std::shared_ptr<const Deps> deps);
// "getDeletion".
[[nodiscard]] std::vector<NamedRoute> DeletionRoutes(std::shared_ptr<const Deps> deps);
[[nodiscard]] std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::snapshots::resources
