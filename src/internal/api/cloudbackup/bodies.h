// The request bodies of the cloud backup routes as JSON values bind them, and the checks
// of archive and restore-folder names (bytes as the client sent them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/model/basic.h"

namespace tavix::api::cloudbackup {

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
