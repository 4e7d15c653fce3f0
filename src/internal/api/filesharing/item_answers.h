// The items the link rows and the search show, as the item model renders them: these
// records give the API document their schema (the model writes them; the document's tests
// hold rendered items to them). Apart from answers.h, as they name the ACL answers' mask.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/api/acl/answers.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::filesharing {

// Whom an item belongs to: always the four keys, "id" "" where the owner is no console user.
struct ItemOwnerNamesAnswer {
  std::string id;
  std::string firstName;
  std::string lastName;
  std::string fullName;
};
BOOST_DESCRIBE_STRUCT(ItemOwnerNamesAnswer, (), (id, firstName, lastName, fullName))

struct ItemACLAnswer {
  std::optional<tavix::api::acl::ACLMaskAnswer> effectivePermissions;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"effectivePermissions", "the rights the link's creator (a search's caller) has on the item"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ItemACLAnswer, (), (effectivePermissions))

struct ItemWormAnswer {
  std::optional<std::string> lockStatus;
  pellix::http::router::Nullable<std::string> expiresAt;
  std::optional<std::string> autoLockAt;
  std::optional<bool> containsLocked;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"expiresAt", "RFC 3339; null for a lock that does not expire"}, {"autoLockAt", "RFC 3339"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ItemWormAnswer, (), (lockStatus, expiresAt, autoLockAt, containsLocked))

// A file or folder as the link rows and the search show it (the item model renders it:
// this record gives its schema).
struct SharedItemAnswer {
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
  ItemOwnerNamesAnswer owner;
  std::optional<ItemACLAnswer> acl;
  std::optional<ItemWormAnswer> worm;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"extension", "the name's extension; empty for a folder"},
                      {"mode", "the item's mode as an unsigned 32-bit number: its permission bits, 0x80000000 set for a folder"},
                      {"birthTime", "RFC 3339; the zero time where the item's attributes may not be read"},
                      {"modifyTime", "RFC 3339; the zero time where the item's attributes may not be read"},
                      {"path",
                       "a link's rows: the path beneath the link, opening with the name of the link's own item "
                       "(\"docs/a.txt\" in a link of the folder docs); a search of the drives: the web path "
                       "(\"/mydrive/…\", \"/shared/<drive>/…\")"},
                      {"size", "bytes; 0 for a folder and where the item's attributes may not be read"},
                      {"type", "the file's kind (\"image\", \"video\", \"document\" …)"},
                      {"owner", "named to signed-in callers; empty names for guests"},
                      {"acl", "an item of an ACL-managed drive"},
                      {"worm", "a file of a WORM drive with a lock"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SharedItemAnswer, (),
                      (extension, isDir, isSymlink, mode, birthTime, modifyTime, name, path, size, type, owner, acl, worm))

// The item a link row shows, with a folder's entries.
struct SharedResourceAnswer : SharedItemAnswer {
  std::int64_t numDirs = 0;
  std::int64_t numFiles = 0;
  std::int64_t quota = 0;
  std::int64_t usage = 0;
  pellix::http::router::Nullable<std::vector<SharedItemAnswer>> items;
  static pellix::http::router::BodyRules Rules() {
    auto r = SharedItemAnswer::Rules();
    r.about.insert(r.about.end(), {{"numDirs", "a folder: the folders in it"},
                                   {"numFiles", "a folder: the files in it"},
                                   {"items", "a folder: its entries; null for a file"}});
    return r;
  }
};
BOOST_DESCRIBE_STRUCT(SharedResourceAnswer, (SharedItemAnswer), (numDirs, numFiles, quota, usage, items))

}  // namespace tavix::api::filesharing
