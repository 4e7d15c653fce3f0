// The schema steps of a user's drive backup catalogue, applied in order by
// safesqlite::Migrate: 1 creates the tables (also on a file of the first release, which
// has them without numbered steps), 2 adds the size and type of item versions, 3 indexes
// item versions by version.
#pragma once

#include <vector>

#include "pkg/safesqlite/safesqlite.h"

namespace tavix::protect::m365backup::onedrive::migrations {

inline constexpr unsigned kLatestVersion = 3;

[[nodiscard]] std::vector<safesqlite::Step> Steps();

}  // namespace tavix::protect::m365backup::onedrive::migrations
