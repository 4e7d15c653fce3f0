/*
 * Turns database rows into ids, locks and the retention view of a drive's snapshots, and reads
 * folder entries and drive labels for the cores. DecodeLock is shared by the row decoders, so a
 * worm column is read the same way wherever it turns up. Nothing here keeps state between calls,
 * and the first value that cannot be decoded fails the whole read.
 */
#include "internal/snapshot/core/tables.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::core {

pellix::Result<std::vector<model::Uuid>> ReadIds(const pellix::database::Rows& rows) {
  std::vector<model::Uuid> out;
  for (const auto& row : rows) {
    PX_ASSIGN_OR_RETURN(auto text, row[0].String());
    PX_ASSIGN_OR_RETURN(auto id, tvorm::ParseUuid(text));
    out.push_back(id);
  }
  return out;
}

// NULL and malformed are kept apart: the first is a snapshot without a lock, the second an error,
// so a damaged lock is not taken for none.
pellix::Result<std::optional<model::SnapshotWormConfig>> DecodeLock(const pellix::database::Field& f) {
  if (f.IsNull()) return std::optional<model::SnapshotWormConfig>();
  model::SnapshotWormConfig lock;
  PX_TRY(tvorm::Codec<model::SnapshotWormConfig>::Decode(f, lock));
  return std::optional<model::SnapshotWormConfig>(std::move(lock));
}

namespace {

// One retention row from columns first..first+3 (id, locked, worm, created_at).
pellix::Result<RetentionRow> DecodeRetentionRow(const pellix::database::Row& row, std::size_t first) {
  RetentionRow r;
  PX_ASSIGN_OR_RETURN(r.id, tvorm::ParseUuid(row[first].Text()));
  PX_ASSIGN_OR_RETURN(r.locked, row[first + 1].Bool());
  PX_ASSIGN_OR_RETURN(r.worm, DecodeLock(row[first + 2]));
  if (!row[first + 3].IsNull()) PX_TRY(tvorm::Codec<model::Time>::Decode(row[first + 3], r.created));
  return r;
}

}  // namespace

// The table and key names go into the text from TablesOf, while the drive id is bound as a
// parameter. FOR SHARE stands inside the subquery, so only the setting row is locked, not the
// snapshots; it also waits for a SettingCore upsert, which holds the settings tables exclusively
// until it ends.
pellix::Result<RetentionState> ReadRetentionState(pellix::database::Querier& q, bool personal,
                                                  const model::Uuid& drive_id, bool share) {
  const auto t = TablesOf(personal);
  // The setting row drives the join: no row at all means no setting; a row with a NULL id
  // means a setting and no snapshot.
  PX_ASSIGN_OR_RETURN(
      auto rows,
      q.Query(fmt::format("SELECT s.max_snapshots, r.id::text, r.locked, {0}, r.created_at FROM "
                          "(SELECT max_snapshots FROM {1} WHERE {2} = $1::uuid LIMIT 1{3}) s "
                          "LEFT JOIN {4} r ON r.{2} = $1::uuid",
                          personal ? "NULL::jsonb" : "r.worm", t.settings, t.key, share ? " FOR SHARE" : "", t.snapshots),
              tvorm::ToString(drive_id)));
  RetentionState out;
  for (const auto& row : rows) {
    // The join repeats the maximum on each row, so the first one is enough. A setting of 4 without
    // snapshots gives the single row (4, NULL, ...), which ends as max 4 and no rows.
    if (!out.max) {
      PX_ASSIGN_OR_RETURN(auto max, row[0].Int());
      out.max = max;
    }
    if (row[1].IsNull()) continue;
    PX_ASSIGN_OR_RETURN(auto r, DecodeRetentionRow(row, 1));
    out.rows.push_back(std::move(r));
  }
  return out;
}

// The entry names of a folder, read by descriptor; kNotFound when it does not exist.
pellix::Result<std::vector<std::string>> EntryNames(const std::string& dir) {
  // O_NOFOLLOW refuses a link only as the last part of the path; links in the parent folders are
  // still followed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("read {}: not found", dir)));
    return pellix::Failf("read {}: {}", dir, std::strerror(errno));
  }
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return pellix::Failf("read {}: {}", dir, std::strerror(errno));
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir gives entries in no set order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string DriveNameOf(bool personal, const std::optional<drivepath::PathHelper>& ph) {
  if (!ph) return "UNKNOWN DRIVE";
  return personal ? fmt::format("personal drive {}", ph->Username()) : fmt::format("shared drive {}", ph->SharedDriveName());
}

}  // namespace tavix::snapshot::core
