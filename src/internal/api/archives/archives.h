// The archive routes under "/api": a signed-in user packs files and folders of one
// folder of a drive into a download archive built in the background, polls and fetches
// it at the location the create answer gives, and deletes it. An archive belongs to the
// user who asked for it: for anybody else it does not exist (404).
//
//   POST   /v1/archives?asyncId=<uuid>   {"ResourcePath": "shared/Team/docs", "Algo": "zip", "Files": ["a", "b"]}
//          -> 202, Location: /api/v1/archives/<id>/<name>
//   GET    /v1/archives/<id>/<name>      -> 202 while building, 200 with the archive, 500 when the build failed
//   DELETE /v1/archives/<id>/<name>      -> 200
//
// Selected names are cleaned as rooted paths below the folder, so a selection never
// leaves it (nor its drive); links and missing names are left out, and when nothing is
// left the request is refused. Every selection is put at the top of the archive under
// its own name, names made unique without regard to letter case.
//
// On shared drives under advanced ACLs every selected item needs the caller's read right
// (a folder list and traverse) and traverse on every folder above it, else the request is
// refused with the ACL answer ("ACL_DENIED", 403); inside the selection, items the caller
// may not read are left out and folders it may not enter are not entered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "brevane/pkg/restful/restful.h"
#include "internal/api/aclreads.h"
#include "internal/archive/manager.h"
#include "internal/drives/drives.h"
#include "internal/inflight/inflight.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api::archives {

using api::ACLReads;
using api::DriveReads;
using api::kACLReadData;
using api::kACLTraverse;

// Required: log, db, drives, manager, first_name, notify, limiter, make_thumbnail (Check, when the
// routes are built); the others say what their absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const drives::Drives> drives;
  std::shared_ptr<archive::Manager> manager;
  // True while at least one storage pool is provisioned; absent: always.
  std::function<bool()> storage_ready;
  // The first name the identity service gives a user name; empty when none is known.
  std::function<std::string(const std::string& username)> first_name;
  // A realtime notification for one user ("ARCHIVE_CREATE_PROGRESS", "ARCHIVE_CREATED",
  // "ARCHIVE_CREATE_FAILED"); called on the build's thread.
  std::function<void(const std::string& event, const std::string& user_id, boost::json::object data)> notify;
  // Archives being built or streamed, per user and in total. One past a bound is answered 503, as a
  // busy server.
  std::shared_ptr<inflight::Limiter> limiter;
  // The advanced-ACL reads of shared drives outside their snapshots and trash; absent:
  // the drives' roles decide everywhere.
  ACLReads acl;
  // Makes a file's missing or stale thumbnail before it is served, waiting for it (the thumbnail
  // manager, its ready notice as hook).
  std::function<pellix::Status(const pellix::Context&, const tvpath::DriveFilePath& file)> make_thumbnail;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::archives::Deps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(drives), PX_MEMBER(manager), PX_MEMBER(first_name),
                                   PX_MEMBER(notify), PX_MEMBER(limiter), PX_MEMBER(make_thumbnail)});
  }
};

// "createArchive", "deleteArchive" and "downloadArchive", in that order.
[[nodiscard]] std::vector<brevane::restful::API> Routes(std::shared_ptr<const Deps> deps);

// "downloadFiles": GET /v1/files/{urlPath} with `files` (one record of comma-separated
// names in the folder), `algo`, `thumbnail` and `preview`. A file is sent as it is (byte
// ranges answered); a folder, or a selection in it, as an archive streamed while it is
// built, named after the drive at its root. Shared drives need the download permission,
// their snapshots a manager; another user's personal drive is read by managers only.
// Registered after the upload status route, which takes the upload ids.
[[nodiscard]] std::vector<brevane::restful::API> DownloadRoutes(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::archives
