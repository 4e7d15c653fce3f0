// The answers of the legacy item rows (a drive's item and its folder's entries, a trash and
// its entries), as the file model renders them (model::Resource::BriefObject,
// model::Trash::ToBrief): the API document's schemas are made from these records, and a
// test holds the rendered answers to them. The trash rows' "path" answer is written from
// its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::trashroutes {

namespace router = pellix::http::router;

// Who owns an item, or deleted it: a console user by id and names; all empty where the
// account names no console user.
struct LegacyUserAnswer {
  std::string id;
  std::string firstName;
  std::string lastName;
  std::string fullName;
};
BOOST_DESCRIBE_STRUCT(LegacyUserAnswer, (), (id, firstName, lastName, fullName))

// The retention state of an item of a WORM drive.
struct LegacyWormAnswer {
  std::optional<std::string> lockStatus;
  router::Nullable<std::string> expiresAt;
  std::optional<std::string> autoLockAt;
  std::optional<bool> containsLocked;
  static router::BodyRules Rules() {
    return {.about = {{"expiresAt", "when the retention ends (RFC 3339); null for none"},
                      {"autoLockAt", "when the file locks by itself (RFC 3339)"},
                      {"containsLocked", "a folder: whether a locked file lies beneath it"}}};
  }
};
BOOST_DESCRIBE_STRUCT(LegacyWormAnswer, (), (lockStatus, expiresAt, autoLockAt, containsLocked))

struct LegacyItemACLAnswer {
  std::optional<boost::json::value> effectivePermissions;
  static router::BodyRules Rules() {
    return {.about = {{"effectivePermissions", "what the caller may do with the item, by the drive's entries"}}};
  }
};
BOOST_DESCRIBE_STRUCT(LegacyItemACLAnswer, (), (effectivePermissions))

// The keys every legacy item carries.
struct LegacyEntryAnswer {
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
  LegacyUserAnswer owner;
  static router::BodyRules Rules() {
    return {.about = {{"mode", "the item's permission bits"},
                      {"birthTime", "when the item was made (RFC 3339)"},
                      {"modifyTime", "when the item was last written (RFC 3339)"},
                      {"name", "empty for a drive's root"},
                      {"path", "the item's web path (\"/mydrive/docs/a.txt\", \"/shared/Team/…\", \"/trash/…\")"},
                      {"size", "bytes"},
                      {"type", "the file's kind (\"blob\", \"image\", \"video\" …); \"\" for a folder"}}};
  }
};
BOOST_DESCRIBE_STRUCT(LegacyEntryAnswer, (), (extension, isDir, isSymlink, mode, birthTime, modifyTime, name, path, size, type, owner))

// An item of a drive.
struct LegacyItemAnswer : LegacyEntryAnswer {
  std::optional<LegacyItemACLAnswer> acl;
  std::optional<LegacyWormAnswer> worm;
  static router::BodyRules Rules() {
    auto r = LegacyEntryAnswer::Rules();
    r.about.insert(r.about.end(), {{"acl", "an item of a drive under advanced ACLs"}, {"worm", "an item of a WORM drive"}});
    return r;
  }
};
BOOST_DESCRIBE_STRUCT(LegacyItemAnswer, (LegacyEntryAnswer), (acl, worm))

// An item and, for a folder, its entries.
struct LegacyResourceAnswer : LegacyItemAnswer {
  std::int64_t numDirs = 0;
  std::int64_t numFiles = 0;
  std::int64_t quota = 0;
  std::int64_t usage = 0;
  router::Nullable<std::vector<LegacyItemAnswer>> items;
  static router::BodyRules Rules() {
    auto r = LegacyItemAnswer::Rules();
    r.about.insert(r.about.end(),
                   {{"numDirs", "a folder: the folders in it"},
                    {"numFiles", "a folder: the other entries in it"},
                    {"quota", "a shared drive's item: the drive's quota in GB (10^9 bytes); 0 elsewhere"},
                    {"usage", "a shared drive's item: the drive's bytes used; 0 elsewhere"},
                    {"items", "a folder's entries; null for a file, and for a folder whose entries may not be read"}});
    return r;
  }
};
BOOST_DESCRIBE_STRUCT(LegacyResourceAnswer, (LegacyItemAnswer), (numDirs, numFiles, quota, usage, items))

// An entry of a trash.
struct LegacyTrashEntryAnswer : LegacyEntryAnswer {
  std::string deletedAt;
  std::string deletedFrom;
  LegacyUserAnswer deletedBy;
  static router::BodyRules Rules() {
    auto r = LegacyEntryAnswer::Rules();
    r.about.insert(r.about.end(), {{"deletedAt", "when it was deleted (RFC 3339)"},
                                   {"deletedFrom", "the in-drive folder it was deleted from"},
                                   {"deletedBy", "who deleted it, where known"}});
    return r;
  }
};
BOOST_DESCRIBE_STRUCT(LegacyTrashEntryAnswer, (LegacyEntryAnswer), (deletedAt, deletedFrom, deletedBy))

// A trash's folder (or an entry of it) and its entries.
struct LegacyTrashAnswer : LegacyTrashEntryAnswer {
  std::int64_t numDirs = 0;
  std::int64_t numFiles = 0;
  std::vector<LegacyTrashEntryAnswer> items;
};
BOOST_DESCRIBE_STRUCT(LegacyTrashAnswer, (LegacyTrashEntryAnswer), (numDirs, numFiles, items))

// Where an item went: into the trash, or back out of it.
struct LegacyPathAnswer {
  std::string path;
  static router::BodyRules Rules() { return {.about = {{"path", "the item's web path now"}}}; }
};
BOOST_DESCRIBE_STRUCT(LegacyPathAnswer, (), (path))

}  // namespace tavix::api::trashroutes
