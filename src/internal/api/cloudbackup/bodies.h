// The request bodies of the cloud backup routes as JSON values bind them, and the checks
// of archive and restore-folder names (bytes as the client sent them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "internal/model/basic.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::cloudbackup {

// The archive request as it travels (keys as written).
struct ArchiveReq {
  std::string algo, archiveName;
  std::vector<std::string> driveIds, itemIds;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"algo", {"zip"}}},
            .about = {{"algo", "the archive's format; left out: zip"},
                      {"archiveName", "the archive's file name: at most 255 bytes, no control characters, no slash or backslash"},
                      {"driveIds", "ids of the drives of the version to archive (not with itemIds); neither: the whole task"},
                      {"itemIds", "ids of the version's items to archive (not with driveIds)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ArchiveReq, (), (algo, archiveName, driveIds, itemIds))

// The restoration request as it travels (keys as written).
struct RestorationReq {
  std::string version, conflictResolution;
  std::optional<std::string> restorePath;
  std::optional<std::string> targetDriveId;
  std::vector<std::string> driveIds, itemIds;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"version", "conflictResolution"},
            .allowed = {{"conflictResolution", {"skip", "overwrite"}}},
            .about = {{"version", "the id of the version to restore from"},
                      {"conflictResolution", "what happens to a file that is there already"},
                      {"restorePath", "a folder to restore into (one name; none of \\ / : | < > * ? \" nor control characters, "
                                      "no leading ~ or trailing .); left out: back to where the files were"},
                      {"targetDriveId", "another drive to restore into; needs restorePath"},
                      {"driveIds", "ids of the drives of the version to restore (not with itemIds); neither: the whole task"},
                      {"itemIds", "ids of the version's items to restore (not with driveIds)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RestorationReq, (), (version, conflictResolution, restorePath, targetDriveId, driveIds, itemIds))

// The archive request: "algo", "archiveName" (strings, "" when absent or null),
// "driveIds" (UUIDs) and "itemIds" (strings); nullopt for anything else.
struct ArchiveBody {
  std::string algo, name;
  std::vector<model::Uuid> drives;
  std::vector<std::string> items;
};
[[nodiscard]] std::optional<ArchiveBody> BindArchive(const boost::json::value& v);

// The restoration request: "version" a UUID other than nil and "conflictResolution" a
// text that is not empty, both required; "restorePath" a text or null; "targetDriveId" a
// UUID (nil when absent or null); "driveIds" and "itemIds" as for archives.
struct RestorationBody {
  model::Uuid version{};
  std::string conflict;
  std::optional<std::string> restore_path;
  model::Uuid target{};
  std::vector<model::Uuid> drives;
  std::vector<std::string> items;
};
[[nodiscard]] std::optional<RestorationBody> BindRestoration(const boost::json::value& v);

// Nullopt when valid, else the reason (for the log).
[[nodiscard]] std::optional<std::string> ValidateArchiveName(std::string_view name);
[[nodiscard]] std::optional<std::string> ValidateRestoreFolderName(std::string_view name);

}  // namespace tavix::api::cloudbackup
