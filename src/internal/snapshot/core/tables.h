// The tables of one drive kind, for the cores' statements: table names are constants
// chosen by the kind, never text from outside.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivepath/drivepath.h"
#include "internal/model/snapshot.h"
#include "internal/snapshot/core/retention.h"
#include "pellix/database/database.h"

namespace tavix::snapshot::core {

struct Tables {
  std::string_view snapshots;
  std::string_view settings;
  std::string_view key;
};

[[nodiscard]] inline Tables TablesOf(bool personal) {
  return personal ? Tables{"personal_drive_snapshots", "personal_drive_snapshot_settings", "user_id"}
                  : Tables{"shared_drive_snapshots", "shared_drive_snapshot_settings", "shared_drive_id"};
}

[[nodiscard]] inline std::vector<model::Uuid> Ids(const std::vector<model::Snapshot>& snapshots) {
  std::vector<model::Uuid> ids;
  ids.reserve(snapshots.size());
  for (const auto& s : snapshots) ids.push_back(s.id);
  return ids;
}

// The ids of rows whose first column is an id.
[[nodiscard]] pellix::Result<std::vector<model::Uuid>> ReadIds(const pellix::database::Rows& rows);
// A worm column: absent when NULL.
[[nodiscard]] pellix::Result<std::optional<model::SnapshotWormConfig>> DecodeLock(const pellix::database::Field& f);
// The drive's snapshot limit and its snapshots as retention sees them, read in one
// statement; `share` locks the setting row (FOR SHARE) as a take does. No limit when the
// drive has no setting row.
struct RetentionState {
  std::optional<std::int64_t> max;
  std::vector<RetentionRow> rows;
};
[[nodiscard]] pellix::Result<RetentionState> ReadRetentionState(pellix::database::Querier& q, bool personal,
                                                                const model::Uuid& drive_id, bool share);
// The entry names of a folder, sorted, read through a descriptor opened without following
// a link; kNotFound when the folder does not exist.
[[nodiscard]] pellix::Result<std::vector<std::string>> EntryNames(const std::string& dir);
// "personal drive <user>" / "shared drive <name>"; "UNKNOWN DRIVE" without a helper.
[[nodiscard]] std::string DriveNameOf(bool personal, const std::optional<drivepath::PathHelper>& ph);

}  // namespace tavix::snapshot::core
