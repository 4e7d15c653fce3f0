// The daemon's schema: the numbered migrations built into the program and the
// staging scripts that run after them on every start.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/database/migrator.h"

namespace tavix::migration {

// The channel the migrations' triggers announce every change of drives, personal
// storage profiles, users, roles, grants and group memberships on.
inline constexpr std::string_view kDriveAccessChannel = "drive_access_changed";

// The built-in numbered migrations, by version.
[[nodiscard]] pellix::Result<std::vector<pellix::database::Migration>> Numbered();
// The newest built-in version.
[[nodiscard]] std::int64_t LatestVersion();

// Runs every staging script ("*.sql", by name) in one transaction: all of them take
// effect or none. Errors name the script: "apply staging/<file>: <cause>".
[[nodiscard]] pellix::Status ApplyStaging(pellix::database::Service& db, const pellix::Context& ctx);

// The same over a given set of scripts (tests).
[[nodiscard]] pellix::Status ApplyScripts(pellix::database::Service& db, const pellix::Context& ctx,
                                          std::span<const pellix::database::MigrationFile> files);

}  // namespace tavix::migration
