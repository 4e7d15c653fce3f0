// The answers of the photo backup rows, as the handlers write them (the API document's
// schemas are made from these records).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::photobackup {

struct BackupFolderAnswer {
  std::string folder;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"folder", "the device's backup folder in the caller's personal drive"}}};
  }
};
BOOST_DESCRIBE_STRUCT(BackupFolderAnswer, (), (folder))

// The caller beside a found photo: the names it has.
struct PhotoOwnerAnswer {
  std::string id;
  std::optional<std::string> firstName;
  std::optional<std::string> lastName;
  std::optional<std::string> fullName;
};
BOOST_DESCRIBE_STRUCT(PhotoOwnerAnswer, (), (id, firstName, lastName, fullName))

// A photo a lookup found. The times are RFC 3339 text, or a number in the form
// "X-Time-Format" asks for.
struct FoundPhotoAnswer {
  std::string name;
  std::string extension;
  bool isDir = false;
  bool isSymlink = false;
  boost::json::value birthTime;
  boost::json::value modifyTime;
  std::int64_t size = 0;
  std::string type;
  PhotoOwnerAnswer owner;
  std::string syncId;
  std::optional<std::string> hash;
  std::optional<std::string> localId;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"size", "bytes"},
                      {"syncId", "the file's id for the sync clients"},
                      {"hash", "the photo's hash in the backup index; absent where it has none"},
                      {"localId", "the device's own id of the photo; absent where it gave none"}}};
  }
};
BOOST_DESCRIBE_STRUCT(FoundPhotoAnswer, (),
                      (name, extension, isDir, isSymlink, birthTime, modifyTime, size, type, owner, syncId, hash, localId))

// One lookup's photos, by their path in the drive ("/<backup folder>/…").
using FoundPhotosAnswer = std::map<std::string, FoundPhotoAnswer>;

// The answer of a batch of lookups: one map a lookup, in their order (empty: none found).
struct PhotoBatchAnswer {
  std::vector<FoundPhotosAnswer> results;
};
BOOST_DESCRIBE_STRUCT(PhotoBatchAnswer, (), (results))

struct PhotoPreferencesAnswer {
  bool organizeEnabled = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"organizeEnabled", "whether the device's backup folder is organized into year and month folders"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PhotoPreferencesAnswer, (), (organizeEnabled))

// How far the organizing of a device's backup folder has come (photobackup::OrganizeProgress, as its
// JSON form writes it).
struct OrganizeProgressAnswer {
  std::string status;
  std::int64_t totalFiles = 0;
  std::int64_t processedFiles = 0;
  std::int64_t movedFiles = 0;
  std::int64_t skippedFiles = 0;
  std::optional<std::string> startedAt;
  std::optional<std::string> finishedAt;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"status", {"idle", "inProgress", "completed", "failed"}}},
            .about = {{"startedAt", "RFC 3339 in UTC; absent before a first run"},
                      {"finishedAt", "RFC 3339 in UTC; absent while it runs"}}};
  }
};
BOOST_DESCRIBE_STRUCT(OrganizeProgressAnswer, (),
                      (status, totalFiles, processedFiles, movedFiles, skippedFiles, startedAt, finishedAt))

}  // namespace tavix::api::photobackup
