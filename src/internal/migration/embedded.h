// Files compiled into the program: the numbered schema migrations and the staging
// scripts, each list sorted by file name.
#pragma once

#include <span>

#include "pellix/database/migrator.h"

namespace tavix::migration {

std::span<const pellix::database::MigrationFile> NumberedFiles();
std::span<const pellix::database::MigrationFile> StagingFiles();

}  // namespace tavix::migration
