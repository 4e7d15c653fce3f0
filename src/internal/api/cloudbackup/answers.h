// The answers of the cloud backup routes, each an object whose "data" holds the answer:
// the versions of a task, the archives and the ids of a new archive or restoration, which
// the handlers write from these records, and the records of what the browse service
// renders (a version's drives, a folder's page, an item's detail), which the API
// document's schemas are made from and a test holds the rendered answers to.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::cloudbackup {

using pellix::http::router::Nullable;

// One restorable version of a task.
struct VersionAnswer {
  std::string taskId;
  std::string taskName;
  std::string version;
  std::string createdAt;
  std::string status;
  std::int64_t size = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"version", "the version's id, as the other rows of the version take it"},
                      {"createdAt", "RFC 3339 in UTC, to the second"},
                      {"status", "how the task's run that made the version ended (\"successful\", \"partiallySuccessful\" …)"},
                      {"size", "bytes: the version's, or with \"driveId\" the drive's in it"}}};
  }
};
BOOST_DESCRIBE_STRUCT(VersionAnswer, (), (taskId, taskName, version, createdAt, status, size))

struct VersionsAnswer {
  std::vector<VersionAnswer> data;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"data", "empty while the task's data is being wiped"}}}; }
};
BOOST_DESCRIBE_STRUCT(VersionsAnswer, (), (data))

// A shared drive's write-once setting as the version holds it.
struct VersionDriveWormAnswer {
  std::string mode;
  std::optional<boost::json::object> autoWriteLock;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"autoWriteLock", "when and for how long changed files are locked; left out when they are not"}}};
  }
};
BOOST_DESCRIBE_STRUCT(VersionDriveWormAnswer, (), (mode, autoWriteLock))

// One drive of a version.
struct VersionDriveAnswer {
  std::string driveId;
  std::string driveName;
  std::string driveType;
  std::string status;
  std::optional<std::string> backupTime;
  std::string rootFolderId;
  std::int64_t size = 0;
  std::int64_t fileCount = 0;
  bool restorable = false;
  std::optional<VersionDriveWormAnswer> worm;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"driveType", "\"personal\" or \"shared\""},
                      {"backupTime", "RFC 3339: when the version was completed; left out when unknown"},
                      {"rootFolderId", "the item id of the drive's root (\"parentId\" of its listing)"},
                      {"size", "bytes"},
                      {"restorable", "false while a restore of the task runs"},
                      {"worm", "a write-once drive's setting; left out for other drives"}}};
  }
};
BOOST_DESCRIBE_STRUCT(VersionDriveAnswer, (),
                      (driveId, driveName, driveType, status, backupTime, rootFolderId, size, fileCount, restorable, worm))

struct VersionDrivesAnswer {
  std::vector<VersionDriveAnswer> data;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"data", "the drives the caller may see; empty while the task's data is being wiped"}}};
  }
};
BOOST_DESCRIBE_STRUCT(VersionDrivesAnswer, (), (data))

// One row of a folder's listing.
struct BackupEntryAnswer {
  std::string itemId;
  std::string name;
  std::string extension;
  bool isFile = false;
  bool isDir = false;
  bool isSymlink = false;
  std::int64_t size = 0;
  std::optional<std::int64_t> fileCount;
  std::string birthTime;
  std::string modifyTime;
  std::string type;
  std::string version;
  bool hasThumbnail = false;
  bool hasPreview = false;
  bool hasStreaming = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"extension", "the last dot-suffix with its dot; empty for a folder"},
                      {"size", "bytes"},
                      {"fileCount", "a folder's entries; left out for a file"},
                      {"birthTime", "RFC 3339"},
                      {"modifyTime", "RFC 3339"},
                      {"type", "\"folder\", a file type's category, \"others\", or empty"}}};
  }
};
BOOST_DESCRIBE_STRUCT(BackupEntryAnswer, (),
                      (itemId, name, extension, isFile, isDir, isSymlink, size, fileCount, birthTime, modifyTime, type, version,
                       hasThumbnail, hasPreview, hasStreaming))

// An item's detail.
struct BackupItemAnswer : BackupEntryAnswer {
  std::string fullpath;
  Nullable<std::vector<std::string>> parentIds;
  std::optional<std::map<std::string, std::int64_t>> numTypes;
  static pellix::http::router::BodyRules Rules() {
    auto rules = BackupEntryAnswer::Rules();
    rules.about.push_back({"parentIds", "the item ids of the folders above it; null for the root and its children"});
    rules.about.push_back({"numTypes", "a folder's entries by type; left out for a file"});
    return rules;
  }
};
BOOST_DESCRIBE_STRUCT(BackupItemAnswer, (BackupEntryAnswer), (fullpath, parentIds, numTypes))

struct BackupFolderPageAnswer {
  Nullable<std::vector<BackupEntryAnswer>> files;
  std::optional<std::string> nextToken;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"files", "the page's rows; null while the task's data is being wiped"},
                      {"nextToken", "asks for the next page; left out on the last"}}};
  }
};
BOOST_DESCRIBE_STRUCT(BackupFolderPageAnswer, (), (files, nextToken))

struct BackupFilesAnswer {
  BackupFolderPageAnswer data;
};
BOOST_DESCRIBE_STRUCT(BackupFilesAnswer, (), (data))

struct BackupItemDetailAnswer {
  BackupItemAnswer data;
};
BOOST_DESCRIBE_STRUCT(BackupItemDetailAnswer, (), (data))

struct ArchiveIdAnswer {
  std::string archiveId;
};
BOOST_DESCRIBE_STRUCT(ArchiveIdAnswer, (), (archiveId))

struct ArchiveCreatedAnswer {
  ArchiveIdAnswer data;
};
BOOST_DESCRIBE_STRUCT(ArchiveCreatedAnswer, (), (data))

// One archive of the caller's.
struct ArchiveAnswer {
  std::string id;
  std::string archiveName;
  int progress = 0;
  std::int64_t downloadedBytes = 0;
  std::string status;
  bool downloaded = false;
  std::optional<std::string> errorCode;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"status", {"inProgress", "successful", "failed"}}},
            .about = {{"archiveName", "the archive's file name"},
                      {"progress", "percent"},
                      {"downloadedBytes", "bytes fetched from the cloud so far"},
                      {"downloaded", "a download of the archive reached its last byte"},
                      {"errorCode", "why it failed; left out when it did not"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ArchiveAnswer, (), (id, archiveName, progress, downloadedBytes, status, downloaded, errorCode))

struct ArchivesAnswer {
  std::vector<ArchiveAnswer> data;
};
BOOST_DESCRIBE_STRUCT(ArchivesAnswer, (), (data))

struct RestorationIdAnswer {
  std::string restorationId;
};
BOOST_DESCRIBE_STRUCT(RestorationIdAnswer, (), (restorationId))

struct RestorationCreatedAnswer {
  RestorationIdAnswer data;
};
BOOST_DESCRIBE_STRUCT(RestorationCreatedAnswer, (), (data))

}  // namespace tavix::api::cloudbackup
