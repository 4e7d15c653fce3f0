// A file or folder as the item model renders it (model::Resource::BriefObject) on every row
// that shows one that way: the legacy drive and trash rows, a snapshot's items, a share
// link's items and the searches. The API document's schemas are made from these records;
// its tests hold rendered items to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/api/acl/answers.h"
#include "pellix/http/router/answer.h"

namespace tavix::api {

// Whom an item belongs to (or who deleted it): always the four keys, each "" where the
// account names no console user.
struct ItemOwnerAnswer {
  std::string id;
  std::string firstName;
  std::string lastName;
  std::string fullName;
};
BOOST_DESCRIBE_STRUCT(ItemOwnerAnswer, (), (id, firstName, lastName, fullName))

struct ItemACLAnswer {
  std::optional<acl::ACLMaskAnswer> effectivePermissions;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"effectivePermissions",
                       "what the caller (a link's rows: the link's creator) may do with the item, by the drive's entries"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ItemACLAnswer, (), (effectivePermissions))

// The retention state of an item of a WORM drive.
struct ItemWormAnswer {
  std::optional<std::string> lockStatus;
  pellix::http::router::Nullable<std::string> expiresAt;
  std::optional<std::string> autoLockAt;
  std::optional<bool> containsLocked;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"expiresAt", "when the lock ends (RFC 3339); null for none, or a lock without end"},
                      {"autoLockAt", "when the file locks by itself (RFC 3339)"},
                      {"containsLocked", "a folder: whether a locked file lies beneath it"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ItemWormAnswer, (), (lockStatus, expiresAt, autoLockAt, containsLocked))

// The keys every item carries.
struct EntryAnswer {
  std::string extension;
  bool isDir = false;
  bool isSymlink = false;
  std::int64_t mode = 0;  // an unsigned 32-bit number: more than int32 holds
  std::string birthTime;
  std::string modifyTime;
  std::string name;
  std::string path;
  std::int64_t size = 0;
  std::string type;
  ItemOwnerAnswer owner;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"extension", "the name's extension from its last dot, the dot included (\".gz\" of \"a.tar.gz\"); "
                                    "empty without a dot or when the only dot opens the name (\".profile\")"},
                      {"mode", "the item's mode as an unsigned 32-bit number: its permission bits, 0x80000000 set for a folder"},
                      {"birthTime", "when the item was made (RFC 3339); the zero time where its attributes may not be read"},
                      {"modifyTime", "when the item was last written (RFC 3339); the zero time where its attributes may not be read"},
                      {"name", "empty for a drive's root"},
                      {"path",
                       "the drive rows and searches: the item's web path (\"/mydrive/docs/a.txt\", \"/shared/Team/…\", "
                       "\"/trash/…\"); a snapshot's rows: its path in the snapshot; a link's rows: the path beneath the "
                       "link, opening with the name of the link's own item (\"docs/a.txt\" in a link of the folder docs)"},
                      {"size", "bytes; 0 for a folder and where the item's attributes may not be read"},
                      {"type", "the file's kind (\"blob\", \"image\", \"video\", \"document\" …); \"\" for a folder"},
                      {"owner", "named to signed-in callers; empty names for guests"}}};
  }
};
BOOST_DESCRIBE_STRUCT(EntryAnswer, (), (extension, isDir, isSymlink, mode, birthTime, modifyTime, name, path, size, type, owner))

// An item of a drive, a snapshot or a link.
struct ItemAnswer : EntryAnswer {
  std::optional<ItemACLAnswer> acl;
  std::optional<ItemWormAnswer> worm;
  static pellix::http::router::BodyRules Rules() {
    auto r = EntryAnswer::Rules();
    r.about.insert(r.about.end(), {{"acl", "an item of a drive under advanced ACLs"}, {"worm", "an item of a WORM drive"}});
    return r;
  }
};
BOOST_DESCRIBE_STRUCT(ItemAnswer, (EntryAnswer), (acl, worm))

// An item and, for a folder, its entries.
struct ResourceAnswer : ItemAnswer {
  std::int64_t numDirs = 0;
  std::int64_t numFiles = 0;
  std::int64_t quota = 0;
  std::int64_t usage = 0;
  pellix::http::router::Nullable<std::vector<ItemAnswer>> items;
  static pellix::http::router::BodyRules Rules() {
    auto r = ItemAnswer::Rules();
    r.about.insert(r.about.end(),
                   {{"numDirs", "a folder: the folders in it"},
                    {"numFiles", "a folder: the other entries in it"},
                    {"quota", "a shared drive's item: the drive's quota in GB (10^9 bytes); 0 elsewhere"},
                    {"usage", "a shared drive's item: the drive's bytes used; 0 elsewhere"},
                    {"items", "a folder's entries; null for a file, and for a folder whose entries may not be read"}});
    return r;
  }
};
BOOST_DESCRIBE_STRUCT(ResourceAnswer, (ItemAnswer), (numDirs, numFiles, quota, usage, items))

}  // namespace tavix::api
