// The schema steps of the backup feature's two databases on a storage pool, applied in
// order by safesqlite::Migrate. The volume database (one per pool, the task
// configurations): 1 creates table tasks as the first release shipped it (also on a file
// written before steps were numbered), 2 adds the cloud-copy and encryption columns that
// are still missing. The task database (one per task): 1 creates the per-user backup
// states and the list of backup versions.
#pragma once

#include <vector>

#include "pkg/safesqlite/safesqlite.h"

namespace tavix::m365backup::migrations {

inline constexpr unsigned kVolumeSchemaVersion = 2;
inline constexpr unsigned kTaskSchemaVersion = 1;

[[nodiscard]] std::vector<safesqlite::Step> VolumeSchema();
[[nodiscard]] std::vector<safesqlite::Step> TaskSchema();

}  // namespace tavix::m365backup::migrations
