// The answers of the drive list and the drive detail, as the handlers write them (the API
// document's schemas are made from these records).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>

#include "pellix/http/router/schema.h"

namespace tavix::api::drivesapi {

// USBObject fills this by position, so the order of the fields matters: serial, then file system,
// then the read-only flag.
struct USBAnswer {
  std::string serial;
  std::string fsType;
  bool readOnly = false;
};
BOOST_DESCRIBE_STRUCT(USBAnswer, (), (serial, fsType, readOnly))

struct UsageStatusAnswer {
  bool calculating = false;
  std::optional<std::int64_t> measuredAt;  // seconds since 1970 of the last measurement
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"calculating", "the trash is being measured now"},
                      {"measuredAt", "when the figure was measured, seconds since 1970; left out before the first measurement"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UsageStatusAnswer, (), (calculating, measuredAt))

// A member or a group of a drive and its role there.
struct RoleAnswer {
  // RoleList builds this from braces as id, then role; both are strings, so swapping the fields
  // would still compile and mix up the answer.
  std::string id;
  std::string role;
};
BOOST_DESCRIBE_STRUCT(RoleAnswer, (), (id, role))

// A drive as the list and the detail write it. The list leaves out what its "expand" does
// not ask for; the detail always carries "role" and "capabilities".
struct DriveAnswer {
  // Plain fields such as these are filled in for each drive, even with an empty text; an optional
  // one is how Render leaves a key out.
  std::string id;
  std::string type;
  std::string name;
  std::string status;
  std::string storagePoolId;
  std::optional<USBAnswer> usb;
  std::optional<bool> sambaRecycleEnabled;
  std::optional<std::string> sambaRecycleStatus;
  std::string dataSync;
  std::string recordSize;
  std::string compressionLevel;
  std::string deduplication;
  bool deduplicationEverEnabled = false;
  // Left out when the figure is 0, so a client cannot tell a drive without data from one whose
  // properties were not read.
  std::optional<std::uint64_t> uncompressedUsage;
  std::optional<boost::json::object> snapshotRestore;
  std::int64_t quota = 0;
  // The list can write 0, for an empty drive or a failed lookup; the detail and the trash answers
  // leave the key out instead of writing 0.
  std::optional<std::int64_t> usage;
  std::optional<UsageStatusAnswer> usageStatus;
  // An empty role is dropped from the list but written as "" in the detail.
  std::optional<std::string> role;
  std::optional<boost::json::object> protections;
  std::optional<std::int64_t> memberCount;
  std::optional<boost::json::object> owner;
  // An empty member list is written in the drive list and left out of the detail; groups work the
  // same way.
  std::optional<std::vector<RoleAnswer>> members;
  std::optional<boost::json::object> rootFolder;
  std::optional<std::vector<RoleAnswer>> groups;
  std::optional<bool> nfsIsolated;
  std::optional<boost::json::object> worm;
  std::optional<boost::json::object> acl;
  // In a trash detail, where nothing is resolved, this holds the default Capabilities.
  std::optional<boost::json::object> capabilities;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"type", "\"personal\", \"shared\" or \"usb\" (empty in the trash figures)"},
                      {"quota", "GiB; -1: the pool's size"},
                      {"usage", "bytes used"},
                      {"role", "the caller's role on the drive (\"owner\", \"editor\", \"viewer\" …); empty where it has none"},
                      {"memberCount", "members outside the managers group, plus the managers"},
                      {"worm", "a WORM drive's mode and retention"},
                      {"acl", "an ACL-managed drive's settings"}}};
  }
};
// Boost.Describe reports only the members named here: a field added to the struct but not to this
// list stays invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(DriveAnswer, (),
                      (id, type, name, status, storagePoolId, usb, sambaRecycleEnabled, sambaRecycleStatus, dataSync, recordSize,
                       compressionLevel, deduplication, deduplicationEverEnabled, uncompressedUsage, snapshotRestore, quota,
                       usage, usageStatus, role, protections, memberCount, owner, members, rootFolder, groups, nfsIsolated,
                       worm, acl, capabilities))

// A deduplication ratio estimation was started.
struct DedupTaskAnswer {
  std::string taskId;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"taskId", "the estimation's id: it is among the drive's estimations until it is deleted"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DedupTaskAnswer, (), (taskId))

// A deduplication ratio estimation of a drive.
struct DedupEstimationAnswer {
  std::string taskId;
  std::string driveId;
  std::string status;
  std::string createdAt;
  std::optional<std::string> finishedAt;
  // With 300 GB of data that shrink to 100 GB, the savings are 200 GB, given in bytes, and the
  // ratio below is 3.0.
  std::int64_t estimatedSavings = 0;
  double deduplicationRatio = 0;
  std::uint32_t progress = 0;
  static pellix::http::router::BodyRules Rules() {
    // The status is limited to these four words; a new state of an estimation has to be added here
    // as well.
    return {.allowed = {{"status", {"running", "succeeded", "failed", "cancelled"}}},
            .about = {{"createdAt", "RFC 3339"},
                      {"finishedAt", "RFC 3339; left out while it runs"},
                      {"estimatedSavings", "bytes deduplication would save"},
                      {"deduplicationRatio", "the data's size over its deduplicated size"},
                      {"progress", "percent done"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DedupEstimationAnswer, (),
                      (taskId, driveId, status, createdAt, finishedAt, estimatedSavings, deduplicationRatio, progress))

struct DedupEstimationsAnswer {
  std::vector<DedupEstimationAnswer> estimations;
  // The order comes from the query: the handler copies the rows as it got them and does not sort.
  static pellix::http::router::BodyRules Rules() { return {.about = {{"estimations", "newest first"}}}; }
};
BOOST_DESCRIBE_STRUCT(DedupEstimationsAnswer, (), (estimations))

struct DrivesAnswer {
  std::vector<DriveAnswer> drives;
};
BOOST_DESCRIBE_STRUCT(DrivesAnswer, (), (drives))

}  // namespace tavix::api::drivesapi
