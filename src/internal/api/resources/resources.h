// The legacy resource routes under "/api": read one item of the caller's own personal
// drive or of a shared drive named in the path (a file's details, a folder with its
// entries), create a folder with its missing parents, and delete an item into the
// drive's trash. Shared drives need the view, upload or delete permission, a pool that
// is not a found one for writes, no NFS isolation, for deletes the retention gate, and
// under advanced ACLs the caller's rights on the item.
// Every path is resolved beneath the drive's root: an encoded ".." stops at the root and
// a link never leads out of the drive.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/api/aclreads.h"
#include "internal/api/filters.h"
#include "internal/drives/drives.h"
#include "internal/drivetrash/drivetrash.h"
#include "internal/model/file_item.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api::resources {

// Required: log, db, drives, filters, full_names, trashed, uid_of_name (Check, when the routes are
// built); the others say what their absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const drives::Drives> drives;
  std::shared_ptr<const Filters> filters;  // the found-pool check by name
  // True while at least one storage pool is provisioned; absent: always.
  std::function<bool()> storage_ready;
  // The users shown beside files by system account name.
  std::function<pellix::Result<model::NameMap>()> full_names;
  // What follows a move into the trash before it is answered.
  drivetrash::TrashedHook trashed;
  // What follows an item a delete removed for good because its trash had no room; absent:
  // nobody hears of it.
  drivetrash::RemovedHook removed;
  // The numeric system user id of an account name (owner of made folders, deleter of trashed
  // items).
  std::function<pellix::Result<std::string>(const std::string& name)> uid_of_name;
  // The quota limit and usage in bytes of a drive folder (an absolute path); absent:
  // both read 0.
  std::function<pellix::Result<std::pair<std::int64_t, std::int64_t>>(const pellix::Context&, const std::string& path)>
      quota;
  // Gives a folder the create route made (an in-drive path, parents first) the access
  // list its place requires on shared drives under advanced ACLs; absent: folders keep
  // what the file system gave them.
  std::function<void(const pellix::Context&, const drives::Drive&, const std::string& path)> acl_created;
  // The caller's rights on shared drives under advanced ACLs: a read needs read (a folder
  // list and traverse) on the item and traverse above, and shows only the entries the
  // caller may read; a new folder needs the right to add folders in the folder it goes
  // into; a delete needs delete on the item or delete-child on its folder. A refusal is
  // answered "ACL_DENIED" (403). Absent: the drives' roles decide.
  ACLReads acl;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::resources::Deps", {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(drives), PX_MEMBER(filters),
                                                           PX_MEMBER(full_names), PX_MEMBER(trashed), PX_MEMBER(uid_of_name)});
  }
};

struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};
// "getResources", "deleteResource", "createResource", "getSharedResources",
// "createSharedResource" and "deleteSharedResource".
[[nodiscard]] std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::resources
