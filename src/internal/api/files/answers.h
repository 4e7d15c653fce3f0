// The answers of a drive item's detail, as the handler writes them (the API document's
// schemas are made from these records).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::files {

// Who owns an item: a console user by id and name, or a guest of a share link by the name
// it gave (its id null).
struct FileOwnerAnswer {
  pellix::http::router::Nullable<std::string> id;
  std::optional<std::string> firstName;
  std::optional<std::string> lastName;
  std::optional<std::string> fullName;
};
BOOST_DESCRIBE_STRUCT(FileOwnerAnswer, (), (id, firstName, lastName, fullName))

// An item as every file row writes it.
struct FileEntryAnswer {
  std::string name;
  std::string extension;
  bool isDir = false;
  bool isSymlink = false;
  boost::json::value birthTime;   // as the caller's time format writes it
  boost::json::value modifyTime;
  std::int64_t size = 0;
  std::string type;
  FileOwnerAnswer owner;
  std::string syncId;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"birthTime", "when the item was made, as the request's time format writes it (RFC 3339 text by default)"},
                      {"modifyTime", "when the item was last written, in the same format"},
                      {"size", "bytes; 0 for a folder, and where the caller may not read the item's attributes"},
                      {"type", "the file's kind by its name (\"image\", \"video\", \"document\" …); empty for a folder"},
                      {"syncId", "the item's id for clients that follow a drive"}}};
  }
};
BOOST_DESCRIBE_STRUCT(FileEntryAnswer, (), (name, extension, isDir, isSymlink, birthTime, modifyTime, size, type, owner, syncId))

// The detail of one item: the entry and what only the detail tells.
struct FileDetailAnswer : FileEntryAnswer {
  std::optional<boost::json::value> deleteTime;
  std::optional<boost::json::object> deletedBy;
  std::optional<boost::json::value> worm;
  std::optional<std::int64_t> numFiles;
  std::optional<std::int64_t> numDirs;
  std::optional<std::map<std::string, std::int64_t>> numTypes;
  bool isInPhotoBackupFolder = false;
  std::optional<boost::json::value> mediaAsset;
  std::optional<boost::json::value> acl;
  static pellix::http::router::BodyRules Rules() {
    auto r = FileEntryAnswer::Rules();
    r.about.insert(r.about.end(),
                   {{"deleteTime", "an item of the trash: when it was deleted"},
                    {"deletedBy", "an item of the trash: who deleted it, where known"},
                    {"worm", "a file of a WORM drive that is locked: \"lockStatus\" and \"expiresAt\""},
                    {"numFiles", "a folder, with \"expand\" asking for it (the default): the files in it"},
                    {"numDirs", "a folder, with \"expand\" asking for it (the default): the folders in it"},
                    {"numTypes", "a folder, with \"expand\" holding numTypes: its items by kind"},
                    {"mediaAsset", "a photo in a backup folder, with \"expand\" holding mediaAsset: its live-photo asset"},
                    {"acl", "an item of an ACL-managed drive: its entries as the caller may see them"}});
    return r;
  }
};
BOOST_DESCRIBE_STRUCT(FileDetailAnswer, (FileEntryAnswer),
                      (deleteTime, deletedBy, worm, numFiles, numDirs, numTypes, isInPhotoBackupFolder, mediaAsset, acl))

// An entry of a folder's listing. The listing writes its text by hand, for speed (children.cpp,
// AppendEntry): this record gives its schema, and the listing tests hold the text to it.
struct ListedEntryAnswer : FileEntryAnswer {
  std::optional<boost::json::value> deleteTime;
  std::optional<boost::json::object> deletedBy;
  std::optional<boost::json::object> worm;
  std::optional<boost::json::value> acl;
  std::optional<boost::json::object> mediaAsset;
  static pellix::http::router::BodyRules Rules() {
    auto r = FileEntryAnswer::Rules();
    r.about.insert(r.about.end(),
                   {{"deleteTime", "an item of the trash: when it was deleted, in the request's time format"},
                    {"deletedBy", "an item of the trash: who deleted it, where known"},
                    {"worm", "a file of a WORM drive that is locked: \"lockStatus\" and \"expiresAt\""},
                    {"acl", "an item of an ACL-managed drive: its entries as the caller may see them"},
                    {"mediaAsset", "a photo in a backup folder, with \"expand\" holding mediaAsset: its live-photo asset"}});
    return r;
  }
};
BOOST_DESCRIBE_STRUCT(ListedEntryAnswer, (FileEntryAnswer), (deleteTime, deletedBy, worm, acl, mediaAsset))

// A page of a folder's listing.
struct ListingAnswer {
  std::optional<std::vector<ListedEntryAnswer>> files;
  std::optional<std::string> nextToken;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"files", "the page's entries, in the asked order; left out when the page has none"},
                      {"nextToken", "there when more entries follow: the next page's \"nextToken\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(ListingAnswer, (), (files, nextToken))

// Where a deleted item went: its place in the drive's trash. An item that goes for good (from
// a USB drive, an unlocked item of a WORM drive, or one its trash has no room left for)
// answers null instead.
struct TrashedAnswer {
  std::string path;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"path", "the item's URL path in the trash (\"/trash/shared/Team/b (1).txt\"); a name taken there "
                               "gets a number"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TrashedAnswer, (), (path))

// Which of the names asked for a folder holds already.
struct ExistingFilenamesAnswer {
  pellix::http::router::Nullable<std::vector<std::string>> existingFilenames;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"existingFilenames", "the names asked for that the folder holds; null when it holds none of them"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ExistingFilenamesAnswer, (), (existingFilenames))

}  // namespace tavix::api::files
