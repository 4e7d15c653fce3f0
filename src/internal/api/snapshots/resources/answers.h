// Answers of the snapshot resource and deletion rows, as the models render them
// (model::Resource::BriefObject, model::SnapshotDeletion::ToDetail): the API document's
// schemas are made from these records, and a test holds the rendered answers to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::snapshots::resources {

// A user beside a file: "id" "" for one the console does not know.
struct ItemOwnerAnswer {
  std::string id;
  std::string firstName;
  std::string lastName;
  std::string fullName;
};
BOOST_DESCRIBE_STRUCT(ItemOwnerAnswer, (), (id, firstName, lastName, fullName))

struct ItemACLAnswer {
  std::optional<boost::json::value> effectivePermissions;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"effectivePermissions", "the caller's rights on the item by its ACL entries"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ItemACLAnswer, (), (effectivePermissions))

struct ItemWormAnswer {
  std::optional<std::string> lockStatus;
  pellix::http::router::Nullable<std::string> expiresAt;
  std::optional<std::string> autoLockAt;
  std::optional<bool> containsLocked;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"expiresAt", "RFC 3339: when the item's lock ends; null for none or one without end"},
                      {"autoLockAt", "RFC 3339: when the item will be locked"},
                      {"containsLocked", "a folder: whether it holds a locked item"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ItemWormAnswer, (), (lockStatus, expiresAt, autoLockAt, containsLocked))

// A file or folder.
struct ItemAnswer {
  std::string extension;
  bool isDir = false;
  bool isSymlink = false;
  std::int64_t mode = 0;
  std::string birthTime;
  std::string modifyTime;
  std::string name;
  std::string path;
  std::int64_t size = 0;
  std::string type;
  ItemOwnerAnswer owner;
  std::optional<ItemACLAnswer> acl;
  std::optional<ItemWormAnswer> worm;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"mode", "the item's permission bits"},
                      {"birthTime", "RFC 3339"},
                      {"modifyTime", "RFC 3339"},
                      {"path", "the item's path in its drive (or snapshot)"},
                      {"size", "bytes"},
                      {"acl", "an item of an ACL-managed drive"},
                      {"worm", "an item of a WORM drive"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ItemAnswer, (),
                      (extension, isDir, isSymlink, mode, birthTime, modifyTime, name, path, size, type, owner, acl, worm))

// A file or folder with its folder's entries.
struct ResourceAnswer : ItemAnswer {
  std::int64_t numDirs = 0;
  std::int64_t numFiles = 0;
  std::int64_t quota = 0;
  std::int64_t usage = 0;
  pellix::http::router::Nullable<std::vector<ItemAnswer>> items;
  static pellix::http::router::BodyRules Rules() {
    auto r = ItemAnswer::Rules();
    r.about.emplace_back("numDirs", "folders among the entries");
    r.about.emplace_back("numFiles", "files among the entries");
    r.about.emplace_back("items", "a folder's entries; null for a file");
    return r;
  }
};
BOOST_DESCRIBE_STRUCT(ResourceAnswer, (ItemAnswer), (numDirs, numFiles, quota, usage, items))

struct DeletionUserAnswer {
  std::string id;
  std::string firstName;
  std::string lastName;
};
BOOST_DESCRIBE_STRUCT(DeletionUserAnswer, (), (id, firstName, lastName))

struct DeletionDriveAnswer {
  std::string id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(DeletionDriveAnswer, (), (id, name))

struct PersonalDeletionAnswer {
  std::int64_t count = 0;
  std::int64_t total = 0;
  DeletionUserAnswer user;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"count", "snapshots deleted so far"}, {"total", "snapshots the deletion removes"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PersonalDeletionAnswer, (), (count, total, user))

struct SharedDeletionAnswer {
  std::int64_t count = 0;
  std::int64_t total = 0;
  DeletionDriveAnswer sharedDrive;
  static pellix::http::router::BodyRules Rules() { return PersonalDeletionAnswer::Rules(); }
};
BOOST_DESCRIBE_STRUCT(SharedDeletionAnswer, (), (count, total, sharedDrive))

// The snapshot deletions under way.
struct SnapshotDeletionAnswer {
  std::int64_t system = 0;
  pellix::http::router::Nullable<std::vector<PersonalDeletionAnswer>> personalDrives;
  pellix::http::router::Nullable<std::vector<SharedDeletionAnswer>> sharedDrives;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"system", "snapshots the system is deleting on its own"},
                      {"personalDrives", "deletions of personal drives' snapshots; null where none was read"},
                      {"sharedDrives", "deletions of shared drives' snapshots; null where none was read"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SnapshotDeletionAnswer, (), (system, personalDrives, sharedDrives))

}  // namespace tavix::api::snapshots::resources
